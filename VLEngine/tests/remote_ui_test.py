"""Remote-UI mode end to end, inside the rig's namespace: the remote-UI test server R (its link steered to
the relay stand-in and the test authority) forwards a local interface client to engine X, which is
registered at the stand-in with remote access on for the user "alice". The stand-in's log shows R's link
and its login; the local client gets X's answers and notifications, and loses its session with the link.
Timers run shortened through VLENGINE_TEST_TIMER_SCALE."""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(TOOLS, sub))
import engine_run  # noqa: E402
import json_lines  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402
from relay_engine_support import plain, sha1hex  # noqa: E402

ENGINE = os.environ.get("VLENGINE")
SERVER = os.environ.get("REMOTE_UI_SERVER")
SCALE = 200  # the hour after a link ends becomes 18 seconds: the window in which clients are refused
USER, PASSWORD = "alice", "pw"
REFUSED = "failed to construct message_processor: proxy connection not available"

SCENARIO = {
    "accounts": [
        {"id": "acct-x", "email": "xena@x.test", "secret": "sx", "first": "Xena", "last": "Exe", "remote_user": USER,
         "remote_password": PASSWORD, "engines": ["x"]},
    ],
}


def setUpModule():
    if os.environ.get("RIG_MODE") != "lo":
        raise unittest.SkipTest("runs inside tools/rig/rig.py wrap (needs root)")
    if not ENGINE or not SERVER:
        raise unittest.SkipTest("VLENGINE or REMOTE_UI_SERVER not set")


def proof(salt, challenge, verifier, password):
    x = sha1hex(salt + password)
    return sha1hex(verifier + sha1hex(challenge + x)), sha1hex(verifier + x)


def word(text):
    """A pattern of `text` standing alone (not inside a longer name or hex run)."""
    return re.compile(r"(?<![A-Za-z0-9])%s(?![A-Za-z0-9])" % re.escape(text))


