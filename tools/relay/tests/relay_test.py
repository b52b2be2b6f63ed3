"""The relay stand-in, driven by Python clients acting as engines and as their peers' clients."""
import os
import ssl
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402
from support import Client, relay  # noqa: E402

CERTS = None
ENGINE_ARGS = {"protocolVersion": 1, "maxMessageType": 4, "maxMessageSize": 16777216}


def setUpModule():
    global CERTS
    support.need_rig()
    CERTS = support.Certs()
    for name, account, email in [("a1", "acct-a", "a@x.test"), ("a2", "acct-a", "a@x.test"),
                                 ("a3", "acct-a", "a@x.test"), ("b1", "acct-b", "b@x.test"),
                                 ("b2", "acct-b", "b@x.test"), ("c1", "acct-c", "c@x.test")]:
        CERTS.engine(name, account, email, user="user-" + name)
    CERTS.engine("alien", "acct-a", "a@x.test", authority="foreign")


def tearDownModule():
    if CERTS:
        CERTS.cleanup()


class RelayCase(unittest.TestCase):
    minute = 60.0

    def setUp(self):
        self.relay = relay.Relay(relay.RelayConfig(CERTS.path("relay.pem"), CERTS.path("relay.key"), CERTS.ca,
                                                   ports=2, minute=self.minute))
        self.relay.start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.relay.stop()

    def client(self, engine=None, protocol="amf3", compress=True, port=0, **kw):
        e = CERTS.engines[engine] if engine else None
        c = Client(self.relay.ports[port], CERTS.ca, e and e["cert"], e and e["key"], protocol=protocol,
                   compress=compress, **kw)
        self.clients.append(c)
        return c

    def engine(self, name, **kw):
        c = self.client(name, **kw)
        r = c.register()
        self.assertEqual(r["code"], 0, r)
        return c

    def no_faults(self):
        self.assertEqual(self.relay.log.faults(), [])


class Register(RelayCase):
    def test_register_by_protocol(self):
        # protocol, compression, highest TLS version
        for protocol, compress, tls in [("amf3", True, None), ("amf3", False, ssl.TLSVersion.TLSv1_2),
                                        ("json", True, ssl.TLSVersion.TLSv1_2), ("json", False, None)]:
            with self.subTest(protocol=protocol, compress=compress, tls=tls):
                c = self.client("a1", protocol, compress, max_tls=tls)
                r = c.register()
                self.assertEqual(r["code"], 0)
                self.assertEqual(r["data"], dict(ENGINE_ARGS, endpoint={"address": "127.0.0.1"}))
                opened = self.relay.log.wait(lambda e: e["event"] == "protocol" and e["protocol"] == protocol
                                             and e["compressed"] == compress)
                self.assertIsNotNone(opened)
                c.close()
        self.assertEqual([e["certificate"] for e in self.relay.log.events if e["event"] == "open"],
                         [CERTS.engines["a1"]["ids"]] * 4)
        self.no_faults()

    def test_relay_certificate_names(self):
        # the engine reaches the stand-in as localhost or, through the rig's names, at its built-in host
        for name in ["localhost"] + [h for h in [support.built_in_relay_host()] if h]:
            with self.subTest(name=name):
                c = self.client("a1", server_name=name)
                self.assertEqual(c.register()["code"], 0)
                c.close()

    def test_register_without_certificate_is_refused_and_closed(self):
        c = self.client(None)
        r = c.register()
        self.assertNotEqual(r["code"], 0)
        self.assertTrue(c.expect_closed())
        self.assertTrue(any("without a certificate" in f["what"] for f in self.relay.log.faults()))

    def test_foreign_certificate_fails_the_handshake(self):
        with self.assertRaises(Exception):
            c = self.client("alien")
            c.register()
        self.assertIsNotNone(self.relay.log.wait(lambda e: e["event"] == "fault" and e["conn"] is None))
        self.assertEqual(self.relay.registered(CERTS.engines["alien"]["id"]), [])

    def test_register_controls(self):
        ctl = self.relay.controls
        # what the control sets, what the reply then holds
        table = [
            ("register_fail", (13, "try later"), lambda r: (r["code"], r["error"]) == (13, "try later")),
            ("register_redirect", {"host": "localhost", "port": 4443},
             lambda r: r["data"] == {"redirect": {"host": "localhost", "port": 4443}}),
            ("register_redirect", {"host": "localhost", "port": "4443"},
             lambda r: r["data"] == {"redirect": {"host": "localhost", "port": "4443"}}),
            ("register_address", "203.0.113.7", lambda r: r["data"]["endpoint"] == {"address": "203.0.113.7"}),
            ("register_delay", 0.2, lambda r: r["code"] == 0),
        ]
        for name, value, check in table:
            with self.subTest(control=name, value=value):
                setattr(ctl, name, value)
                c = self.client("a1")
                r = c.register()
                self.assertTrue(check(r), r)
                setattr(ctl, name, relay.Controls().__dict__[name])
                c.close()

    def test_ping_request_gets_the_ping_reply(self):
        for protocol in ("amf3", "json"):
            with self.subTest(protocol=protocol):
                c = self.client("a1", protocol)
                c.ping()
                expected = "01" if protocol == "amf3" else "0a"
                self.assertIsNotNone(self.relay.log.wait(
                    lambda e: e["event"] == "message" and e["dir"] == "out" and e["raw"] == expected))


