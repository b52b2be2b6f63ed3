"""Peer connections of the engine's peer manager, driven by tools/peer_call against the relay stand-in's
virtual engines, inside the rig's namespace: the relay path and its "connect", the reply cases, queued
calls, the direct path with its certificate test, and idle control (timers shortened through
VLENGINE_TEST_TIMER_SCALE)."""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
TOOLS = os.path.join(ROOT, "tools")
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(TOOLS, sub))
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402

ENGINE = os.environ.get("VLENGINE")
PEER_CALL = os.environ.get("PEER_CALL")
SCALE = 60  # 3 idle minutes become 3 seconds
TESTCA = os.path.join(TOOLS, "testca", "testca.sh")

SCENARIO = {
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1"]},
        {"id": "acct-c", "email": "cy@x.test", "secret": "sc", "first": "Cy", "last": "Cole", "remote_user": "carol",
         "remote_password": "pc", "engines": ["c1"]},
    ],
}


def setUpModule():
    if os.environ.get("RIG_MODE") != "lo":
        raise unittest.SkipTest("runs inside tools/rig/rig.py wrap (needs root)")
    if not ENGINE or not PEER_CALL:
        raise unittest.SkipTest("VLENGINE or PEER_CALL not set")


def plain(v):
    kind = v[0]
    if kind == "null":
        return None
    if kind in ("bool", "int", "real", "str"):
        return v[1]
    if kind == "bin":
        return bytes.fromhex(v[1])
    if kind == "arr":
        return [plain(e) for e in v[1]]
    if kind == "obj":
        return {k: plain(e) for k, e in v[1]}
    return v


