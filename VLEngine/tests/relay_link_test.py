"""The relay link of one real engine against the relay stand-in (tools/relay), inside the rig's namespace:
registration, the status the interface sees, learned pings, remote interface sessions with the password
proof computed by hashlib, the local TLS server and its direct sessions, and the stop. Timers run shortened
through VLENGINE_TEST_TIMER_SCALE."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_engine_support import (ENGINE, MINUTE, SCALE, TOOLS, engine_run, need_rig, plain, relay, seed_home,  # noqa: E402
                                  sha1hex, start_engine, start_relay)
import client as relay_client  # noqa: E402
import json_lines  # noqa: E402
import scenario  # noqa: E402

PASSWORD = "open sesame"

SCENARIO = {
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": PASSWORD, "engines": ["a1"]},
        {"id": "acct-b", "email": "bob@x.test", "secret": "sb", "first": "Bob", "last": "Bell", "remote_user": "bob",
         "remote_password": "pb", "engines": ["b1"]},
    ],
}


def setUpModule():
    need_rig()


def proof(salt, challenge, verifier, password):
    x = sha1hex(salt + password)
    return sha1hex(verifier + sha1hex(challenge + x)), sha1hex(verifier + x)


class Link(unittest.TestCase):
    """One engine registered at the stand-in for the whole class."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="relay-link-", dir="/var/tmp")
        cls.config = scenario.make(SCENARIO, os.path.join(cls.work, "out"))
        cls.a1 = cls.config["engines"]["a1"]
        cls.b1 = cls.config["engines"]["b1"]
        cls.relay = start_relay(cls.config, ports=2)
        cls.home = seed_home(cls.work)
        cls.engine = start_engine(cls.home, cls.relay.ports[0], cls.config["ca"])
        cls.registered = cls.relay.log.wait(lambda e: e["event"] == "registered", timeout=60)
        cls.clients = []

    @classmethod
    def tearDownClass(cls):
        try:
            # The engine stops with its link up and a direct client connected, and ends with status 0.
            held = cls.direct_session()
            cls.engine.stop()
            held.close()
        finally:
            for c in cls.clients:
                c.close()
            cls.relay.stop()
            shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def direct_session(cls):
        """A direct TLS client of the local server with b1's certificate, after its "connect"."""
        text = cls.engine.logs()
        port = int(text.split("local ssl server socket on port ")[-1].split()[0])
        c = relay_client.Client.over(cls.direct_tls(port))
        reply = c.call("connect", {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216})
        if reply.get("code") != 0:
            raise RuntimeError("direct connect failed: %r" % reply)
        return c

    @classmethod
    def direct_tls(cls, port):
        """A TLS connection to the local server on `port` with b1's certificate; the engine's certificate
        names no host."""
        ctx = relay_client.client_context(cls.config["ca"], cls.b1["cert"], cls.b1["key"])
        ctx.check_hostname = False
        return ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))

    def logs(self):
        return self.engine.logs()

    def client(self, name=None, port=0):
        e = self.config["engines"][name] if name else None
        c = relay_client.Client(self.relay.ports[port], self.config["ca"], e and e["cert"], e and e["key"])
        self.clients.append(c)
        return c

    def engine_messages(self, direction, method=None, kind=None):
        out = []
        for e in list(self.relay.log.events):
            if e["event"] != "message" or e["dir"] != direction or self.registered is None:
                continue
            if e["conn"] != self.registered["conn"]:
                continue
            m = plain(e["value"])
            if not isinstance(m, dict):
                continue
            if method is not None and m.get("method") != method:
                continue
            if kind is not None and m.get("kind") != kind:
                continue
            out.append(m)
        return out

    def wait_message(self, direction, predicate, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            for m in self.engine_messages(direction):
                if predicate(m):
                    return m
            time.sleep(0.05)
        return None

    # ----- registration ---------------------------------------------------------------------------------
    def test_register_message(self):
        self.assertIsNotNone(self.registered, self.logs()[-3000:])
        opened = [e for e in self.relay.log.events if e["event"] == "open" and e["conn"] == self.registered["conn"]]
        self.assertEqual(opened[0]["certificate"][0], self.a1["id"])
        protocol = [e for e in self.relay.log.events
                    if e["event"] == "protocol" and e["conn"] == self.registered["conn"]]
        self.assertEqual(protocol[0]["protocol"], "amf3")
        self.assertTrue(protocol[0]["compressed"])
        calls = [m for m in self.engine_messages("in") if m.get("type") == 1]
        self.assertEqual(calls[0]["method"], "register")
        args = calls[0]["args"]
        self.assertEqual({k: args[k] for k in ("protocolVersion", "maxMessageType", "maxMessageSize",
                                               "amf3_optimize_decode", "amf3_stream_extension")},
                         {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216,
                          "amf3_optimize_decode": True, "amf3_stream_extension": True})
        self.assertTrue(args["idString"].startswith("VLEngine/"), args)
        self.assertEqual(args["priority"], "20260101T000000")

    def test_remote_status_reaches_two(self):
        ui = json_lines.Client(self.engine.port)
        try:
            reply = ui.call("GetStatus", {"Name": "RemoteStatus"})
            self.assertEqual(reply.get("data"), 2, reply)
        finally:
            ui.sock.close()

    def test_pings_learned_up_to_twenty(self):
        self.assertTrue(engine_run.wait_for_log(self.home, "ProxyDemux: maintaining ping at 20 minutes", 120),
                        self.logs()[-3000:])
        asked = [m["args"]["interval"] for m in self.engine_messages("in", "request_ping")]
        self.assertEqual(asked[:19], list(range(2, 21)), asked)
        time.sleep(10 * MINUTE)
        self.assertEqual(self.logs().count("ProxyDemux: maintaining ping at 20 minutes"), 1)
        self.assertEqual([m["args"]["interval"] for m in self.engine_messages("in", "request_ping")][19:], [])

    # ----- remote interface sessions ----------------------------------------------------------------------
    def connect(self, c, **extra):
        args = {"EngineId": self.a1["id"], "protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216,
                "idString": "remote-check"}
        args.update(extra)
        return c.call("connect", args)

    def login(self, c, reply, password, verifier="v-123"):
        d = reply["data"]
        z, confirm = proof(d["PasswordSalt"], d["PasswordChallenge"], verifier, password)
        return c.call("login", {"Verifier": verifier, "Password": z}), confirm

    def test_remote_session_login(self):
        c = self.client("b1")
        reply = self.connect(c)
        self.assertEqual(reply["code"], 0, reply)
        d = reply["data"]
        self.assertEqual(d["PasswordProtocol"], 2)
        self.assertEqual(len(d["PasswordSalt"]), 8)
        self.assertEqual(len(d["PasswordChallenge"]), 8)
        self.assertEqual(d["protocolVersion"], 1)
        self.assertIn("maxMessageSize", d)
        # The caller comes from the engine's own address: the finder hint, not the router's.
        self.assertIn("EngineFinder", d)
        self.assertNotIn("EngineDirect", d)
        self.assertEqual(len(d["EngineFinder"]["key"]), 12)
        self.assertGreater(d["EngineFinder"]["port"], 0)
        answer, confirm = self.login(c, reply, PASSWORD)
        self.assertEqual(answer["code"], 0, answer)
        self.assertEqual(answer["data"], {"Confirm": confirm})
        version = c.call("version", {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 65536})
        self.assertEqual(version["code"], 0, version)
        refused = c.call("getSystemInfo", {})
        self.assertEqual(refused["code"], 2, refused)
        # A second "connect" of that session id: the stand-in ends the old session first, so the check
        # of a repeated id is made by a relayed "connect" with the same session below.
        # The finder answers a probe made with the hint's key with the local server's port.
        probe = subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "discovery", "peer.py"), "probe", "--key",
                                d["EngineFinder"]["key"], "--port", str(d["EngineFinder"]["port"]), "--wait", "5"],
                               capture_output=True, text=True, timeout=30)
        words = probe.stdout.split()
        self.assertEqual(len(words), 3, probe.stdout + probe.stderr)
        self.assertTrue(words[1].endswith("%08x" % self.local_port()), probe.stdout)
        logs = self.logs()
        self.assertNotIn(d["EngineFinder"]["key"], logs)
        self.assertNotIn(PASSWORD, logs)
        self.assertNotIn(z_of(d, "v-123"), logs)

    def test_login_without_verifier(self):
        c = self.client("b1")
        reply = self.connect(c)
        d = reply["data"]
        z, confirm = proof(d["PasswordSalt"], d["PasswordChallenge"], "", PASSWORD)
        answer = c.call("login", {"Password": z})
        self.assertEqual(answer["code"], 0, answer)
        self.assertEqual(answer["data"], {"Confirm": confirm})

    def test_wrong_proof_waits_without_stalling_the_link(self):
        bad = self.client("b1")
        good = self.client("b1")
        reply = self.connect(bad)
        sid = reply["data"]["SessionId"]
        other = self.connect(good)
        answer, _ = self.login(good, other, PASSWORD)
        self.assertEqual(answer["code"], 0, answer)
        d = reply["data"]
        z, _ = proof(d["PasswordSalt"], d["PasswordChallenge"], "v", "wrong")
        start = time.monotonic()
        bad.send({"type": 1, "id": 77, "method": "login", "args": {"Verifier": "v", "Password": z}})
        # Meanwhile the other session's calls are answered.
        for _ in range(3):
            r = good.call("version", {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 65536})
            self.assertEqual(r["code"], 0, r)
        self.assertLess(time.monotonic() - start, 4.5)
        failed = bad.wait(lambda m: isinstance(m, dict) and m.get("type") == 2 and m.get("id") == 77, timeout=30)
        self.assertEqual(failed["code"], 3, failed)
        self.assertIn("password mismatch", failed["error"])
        self.assertGreaterEqual(time.monotonic() - start, 4.5)
        logout = self.relay.log.wait(lambda e: e["event"] == "logout" and plain(e["session"]) == sid, timeout=30)
        self.assertIsNotNone(logout)
        self.assertTrue(engine_run.wait_for_log(self.home, "session failed to authenticate: ", 30))
        # The stand-in has ended the session: a further login gets its refusal, the engine sees nothing.
        before = len(self.engine_messages("out"))
        again = bad.call("login", {"Verifier": "v", "Password": z})
        self.assertNotEqual(again["code"], 0)
        self.assertEqual(len([m for m in self.engine_messages("out")[before:] if m.get("method") == "login"]), 0)

    # ----- the local server and direct sessions ---------------------------------------------------------------
    def local_port(self):
        text = self.logs()
        marker = "local ssl server socket on port "
        self.assertIn(marker, text)
        self.assertIn("local udp finder socket on port ", text)
        return int(text.split(marker)[-1].split()[0])

    def test_direct_connection(self):
        sock = self.direct_tls(self.local_port())
        # the engine's certificate names the engine
        self.assertIn(self.a1["id"], str(sock.getpeercert()))
        c = relay_client.Client.over(sock)
        self.clients.append(c)
        reply = c.call("connect", {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216,
                                   "endpoint": {"address": "10.9.9.9", "port": 1}})
        self.assertEqual(reply["code"], 0, reply)
        d = reply["data"]
        self.assertIs(d["SessionId"], False)
        self.assertNotIn("EngineFinder", d)
        self.assertNotIn("EngineDirect", d)
        self.assertTrue(engine_run.wait_for_log(self.home, "for user at 127.0.0.1:%d" % c.local_port, 30))
        # A peer certificate of no online peer engine: a remote interface session with its challenge.
        self.assertEqual(d["PasswordProtocol"], 2)
        again = c.call("connect", {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216})
        self.assertNotEqual(again["code"], 0)
        self.assertIn("connection already open", again["error"])

    def test_direct_foreign_certificate_refused(self):
        out = os.path.join(self.work, "out")
        subprocess.run(["sh", os.path.join(TOOLS, "testca", "testca.sh"), "server", out, "alien", self.b1["id"],
                        "foreign"], check=True)
        ctx = relay_client.client_context(self.config["ca"], os.path.join(out, "alien.pem"),
                                          os.path.join(out, "alien.key"))
        ctx.check_hostname = False
        raw = socket.create_connection(("127.0.0.1", self.local_port()), timeout=30)
        with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
            s = ctx.wrap_socket(raw)
            s.settimeout(5)
            s.sendall(b"\n")
            if not s.recv(1):
                raise ConnectionError("closed")


