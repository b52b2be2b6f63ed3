"""The rig inside its wrapper: name lookups stay inside, engines run side by side, seeds and certificates
read back with independent tools."""
import hashlib
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RIG = os.path.dirname(HERE)
TOOLS = os.path.dirname(RIG)
sys.path.insert(0, RIG)
sys.path.insert(0, os.path.join(TOOLS, "rpc"))
import engine_run  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402

ENGINE = os.environ.get("VLENGINE")


def setUpModule():
    if os.environ.get("RIG_MODE") != "lo":
        raise unittest.SkipTest("runs inside tools/rig/rig.py wrap (needs root)")


def built_in_hosts():
    out = subprocess.run([os.environ["VL_ENDPOINTS"]], capture_output=True, text=True, check=True).stdout
    return {line.split()[0]: line.split()[1] for line in out.splitlines()}


def name_log():
    with open(os.environ["RIG_NAMES_LOG"]) as f:
        return [json.loads(line) for line in f]


def work_dir():
    # Engines get a private tmpfs on /tmp, so their folders live elsewhere.
    return tempfile.mkdtemp(prefix="rig-check-", dir="/var/tmp")


SCENARIO = {
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1", "a2"]},
        {"id": "acct-b", "email": "bob@x.test", "secret": "sb", "first": "Bob", "last": "Bell", "remote_user": "bob",
         "remote_password": "pb", "engines": ["b1"]},
    ],
    "peers": [{"engine": "a1", "account": "acct-b", "state": 0, "link": "link-ab", "name": "Bob", "sn": 3}],
}


