"""The direct path between real engines at different addresses, in the rig's bridged variant: A1 and B1 in
engine namespaces of their own, the relay stand-in and a fake gateway (tools/upnp/fake_gateway.py) in the
hub. The gateway reports B1's own address as the external one, so B1 maps its direct port there; a caller
that the stand-in sees at another address gets "EngineDirect" instead of the finder, and tools/peer_call in
A1's namespace, holding a copy of A1's user folder, calls "version" on B1 through the relay and then over
the direct path, with no further call at the stand-in."""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
for sub in ("", "rig", "rpc", "relay", os.path.join("peer_call", "tests")):
    sys.path.insert(0, os.path.join(TOOLS, sub))
import engine_run  # noqa: E402
import peer_call_test  # noqa: E402
import peer_handlers_test as handlers  # noqa: E402
import peer_session_test as sessions  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402

ENGINE = os.environ.get("VLENGINE")
PEER_CALL = os.environ.get("PEER_CALL")
RELAY_HOST = "relay.rig.test"
SCENARIO = {"remote_enabled": False, "accounts": sessions.SCENARIO["accounts"][:2]}


def setUpModule():
    if os.environ.get("RIG_MODE") != "bridge":
        raise unittest.SkipTest("runs inside tools/rig/rig.py bridge (needs root)")
    if not ENGINE or not PEER_CALL:
        raise unittest.SkipTest("VLENGINE or PEER_CALL not set")


class Driver(sessions.Driver):
    """tools/peer_call in an engine namespace."""

    def __init__(self, netns, home, port, ca, log_path):
        user = os.path.join(home, seed.USER_FOLDER)
        self.log_path = log_path
        self.log_file = open(log_path, "w")
        env = dict(os.environ, VLENGINE_TEST_TIMER_SCALE=str(peer_call_test.SCALE))
        self.p = subprocess.Popen(["ip", "netns", "exec", netns, PEER_CALL, "--user", user, "--proxy",
                                   "%s:%d" % (RELAY_HOST, port), "--server-ca", ca],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log_file, text=True,
                                  env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next_line() == "ready"


class Bridged(sessions.Rig, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.namespaces = os.environ["RIG_ENGINE_NS"].split()
        cls.addresses = os.environ["RIG_ENGINE_ADDRS"].split()
        hub = os.environ["RIG_ADDRESS"]
        cls.work = tempfile.mkdtemp(prefix="peer-bridge-", dir="/var/tmp")
        cls.config = scenario.make(SCENARIO, os.path.join(cls.work, "out"), [RELAY_HOST])
        cls.relay = relay.Relay(relay.RelayConfig(cls.config["cert"], cls.config["key"], cls.config["ca"], ports=1,
                                                  host=hub, minute=sessions.MINUTE))
        cls.relay.start()
        cls.engines, cls.drivers = {}, []
        cls.gateway = subprocess.Popen(["/usr/bin/python3", os.path.join(TOOLS, "upnp", "fake_gateway.py"),
                                        "--address", hub, "--external-ip", cls.addresses[1]],
                                       stdout=subprocess.PIPE, text=True)
        assert json.loads(cls.gateway.stdout.readline()) == {"ready": True}
        cls.gateway_lines = []
        threading.Thread(target=lambda: cls.gateway_lines.extend(cls.gateway.stdout), daemon=True).start()
        cls.homes = {}
        for name in ("a1", "b1"):
            home = os.path.join(cls.work, name)
            os.makedirs(home)
            with open(os.path.join(cls.work, "out", name + ".seed.json")) as f:
                seed.seed_engine(ENGINE, home, json.load(f))
            cls.homes[name] = home
        cls.id = {n: cls.config["engines"][n]["id"] for n in ("a1", "b1")}
        shutil.copytree(cls.homes["a1"], cls.homes["a1"] + "-copy")
        handlers.sqlite(seed.user_db(cls.homes["a1"]),
                        "DELETE FROM peers; INSERT INTO peers(peerid, link_id, peer_email, peer_sn, peer_state)"
                        " VALUES (1, '%s', 'bob@x.test', 1, 1);" % sessions.LINK)
        cls.ve = cls.relay.add_virtual_engine(relay.VirtualEngine("e" * 40, [handlers.account_hash("acct-e")]))
        for i, name in enumerate(("a1", "b1")):
            options = ["proxy=%s:%d" % (RELAY_HOST, cls.relay.ports[0]), "server-ca=" + cls.config["ca"]]
            if name == "b1":
                options.append("auto-accept-invite")
            cls.engines[name] = engine_run.Engine(ENGINE, None, cls.homes[name], options=options,
                                                  env={"VLENGINE_TEST_TIMER_SCALE": str(sessions.SCALE)},
                                                  netns=cls.namespaces[i])
            handlers.wait(lambda: cls.registrations(name))

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.gateway.kill()
            cls.gateway.wait()

    def driver(self, home):
        d = Driver(self.namespaces[0], home, self.relay.ports[0], self.config["ca"],
                   os.path.join(self.work, "peer_call-%d.log" % len(self.drivers)))
        d.test_case = self
        self.drivers.append(d)
        self.addCleanup(self.close_driver, d)
        return d

    def test_version_through_the_relay_then_over_the_mapped_port(self):
        self.paired()
        b1 = self.id["b1"]
        # B1 has mapped its direct port at the gateway, which names B1's address as the external one.
        self.assertTrue(engine_run.wait_for_log(self.homes["b1"], "upnp: mapping external port", 60),
                        self.engines["b1"].logs()[-3000:])
        d = self.driver(self.homes["a1"] + "-copy")
        self.assertEqual(d.ask("handle " + b1), "handle ok none")
        replies, _ = d.async_calls(1, "version", sessions.VERSION)
        self.assertEqual(replies[1].get("code"), 0, replies[1])
        self.assertEqual(len(self.relayed("version")), 1)
        # The stand-in sees the driver at A1's address: B1 answers the connect with its mapped address.
        hints = [m["data"]["EngineDirect"] for e in list(self.relay.log.events)
                 if e["event"] == "message" and e["dir"] == "out"
                 for m in [handlers.plain(e["value"])]
                 if isinstance(m, dict) and isinstance(m.get("data"), dict) and "EngineDirect" in m["data"]]
        self.assertTrue(hints)
        self.assertEqual(hints[0]["address"], self.addresses[1])
        self.assertIn(d.ask("connection " + b1), ("handle ok proxy", "handle ok local"), d.logs()[-3000:])
        self.assertTrue(d.wait_log("connecting to engine %s:%d" % (self.addresses[1], hints[0]["port"])),
                        d.logs()[-3000:])
        self.assertTrue(d.wait_log("local connection succeeded"), d.logs()[-3000:])
        self.assertTrue(handlers.wait(lambda: d.ask("path") == "path local"), d.logs()[-3000:])
        reply, error, path = d.call("version", sessions.VERSION)
        self.assertIsNone(error)
        self.assertEqual(path, "local")
        self.assertTrue(reply["idString"].startswith("VLEngine/"), reply)
        self.assertEqual(len(self.relayed("version")), 1)
        self.assertEqual(d.ask("release"), "released")


if __name__ == "__main__":
    unittest.main(verbosity=2)