class Program(unittest.TestCase):
    def test_runs_as_a_program_that_prints_its_ports(self):
        log = os.path.join(CERTS.dir, "program.log")
        p = subprocess.Popen([sys.executable, os.path.join(support.RELAY_DIR, "relay.py"), "--cert",
                              CERTS.path("relay.pem"), "--key", CERTS.path("relay.key"), "--ca", CERTS.ca,
                              "--ports", "2", "--log", log], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            ports = [p.stdout.readline().split() for _ in range(2)]
            self.assertEqual([w[0] for w in ports], ["port", "port"])
            c = Client(int(ports[1][1]), CERTS.ca, CERTS.engines["a1"]["cert"], CERTS.engines["a1"]["key"])
            self.assertEqual(c.register()["code"], 0)
            c.close()
        finally:
            p.stdin.close()
            self.assertEqual(p.wait(30), 0)
        with open(log) as f:
            events = [relay.json.loads(line) for line in f]
        self.assertIn("registered", [e["event"] for e in events])


class Pings(RelayCase):
    minute = 0.2  # seconds in a relay minute

    def test_pings_at_the_requested_interval(self):
        c = self.engine("a1")
        self.assertEqual(c.call("request_ping", {"interval": 2})["code"], 0)
        for _ in range(2):
            self.assertEqual(c.notification("ping")["data"], {"interval": 2})
        # each ping waits two relay minutes; a new request replaces the interval
        timers = [e for e in self.relay.log.events if e["event"] == "ping_timer"]
        self.assertGreaterEqual(len(timers), 2)
        self.assertTrue(all((e["minutes"], e["seconds"]) == (2, 2 * self.minute) for e in timers), timers)
        self.assertEqual(c.call("request_ping", {"interval": 1})["code"], 0)
        c.notification("ping")
        self.assertIsNotNone(self.relay.log.wait(lambda e: e["event"] == "ping_timer" and e["minutes"] == 1))

    def test_ping_controls(self):
        c = self.engine("a1")
        self.relay.controls.answer_request_ping = False
        c.send({"type": 1, "id": 50, "method": "request_ping", "args": {"interval": 1}})
        self.relay.log.wait(lambda e: e["event"] == "request_ping_unanswered")
        self.relay.controls.answer_request_ping = True
        self.assertEqual(c.call("request_ping", {"interval": 1})["code"], 0)
        c.notification("ping")
        self.relay.stop_pings()
        self.relay.send_notification(CERTS.engines["a1"]["id"], "marker", [1])
        # The marker arrives and no ping stands before it; the unanswered call never got a reply.
        got = c.wait(lambda m: True)
        self.assertEqual(got, {"type": 3, "kind": "marker", "data": [1]})
        self.assertFalse(any(m.get("id") == 50 for m in c.inbox if isinstance(m, dict)))

    def test_close_link_with_and_without_alert(self):
        for alert in (True, False):
            with self.subTest(alert=alert):
                c = self.engine("a1")
                self.relay.close_link(CERTS.engines["a1"]["id"], alert=alert)
                self.assertTrue(c.expect_closed())
                self.assertIsNotNone(self.relay.log.wait(lambda e: e["event"] == "close_link" and
                                                         e["alert"] == alert))


class Sessions(RelayCase):
    def connect(self, client, engine, target, call_id, session_id=None):
        client.send({"type": 1, "id": call_id, "method": "connect",
                     "args": dict(ENGINE_ARGS, EngineId=target, SessionId=session_id,
                                  endpoint={"address": "6.6.6.6", "port": 1}, idString="check")})
        return engine.incoming_call("connect")

    def test_relayed_sessions(self):
        ctl = self.relay.controls
        engine = self.engine("a1")
        target = CERTS.engines["a1"]["id"]
        # client certificate, protocol, the client's call id, the stand-in's session id kind
        table = [("b1", "amf3", 7, "text"), (None, "amf3", "seven", "int"), ("b2", "json", [1, "x"], "array"),
                 (None, "json", 8, "text")]
        for cert, protocol, call_id, kind in table:
            with self.subTest(cert=cert, protocol=protocol, call_id=call_id, kind=kind):
                ctl.session_id_kind = kind
                c = self.client(cert, protocol)
                fwd = self.connect(c, engine, target, call_id)
                sid, cid = fwd["id"]
                self.assertEqual(cid, call_id)
                self.assertEqual(type(sid).__name__, {"text": "str", "int": "int", "array": "list"}[kind])
                endpoint = fwd["args"]["endpoint"]
                self.assertEqual(endpoint["address"], "127.0.0.1")
                self.assertEqual(endpoint["port"], c.local_port)
                if cert:
                    self.assertEqual(endpoint["certificate"], CERTS.engines[cert]["der"])
                else:
                    self.assertNotIn("certificate", endpoint)
                engine.reply(fwd["id"], dict(ENGINE_ARGS, Blob=b"\x00\x01\xfe"))
                r = c.wait(lambda m: m.get("type") == 2)
                self.assertEqual(r["id"], call_id)
                self.assertEqual(r["data"]["SessionId"], sid)
                # A JSON client receives binary values as Base64 text.
                self.assertEqual(r["data"]["Blob"], b"\x00\x01\xfe" if protocol == "amf3" else "AAH+")
                # a later call travels under [session id, call id]; its error reply comes back as sent
                c.send({"type": 1, "id": 99, "method": "login", "args": {"Verifier": "v", "Password": "p"}})
                login = engine.incoming_call("login")
                self.assertEqual(login["id"], [sid, 99])
                engine.send({"type": 2, "id": login["id"], "code": 3, "error": "password mismatch"})
                r = c.wait(lambda m: m.get("type") == 2)
                self.assertEqual((r["id"], r["code"], r["error"]), (99, 3, "password mismatch"))
                # notifications reach the clients named in "dest"
                engine.notify("notification", {"kind": "changed", "data": {"n": 1}, "dest": [sid]})
                self.assertEqual(c.notification("changed")["data"], {"n": 1})
                # the client's link ends: the engine is told "logout" for its session
                c.close()
                self.assertEqual(engine.notification("logout")["data"], sid)
        self.no_faults()

    def test_resumption_and_engine_logout(self):
        engine = self.engine("a1")
        target = CERTS.engines["a1"]["id"]
        first = self.client("b1")
        fwd = self.connect(first, engine, target, 1)
        sid = fwd["id"][0]
        engine.reply(fwd["id"], dict(ENGINE_ARGS))
        self.assertEqual(first.wait(lambda m: m.get("type") == 2)["data"]["SessionId"], sid)
        first.close()
        self.assertEqual(engine.notification("logout")["data"], sid)
        # the same certificate offering the id it was given gets it back; another certificate does not
        for cert, same in [("b1", True), ("b2", False), (None, False)]:
            with self.subTest(cert=cert):
                c = self.client(cert)
                fwd = self.connect(c, engine, target, 2, session_id=sid)
                self.assertEqual(fwd["id"][0] == sid, same)
                engine.reply(fwd["id"], dict(ENGINE_ARGS))
                c.wait(lambda m: m.get("type") == 2)
                c.close()
                engine.notification("logout")
        # "logout" from the engine ends the session: later calls get an error reply
        c = self.client("b1")
        fwd = self.connect(c, engine, target, 3)
        engine.reply(fwd["id"], dict(ENGINE_ARGS))
        c.wait(lambda m: m.get("type") == 2)
        engine.notify("logout", fwd["id"][0])
        r = c.call("echo", {})
        self.assertNotEqual(r["code"], 0)
        self.no_faults()

    def test_connect_faults_and_controls(self):
        engine = self.engine("a1")
        target = CERTS.engines["a1"]["id"]
        c = self.client("b1")
        r = c.call("connect", dict(ENGINE_ARGS, EngineId="0" * 40))
        self.assertEqual(r["code"], 9)
        self.assertIn("engine not found", r["error"])
        # the stand-in's own redirect
        self.relay.controls.connect_redirect = {"host": "localhost", "port": self.relay.ports[1]}
        r = c.call("connect", dict(ENGINE_ARGS, EngineId=target))
        self.assertEqual(r["data"], {"redirect": {"host": "localhost", "port": self.relay.ports[1]}})
        self.relay.controls.connect_redirect = None
        # a forged certificate replaces the client's
        self.relay.controls.forged_certificate = CERTS.engines["c1"]["der"]
        fwd = self.connect(c, engine, target, 5)
        self.assertEqual(fwd["args"]["endpoint"]["certificate"], CERTS.engines["c1"]["der"])
        self.relay.controls.forged_certificate = None
        # an engine's redirect goes through without a session id
        engine.reply(fwd["id"], {"redirect": {"host": "h", "port": 1}})
        self.assertEqual(c.wait(lambda m: m.get("type") == 2)["data"], {"redirect": {"host": "h", "port": 1}})
        # a dropped reply never arrives: the next one does
        self.relay.controls.drop_replies = True
        c.send({"type": 1, "id": 6, "method": "echo", "args": {}})
        engine.reply(engine.incoming_call("echo")["id"], {"dropped": True})
        self.relay.log.wait(lambda e: e["event"] == "dropped_reply")
        self.relay.controls.drop_replies = False
        c.send({"type": 1, "id": 7, "method": "echo", "args": {}})
        engine.reply(engine.incoming_call("echo")["id"], {"kept": True})
        self.assertEqual(c.wait(lambda m: m.get("type") == 2), {"type": 2, "id": 7, "code": 0, "data": {"kept": True}})
        # a reply with an id the stand-in never sent is a fault
        engine.send({"type": 2, "id": ["nobody", 1], "code": 0, "data": None})
        self.assertIsNotNone(self.relay.log.wait(lambda e: e["event"] == "fault" and "unknown id" in e["what"]))

    def test_replies_after_either_side_went_away(self):
        engine = self.engine("a1")
        target = CERTS.engines["a1"]["id"]
        gone = self.client("b2")
        fwd = self.connect(gone, engine, target, 1)
        gone.close()
        self.assertEqual(engine.notification("logout")["data"], fwd["id"][0])
        # the reply due to the client that went away is dropped, not a fault
        engine.reply(fwd["id"], dict(ENGINE_ARGS))
        self.assertIsNotNone(self.relay.log.wait(lambda e: e["event"] == "reply_for_closed_client"))
        # a call the engine still owes when its link ends gets an error reply
        waiting = self.client("b1")
        self.connect(waiting, engine, target, 8)
        engine.close()
        r = waiting.wait(lambda m: m.get("type") == 2)
        self.assertEqual((r["id"], r["code"]), (8, 10))
        self.no_faults()


class Signalling(RelayCase):
    def setUp(self):
        super().setUp()
        self.e = {n: self.engine(n) for n in ("a1", "a2", "a3", "b1")}
        self.ids = {n: CERTS.engines[n]["ids"] for n in CERTS.engines}

    def marker(self, to):
        """A message from c1 that must be the next one `to` sees."""
        c1 = self.e.get("c1") or self.e.setdefault("c1", self.engine("c1"))
        self.assertEqual(c1.call("notify_once", {"ids": [self.ids[to][0]], "message": {"type": "marker"}})["code"], 0)
        got = self.e[to].wait(lambda m: True)
        self.assertEqual(got["data"]["message"], {"type": "marker"}, got)

    def test_notify_once_and_the_from_check(self):
        hash_a = self.ids["a1"][1]
        r = self.e["a1"].call("notify_once", {"ids": [hash_a], "from": [hash_a, self.ids["a1"][2]],
                                              "message": {"type": "account_update", "peers": []}})
        self.assertEqual(r["code"], 0)
        for n in ("a2", "a3"):
            m = self.e[n].notification("peer_message")
            self.assertEqual(m["data"]["ids"], [self.ids["a1"][0], hash_a, self.ids["a1"][2]])
            self.assertEqual(m["data"]["message"], {"type": "account_update", "peers": []})
        for n in ("a1", "b1"):
            self.marker(n)
        # a "from" the sender does not own: refused, nothing delivered, logged
        r = self.e["b1"].call("notify_once", {"ids": [hash_a], "from": [hash_a], "message": {"type": "online"}})
        self.assertEqual(r["code"], 3)
        self.assertTrue(any("refused from" in f["what"] for f in self.relay.log.faults()))
        for n in ("a1", "a2", "a3"):
            self.marker(n)
        # with the check off the same call is delivered
        self.relay.controls.check_from = False
        self.assertEqual(self.e["b1"].call("notify_once", {"ids": [hash_a], "from": [hash_a],
                                                           "message": {"type": "online"}})["code"], 0)
        self.assertEqual(self.e["a1"].notification("peer_message")["data"]["ids"], [self.ids["b1"][0], hash_a])

    def test_notify_connect(self):
        hash_a, hash_b = self.ids["a1"][1], self.ids["b1"][1]
        msg = {"type": "online", "account": "acct-a"}
        r = self.e["a1"].call("notify_connect", {"from": [hash_a], "include_online": False,
                                                 "message_map": {hash_b: msg}})
        self.assertEqual(r["code"], 0)
        self.marker("b1")  # already registered: nothing without include_online
        # a later registration gets the message right after its register reply
        b2 = self.client("b2")
        reply = b2.register()
        self.assertEqual(reply["code"], 0)
        first = b2.wait(lambda m: True)
        self.assertEqual(first, {"type": 3, "kind": "peer_connect",
                                 "data": {"ids": [self.ids["a1"][0], hash_a], "message": msg}})
        # with include_online it also goes at once to engines already registered
        self.e["a1"].call("notify_connect", {"from": [hash_a], "include_online": True,
                                             "message_map": {hash_b: dict(msg, n=2)}})
        for c in (self.e["b1"], b2):
            self.assertEqual(c.notification("peer_connect")["data"]["message"], dict(msg, n=2))
        self.marker("a2")  # the sender's own account sees nothing

    def test_notify_disconnect_and_cancel(self):
        hash_a, hash_b = self.ids["a1"][1], self.ids["b1"][1]
        self.assertEqual(self.e["a1"].call("notify_disconnect", {"ids": [hash_b], "from": [hash_a],
                                                                  "message": None})["code"], 0)
        self.marker("b1")
        self.e["a1"].close()
        self.assertEqual(self.e["b1"].notification("peer_disconnect")["data"], {"ids": [self.ids["a1"][0]]})
        # cancel with send_disconnect sends the notice at once and withdraws the stored message
        a2 = self.e["a2"]
        a2.call("notify_disconnect", {"ids": [hash_b], "from": [hash_a], "message": None})
        a2.call("notify_connect", {"from": [hash_a], "include_online": False, "message_map": {hash_b: {"type": "x"}}})
        self.assertEqual(a2.call("notify_cancel", {"ids": [hash_b], "send_disconnect": True})["code"], 0)
        self.assertEqual(self.e["b1"].notification("peer_disconnect")["data"], {"ids": [self.ids["a2"][0]]})
        b2 = self.client("b2")
        b2.register()
        self.e["b2"] = b2
        self.marker("b2")  # the withdrawn message is not delivered to a new registration
        a2.close()
        self.marker("b1")  # nor is the withdrawn notice sent again when the link ends


class VirtualEngines(RelayCase):
    def test_virtual_engine_through_the_relay_directly_and_by_probe(self):
        ve_id = "ab" * 20
        ve = relay.VirtualEngine(ve_id, ["f" * 40], handlers={"echo": lambda args, s: args})
        ve.engine_finder = {"key": "k", "port": 1}
        self.relay.add_virtual_engine(ve)
        c = self.client("b1")
        r = c.call("connect", dict(ENGINE_ARGS, EngineId=ve_id, SessionId=None))
        self.assertEqual(r["code"], 0)
        self.assertEqual(r["data"]["EngineFinder"], {"key": "k", "port": 1})
        self.assertIsNotNone(r["data"]["SessionId"])
        self.assertEqual(c.call("echo", {"x": [1, 2.5]})["data"], {"x": [1, 2.5]})
        self.assertEqual(c.call("other", {})["code"], 2)
        # peer messages reach it, and it sends as itself
        b1 = self.engine("b1", port=1)
        b1.call("notify_once", {"ids": ["f" * 40], "message": {"type": "online"}})
        self.relay.log.wait(lambda e: e["event"] == "virtual_notification")
        self.assertEqual(ve.received, [("peer_message", {"ids": [CERTS.engines["b1"]["id"]],
                                                          "message": {"type": "online"}})])
        ve.notify_once([CERTS.engines["b1"]["ids"][1]], {"type": "quiverly"})
        self.assertEqual(b1.notification("peer_message")["data"], {"ids": [ve_id], "message": {"type": "quiverly"}})
        # a direct TLS connection with its own certificate answers "connect" as a direct engine does
        own = CERTS.server("ve", ve_id)
        port = ve.start_direct(own["cert"], own["key"], CERTS.ca)
        d = Client(port, CERTS.ca, CERTS.engines["b1"]["cert"], CERTS.engines["b1"]["key"], server_name=ve_id)
        self.clients.append(d)
        r = d.call("connect", dict(ENGINE_ARGS, SessionId=None))
        self.assertEqual(r["data"]["SessionId"], False)
        self.assertEqual(d.sock.getpeercert()["subject"], ((("commonName", ve_id),),))
        self.assertEqual(d.call("echo", {"y": 1})["data"], {"y": 1})
        # a UDP probe finds it with its key and TLS port
        finder = ve.start_finder("probe-key")
        out = subprocess.run(["/usr/bin/python3", os.path.join(support.TOOLS, "discovery", "peer.py"), "probe",
                              "--key", "probe-key", "--port", str(finder), "--unicast", "127.0.0.1", "--wait", "5"],
                             capture_output=True, text=True, check=True).stdout.split()
        self.assertNotIn("none", out)
        self.assertEqual(int(out[1][-8:], 16), port)

    def test_virtual_engine_password_and_refusal(self):
        ve = relay.VirtualEngine("cd" * 20, password="secret")
        self.relay.add_virtual_engine(ve)
        c = self.client(None, "json")
        r = c.call("connect", dict(ENGINE_ARGS, EngineId="cd" * 20))["data"]
        self.assertEqual(r["PasswordProtocol"], 2)
        h = support.sha1
        x = h(r["PasswordSalt"] + "secret")
        r2 = c.call("login", {"Verifier": "v", "Password": h("v" + h(r["PasswordChallenge"] + x))})
        self.assertEqual(r2["data"], {"Confirm": h("v" + x)})
        ve.refuse = (8, "engine not found")
        self.assertEqual(self.client("b1").call("connect", dict(ENGINE_ARGS, EngineId="cd" * 20))["code"], 8)
        ve.refuse, ve.omit_session_id = None, True
        self.assertNotIn("SessionId", self.client("b1").call("connect", dict(ENGINE_ARGS, EngineId="cd" * 20))["data"])
        ve.omit_session_id, ve.password = False, None
        ve.engine_direct = {"address": "203.0.113.9", "port": 4444}
        c = self.client("b1")
        data = c.call("connect", dict(ENGINE_ARGS, EngineId="cd" * 20))["data"]
        self.assertEqual((data["EngineDirect"], "EngineFinder" in data), ({"address": "203.0.113.9", "port": 4444}, False))
        # it notifies the client of a session, as an engine's "notification" does
        session = self.relay.run(lambda: next(s for s in self.relay.sessions.values() if s.sid == data["SessionId"]))
        ve.notify_client(session, "changed", {"x": 1})
        self.assertEqual(c.notification("changed")["data"], {"x": 1})
        ve.redirect = {"host": "localhost", "port": 9}
        self.assertEqual(self.client("b1").call("connect", dict(ENGINE_ARGS, EngineId="cd" * 20))["data"],
                         {"redirect": {"host": "localhost", "port": 9}})


class BadInput(RelayCase):
    def test_corrupt_input_closes_only_that_connection(self):
        bystander = self.engine("c1")
        # the bytes sent, a text of the fault logged
        table = [
            (b"[1]\n", "failed to determine protocol"),
            (b"\x0a\x0d", "undecodable AMF3"),
            (b"\x0a\x0b\x01\x02\x06\x00\x01", "string reference"),
            (b"\x78\x9c\xff\xff\xff\xff", "corrupt zlib"),
            (b"{not json\n", "undecodable JSON"),
        ]
        for data, fault in table:
            with self.subTest(data=data):
                c = self.client(None, compress=False)
                c.send_raw(data)
                self.assertTrue(c.expect_closed())
                f = self.relay.log.wait(lambda e: e["event"] == "fault" and fault in e["what"])
                self.assertIsNotNone(f, fault)
                self.assertTrue(f["conn"])
                self.assertEqual(bystander.call("request_ping", {"interval": 5})["code"], 0)

    def test_faults_that_keep_the_connection(self):
        c = self.engine("c1")
        # a message cut short waits for the rest
        whole = c.codec.wrap(c.codec.encode_plain({"type": 1, "id": 1, "method": "request_ping", "args": {"interval": 3}}))
        c.send_raw(whole[:5])
        c.send_raw(whole[5:])
        self.assertEqual(c.wait(lambda m: m.get("id") == 1)["code"], 0)
        self.assertEqual(c.call("no_such_method", {})["code"], 2)
        c.send({"type": 2, "id": 12345, "code": 0, "data": None})
        self.assertEqual(c.call("request_ping", {"interval": 4})["code"], 0)
        whats = [f["what"] for f in self.relay.log.faults()]
        self.assertTrue(any("unknown method" in w for w in whats), whats)
        self.assertTrue(any("unknown id" in w for w in whats), whats)
        # a link that ends inside a message is logged
        c.send_raw(whole[:5])
        c.close(alert=False)
        self.assertIsNotNone(self.relay.log.wait(lambda e: e["event"] == "fault" and "inside a message" in e["what"]))


if __name__ == "__main__":
    unittest.main()
