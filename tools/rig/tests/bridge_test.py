"""The rig's bridged variant: engines in namespaces of their own, joined to the hub's bridge, where the
relay stand-in and the name stand-in run and see them at different addresses."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RIG = os.path.dirname(HERE)
TOOLS = os.path.dirname(RIG)
sys.path.insert(0, os.path.join(TOOLS, "rpc"))
sys.path.insert(0, os.path.join(TOOLS, "relay"))
sys.path.insert(0, RIG)
import engine_run  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402

ENGINE = os.environ.get("VLENGINE")

# A client acting as an engine, run in an engine's namespace: registers and prints the reply's endpoint.
REGISTER = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
from client import Client
c = Client(int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5], host=sys.argv[6], server_name=sys.argv[6])
print(json.dumps(c.register()["data"]["endpoint"]))
c.close()
"""


def setUpModule():
    if os.environ.get("RIG_MODE") != "bridge":
        raise unittest.SkipTest("runs inside tools/rig/rig.py bridge (needs root)")


class Bridge(unittest.TestCase):
    def setUp(self):
        self.namespaces = os.environ["RIG_ENGINE_NS"].split()
        self.addresses = os.environ["RIG_ENGINE_ADDRS"].split()
        self.work = tempfile.mkdtemp(prefix="rig-bridge-", dir="/var/tmp")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def test_engines_side_by_side_in_their_namespaces(self):
        if not ENGINE:
            self.skipTest("VLENGINE not set")
        engines = []
        for i, ns in enumerate(self.namespaces):
            home = os.path.join(self.work, "home%d" % i)
            os.makedirs(home)
            engines.append(engine_run.Engine(ENGINE, None, home, netns=ns))
        pids = [e.proc.pid for e in engines]
        for kind in ("net", "ipc", "mnt"):
            links = {os.readlink("/proc/%d/ns/%s" % (p, kind)) for p in pids}
            links.add(os.readlink("/proc/self/ns/%s" % kind))
            self.assertEqual(len(links), 3, kind)
        marker = "bridge-marker-%d" % os.getpid()
        with open("/proc/%d/root/tmp/%s" % (pids[0], marker), "w") as f:
            f.write("x")
        self.assertFalse(os.path.exists("/proc/%d/root/tmp/%s" % (pids[1], marker)))
        for e in engines:
            e.stop()
            self.assertEqual(e.proc.returncode, 0)

    def test_relay_and_names_see_each_engine_at_its_address(self):
        hub = os.environ["RIG_ADDRESS"]
        certs = scenario.make({"accounts": [
            {"id": "acct-%d" % i, "email": "e%d@x.test" % i, "secret": "s", "remote_user": "u%d" % i,
             "remote_password": "p", "engines": ["e%d" % i]} for i in range(len(self.namespaces))]},
            self.work, [scenario_host()])
        r = relay.Relay(relay.RelayConfig(certs["cert"], certs["key"], certs["ca"], host=hub))
        r.start()
        try:
            for i, ns in enumerate(self.namespaces):
                e = certs["engines"]["e%d" % i]
                got = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", REGISTER,
                                      os.path.join(TOOLS, "relay"), str(r.ports[0]), certs["ca"], e["cert"], e["key"],
                                      scenario_host()], capture_output=True, text=True)
                self.assertEqual(got.returncode, 0, got.stderr)
                self.assertEqual(json.loads(got.stdout), {"address": self.addresses[i]})
        finally:
            r.stop()
        # the engines' namespaces resolve through the hub's name stand-in
        out = subprocess.run(["ip", "netns", "exec", self.namespaces[0], "getent", "ahostsv4", scenario_host()],
                             capture_output=True, text=True)
        self.assertEqual({line.split()[0] for line in out.stdout.splitlines()}, {hub})
        with open(os.environ["RIG_NAMES_LOG"]) as f:
            log = [json.loads(line) for line in f]
        self.assertTrue(any(e.get("name") == scenario_host() and e["from"].startswith(self.addresses[0] + ":")
                            for e in log), log)

    def test_broadcasts_reach_the_gateway_and_the_other_engines(self):
        hub = os.environ["RIG_ADDRESS"]
        gateway = subprocess.Popen(["/usr/bin/python3", os.path.join(TOOLS, "upnp", "fake_gateway.py"), "--address",
                                    hub], stdout=subprocess.PIPE, text=True)
        finder = subprocess.Popen(["ip", "netns", "exec", self.namespaces[1], "/usr/bin/python3",
                                   os.path.join(TOOLS, "discovery", "peer.py"), "server", "--key", "k", "--port",
                                   "4242", "--bind-port", "0"], stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(json.loads(gateway.stdout.readline()), {"ready": True})
            search = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                      "MX: 1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n")
            send = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1); "
                    "s.sendto(sys.argv[1].encode(), ('255.255.255.255', 1900))")
            subprocess.run(["ip", "netns", "exec", self.namespaces[0], sys.executable, "-c", send, search], check=True)
            seen = json.loads(gateway.stdout.readline())
            self.assertEqual(seen["kind"], "ssdp")
            self.assertTrue(seen["from"].startswith(self.addresses[0] + ":"), seen)
            # a local-network probe from one engine's namespace finds the finder in the other's
            port = finder.stdout.readline().split()[1]
            out = subprocess.run(["ip", "netns", "exec", self.namespaces[0], "/usr/bin/python3",
                                  os.path.join(TOOLS, "discovery", "peer.py"), "probe", "--key", "k", "--port", port,
                                  "--wait", "5"], capture_output=True, text=True, check=True).stdout.split()
            self.assertNotIn("none", out)
            self.assertIn(self.addresses[1], " ".join(out))
        finally:
            for p in (gateway, finder):
                p.kill()
                p.wait()


def scenario_host():
    return "relay.rig.test"


if __name__ == "__main__":
    unittest.main()