class Names(unittest.TestCase):
    def test_lookups_stay_inside(self):
        relay_host = built_in_hosts()["proxy"]
        out = subprocess.run(["getent", "ahostsv4", relay_host], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual({line.split()[0] for line in out.stdout.splitlines()}, {"127.0.0.1"})
        outside = subprocess.run(["getent", "ahostsv4", "nowhere.example"], capture_output=True, text=True)
        self.assertNotEqual(outside.returncode, 0)
        self.assertEqual(outside.stdout, "")
        log = name_log()
        self.assertTrue(any(e["event"] == "query" and e["name"] == relay_host and e["answered"] for e in log), log)
        self.assertTrue(any(e["event"] == "fault" and e["name"] == "nowhere.example" for e in log), log)

    def test_address_configured_lookups(self):
        for host in ("localhost", built_in_hosts()["proxy"]):
            with self.subTest(host=host):
                found = socket.getaddrinfo(host, 443, socket.AF_UNSPEC, socket.SOCK_STREAM, 0, socket.AI_ADDRCONFIG)
                self.assertIn("127.0.0.1", {f[4][0] for f in found})


class Wrapper(unittest.TestCase):
    def test_hosts_sources_and_nameservers(self):
        import rig
        work = tempfile.mkdtemp()
        try:
            path = os.path.join(work, "f")
            # the hosts line, the sources the wrapper reads from it
            for text, sources in [("hosts: files dns\n", ["files", "dns"]),
                                  ("passwd: files\nhosts:  files mdns4_minimal [NOTFOUND=return] dns # x\n",
                                   ["files", "mdns4_minimal", "dns"]),
                                  ("hosts: files myhostname resolve\n", ["files", "myhostname", "resolve"])]:
                with open(path, "w") as f:
                    f.write(text)
                self.assertEqual(rig.hosts_sources(path), sources)
            for text, servers in [("nameserver 10.1.2.3\nnameserver fe80::1%eth0\n", ["10.1.2.3", "fe80::1"]),
                                  ("search x\n", ["127.0.0.1"])]:
                with open(path, "w") as f:
                    f.write(text)
                self.assertEqual(rig.nameservers(path), servers)
        finally:
            shutil.rmtree(work)
        # inside the wrapper every nameserver address is the namespace's own
        own = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
        for a in rig.nameservers():
            self.assertIn(" %s/" % a, own)
        self.assertIn(" 10.0.0.1/32", own)


class Engines(unittest.TestCase):
    def test_two_engines_side_by_side(self):
        if not ENGINE:
            self.skipTest("VLENGINE not set")
        work = work_dir()
        try:
            engines = []
            for i in range(2):
                home = os.path.join(work, "home%d" % i)
                os.makedirs(home)
                engines.append(engine_run.Engine(ENGINE, None, home))
            ports = [e.port for e in engines]
            self.assertNotEqual(ports[0], ports[1])
            # each has a /tmp and IPC objects of its own, apart from each other's and the test's
            pids = [e.proc.pid for e in engines]
            for kind in ("ipc", "mnt"):
                links = [os.readlink("/proc/%d/ns/%s" % (p, kind)) for p in pids] + \
                        [os.readlink("/proc/self/ns/%s" % kind)]
                self.assertEqual(len(set(links)), 3, (kind, links))
            marker = "rig-marker-%d" % os.getpid()
            with open("/proc/%d/root/tmp/%s" % (pids[0], marker), "w") as f:
                f.write("x")
            self.assertFalse(os.path.exists("/proc/%d/root/tmp/%s" % (pids[1], marker)))
            self.assertFalse(os.path.exists("/tmp/" + marker))
            # nothing bound beyond the namespace's own addresses
            own = set(subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout.split())
            ss = subprocess.run(["ss", "-Htunap"], capture_output=True, text=True, check=True).stdout
            for line in ss.splitlines():
                local = line.split()[4].rsplit(":", 1)[0].strip("[]").split("%")[0]
                self.assertTrue(local in ("*", "0.0.0.0", "::") or any(w.startswith(local + "/") for w in own),
                                line)
            for e in engines:
                e.stop()
                self.assertEqual(e.proc.returncode, 0)
        finally:
            shutil.rmtree(work, ignore_errors=True)


class Seeding(unittest.TestCase):
    def test_seeded_values_read_back(self):
        if not ENGINE:
            self.skipTest("VLENGINE not set")
        work = work_dir()
        try:
            config = scenario.make(SCENARIO, os.path.join(work, "out"), [built_in_hosts()["proxy"]])
            self.assertEqual(set(config["engines"]), {"a1", "a2", "b1"})
            with open(os.path.join(work, "out", "a1.seed.json")) as f:
                s = json.load(f)
            home = os.path.join(work, "home")
            os.makedirs(home)
            seed.seed_engine(ENGINE, home, s)
            db = seed.user_db(home)
            rows = subprocess.run(["sqlite3", "-json", db, "SELECT name, val FROM config_vars"],
                                  capture_output=True, text=True, check=True).stdout
            stored = {r["name"]: r["val"] for r in json.loads(rows)}
            for key, value in s["config"].items():
                self.assertEqual(stored.get(key), json.dumps(value), key)
            peers = json.loads(subprocess.run(["sqlite3", "-json", db, "SELECT * FROM peers"], capture_output=True,
                                              text=True, check=True).stdout)
            self.assertEqual(len(peers), 1)
            self.assertEqual({k: peers[0][k] for k in s["peers"][0]}, s["peers"][0])
            # the link hash is the Base64 of the first 18 bytes of SHA-1 over the two accounts and the link
            self.assertEqual(len(peers[0]["link_hash"]), 24)
            # the engine starts on the seeded database
            e = engine_run.Engine(ENGINE, None, home)
            e.stop()
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_incomplete_input_is_refused_before_writing(self):
        work = work_dir()
        try:
            out = os.path.join(work, "out")
            bad = json.loads(json.dumps(SCENARIO))
            bad["peers"].append({"engine": "a1", "account": "acct-z", "link": "l"})
            table = [
                (bad, "acct-z"),
                ({"accounts": [dict(SCENARIO["accounts"][0], engines=[])]}, "no engines"),
                ({"accounts": [{k: v for k, v in SCENARIO["accounts"][0].items() if k != "secret"}]}, "secret"),
            ]
            for case, text in table:
                with self.subTest(text=text):
                    with self.assertRaises(scenario.Refused) as e:
                        scenario.make(case, out)
                    self.assertIn(text, str(e.exception))
                    self.assertFalse(os.path.exists(out))
            home = os.path.join(work, "home")
            for case, text in [({"config": {"remote/certificate": "AA=="}}, "reg/rsakey"),
                               ({"config": {}, "peers": [{"link_hash": "x", "peer_state": 0}]}, "account_id")]:
                with self.subTest(text=text):
                    with self.assertRaises(seed.Refused) as e:
                        seed.seed_engine(ENGINE or "/nonexistent", home, case)
                    self.assertIn(text, str(e.exception))
                    self.assertFalse(os.path.exists(home))
        finally:
            shutil.rmtree(work, ignore_errors=True)


class Certificates(unittest.TestCase):
    def test_engine_certificates(self):
        work = work_dir()
        try:
            config = scenario.make(SCENARIO, work)
            e = config["engines"]["a1"]

            def openssl(*args, **kw):
                return subprocess.run(["openssl"] + list(args), capture_output=True, **kw)

            self.assertEqual(openssl("verify", "-auth_level", "1", "-CAfile", config["ca"], e["cert"]).returncode, 0)
            self.assertNotEqual(openssl("verify", "-auth_level", "1", "-CAfile", config["foreign"],
                                        e["cert"]).returncode, 0)
            text = openssl("x509", "-in", e["cert"], "-noout", "-text", text=True).stdout
            account = SCENARIO["accounts"][0]
            for h in (scenario.account_hash("acct-a"), scenario.sha1(account["email"]),
                      scenario.sha1(account["remote_user"])):
                self.assertIn("DirName:/CN=" + h, text)
            pub = openssl("rsa", "-in", e["key"], "-RSAPublicKey_out", "-outform", "DER").stdout
            self.assertEqual(e["id"], hashlib.sha1(pub).hexdigest())
            subject = openssl("x509", "-in", e["cert"], "-noout", "-subject", "-nameopt", "RFC2253", text=True).stdout
            self.assertEqual(subject.strip(), "subject=CN=" + e["id"])
            # the stored form of the key is its PKCS#1 DER in Base64
            with open(os.path.join(work, "a1.rsakey")) as f:
                stored = f.read().strip()
            der = openssl("rsa", "-in", e["key"], "-traditional", "-outform", "DER").stdout
            import base64
            self.assertEqual(base64.b64decode(stored), der)
            self.assertEqual(openssl("x509", "-in", e["cert"], "-noout", "-ext", "basicConstraints",
                                     text=True).stdout.count("CA:FALSE"), 1)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