class Reconnects(unittest.TestCase):
    """Redirects, the loss of a registered link and the ping keeper's failures, on one engine."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="relay-reconnect-", dir="/var/tmp")
        self.config = scenario.make(SCENARIO, os.path.join(self.work, "out"))
        self.relay = start_relay(self.config, ports=2)
        self.home = seed_home(self.work)
        self.engine = None

    def tearDown(self):
        try:
            if self.engine:
                self.engine.stop()
                self.assertIn("ProxyManager::stop() done.", self.engine.logs())
        finally:
            self.relay.stop()
            shutil.rmtree(self.work, ignore_errors=True)

    def start(self, scale=SCALE):
        self.relay.config.minute = 60.0 / scale
        self.engine = start_engine(self.home, self.relay.ports[0], self.config["ca"], scale, ["debug"])

    def asked(self, interval, timeout=60):
        """Waits until the engine has asked the stand-in for that ping interval."""
        def match(e):
            if e["event"] != "message" or e["dir"] != "in":
                return False
            m = plain(e["value"])
            return isinstance(m, dict) and m.get("method") == "request_ping" and m["args"].get("interval") == interval
        self.assertIsNotNone(self.relay.log.wait(match, timeout=timeout), self.engine.logs()[-3000:])

    def registrations(self, n, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [e for e in list(self.relay.log.events) if e["event"] == "registered"]
            if len(found) >= n:
                return found
            time.sleep(0.05)
        self.fail("%d registrations expected: %s" % (n, self.engine.logs()[-3000:]))

    def wait_log(self, text, count=1, timeout=60):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.engine.logs().count(text) >= count:
                return
            time.sleep(0.05)
        self.fail("%r not logged %d times: %s" % (text, count, self.engine.logs()[-3000:]))

    def test_redirects_and_a_dropped_link(self):
        second = self.relay.ports[1]
        # A redirect whose port is text counts as a failure; one with an integer port is followed.
        self.relay.controls.register_redirect = {"host": "localhost", "port": str(second)}
        self.start()
        self.wait_log("sleeping for 00:00:02")
        self.relay.controls.register_redirect = {"host": "localhost", "port": second}
        self.wait_log("ProxyManager: connecting to server localhost:%d" % second)
        self.relay.controls.register_redirect = None
        first = self.registrations(1)[0]
        self.wait_log("sleeping for 00:00:01")
        # The registered link drops: retried after a second, at the redirect's endpoint.
        ids = first["relay_ids"]
        ui = json_lines.Client(self.engine.port)
        self.assertEqual(ui.call("GetStatus", {"Name": "RemoteStatus"}).get("data"), 2)
        self.relay.close_link(ids[0])
        self.registrations(2)
        # The interface session is told 1 while the link is down, then 2 again.
        seen = []
        while seen[-2:] != [1, 2]:
            m = ui.message()
            self.assertIsNotNone(m)
            if m.get("type") == 3 and "RemoteStatus" in (m.get("kind"), m.get("method")):
                seen.append(m.get("data"))
        ui.sock.close()
        # Every attempt after the redirect goes to its endpoint (the stand-in may redirect once more before
        # the control is reset).
        self.assertGreaterEqual(self.engine.logs().count("ProxyManager: connecting to server localhost:%d" % second), 2)
        opened = [e for e in self.relay.log.events if e["event"] == "open"]
        self.assertEqual(opened[-1]["listener"], second)
        self.assertGreaterEqual(self.engine.logs().count("sleeping for 00:00:01"), 2)

    def test_ping_failures(self):
        # A milder scale: the confirmation of a shorter interval must arrive within the shortened check.
        self.start(scale=300)
        self.registrations(1)
        self.asked(10)
        # No more pings: a soft failure while learning asks for a minute less, and the confirmation fixes it.
        self.relay.controls.send_pings = False
        self.wait_log("ProxyDemux: ping failure (soft)")
        self.asked(9)
        self.wait_log("ProxyDemux: maintaining ping at 9 minutes")
        # Then the relay answers nothing: the next check is a soft failure (8), then a hard one.
        self.relay.controls.answer_request_ping = False
        self.asked(8)
        self.wait_log("ProxyDemux: ping failure (hard)", timeout=120)
        self.relay.controls.send_pings = True
        self.relay.controls.answer_request_ping = True
        self.registrations(2)
        # Carried over: the fixed 8 halved, learning again.
        self.wait_log("ProxyManager: learning ping interval starting at 4 minutes")


class FallBack(unittest.TestCase):
    """A refused registration doubles the wait up to 00:34:08; the endpoint that "proxy" gave holds, so the
    retries never reach the built-in host; remote access off leaves "priority" out."""

    def test_doubling_waits_and_the_option_endpoint_holds(self):
        work = tempfile.mkdtemp(prefix="relay-fallback-", dir="/var/tmp")
        engine = None
        servers = []
        try:
            hosts = subprocess.run([os.environ["VL_ENDPOINTS"]], capture_output=True, text=True, check=True).stdout
            built_in = {line.split()[0]: line.split()[1] for line in hosts.splitlines()}["proxy"]
            sc = dict(SCENARIO, remote_enabled=False)
            config = scenario.make(sc, os.path.join(work, "out"), [built_in])
            r = start_relay(config)
            servers.append(r)
            r.controls.register_fail = (3, "refused by the check")
            # A relay where the built-in host would lead, to show that nothing arrives there.
            at_443 = start_relay(config, port_numbers=[443])
            servers.append(at_443)
            home = seed_home(work)
            engine = start_engine(home, r.ports[0], config["ca"])
            chosen = "ProxyManager: connecting to server localhost:%d" % r.ports[0]
            # The twelfth attempt follows the longest wait.
            self.assertTrue(engine_run.wait_for_log(home, "sleeping for 00:34:08", 120), engine.logs()[-3000:])
            deadline = time.monotonic() + 60
            while engine.logs().count(chosen) < 13 and time.monotonic() < deadline:
                time.sleep(0.1)
            text = engine.logs()
            self.assertGreaterEqual(text.count(chosen), 13, text[-3000:])
            waits = [line.split("sleeping for ")[1].split()[0] for line in text.splitlines()
                     if "PROXY" in line and "sleeping for " in line]
            expected = ["%02d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60) for s in [2 ** k for k in range(1, 12)]]
            self.assertEqual(waits[:11], expected, waits)
            self.assertEqual(waits[11], "00:34:08", waits)
            self.assertEqual(expected[-1], "00:34:08")
            self.assertIn("ProxyDemux: register failed (3) ", text)
            registers = [plain(e["value"]) for e in r.log.events if e["event"] == "message" and e["dir"] == "in"]
            registers = [m for m in registers if isinstance(m, dict) and m.get("method") == "register"]
            self.assertTrue(registers)
            self.assertNotIn("priority", registers[0]["args"])
            connects = [line for line in text.splitlines() if "ProxyManager: connecting to server " in line]
            self.assertTrue(all(chosen in line for line in connects), connects)
            self.assertFalse([e for e in at_443.log.events if e["event"] != "listening"], at_443.log.events)
            with open(os.environ["RIG_NAMES_LOG"]) as f:
                names = [json.loads(line) for line in f]
            self.assertFalse([e for e in names if e.get("event") == "query" and e.get("name") == built_in], names)
        finally:
            if engine:
                engine.stop()
            for s in servers:
                s.stop()
            shutil.rmtree(work, ignore_errors=True)


class RemoteUiWiring(unittest.TestCase):
    """An engine started with "remote-ui" forwards its interface connections to the built-in relay: the rig's
    name stand-in answers that host with loopback, where a relay of the test's authority listens on port
    443. The built-in root does not vouch for it, so the handshake fails, the link waits an hour, and a
    local client meanwhile gets no session."""

    def test_the_built_in_relay_and_a_refused_local_client(self):
        work = tempfile.mkdtemp(prefix="relay-remote-ui-", dir="/var/tmp")
        engine = None
        at_443 = None
        try:
            hosts = subprocess.run([os.environ["VL_ENDPOINTS"]], capture_output=True, text=True, check=True).stdout
            built_in = {line.split()[0]: line.split()[1] for line in hosts.splitlines()}["proxy"]
            config = scenario.make(SCENARIO, os.path.join(work, "out"), [built_in])
            at_443 = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"], minute=MINUTE,
                                                   port_numbers=[443]))
            at_443.start()
            home = os.path.join(work, "home")
            os.makedirs(home)
            engine = engine_run.Engine(ENGINE, None, home, options=["remote-ui=alice:" + PASSWORD])
            fault = at_443.log.wait(lambda e: e["event"] == "fault" and "handshake failed" in e["what"], timeout=60)
            self.assertIsNotNone(fault, engine.logs()[-3000:])
            self.assertFalse([e for e in at_443.log.events if e["event"] in ("open", "message")], at_443.log.events)
            self.assertTrue(engine_run.wait_for_log(home, "TransferUIManager: connecting to server %s:443" % built_in,
                                                    30), engine.logs()[-3000:])
            # The link's own wait, not the account link's (which also waits an hour here).
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not [
                    line for line in engine.logs().splitlines() if "TRANSFER" in line and "sleeping for 01:00:00" in line]:
                time.sleep(0.1)
            self.assertTrue([line for line in engine.logs().splitlines()
                             if "TRANSFER" in line and "sleeping for 01:00:00" in line], engine.logs()[-3000:])
            with open(os.environ["RIG_NAMES_LOG"]) as f:
                names = [json.loads(line) for line in f]
            self.assertTrue(any(e.get("event") == "query" and e.get("name") == built_in for e in names))
            import socket
            with socket.create_connection(("127.0.0.1", engine.port), timeout=30) as c:
                c.sendall(b'{"type":1,"id":1,"method":"version","args":{"protocolVersion":1}}\n')
                self.assertEqual(c.recv(4096), b"")
            self.assertTrue(engine_run.wait_for_log(
                home, "failed to construct message_processor: proxy connection not available", 30),
                engine.logs()[-3000:])
            self.assertNotIn(PASSWORD, engine.logs())
        finally:
            if engine:
                engine.stop()
            if at_443:
                at_443.stop()
            shutil.rmtree(work, ignore_errors=True)


class NoCertificate(unittest.TestCase):
    def test_link_without_a_certificate_is_refused(self):
        work = tempfile.mkdtemp(prefix="relay-nocert-", dir="/var/tmp")
        engine = None
        r = None
        try:
            config = scenario.make(SCENARIO, os.path.join(work, "out"))
            r = start_relay(config)

            def without_certificate(s):
                del s["config"]["remote/certificate"]
                del s["config"]["remote/issuer_certificate"]
            home = seed_home(work, edit=without_certificate)
            engine = start_engine(home, r.ports[0], config["ca"])
            fault = r.log.wait(lambda e: e["event"] == "fault" and "register without a certificate" in e["what"],
                               timeout=60)
            self.assertIsNotNone(fault)
            opened = [e for e in r.log.events if e["event"] == "open"]
            self.assertIsNone(opened[0]["certificate"])
            self.assertTrue(engine_run.wait_for_log(home, "ProxyDemux: register failed (3) ", 60))
            self.assertTrue(engine_run.wait_for_log(home, "sleeping for 00:00:02", 60))
        finally:
            if engine:
                engine.stop()
            if r:
                r.stop()
            shutil.rmtree(work, ignore_errors=True)


class FakeRelay:
    """A relay of the test's own that answers "register" and then sends the engine the calls a test
    gives, with whatever ids, to see how the engine's routing treats them."""

    def __init__(self, config, register_data):
        import threading
        self.ctx = relay.make_server_context(config["cert"], config["key"], config["ca"])
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.register_data = register_data
        self.ready = threading.Event()
        self.inbox = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        raw, _ = self.listener.accept()
        self.sock = self.ctx.wrap_socket(raw, server_side=True)
        self.codec = relay.Codec()
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            for _raw, value, ping in self.codec.feed(data):
                if ping or not isinstance(value, dict):
                    continue
                if value.get("type") == 1 and value.get("method") == "register":
                    self.send({"type": 2, "id": value["id"], "code": 0, "data": self.register_data})
                    self.ready.set()
                elif value.get("type") == 1 and value.get("method") == "request_ping":
                    self.send({"type": 2, "id": value["id"], "code": 0, "data": {}})
                else:
                    with self.cond:
                        self.inbox.append(value)
                        self.cond.notify_all()

    def send(self, message):
        self.sock.sendall(self.codec.wrap(self.codec.encode_plain(message)))

    def wait(self, predicate, timeout=30):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, m in enumerate(self.inbox):
                    if predicate(m):
                        return self.inbox.pop(i)
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def call(self, call_id, method, args):
        self.send({"type": 1, "id": call_id, "method": method, "args": args})
        return self.wait(lambda m: m.get("type") == 2 and m.get("id") == call_id)

    def close(self):
        try:
            self.sock.close()
        except Exception:
            pass
        self.listener.close()


