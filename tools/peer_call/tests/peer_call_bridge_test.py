"""A direct path across namespaces, in the rig's bridged variant: tools/peer_call runs in an engine's
namespace, the relay stand-in and a virtual engine's direct listener in the hub; the relay's
"EngineDirect" hint names the hub's address, and the driver's calls move to the direct path there."""
import asyncio
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import peer_call_test as pc  # noqa: E402  (puts tools/rig, rpc and relay on the path)
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402


def setUpModule():
    if os.environ.get("RIG_MODE") != "bridge":
        raise unittest.SkipTest("runs inside tools/rig/rig.py bridge (needs root)")
    if not pc.ENGINE or not pc.PEER_CALL:
        raise unittest.SkipTest("VLENGINE or PEER_CALL not set")


class BridgedDirectPath(unittest.TestCase):
    def test_engine_direct_crosses_namespaces(self):
        hub = os.environ["RIG_ADDRESS"]
        ns, address = os.environ["RIG_ENGINE_NS"].split()[0], os.environ["RIG_ENGINE_ADDRS"].split()[0]
        work = tempfile.mkdtemp(prefix="peer-call-bridge-", dir="/var/tmp")
        r = driver = ve = None
        try:
            out = os.path.join(work, "out")
            config = scenario.make(pc.SCENARIO, out, ["relay.rig.test"])
            r = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"], host=hub))
            r.start()
            home = os.path.join(work, "home")
            os.makedirs(home)
            with open(os.path.join(out, "a1.seed.json")) as f:
                seed.seed_engine(pc.ENGINE, home, json.load(f))
            engine_id = "e9" * 20
            pc.subprocess.run(["sh", pc.TESTCA, "server", out, "bridged-engine", engine_id, "ca"], check=True)
            ve = relay.VirtualEngine(engine_id, handlers={"echo": lambda args, s: args})
            r.add_virtual_engine(ve)
            # The virtual engine's direct listener on the hub's address (start_direct keeps to loopback).
            ctx = relay.make_server_context(os.path.join(out, "bridged-engine.pem"),
                                            os.path.join(out, "bridged-engine.key"), config["ca"])

            async def start():
                return await asyncio.start_server(
                    lambda rd, wr: r._serve(rd, wr, "direct", ctx, direct_engine=ve), hub, 0)

            ve.direct_server = r.run_async(start())
            port = ve.direct_server.sockets[0].getsockname()[1]
            ve.engine_direct = {"address": hub, "port": port}
            driver = pc.Driver(home, r.ports[0], config["ca"], os.path.join(work, "peer_call.log"),
                               host="relay.rig.test", netns=ns)
            self.assertEqual(driver.ask("connection " + engine_id), "handle ok proxy", driver.logs()[-3000:])
            self.assertTrue(driver.wait_log("local connection succeeded"), driver.logs()[-3000:])
            self.assertEqual(driver.ask('call echo {"b": 1}'), 'reply {"b":1} local')
            opened = [e for e in r.log.events if e["event"] == "open"]
            # both the relay path and the direct path arrive from the engine namespace's own address
            self.assertEqual({e["listener"] == "direct" for e in opened}, {True, False}, opened)
            self.assertEqual({e["conn"].split()[1].rsplit(":", 1)[0] for e in opened}, {address}, opened)
            self.assertIn("connecting to engine %s:%d" % (hub, port), driver.logs())
            driver.ask("release")
        finally:
            if driver:
                driver.close()
            if ve:
                ve.stop()
            if r:
                r.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
