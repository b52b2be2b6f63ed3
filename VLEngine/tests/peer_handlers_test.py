"""Two accounts and three real engines against the relay stand-in (tools/relay), inside the rig's namespace:
A1 and A2 of account A, B1 of account B. A1 invites B; B1 accepts one scaled minute later; both ends activate
the pair and exchange signed profiles (signatures computed here with hashlib); A2 learns the new peer from
A1's account update. Then a virtual engine of account C tries to pass for others."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(TOOLS, sub))
import engine_run  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402
from relay_engine_support import plain  # noqa: E402

ENGINE = os.environ.get("VLENGINE")
SCALE = 600
MINUTE = 60.0 / SCALE
LINK = "QkJCQkJCQkJCQkJC"

SCENARIO = {
    "remote_enabled": False,
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1", "a2"]},
        {"id": "acct-b", "email": "bob@x.test", "secret": "sb", "first": "Bob", "last": "Bell", "remote_user": "bob",
         "remote_password": "pb", "engines": ["b1"]},
    ],
}
SECRETS = {"acct-a": "sa", "acct-b": "sb"}


def setUpModule():
    if os.environ.get("RIG_MODE") != "lo":
        raise unittest.SkipTest("runs inside tools/rig/rig.py wrap (needs root)")
    if not ENGINE:
        raise unittest.SkipTest("VLENGINE not set")


def sha1hex(text):
    return hashlib.sha1(text.encode()).hexdigest()


def account_hash(account):
    return sha1hex("@" + account + "@")


def link_hash(mine, theirs, link):
    return base64.b64encode(hashlib.sha1(("%s %s %s" % (mine, theirs, link)).encode()).digest()[:18]).decode()


def json_text(v):
    if isinstance(v, bytes):
        v = base64.b64encode(v).decode()
    return json.dumps(v, ensure_ascii=False, separators=(",", ":"))


def signature(secret, m):
    text = " ".join(json_text(x) for x in (secret, m.get("sn"), m.get("name"), m.get("photo")))
    return base64.b64encode(hashlib.md5(text.encode()).digest()).decode()[:16]


def sqlite(path, sql):
    return subprocess.run(["sqlite3", "-batch", "-bail", "-nullvalue", "-", path, sql], text=True, check=True,
                          capture_output=True).stdout


def wait(predicate, timeout=60):
    return engine_run.wait(predicate, timeout, 0.05)


class ThreeEngines(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="peer-handlers-", dir="/var/tmp")
        cls.config = scenario.make(SCENARIO, os.path.join(cls.work, "out"))
        cls.relay = relay.Relay(relay.RelayConfig(cls.config["cert"], cls.config["key"], cls.config["ca"], ports=1,
                                                  minute=MINUTE))
        cls.relay.start()
        cls.homes, cls.engines = {}, {}
        for name in ("a1", "a2", "b1"):
            home = os.path.join(cls.work, name)
            os.makedirs(home)
            with open(os.path.join(cls.work, "out", name + ".seed.json")) as f:
                seed.seed_engine(ENGINE, home, json.load(f))
            cls.homes[name] = home
        # A1 invited B's address under the link id LINK.
        sqlite(seed.user_db(cls.homes["a1"]),
               "DELETE FROM peers; INSERT INTO peers(peerid, link_id, peer_email, invite_message, peer_sn, peer_state)"
               " VALUES (1, '%s', 'bob@x.test', 'join me', 1, 1);" % LINK)
        cls.id = {n: cls.config["engines"][n]["id"] for n in ("a1", "a2", "b1")}
        # A2 and A1 are registered before B comes: a message to the account reaches both of them.
        for name in ("a2", "a1", "b1"):
            options = ["proxy=localhost:%d" % cls.relay.ports[0], "server-ca=" + cls.config["ca"]]
            if name == "b1":
                options.append("auto-accept-invite")
            cls.engines[name] = engine_run.Engine(ENGINE, None, cls.homes[name], options=options,
                                                  env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
            wait(lambda: [e for e in list(cls.relay.log.events)
                          if e["event"] == "registered" and (e["relay_ids"] or [None])[0] == cls.id[name]])
        cls.ve = cls.relay.add_virtual_engine(relay.VirtualEngine("c" * 40, [account_hash("acct-c")]))

    @classmethod
    def tearDownClass(cls):
        try:
            for e in cls.engines.values():
                e.stop()
        finally:
            cls.relay.stop()
            shutil.rmtree(cls.work, ignore_errors=True)

    def conn_of(self, name):
        for e in list(self.relay.log.events):
            if e["event"] == "registered" and e["relay_ids"] and e["relay_ids"][0] == self.id[name]:
                return e["conn"]
        return None

    def calls(self, name, method):
        conn = self.conn_of(name)
        out = []
        for e in list(self.relay.log.events):
            if e["event"] != "message" or e["dir"] != "in" or e["conn"] != conn:
                continue
            m = plain(e["value"])
            if isinstance(m, dict) and m.get("type") == 1 and m.get("method") == method:
                out.append(m["args"])
        return out

    def messages(self, name, kind):
        """The peer messages of one type that an engine sent with notify_once, as (args, message)."""
        return [(a, a["message"]) for a in self.calls(name, "notify_once")
                if isinstance(a.get("message"), dict) and a["message"].get("type") == kind]

    def delivered(self, name, *texts):
        conn = self.conn_of(name)
        for e in list(self.relay.log.events):
            if e["event"] == "message" and e["dir"] == "out" and e["conn"] == conn:
                text = json.dumps(plain(e["value"]), default=str)
                if all(t in text for t in texts):
                    return True
        return False

    def fence(self, name):
        """Sends a message that the engine refuses with a log line, and waits for that line."""
        line = "PeerMonitor: invalid link id"
        n = self.log_count(name, line)
        self.ve.notify_once([self.id[name]], {"type": "online", "account": "acct-c", "link": ""},
                            [account_hash("acct-c")])
        self.assertTrue(wait(lambda: self.log_count(name, line) > n, 30), self.engines[name].logs()[-3000:])

    def log_count(self, name, text):
        return self.engines[name].logs().count(text)

    def test_1_invitation_profiles_and_account_update(self):
        a, b = "acct-a", "acct-b"
        h = link_hash(a, b, LINK)
        # A1's invitation, keyed by B's e-mail hash, vouched for by A's account and e-mail hashes.
        invites = wait(lambda: [c for c in self.calls("a1", "notify_connect") if sha1hex("bob@x.test") in c["message_map"]])
        self.assertTrue(invites, self.engines["a1"].logs()[-3000:])
        self.assertEqual(invites[0]["from"], [account_hash(a), sha1hex("ann@x.test")])
        self.assertEqual(invites[0]["message_map"][sha1hex("bob@x.test")],
                         {"type": "invite", "account": a, "email": "ann@x.test", "caller": "Ann Able", "link": LINK,
                          "message": "join me"})
        # B stores the request, accepts it a scaled minute later and announces itself online to A.
        onlines = wait(lambda: [c for c in self.calls("b1", "notify_connect") if account_hash(a) in c["message_map"]])
        self.assertTrue(onlines, self.engines["b1"].logs()[-3000:])
        online = onlines[0]["message_map"][account_hash(a)]
        self.assertEqual((online["type"], online["account"], online["link"]), ("online", b, LINK))
        # Both ends ask for the other's profile and answer it signed.
        for asker, answerer, account in (("a1", "b1", b), ("b1", "a1", a)):
            with self.subTest(asker=asker):
                replies = wait(lambda: self.messages(answerer, "profile_reply"))
                self.assertTrue(replies, self.engines[answerer].logs()[-3000:])
                args, m = replies[0]
                self.assertEqual(m["account"], account)
                self.assertEqual(args["ids"], [self.id[asker]])
                self.assertEqual(m["signature"], signature(SECRETS[account], m))
                if answerer == "b1":
                    type(self).b_signature = m["signature"]
                self.assertEqual(args["from"][0], account_hash(account))
        # A2 learns the peer from A1's account update.
        updates = wait(lambda: [m for _, m in self.messages("a1", "account_update")
                                if any(p.get("hash") == h for p in m.get("peers", []))])
        self.assertTrue(updates, self.engines["a1"].logs()[-3000:])
        self.assertTrue(wait(lambda: self.delivered("a2", "account_update", h)))
        # What each engine was handed has been handled once a later message has been.
        for name in ("a1", "a2", "b1"):
            self.fence(name)
        self.assertEqual([e for e in self.relay.log.faults() if "refused" in e["what"]], [])

    def test_2_forgery(self):
        c = "acct-c"
        ve = self.ve
        a1 = self.id["a1"]
        cases = [
            ("online naming A from C's hash",
             lambda: ve.notify_once([a1], {"type": "online", "account": "acct-a", "link": LINK}, [account_hash(c)]),
             "PeerMonitor: invalid account id"),
            ("online naming B from C's hash",
             lambda: ve.notify_once([a1], {"type": "online", "account": "acct-b", "link": LINK}, [account_hash(c)]),
             "PeerMonitor: invalid account id"),
            ("account update to A's account hash",
             lambda: ve.notify_once([account_hash("acct-a")], {"type": "account_update", "sync": True,
                                                               "peers": [{"hash": "x", "state": 5, "sn": 99}]},
                                    [account_hash(c)]),
             "PeerMonitor: invalid account id (not my account)"),
            ("a profile reply from an engine that is not online",
             lambda: ve.notify_once([a1], {"type": "profile_reply", "account": "acct-b", "name": "Mallory", "sn": 99,
                                           "signature": None}, [account_hash(c)]),
             "PeerMonitor: engine not online"),
        ]
        for name, act, line in cases:
            with self.subTest(name):
                n = self.log_count("a1", line)
                act()
                self.assertTrue(wait(lambda: self.log_count("a1", line) > n, 30), self.engines["a1"].logs()[-3000:])
        # "from" naming A's hash: the stand-in refuses it and nothing reaches A1.
        n = self.log_count("a1", "PeerMonitor: invalid account id")
        try:
            ve.notify_once([a1], {"type": "online", "account": "acct-a", "link": LINK}, [account_hash("acct-a")])
        except Exception:  # noqa: BLE001 - the stand-in's refusal
            pass
        refused = [e for e in self.relay.log.faults() if "refused" in e["what"]]
        self.assertEqual(len(refused), 1)
        # A message of our own after it: once it arrived, the refused one would have too.
        self.fence("a1")
        self.assertEqual(self.log_count("a1", "PeerMonitor: invalid account id"), n)

    def test_3_tables_after_the_engines_stopped(self):
        # The engines hold their databases locked while they run. A1's row is also what the forgeries
        # left: they changed nothing.
        for e in self.engines.values():
            e.stop()
        self.engines.clear()
        a, b = "acct-a", "acct-b"
        h = link_hash(a, b, LINK)
        # The e-mail comes with B's profile, vouched for by the relay with its hash.
        self.assertEqual(sqlite(seed.user_db(self.homes["a1"]),
                                "SELECT peerid, account_id, link_id, link_hash, peer_email, invite_message, "
                                "peer_state, profile_sn, peer_name FROM peers"),
                         "1|%s|%s|%s|bob@x.test|-|0|1|Bob Bell\n" % (b, LINK, h))
        self.assertEqual(sqlite(seed.user_db(self.homes["a2"]),
                                "SELECT account_id, link_id, link_hash, peer_state FROM peers"), "-|-|%s|4\n" % h)
        self.assertEqual(sqlite(seed.user_db(self.homes["b1"]),
                                "SELECT account_id, link_id, link_hash, peer_state, profile_sn, peer_email, "
                                "peer_name FROM peers"),
                         "%s|%s|%s|0|1|ann@x.test|Ann Able\n" % (a, LINK, link_hash(b, a, LINK)))
        self.assertEqual(sqlite(seed.user_db(self.homes["a1"]), "SELECT peerid, profile_sn, profile_sig FROM "
                                "peer_profile"), "1|1|%s\n" % json.dumps(self.b_signature))


def merge(local, entries, sync):
    """The receiver's merge of an account update, written from the rule: per link hash the higher serial
    wins. local: {hash: [account, link, state, sn]}, changed in place; returns the answer's entries."""
    reported = {}
    for e in entries:
        if isinstance(e.get("hash"), str) and e["hash"]:
            reported[e["hash"]] = e
    answer = []
    highest = max([r[3] for r in local.values()], default=0)
    for h, row in list(local.items()):
        if h not in reported:
            continue
        e = reported[h]
        sn, state = e.get("sn", 0), e.get("state", -1)
        if row[3] > sn:
            answer.append({"hash": h, "state": row[2], "sn": row[3]})
        elif row[3] < sn:
            if state == 0:
                row[2], row[3] = (4 if row[0] is None or row[1] is None else 0), sn
            elif state == 3:
                row[2], row[3] = 3, sn
            elif state == 5:
                local[h] = [None, None, 5, sn]
    if sync:
        answer += [{"hash": h, "state": r[2], "sn": r[3]} for h, r in local.items()
                   if h not in reported and r[2] in (0, 3, 5)]
    highest = max([r[3] for r in local.values()], default=0)
    for h in sorted(reported):
        if h in local:
            continue
        e = reported[h]
        state, sn = e.get("state", -1), e.get("sn", 0)
        if state in (0, 3) or (state == 5 and sn > highest):
            local[h] = [None, None, {0: 4, 3: 3, 5: 5}[state], sn]
    return answer


