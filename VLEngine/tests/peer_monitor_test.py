"""The peer monitor of one real engine against the relay stand-in (tools/relay), inside the rig's namespace:
what it registers after registration (hashes and messages computed here with hashlib), the registration
again on a new link, the dispatch of what a virtual engine sends, and an engine whose e-mail is unset."""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_engine_support import (engine_run, need_rig, plain, relay, seed, seed_home, sha1hex,  # noqa: E402
                                  start_engine, start_relay)
import scenario  # noqa: E402

SCENARIO = {
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1"]},
        {"id": "acct-e", "email": "eve@x.test", "secret": "se", "first": "Eve", "last": "East", "remote_user": "eve",
         "remote_password": "pe", "engines": ["e1"]},
    ],
}

# Peers in every state, with and without account id or e-mail, in peerid order.
PEERS = [
    {"peerid": 1, "account_id": "acct-b", "link_id": "Lb", "link_hash": "Hb", "peer_name": "Bob", "profile_sn": 2,
     "peer_sn": 3, "peer_state": 0},
    {"peerid": 2, "link_hash": "Hn", "peer_sn": 4, "peer_state": 0},
    {"peerid": 3, "link_id": "Li", "link_hash": "Hi", "peer_email": "inv@x.test", "invite_message": "join",
     "peer_sn": 5, "peer_state": 1},
    {"peerid": 4, "link_hash": "Hj", "peer_sn": 8, "peer_state": 1},
    {"peerid": 5, "account_id": "acct-r", "link_hash": "Hr", "peer_email": "r@x.test", "peer_sn": 9,
     "peer_state": 2},
    {"peerid": 6, "account_id": "acct-c", "link_hash": "Hc", "peer_sn": 6, "peer_state": 3},
    {"peerid": 7, "link_hash": "Hd", "peer_sn": 7, "peer_state": 5},
]
COLUMNS = ["peerid", "account_id", "link_id", "link_hash", "peer_name", "profile_sn", "peer_email",
           "invite_message", "peer_sn", "peer_state"]
SIGNALS = ("notify_once", "notify_connect", "notify_disconnect", "notify_cancel")


def setUpModule():
    need_rig()


def account_hash(account):
    return sha1hex("@" + account + "@")


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("'", "''") + "'"


def seed_peers(home, rows, sql_after=""):
    values = ", ".join("(" + ", ".join(sql_literal(r.get(c)) for c in COLUMNS) + ")" for r in rows)
    script = "DELETE FROM peers; INSERT INTO peers(%s) VALUES %s; %s" % (", ".join(COLUMNS), values, sql_after)
    subprocess.run(["sqlite3", "-batch", "-bail", seed.user_db(home)], input=script, text=True, check=True,
                   capture_output=True)