class Driver:
    """tools/peer_call as a child: one command a line in, answers out; its log in a file."""

    def __init__(self, home, port, ca, log_path, host="localhost", netns=None):
        user = os.path.join(home, seed.USER_FOLDER)
        self.log_path = log_path
        self.log_file = open(log_path, "w")
        env = dict(os.environ, VLENGINE_TEST_TIMER_SCALE=str(SCALE))
        command = [PEER_CALL, "--user", user, "--proxy", "%s:%d" % (host, port), "--server-ca", ca]
        if netns:
            command = ["ip", "netns", "exec", netns] + command
        self.p = subprocess.Popen(command,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log_file, text=True,
                                  env=env)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        assert self.next_line() == "ready"

    def _read(self):
        for line in self.p.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def next_line(self, timeout=90):
        return self.lines.get(timeout=timeout)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()

    def ask(self, line, timeout=90):
        self.send(line)
        return self.next_line(timeout)

    def async_calls(self, n, method, args):
        """n asynchronous calls; their replies by number, and the order they came in."""
        self.send("async %d %s %s" % (n, method, json.dumps(args)))
        replies, order = {}, []
        while len(replies) < n:
            line = self.next_line()
            if line.startswith("sent "):
                continue
            _, i, text = line.split(" ", 2)
            replies[int(i)] = json.loads(text)
            order.append(int(i))
        return replies, order

    def logs(self):
        with open(self.log_path) as f:
            return f.read()

    def wait_log(self, text, count=1, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.logs().count(text) >= count:
                return True
            time.sleep(0.05)
        return False

    def close(self):
        try:
            self.p.stdin.close()
            self.p.wait(timeout=60)
        finally:
            self.log_file.close()


class Peer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="peer-call-", dir="/var/tmp")
        out = os.path.join(cls.work, "out")
        cls.config = scenario.make(SCENARIO, out)
        cls.out = out
        cls.a1 = cls.config["engines"]["a1"]
        cls.relay = relay.Relay(relay.RelayConfig(cls.config["cert"], cls.config["key"], cls.config["ca"], ports=2))
        cls.relay.start()
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        with open(os.path.join(out, "a1.seed.json")) as f:
            seed.seed_engine(ENGINE, cls.home, json.load(f))
        cls.driver = Driver(cls.home, cls.relay.ports[0], cls.config["ca"], os.path.join(cls.work, "peer_call.log"))
        cls.count = 0

    @classmethod
    def tearDownClass(cls):
        try:
            cls.driver.close()
        finally:
            cls.relay.stop()
            shutil.rmtree(cls.work, ignore_errors=True)

    # ----- helpers ---------------------------------------------------------------------------------------
    def virtual(self, engine_id=None, cls=relay.VirtualEngine, **controls):
        Peer.count += 1
        engine_id = engine_id or ("%02x" % Peer.count) * 20
        ve = cls(engine_id, handlers={"echo": lambda args, s: args,
                                      "version": lambda args, s: {"idString": "virtual " + engine_id}})
        for k, v in controls.items():
            setattr(ve, k, v)
        self.relay.add_virtual_engine(ve)
        self.addCleanup(ve.stop)
        return ve

    def messages(self, method=None, direction="in"):
        out = []
        for e in list(self.relay.log.events):
            if e["event"] != "message" or e["dir"] != direction:
                continue
            m = plain(e["value"])
            if isinstance(m, dict) and (method is None or m.get("method") == method):
                out.append((e, m))
        return out

    def connects_for(self, engine_id):
        return [(e, m) for e, m in self.messages("connect") if m["args"].get("EngineId") == engine_id]

    def conn_event(self, conn, kind):
        return [e for e in self.relay.log.events if e["event"] == kind and e.get("conn") == conn]

    def cert(self, name, cn, authority="ca"):
        subprocess.run(["sh", TESTCA, "server", self.out, name, cn, authority], check=True)
        return os.path.join(self.out, name + ".pem"), os.path.join(self.out, name + ".key")

    # ----- the relay path --------------------------------------------------------------------------------
    def test_relay_path_connect_and_calls(self):
        ve = self.virtual()
        d = self.driver
        self.assertEqual(d.ask("connection " + ve.engine_id), "handle ok proxy", d.logs()[-3000:])
        reply = d.ask('call echo {"x": [1, 2.5]}')
        self.assertEqual(reply, 'reply {"x":[1,2.5]} proxy')
        connects = self.connects_for(ve.engine_id)
        self.assertEqual(len(connects), 1)
        event, message = connects[0]
        opened = self.conn_event(event["conn"], "open")
        self.assertEqual(opened[0]["certificate"][0], self.a1["id"])
        protocol = self.conn_event(event["conn"], "protocol")
        self.assertEqual((protocol[0]["protocol"], protocol[0]["compressed"]), ("amf3", True))
        args = message["args"]
        self.assertEqual(sorted(args), sorted(["protocolVersion", "maxMessageType", "maxMessageSize",
                                               "amf3_optimize_decode", "amf3_stream_extension", "idString",
                                               "EngineId", "SessionId"]))
        self.assertTrue(args["idString"].startswith("VLEngine/"), args)
        self.assertIsNone(args["SessionId"])
        self.assertIn("PeerConnection: connected", d.logs())
        # the other side's call on the path gets method-not-found: nothing is offered there
        self.assertRegex(d.ask("session"), r'^session "session-\d+"$')

    def test_reply_cases(self):
        class Once(relay.VirtualEngine):
            """Redirects its first "connect" only."""
            redirects = 0

            def answer_connect(self, args, session):
                if self.redirects > 0:
                    self.redirects -= 1
                    return {"redirect": self.redirect_to}
                return relay.VirtualEngine.answer_connect(self, args, session)

        class Password(relay.VirtualEngine):
            def answer_connect(self, args, session):
                data = relay.VirtualEngine.answer_connect(self, args, session)
                data["PasswordProtocol"] = 1
                return data

        second = self.relay.ports[1]
        cases = [
            # name, engine, log line, handle or empty, queued replies' code
            ("redirect to the second port", dict(cls=Once, redirects=1,
                                                 redirect_to={"host": "localhost", "port": second}),
             "PeerConnection: redirect to ", True, 0),
            ("empty redirect", dict(cls=Once, redirects=1, redirect_to={"host": "", "port": 0}),
             "PeerConnection: redirect to ", True, 10),
            ("password protocol 1", dict(cls=Password), "PeerConnection: connect failed (password required)",
             False, 10),
            ("no session id", dict(omit_session_id=True), "PeerConnection: connect call failed (no SessionId)",
             False, 10),
            ("refused", dict(refuse=(8, "engine not found")), "PeerConnection: connect call failed (8) engine not found",
             False, 10),
        ]
        d = self.driver
        for name, controls, line, connects, code in cases:
            with self.subTest(name):
                before = d.logs().count(line)
                ve = self.virtual(**controls)
                # three calls queued before the path is up, settled in their order
                self.assertEqual(d.ask("handle " + ve.engine_id), "handle ok none")
                replies, order = d.async_calls(3, "echo", {"q": 1})
                self.assertEqual(order, [1, 2, 3])
                for i in (1, 2, 3):
                    if code == 0:
                        self.assertEqual(replies[i].get("data"), {"q": 1}, replies[i])
                    else:
                        self.assertEqual(replies[i], {"code": 10, "error": "connection shutdown"})
                self.assertEqual(d.logs().count(line), before + 1, d.logs()[-3000:])
                got = d.ask("connection " + ve.engine_id)
                self.assertEqual(got, "handle ok proxy" if connects else "handle empty", d.logs()[-2000:])
                seen = self.connects_for(ve.engine_id)
                if name.startswith("redirect"):
                    listeners = [self.conn_event(e["conn"], "open")[0]["listener"] for e, _ in seen]
                    self.assertEqual(listeners[:2], self.relay.ports[:2], listeners)
                    # queued calls went to the second relay
                    echoes = [e for e, m in self.messages("echo") if e["conn"] == seen[1][0]["conn"]]
                    self.assertEqual(len(echoes), 3)
                else:
                    # one path for the three queued calls (and one more for get_connection's attempt)
                    self.assertEqual(len(seen), 2, seen)

    def test_after_a_redirected_path_fails_the_default_relay_again(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            closed_port = s.getsockname()[1]
        ve = self.virtual(redirect={"host": "localhost", "port": closed_port})
        d = self.driver
        self.assertEqual(d.ask("connection " + ve.engine_id), "handle empty")
        self.assertIn("connecting to proxy server localhost:%d" % closed_port, d.logs())
        ve.redirect = None
        self.assertEqual(d.ask("connection " + ve.engine_id), "handle ok proxy", d.logs()[-2000:])
        seen = self.connects_for(ve.engine_id)
        listeners = [self.conn_event(e["conn"], "open")[0]["listener"] for e, _ in seen]
        self.assertEqual(listeners, [self.relay.ports[0]] * 2, listeners)

    # ----- the direct path -------------------------------------------------------------------------------
    def direct_case(self, engine_id, cert, key):
        ve = self.virtual(engine_id)
        port = ve.start_direct(cert, key, self.config["ca"])
        ve.engine_direct = {"address": "127.0.0.1", "port": port}
        d = self.driver
        self.assertEqual(d.ask("connection " + ve.engine_id), "handle ok proxy")
        return ve, d

    def test_direct_path_certificate_test(self):
        c1 = self.config["engines"]["c1"]
        other_cert, other_key = self.cert("other-engine", "ee" * 20)
        foreign_cert, foreign_key = self.cert("foreign-engine", "ef" * 20, "foreign")
        carol = scenario.sha1("carol")
        cases = [
            # name, engine id, certificate, key, passes, log line
            ("common name", "ef" * 20, foreign_cert, foreign_key, False, None),
            ("alternative name only", carol, c1["cert"], c1["key"], True, "local connection succeeded"),
            ("another engine", "ed" * 20, other_cert, other_key, False, "local connection failed (invalid certificate)"),
        ]
        # a certificate naming the engine as common name, from the test authority
        own_cert, own_key = self.cert("own-engine", "ec" * 20)
        cases.insert(0, ("common name from the authority", "ec" * 20, own_cert, own_key, True,
                         "local connection succeeded"))
        cases[1] = ("foreign authority", "ef" * 20, foreign_cert, foreign_key, False, "local connection failed")
        d = self.driver
        for name, engine_id, cert, key, passes, line in cases:
            with self.subTest(name):
                before = d.logs().count(line)
                ve, _ = self.direct_case(engine_id, cert, key)
                self.assertTrue(d.wait_log(line, before + 1), d.logs()[-3000:])
                if passes:
                    self.assertEqual(d.ask("path"), "path local")
                    echoes_before = len(self.messages("echo"))
                    relayed_before = len([1 for e, m in self.messages("echo")
                                          if self.conn_event(e["conn"], "open")[0]["listener"] != "direct"])
                    self.assertEqual(d.ask('call echo {"d": 1}'), 'reply {"d":1} local')
                    self.assertIn("PeerConnection: using local connection", d.logs())
                    relayed = len([1 for e, m in self.messages("echo")
                                   if self.conn_event(e["conn"], "open")[0]["listener"] != "direct"])
                    self.assertEqual(relayed, relayed_before)
                    self.assertEqual(len(self.messages("echo")), echoes_before + 1)
                    # the direct "connect" carries a null SessionId
                    direct_connects = [m for e, m in self.connects_for(engine_id)
                                       if self.conn_event(e["conn"], "open")[0]["listener"] == "direct"]
                    self.assertIsNone(direct_connects[-1]["args"]["SessionId"])
                else:
                    if name == "another engine":
                        self.assertIn("cert common name: " + "ee" * 20, d.logs())
                    self.assertEqual(d.ask("path"), "path proxy")
                    self.assertEqual(d.ask('call echo {"d": 2}'), 'reply {"d":2} proxy')
                d.ask("release")

    def test_probe_and_resumed_session(self):
        own_cert, own_key = self.cert("probed-engine", "eb" * 20)
        ve = self.virtual("eb" * 20)
        port = ve.start_direct(own_cert, own_key, self.config["ca"])
        finder_port = ve.start_finder("probe key")
        ve.engine_finder = {"key": "probe key", "port": finder_port}
        # with both hints only the probe runs
        ve.engine_direct = {"address": "127.0.0.2", "port": port}
        d = self.driver
        self.assertEqual(d.ask("connection " + ve.engine_id), "handle ok proxy")
        self.assertTrue(d.wait_log("looking for local engine on udp port %d" % finder_port))
        self.assertTrue(d.wait_log("connecting to engine 127.0.0.1:%d" % port), d.logs()[-2000:])
        self.assertNotIn("connecting to engine 127.0.0.2", d.logs())
        self.assertTrue(self.wait_path("local"), d.logs()[-2000:])
        first = self.connects_for(ve.engine_id)[0]
        granted = d.ask("session").split(" ", 1)[1]
        # the relay path, idle beside the direct one, is shut down while the hold lives
        self.assertTrue(self.wait_closed_conn(first[0]["conn"]), d.logs()[-2000:])
        self.assertIn("PeerConnection: idle proxy conenction shutdown", d.logs())
        self.assertEqual(d.ask('call echo {"p": 1}'), 'reply {"p":1} local')
        # all paths close after the release; the next relay path asks to resume its session, and the
        # stored hints are used although the new reply has none
        ve.engine_finder = ve.engine_direct = None
        d.ask("release")
        direct_conns = [e["conn"] for e, _ in self.connects_for(ve.engine_id)
                        if self.conn_event(e["conn"], "open")[0]["listener"] == "direct"]
        self.assertTrue(all(self.wait_closed_conn(c) for c in direct_conns), d.logs()[-2000:])
        probes = d.logs().count("looking for local engine on udp port %d" % finder_port)
        self.assertEqual(d.ask("connection " + ve.engine_id), "handle ok proxy")
        relayed = [m for e, m in self.connects_for(ve.engine_id)
                   if self.conn_event(e["conn"], "open")[0]["listener"] != "direct"]
        self.assertEqual(json.dumps(relayed[-1]["args"]["SessionId"], separators=(",", ":")), granted)
        self.assertEqual(d.ask("session").split(" ", 1)[1], granted)
        self.assertTrue(d.wait_log("looking for local engine on udp port %d" % finder_port, probes + 1))
        self.assertTrue(self.wait_path("local"), d.logs()[-2000:])
        d.ask("release")

    def test_new_session_id_uses_the_reply_hints(self):
        eid = "ea" * 20
        cert, key = self.cert("renewed-engine", eid)
        ve = self.virtual(eid)
        port = ve.start_direct(cert, key, self.config["ca"])
        ve.engine_direct = {"address": "127.0.0.1", "port": port}
        d = self.driver
        self.assertEqual(d.ask("connection " + eid), "handle ok proxy")
        self.assertTrue(self.wait_path("local"), d.logs()[-2000:])
        granted = d.ask("session").split(" ", 1)[1]
        d.ask("release")
        conns = [e["conn"] for e, _ in self.connects_for(eid)]
        self.assertTrue(all(self.wait_closed_conn(c) for c in conns), d.logs()[-2000:])
        # The stand-in forgets the sessions it granted: the resumed "connect" gets a new id, and the new
        # reply's hint is followed instead of the stored one.
        self.relay.run(lambda: self.relay.granted.clear())
        ve.engine_direct = {"address": "127.0.0.3", "port": port}
        self.assertEqual(d.ask("connection " + eid), "handle ok proxy")
        relayed = [m for e, m in self.connects_for(eid) if self.conn_event(e["conn"], "open")[0]["listener"] != "direct"]
        self.assertEqual(json.dumps(relayed[-1]["args"]["SessionId"], separators=(",", ":")), granted)
        self.assertNotEqual(d.ask("session").split(" ", 1)[1], granted)
        self.assertTrue(d.wait_log("connecting to engine 127.0.0.3:%d" % port), d.logs()[-2000:])
        d.ask("release")

    def wait_path(self, path, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.driver.ask("path") == "path " + path:
                return True
            time.sleep(0.05)
        return False

    def wait_closed_conn(self, conn, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.conn_event(conn, "close"):
                return True
            time.sleep(0.05)
        return False

    # ----- idle control ----------------------------------------------------------------------------------
    def closed(self, engine_id):
        """The connections of this engine's "connect" calls that the stand-in saw close."""
        conns = [e["conn"] for e, _ in self.connects_for(engine_id)]
        return [c for c in conns if self.conn_event(c, "close")]

    def wait_closed(self, engine_id, n, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.closed(engine_id)) >= n:
                return True
            time.sleep(0.05)
        return False

    def test_idle_paths_close_after_release(self):
        ve = self.virtual()
        d = self.driver
        self.assertEqual(d.ask("connection " + ve.engine_id), "handle ok proxy")
        self.assertEqual(d.ask('call echo {"i": 1}'), 'reply {"i":1} proxy')
        # while the hold lives, two idle limits pass without a close
        time.sleep(2 * 3.0 * 60 / SCALE)
        self.assertEqual(self.closed(ve.engine_id), [])
        self.assertEqual(d.ask("path"), "path proxy")
        self.assertEqual(d.ask("release"), "released")
        self.assertTrue(d.wait_log("PeerConnection: idle timeout in 3 minutes"))
        self.assertTrue(self.wait_closed(ve.engine_id, 1), d.logs()[-2000:])
        self.assertIn("PeerConnection: idle connection shutdown", d.logs())

    def test_handle_without_hold_closes_when_idle(self):
        ve = self.virtual()
        d = self.driver
        self.assertEqual(d.ask("handle " + ve.engine_id), "handle ok none")
        replies, _ = d.async_calls(1, "echo", {"h": 1})
        self.assertEqual(replies[1]["data"], {"h": 1})
        # the handle is still held by the driver, but carries no token
        self.assertTrue(self.wait_closed(ve.engine_id, 1), d.logs()[-2000:])
        d.ask("release")


class RealEngineTarget(unittest.TestCase):
    """A registered engine that does not know the caller as a peer and has remote access off refuses the
    relayed "connect" itself: the driver logs that engine's "engine not found"."""

    def test_engine_not_found_from_a_real_engine(self):
        sys.path.insert(0, os.path.join(TOOLS, "rpc"))
        import engine_run
        work = tempfile.mkdtemp(prefix="peer-call-real-", dir="/var/tmp")
        r = engine = driver = None
        try:
            out = os.path.join(work, "out")
            config = scenario.make(dict(SCENARIO, remote_enabled=False), out)
            r = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"]))
            r.start()
            homes = {}
            for name in ("a1", "c1"):
                homes[name] = os.path.join(work, name)
                os.makedirs(homes[name])
                with open(os.path.join(out, name + ".seed.json")) as f:
                    seed.seed_engine(ENGINE, homes[name], json.load(f))
            engine = engine_run.Engine(
                ENGINE, None, homes["c1"], options=["proxy=localhost:%d" % r.ports[0], "server-ca=" + config["ca"]])
            self.assertIsNotNone(r.log.wait(lambda e: e["event"] == "registered", timeout=60), engine.logs()[-3000:])
            driver = Driver(homes["a1"], r.ports[0], config["ca"], os.path.join(work, "peer_call.log"))
            c1 = config["engines"]["c1"]["id"]
            self.assertEqual(driver.ask("connection " + c1), "handle empty")
            self.assertTrue(driver.wait_log("PeerConnection: connect call failed ("), driver.logs()[-3000:])
            line = [x for x in driver.logs().splitlines() if "PeerConnection: connect call failed (" in x][0]
            self.assertIn("engine not found", line)
            # the refusal came from the engine's own link, not from the stand-in
            from_engine = [plain(e["value"]) for e in r.log.events if e["event"] == "message" and e["dir"] == "in"]
            self.assertTrue([m for m in from_engine if isinstance(m, dict) and m.get("type") == 2
                             and "engine not found" in str(m.get("error"))], from_engine)
        finally:
            if driver:
                driver.close()
            if engine:
                engine.stop()
            if r:
                r.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