# Divergent rows of one account's two engines: [peerid, account, link, hash, sn, state].
A1_ROWS = [[1, "acct-b", "Lb", "Hb", 5, 0], [2, "acct-c", "Lc", "Hc", 9, 0], [3, None, None, "Hd", 4, 4]]
A2_ROWS = [[1, "acct-b", "Lb", "Hb", 7, 3], [2, "acct-c", "Lc", "Hc", 6, 0], [3, "acct-d", "Ld", "Hd", 8, 5],
           [4, None, None, "He", 10, 0], [5, None, "Lf", "Hf", 11, 1]]


class OwnAccountSync(unittest.TestCase):
    """A1 runs first; A2's start-up sync reaches it, A1 answers, and both converge on the higher serial."""

    def test_converge_on_the_higher_serial(self):
        # A1 holds Hc newer, A2 holds Hb, Hd and He newer; Hf is an invitation of A2's and stays there.
        work = tempfile.mkdtemp(prefix="peer-sync-", dir="/var/tmp")
        engines, rl = {}, None
        try:
            config = scenario.make({"remote_enabled": False, "accounts": SCENARIO["accounts"][:1]},
                                   os.path.join(work, "out"))
            rl = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"], ports=1, minute=MINUTE))
            rl.start()
            homes = {}
            for name, rows in (("a1", A1_ROWS), ("a2", A2_ROWS)):
                homes[name] = os.path.join(work, name)
                os.makedirs(homes[name])
                with open(os.path.join(work, "out", name + ".seed.json")) as f:
                    seed.seed_engine(ENGINE, homes[name], json.load(f))
                values = ", ".join("(%d, %s, %s, '%s', %d, %d)" % (r[0], "NULL" if r[1] is None else "'%s'" % r[1],
                                                                   "NULL" if r[2] is None else "'%s'" % r[2], r[3],
                                                                   r[4], r[5]) for r in rows)
                sqlite(seed.user_db(homes[name]), "DELETE FROM peers; INSERT INTO peers(peerid, account_id, "
                       "link_id, link_hash, peer_sn, peer_state) VALUES %s;" % values)
            ids = {n: config["engines"][n]["id"] for n in ("a1", "a2")}
            for name in ("a1", "a2"):
                engines[name] = engine_run.Engine(
                    ENGINE, None, homes[name], options=["proxy=localhost:%d" % rl.ports[0], "server-ca=" + config["ca"]],
                    env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
                wait(lambda: [e for e in list(rl.log.events)
                              if e["event"] == "registered" and (e["relay_ids"] or [None])[0] == ids[name]])

            # The expected exchange: A2's sync, A1's answer, then answers back until one is empty.
            local = {n: {r[3]: [r[1], r[2], r[5], r[4]] for r in rows} for n, rows in (("a1", A1_ROWS),
                                                                                          ("a2", A2_ROWS))}
            sync = [{"hash": r[3], "state": r[5], "sn": r[4]} for r in A2_ROWS if r[5] in (0, 3, 5)]
            expected = []
            receiver, entries, is_sync = "a1", sync, True
            while True:
                answer = merge(local[receiver], entries, is_sync)
                if not answer and not is_sync:
                    break
                expected.append((receiver, answer))
                receiver, entries, is_sync = ("a2" if receiver == "a1" else "a1"), answer, False

            def answers():
                out = []
                for e in list(rl.log.events):
                    if e["event"] != "message" or e["dir"] != "in":
                        continue
                    m = plain(e["value"])
                    if not (isinstance(m, dict) and m.get("method") == "notify_once"):
                        continue
                    msg = m["args"].get("message") or {}
                    if msg.get("type") == "account_update" and "sync" not in msg:
                        out.append((m["args"]["ids"], msg["peers"]))
                return out
            want = [([ids["a2" if who == "a1" else "a1"]], peers) for who, peers in expected]
            self.assertEqual(wait(lambda: answers() if len(answers()) >= len(want) else None), want)
            ve = rl.add_virtual_engine(relay.VirtualEngine("c" * 40, [account_hash("acct-c")]))
            for name in ("a1", "a2"):
                n = engines[name].logs().count("PeerMonitor: invalid link id")
                ve.notify_once([ids[name]], {"type": "online", "account": "acct-c", "link": ""},
                               [account_hash("acct-c")])
                self.assertTrue(wait(lambda: engines[name].logs().count("PeerMonitor: invalid link id") > n, 30))
            self.assertEqual(answers(), want)
            for e in engines.values():
                e.stop()
            engines.clear()
            for name in ("a1", "a2"):
                with self.subTest(name):
                    got = sqlite(seed.user_db(homes[name]),
                                 "SELECT link_hash, peer_state, peer_sn FROM peers ORDER BY link_hash")
                    self.assertEqual(got, "".join("%s|%d|%d\n" % (h, r[2], r[3])
                                                  for h, r in sorted(local[name].items())))
            # Converged: every hash of the sync carries the same serial on both.
            for e in sync:
                self.assertEqual(local["a1"][e["hash"]][3], local["a2"][e["hash"]][3])
        finally:
            for e in engines.values():
                e.stop()
            if rl:
                rl.stop()
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