class Rig:
    """The stand-in and the scenario's engines, seeded, for one test class."""

    def __init__(self, name):
        self.work = tempfile.mkdtemp(prefix="peer-monitor-", dir="/var/tmp")
        self.config = scenario.make(SCENARIO, os.path.join(self.work, "out"))
        self.relay = start_relay(self.config, ports=1)
        self.home = seed_home(self.work, name)
        self.engine_id = self.config["engines"][name]["id"]
        self.engine = None

    def start(self):
        self.engine = start_engine(self.home, self.relay.ports[0], self.config["ca"])

    def stop(self):
        try:
            if self.engine:
                self.engine.stop()
        finally:
            self.relay.stop()
            shutil.rmtree(self.work, ignore_errors=True)

    def registrations(self):
        return [e for e in list(self.relay.log.events) if e["event"] == "registered"]

    def wait_registered(self, n=1):
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if len(self.registrations()) >= n:
                return self.registrations()[n - 1]
            time.sleep(0.05)
        return None

    def signals(self, conn):
        """The signalling calls the engine made on one link, in order, as (method, args)."""
        out = []
        for e in list(self.relay.log.events):
            if e["event"] != "message" or e["dir"] != "in" or e["conn"] != conn:
                continue
            m = plain(e["value"])
            if isinstance(m, dict) and m.get("type") == 1 and m.get("method") in SIGNALS:
                out.append((m["method"], m["args"]))
        return out

    def wait_signals(self, conn, n, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.signals(conn)
            if len(got) >= n:
                return got
            time.sleep(0.05)
        return self.signals(conn)


class Registration(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.rig = Rig("a1")
        seed_peers(cls.rig.home, PEERS)
        cls.rig.start()
        cls.first = cls.rig.wait_registered()

    @classmethod
    def tearDownClass(cls):
        cls.rig.stop()

    def expected(self):
        me, my_mail = account_hash("acct-a"), sha1hex("ann@x.test")
        online = {"type": "online", "account": "acct-a", "caller": "Ann Able", "caller_sn": 1, "callee": "Bob",
                  "callee_sn": 2, "link": "Lb"}
        invite = {"type": "invite", "account": "acct-a", "email": "ann@x.test", "caller": "Ann Able", "link": "Li",
                  "message": "join"}
        peers = [{"hash": p["link_hash"], "state": p["peer_state"], "sn": p["peer_sn"]} for p in PEERS
                 if p["peer_state"] in (0, 3, 5)]
        return [
            ("notify_disconnect", {"ids": [account_hash("acct-b")], "from": [me], "message": None}),
            ("notify_connect", {"from": [me], "include_online": True,
                                "message_map": {account_hash("acct-b"): online}}),
            ("notify_connect", {"from": [me, my_mail], "include_online": True,
                                "message_map": {sha1hex("inv@x.test"): invite}}),
            ("notify_once", {"ids": [me], "from": [me],
                             "message": {"type": "account_update", "sync": True, "peers": peers, "profile_sn": 1}}),
        ]

    def test_1_registered_messages_in_order(self):
        self.assertIsNotNone(self.first, self.rig.engine.logs()[-3000:])
        got = self.rig.wait_signals(self.first["conn"], 4)
        self.assertEqual(got[:4], self.expected())
        faults = [e for e in list(self.rig.relay.log.events) if e["event"] == "fault" and "refused" in e["what"]]
        self.assertEqual(faults, [])

    def test_2_dispatch_of_what_a_peer_sends(self):
        ve = self.rig.relay.add_virtual_engine(relay.VirtualEngine("f" * 40))
        me = self.rig.engine_id
        cases = [
            ("invite as a peer message", lambda: ve.notify_once([me], {"type": "invite"}),
             "PeerMonitor: invalid message: invite"),
            ("library as a connect message", lambda: ve.notify_connect({me: {"type": "library", "libraries": []}}),
             "PeerMonitor: invalid connect: library"),
            ("array data", lambda: self.rig.relay.send_notification(me, "peer_message", [1, 2]),
             "invalid notification data: "),
            ("no ids", lambda: self.rig.relay.send_notification(me, "peer_message", {"message": {"type": "x"}}),
             "PeerMonitor: exception: "),
            ("photo mail notice", lambda: ve.notify_connect({me: {"type": "quiverly"}}),
             "PeerMonitor: quiverly available"),
        ]
        for name, act, line in cases:
            with self.subTest(name):
                before = self.rig.engine.logs().count(line)
                act()
                end = time.monotonic() + 30
                while time.monotonic() < end and self.rig.engine.logs().count(line) <= before:
                    time.sleep(0.05)
                self.assertEqual(self.rig.engine.logs().count(line), before + 1, self.rig.engine.logs()[-3000:])

    def test_3_a_new_link_registers_again(self):
        self.rig.relay.close_link(self.rig.engine_id)
        second = self.rig.wait_registered(2)
        self.assertIsNotNone(second, self.rig.engine.logs()[-3000:])
        got = self.rig.wait_signals(second["conn"], 4)
        self.assertEqual(got[:4], self.expected())


class MissingEmail(unittest.TestCase):
    def test_nothing_registered(self):
        rig = Rig("e1")
        try:
            seed_peers(rig.home, PEERS[:1], "DELETE FROM config_vars WHERE name = 'reg/user/Email';")
            rig.start()
            first = rig.wait_registered()
            self.assertIsNotNone(first)
            self.assertTrue(engine_run.wait_for_log(rig.home, "PeerMontior: account id or email missing", 60))
            # The account update still goes; nothing is registered.
            got = rig.wait_signals(first["conn"], 1)
            self.assertEqual([m for m, _ in got], ["notify_once"])
        finally:
            rig.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