class Routing(unittest.TestCase):
    """Relayed calls with bad ids and bad "connect" arguments, from a relay of the test's own; none of them
    ends the link or another session."""

    def test_bad_input_table(self):
        work = tempfile.mkdtemp(prefix="relay-routing-", dir="/var/tmp")
        engine = None
        fake = None
        try:
            config = scenario.make(SCENARIO, os.path.join(work, "out"))
            fake = FakeRelay(config, {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216,
                                      "endpoint": {"address": "10.1.1.1"}})
            home = seed_home(work)
            engine = start_engine(home, fake.port, config["ca"])
            self.assertTrue(fake.ready.wait(60), engine.logs()[-3000:])
            params = {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216}
            here = {"address": "10.1.1.1", "port": 4000}
            genuine = subprocess.run(["openssl", "x509", "-in", config["engines"]["b1"]["cert"], "-outform", "DER"],
                                     capture_output=True, check=True).stdout
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                            os.path.join(work, "self.key"), "-out", os.path.join(work, "self.pem"), "-subj",
                            "/CN=" + config["engines"]["b1"]["id"], "-days", "3"], capture_output=True, check=True)
            forged = subprocess.run(["openssl", "x509", "-in", os.path.join(work, "self.pem"), "-outform", "DER"],
                                    capture_output=True, check=True).stdout
            rows = [
                # (id, method, args, expected code, text in the error or keys in the reply)
                (5, "version", params, 5, "bad_get"),
                ([1, 2, 3], "version", params, 5, "invalid id"),
                (["s1", 1], "connect", dict(params), 5, "invalid endpoint"),
                (["s2", 1], "connect", dict(params, endpoint={"address": 5, "port": 1}), 5, "bad_get"),
                (["s3", 1], "connect", dict(params, endpoint={"address": "10.1.1.1", "port": "x"}), 5, "bad_get"),
                (["s4", 1], "connect", dict(params, endpoint={"address": "not an address", "port": 1}), None, None),
                (["s5", 1], "connect", dict(params, endpoint=here), 0, ["EngineFinder", "PasswordChallenge"]),
                (["s5", 2], "connect", dict(params, endpoint=here), 5, "connection already open"),
                (["s6", 1], "connect", dict(params, endpoint={"address": "10.2.2.2", "port": 1}), 0,
                 ["PasswordChallenge"]),
                (["s7", 1], "connect", dict(params, endpoint=dict(here, certificate=genuine)), 0,
                 ["EngineFinder", "PasswordChallenge"]),
                (["s8", 1], "connect", dict(params, endpoint=dict(here, certificate=forged)), 0,
                 ["EngineFinder", "PasswordChallenge"]),
            ]
            for call_id, method, args, code, expect in rows:
                with self.subTest(id=call_id, method=method):
                    reply = fake.call(call_id, method, args)
                    self.assertIsNotNone(reply)
                    if code is None:
                        self.assertNotEqual(reply["code"], 0, reply)
                    elif code == 0:
                        self.assertEqual(reply["code"], 0, reply)
                        for key in expect:
                            self.assertIn(key, reply["data"])
                        self.assertNotIn("EngineDirect", reply["data"])
                        if "EngineFinder" not in expect:
                            self.assertNotIn("EngineFinder", reply["data"])
                    else:
                        self.assertEqual(reply["code"], code, reply)
                        self.assertIn(expect, reply["error"])
            # A call of a session that never logged in: "logout" for it and no answer of the session.
            fake.send({"type": 1, "id": ["s6", 2], "method": "version", "args": params})
            logout = fake.wait(lambda m: m.get("type") == 3 and m.get("kind") == "logout" and m.get("data") == "s6")
            self.assertIsNotNone(logout)
            self.assertTrue(engine_run.wait_for_log(home, "session failed to authenticate: \"s6\"", 30) or
                            engine_run.wait_for_log(home, "session failed to authenticate: s6", 5))
            # A "logout" for an id nobody holds changes nothing; the link and the other sessions go on.
            fake.send({"type": 3, "kind": "logout", "data": "nobody"})
            fake.send({"type": 1, "id": ["s5", 3], "method": "login", "args": {"Verifier": "", "Password": "x" * 40}})
            # The forged certificate was only ignored, with a warning; the genuine one raised none.
            text = engine.logs()
            self.assertEqual(text.count("not issued by the engines' authority"), 1, text[-3000:])
            late = fake.wait(lambda m: m.get("type") == 2 and m.get("id") == ["s5", 3], timeout=30)
            self.assertEqual(late["code"], 3, late)
            self.assertIn("password mismatch", late["error"])
        finally:
            if engine:
                engine.stop()
            if fake:
                fake.close()
            shutil.rmtree(work, ignore_errors=True)

    def test_register_reply_without_an_address(self):
        # "endpoint" absent, or "address" not text: no external address, so no hint in any "connect" reply.
        for data in ({}, {"endpoint": {"address": 7}}, {"endpoint": "10.1.1.1"}):
            with self.subTest(data=data):
                work = tempfile.mkdtemp(prefix="relay-routing-", dir="/var/tmp")
                engine = None
                fake = None
                try:
                    config = scenario.make(SCENARIO, os.path.join(work, "out"))
                    fake = FakeRelay(config, dict({"protocolVersion": 1, "maxMessageType": 4,
                                                   "maxMessageSize": 16777216}, **data))
                    home = seed_home(work)
                    engine = start_engine(home, fake.port, config["ca"])
                    self.assertTrue(fake.ready.wait(60))
                    reply = fake.call(["s1", 1], "connect", {"protocolVersion": 1, "maxMessageType": 4,
                                                             "maxMessageSize": 16777216,
                                                             "endpoint": {"address": "10.1.1.1", "port": 9}})
                    self.assertEqual(reply["code"], 0, reply)
                    self.assertNotIn("EngineFinder", reply["data"])
                    self.assertNotIn("EngineDirect", reply["data"])
                    ui = json_lines.Client(engine.port)
                    try:
                        self.assertEqual(ui.call("GetStatus", {"Name": "RemoteStatus"}).get("data"), 2)
                    finally:
                        ui.sock.close()
                finally:
                    if engine:
                        engine.stop()
                    if fake:
                        fake.close()
                    shutil.rmtree(work, ignore_errors=True)


def z_of(d, verifier):
    return proof(d["PasswordSalt"], d["PasswordChallenge"], verifier, PASSWORD)[0]


if __name__ == "__main__":
    unittest.main()