def wait_until(predicate, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = predicate()
        if got:
            return got
        time.sleep(0.05)
    return None


class RemoteServer:
    """remote_ui_test_server as a child: "port N" on its first line, served until its input closes."""

    def __init__(self, work, relay_port, ca):
        self.log_dir = os.path.join(work, "r-logs")
        os.makedirs(self.log_dir)
        self.err_path = os.path.join(work, "r.stderr")
        self.err = open(self.err_path, "w")
        env = dict(os.environ, VLENGINE_TEST_TIMER_SCALE=str(SCALE), HOME=work, TMPDIR=work)
        self.p = subprocess.Popen([SERVER, "%s:%s" % (USER, PASSWORD), "localhost", str(relay_port), ca,
                                   "--log-dir", self.log_dir],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True, env=env)
        line = self.p.stdout.readline()
        if not line.startswith("port "):
            raise RuntimeError("no port line: %r" % line)
        self.port = int(line.split()[1])

    def logs(self):
        text = ""
        for name in sorted(os.listdir(self.log_dir)):
            with open(os.path.join(self.log_dir, name), errors="replace") as f:
                text += f.read()
        with open(self.err_path, errors="replace") as f:
            text += f.read()
        return text

    def stop(self):
        try:
            self.p.stdin.close()
            self.p.wait(timeout=60)
        finally:
            self.err.close()


class Reader:
    """The messages of a local client on R's port, read by a thread, so that a closed connection shows."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.messages = []
        self.ended = threading.Event()
        self.cond = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    if line.strip():
                        with self.cond:
                            self.messages.append(json.loads(line))
                            self.cond.notify_all()
        except OSError:
            pass
        self.ended.set()
        with self.cond:
            self.cond.notify_all()

    def wait(self, predicate, timeout=30):
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                for m in self.messages:
                    if predicate(m):
                        return m
                left = end - time.monotonic()
                if left <= 0 or self.ended.is_set():
                    return None
                self.cond.wait(left)

    def call(self, method, args=None):
        self.next_id += 1
        call_id = self.next_id
        self.sock.sendall(json.dumps({"type": 1, "id": call_id, "method": method,
                                      "args": {} if args is None else args}).encode() + b"\n")
        return self.wait(lambda m: m.get("type") == 2 and m.get("id") == call_id)

    def close(self):
        self.sock.close()


class Road(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="remote-ui-", dir="/var/tmp")
        out = os.path.join(cls.work, "out")
        cls.config = scenario.make(SCENARIO, out)
        cls.x = cls.config["engines"]["x"]
        cls.relay = relay.Relay(relay.RelayConfig(cls.config["cert"], cls.config["key"], cls.config["ca"]))
        cls.relay.start()
        cls.home = os.path.join(cls.work, "home")
        os.makedirs(cls.home)
        with open(os.path.join(out, "x.seed.json")) as f:
            seed.seed_engine(ENGINE, cls.home, json.load(f))
        cls.engine = None
        cls.server = None
        cls.engine = engine_run.Engine(
            ENGINE, None, cls.home,
            options=["proxy=localhost:%d" % cls.relay.ports[0], "server-ca=" + cls.config["ca"]],
            env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
        cls.registered = cls.relay.log.wait(lambda e: e["event"] == "registered", timeout=60)
        cls.server = RemoteServer(cls.work, cls.relay.ports[0], cls.config["ca"])

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.server:
                cls.server.stop()
            if cls.engine:
                cls.engine.stop()
        finally:
            cls.relay.stop()
            shutil.rmtree(cls.work, ignore_errors=True)

    # ----- the stand-in's view ---------------------------------------------------------------------------
    def client_links(self):
        """The stand-in's connections without a certificate (R's links), in the order they opened."""
        return [e["conn"] for e in list(self.relay.log.events) if e["event"] == "open" and e["certificate"] is None]

    def messages(self, conn, direction):
        out = []
        for e in list(self.relay.log.events):
            if e["event"] == "message" and e["dir"] == direction and e["conn"] == conn:
                m = plain(e["value"])
                if isinstance(m, dict):
                    out.append(m)
        return out

    def logged_in(self, n):
        """R's n-th link once its login has been answered with code 0."""
        def find():
            links = self.client_links()
            if len(links) < n:
                return None
            conn = links[n - 1]
            calls = {m["id"]: m for m in self.messages(conn, "in") if m.get("method") == "login"}
            for m in self.messages(conn, "out"):
                if m.get("type") == 2 and m.get("id") in calls and m.get("code") == 0:
                    return conn
            return None
        return wait_until(find, 60)

    def test_road(self):
        self.assertIsNotNone(self.registered, self.engine.logs()[-3000:])
        conn = self.logged_in(1)
        self.assertIsNotNone(conn, self.server.logs()[-3000:])
        self.assertTrue(wait_until(lambda: "TransferUIConnection: logged in" in self.server.logs(), 30),
                        self.server.logs()[-3000:])
        with self.subTest("the link and its login at the stand-in"):
            protocol = [e for e in self.relay.log.events if e["event"] == "protocol" and e["conn"] == conn]
            self.assertEqual(protocol[0]["protocol"], "json")
            calls = self.messages(conn, "in")
            connect = [m for m in calls if m.get("method") == "connect"][0]
            self.assertEqual(connect["args"]["EngineId"], sha1hex(USER))
            self.assertIs(connect["args"]["RW"], True)
            replies = {m["id"]: m for m in self.messages(conn, "out") if m.get("type") == 2}
            offer = replies[connect["id"]]["data"]
            self.assertEqual(offer["PasswordProtocol"], 2)
            login = [m for m in calls if m.get("method") == "login"][0]
            args = login["args"]
            self.assertEqual(args["EngineId"], USER)
            self.assertTrue(args["Verifier"])
            z, confirm = proof(offer["PasswordSalt"], offer["PasswordChallenge"], args["Verifier"], PASSWORD)
            self.assertEqual(args["Password"], z)
            self.assertEqual(replies[login["id"]]["data"], {"Confirm": confirm})

        x_ui = json_lines.Client(self.engine.port)
        local = Reader(self.server.port)
        try:
            with self.subTest("calls reach X"):
                own = x_ui.call("version", {"protocolVersion": 1})
                got = local.call("version", {"protocolVersion": 1})
                self.assertIsNotNone(got, self.server.logs()[-3000:])
                self.assertEqual(got.get("code"), 0, got)
                self.assertEqual(got["data"]["idString"], own["data"]["idString"])
                # the stand-in saw the call go to X's link and X's answer come back
                x_conn = self.registered["conn"]
                self.assertTrue([m for m in self.messages(x_conn, "out") if m.get("method") == "version"])
                refused = local.call("getSystemInfo", {})
                self.assertEqual(refused.get("code"), 2, refused)
                from_x = [m for m in self.messages(x_conn, "in") if m.get("type") == 2 and m.get("code") == 2]
                self.assertTrue(from_x)
                self.assertEqual(refused.get("error"), from_x[-1].get("error"))
            with self.subTest("a notification of X reaches the local client"):
                # pausing through X's own interface changes its status, which every session is told
                x_ui.call("pauseProcessing", {})
                note = local.wait(lambda m: m.get("type") == 3 and m.get("kind") == "EngineStatus")
                self.assertIsNotNone(note, self.engine.logs()[-2000:] + self.server.logs()[-2000:])
                x_ui.call("resumeProcessing", {})
            with self.subTest("the link drops: the local connection closes, new ones are refused"):
                self.drop(conn)
                self.assertTrue(local.ended.wait(30), self.server.logs()[-3000:])
                before = self.server.logs().count(REFUSED)
                # The server picks a session once the client's first message shows its protocol.
                refused_client = Reader(self.server.port)
                refused_client.next_id += 1
                refused_client.sock.sendall(b'{"type":1,"id":1,"method":"version","args":{"protocolVersion":1}}\n')
                self.assertTrue(refused_client.ended.wait(30))
                self.assertEqual(refused_client.messages, [])
                refused_client.close()
                self.assertTrue(wait_until(lambda: self.server.logs().count(REFUSED) > before, 30),
                                self.server.logs()[-3000:])
                self.assertTrue([line for line in self.server.logs().splitlines() if "sleeping for 01:00:00" in line],
                                self.server.logs()[-3000:])
            with self.subTest("the next link serves local clients again"):
                self.assertIsNotNone(self.logged_in(2), self.server.logs()[-3000:])
                again = Reader(self.server.port)
                try:
                    got = again.call("version", {"protocolVersion": 1})
                    self.assertIsNotNone(got, self.server.logs()[-3000:])
                    self.assertEqual(got["data"]["idString"], own["data"]["idString"])
                finally:
                    again.close()
        finally:
            local.close()
            x_ui.sock.close()

        with self.subTest("the clear password is in no log"):
            self.assertNotRegex(self.server.logs(), word(PASSWORD))
            self.assertNotRegex(self.engine.logs(), word(PASSWORD))
            quoted = json.dumps(PASSWORD)
            for e in list(self.relay.log.events):
                self.assertNotIn(quoted.encode().hex(), e.get("raw", ""))
                self.assertNotIn(quoted, json.dumps(e.get("value")))

    def drop(self, conn):
        """Ends one of the stand-in's connections with a TLS close alert, as close_link does for engines."""
        def act():
            for c in self.relay.conns:
                if c.label() == conn:
                    self.relay.log.add(event="close_link", conn=c.label(), alert=True)
                    c.writer.write(c.tls.close_alert())
                    c.writer.close()
        self.relay.run(act)


if __name__ == "__main__":
    unittest.main(verbosity=2)
