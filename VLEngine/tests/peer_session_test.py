"""Peer sessions between real engines through the relay stand-in, inside the rig's namespace. A1 (account A)
holds a library that shares albums with account B; B1 (account B) accepts A1's invitation. Then:

- A1 announces to B1 the album types of what it shares with B (the "library" message), as computed here
  from the closed library with tools/album_permissions_oracle.py;
- tools/peer_call holding a copy of A1's user folder (so A1's certificate) calls "version" on B1, first
  through the relay, then over the direct path that the finder probe found, with no further call at the
  stand-in; with the certificate of an engine that B1 does not know the connect is refused;
- tools/peer_call holding a copy of B1's user folder reads A1's library through the relay ("photos",
  "albums", "getThumbnail", "getPhotoBlock") and gets what the oracle says B may see, and nothing else;
  once A1's user has set B aside (state 3), the live session gets nothing and a new one is refused.

A1 registers with another address in the stand-in's reply than its socket's, so that it gives no finder
hint and its library session stays on the relay."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
for sub in ("", "rig", "rpc", "relay", os.path.join("peer_call", "tests")):
    sys.path.insert(0, os.path.join(TOOLS, sub))
import engine_run  # noqa: E402
import json_lines  # noqa: E402
import peer_call_test  # noqa: E402
import peer_handlers_test as handlers  # noqa: E402
import peer_library_check as library  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402

ENGINE = os.environ.get("VLENGINE")
PEER_CALL = os.environ.get("PEER_CALL")
SCALE = 600
MINUTE = 60.0 / SCALE
LINK = "TExMTExMTExMTExM"
TABLE = "album_perms_1"
DESCRIPTION = "Ann's photos"
# Not the address that the stand-in sees A1 at: A1 then offers no direct path to a caller.
ELSEWHERE = "10.0.0.1"
VERSION = {"protocolVersion": 1}

SCENARIO = {
    "remote_enabled": False,
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1"]},
        {"id": "acct-b", "email": "bob@x.test", "secret": "sb", "first": "Bob", "last": "Bell", "remote_user": "bob",
         "remote_password": "pb", "engines": ["b1"]},
        # Never started: its user folder gives the driver a certificate that B1 does not know.
        {"id": "acct-c", "email": "cy@x.test", "secret": "sc", "first": "Cy", "last": "Cole", "remote_user": "cy",
         "remote_password": "pc", "engines": ["c1"]},
    ],
}

# album -> (parent, type, name); rules of A1's table: (album or None for the library, entity or None, allow)
ALBUMS = {10: (None, "event", "Trip"), 11: (10, "event", "Beach"), 20: (None, "keyword", "Private"),
          30: (None, "fixed", "Drafts"), 40: (None, "place", "Home"), 50: (None, "place", "Town")}
RULES = [(10, "acct-b", True), (11, "acct-b", False), (30, "acct-b", True), (40, None, True), (50, "acct-z", True)]
# photo -> (albums, hidden, present, kind)
PHOTOS = {1: ({10}, False, True, "jpeg"), 2: ({11}, False, True, "jpeg"), 3: ({20}, False, True, "jpeg"),
          4: ({30}, True, True, "jpeg"), 5: ({40, 20}, False, True, "png"), 6: ({10}, False, False, "jpeg"),
          7: ({50}, False, True, "jpeg"), 8: (set(), False, True, "jpeg")}
TYPE_ORDER = [("event", "Events"), ("place", "Places"), ("keyword", "Keywords"), ("fixed", "Collections")]


def setUpModule():
    if os.environ.get("RIG_MODE") != "lo":
        raise unittest.SkipTest("runs inside tools/rig/rig.py wrap (needs root)")
    if not ENGINE or not PEER_CALL:
        raise unittest.SkipTest("VLENGINE or PEER_CALL not set")


def tool(*args):
    return subprocess.run(["/usr/bin/python3"] + list(args), check=True, capture_output=True, text=True).stdout.strip()


def make_library(folder, photos):
    """The closed library's rows, written with sqlite3 after the engine made and upgraded the file; the
    files of the photos and their Tiger hashes."""
    db = os.path.join(folder, "Vellumo Data", "library.db")
    statements = ["DELETE FROM album_images; DELETE FROM faces; DELETE FROM image_files; DELETE FROM images;"
                  " DELETE FROM albums;"]
    files, hashes = {}, {}
    for n, (albums, hidden, present, kind) in PHOTOS.items():
        path = os.path.join(photos, "photo_%d.%s" % (n, kind))
        tool(os.path.join(TOOLS, "photo_fixture.py"), kind, path, "320", "240", str(n))
        files[n] = path
        hashes[n] = tool(os.path.join(TOOLS, "photo_fixture.py"), "tiger", path)
        statements.append(
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
            " serial_number, processed, hidden, present) VALUES (%d, %d, '%s', 320, 240, '2020010%dT000000',"
            " '20200101T000000', 1, 2, %d, %d);" % (n, os.path.getsize(path), hashes[n], n, hidden, present))
        statements.append("INSERT INTO image_files(file_path, imageid) VALUES ('%s', %d);" % (path, n))
    for a, (parent, kind, name) in ALBUMS.items():
        statements.append("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (%d, %s, '%s',"
                          " '%s');" % (a, "NULL" if parent is None else parent, kind, name))
    for n, (albums, _, _, _) in PHOTOS.items():
        statements += ["INSERT INTO album_images(albumid, imageid) VALUES (%d, %d);" % (a, n) for a in sorted(albums)]
    statements.append("CREATE TABLE %s (album_type TEXT, albumid INTEGER, entityid TEXT, permission INTEGER NOT NULL,"
                      " PRIMARY KEY (album_type, albumid, entityid));" % TABLE)
    for album, entity, allow in RULES:
        statements.append("INSERT INTO %s(album_type, albumid, entityid, permission) VALUES (NULL, %d, %s, %d);"
                          % (TABLE, album, "NULL" if entity is None else "'%s'" % entity, 1 if allow else 2))
    statements.append("INSERT OR REPLACE INTO config_vars(name, val) VALUES"
                      " ('account/acct-a/table/album_permissions', '\"%s\"'),"
                      " ('account/acct-a/sharing/enable', 'true'), ('db/description', '%s');"
                      % (TABLE, json.dumps(DESCRIPTION).replace("'", "''")))
    library.sql(db, "\n".join(statements) + "\n")
    return db, files, hashes


def oracle(db, account):
    """What the account may see of the closed library: the albums, the photos (present and not hidden),
    and the album types that the "library" message announces (those of visible albums that hold a
    visible photo themselves), in the built-in order."""
    line = tool(os.path.join(TOOLS, "album_permissions_oracle.py"), db, TABLE, account + ":").splitlines()[0]
    _, albums, photos = line.split("|")
    albums = set() if albums == "-" else {int(a) for a in albums.split(",")}
    photos = set() if photos == "-" else {int(p) for p in photos.split(",")}
    shown = {int(r) for r in library.sql(db, "SELECT imageid FROM images WHERE present = 1 AND hidden = 0;").split()}
    photos &= shown
    holding = {a for n in photos for a in PHOTOS[n][0] if a in albums}
    kinds = {ALBUMS[a][1] for a in holding}
    return albums, photos, [{"Type": t, "Description": d} for t, d in TYPE_ORDER if t in kinds]


class Driver(peer_call_test.Driver):
    """tools/peer_call on a user folder; its answers as (reply or None, error text or None, path)."""

    def call(self, method, args=None):
        line = self.ask("call %s %s" % (method, json.dumps(args or {})))
        if line.startswith("reply "):
            text, _, path = line[len("reply "):].rpartition(" ")
            return json.loads(text), None, path
        self.test_case.assertTrue(line.startswith("error "), line)
        return None, line.split(" ", 2)[2], None


class Rig:
    """What the checks of peer sessions share: the stand-in's log read per engine, drivers, fences."""

    @classmethod
    def registrations(cls, name):
        return [e for e in list(cls.relay.log.events)
                if e["event"] == "registered" and (e["relay_ids"] or [None])[0] == cls.id[name]]

    @classmethod
    def tearDownClass(cls):
        try:
            for d in cls.drivers:
                d.close()
            for e in cls.engines.values():
                e.stop()
        finally:
            cls.relay.stop()
            shutil.rmtree(cls.work, ignore_errors=True)

    def driver(self, home):
        """A driver of its own for the test (it holds the folder's database locked until it ends)."""
        d = Driver(home, self.relay.ports[0], self.config["ca"],
                   os.path.join(self.work, "peer_call-%d.log" % len(self.drivers)))
        d.test_case = self
        self.drivers.append(d)
        self.addCleanup(self.close_driver, d)
        return d

    def close_driver(self, d):
        if d in self.drivers:
            self.drivers.remove(d)
            d.close()

    def conn_of(self, name):
        got = self.registrations(name)
        return got[-1]["conn"] if got else None

    def sent(self, name, method):
        """The calls of one method that an engine's registered link made, as args."""
        conn = self.conn_of(name)
        return [m["args"] for e in list(self.relay.log.events)
                if e["event"] == "message" and e["dir"] == "in" and e["conn"] == conn
                for m in [handlers.plain(e["value"])]
                if isinstance(m, dict) and m.get("type") == 1 and m.get("method") == method]

    def relayed(self, method):
        """The calls of one method that reached the stand-in from a link that is not registered (a
        driver's), as (connection, args)."""
        registered = {e["conn"] for e in list(self.relay.log.events) if e["event"] == "registered"}
        out = []
        for e in list(self.relay.log.events):
            if e["event"] != "message" or e["dir"] != "in" or e["conn"] in registered:
                continue
            m = handlers.plain(e["value"])
            if isinstance(m, dict) and m.get("type") == 1 and m.get("method") == method:
                out.append((e["conn"], m["args"]))
        return out

    def refusals(self, name):
        """The error texts of the replies that an engine's registered link sent."""
        conn = self.conn_of(name)
        return [m.get("error") for e in list(self.relay.log.events)
                if e["event"] == "message" and e["dir"] == "in" and e["conn"] == conn
                for m in [handlers.plain(e["value"])]
                if isinstance(m, dict) and m.get("type") == 2 and m.get("code", 0) != 0]

    def fence(self, name):
        """A message refused with a log line, after whatever the engine was handed before it."""
        line = "PeerMonitor: invalid link id"
        n = self.engines[name].logs().count(line)
        self.ve.notify_once([self.id[name]], {"type": "online", "account": "acct-e", "link": ""},
                            [handlers.account_hash("acct-e")])
        self.assertTrue(handlers.wait(lambda: self.engines[name].logs().count(line) > n, 30),
                        self.engines[name].logs()[-3000:])

    def paired(self):
        """Both engines have taken the other's "online" (each answered a profile request of the other)."""
        for name in ("a1", "b1"):
            self.assertTrue(handlers.wait(lambda: [a for a in self.sent(name, "notify_once")
                                                   if (a.get("message") or {}).get("type") == "profile_reply"]),
                            self.engines[name].logs()[-3000:])
        for name in ("a1", "b1"):
            self.fence(name)


class PeerSessions(Rig, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        peer_call_test.PEER_CALL = PEER_CALL
        cls.work = tempfile.mkdtemp(prefix="peer-session-", dir="/var/tmp")
        cls.config = scenario.make(SCENARIO, os.path.join(cls.work, "out"))
        cls.relay = relay.Relay(relay.RelayConfig(cls.config["cert"], cls.config["key"], cls.config["ca"], ports=1,
                                                  minute=MINUTE))
        cls.relay.start()
        cls.homes, cls.engines, cls.drivers = {}, {}, []
        for name in ("a1", "b1", "c1"):
            home = os.path.join(cls.work, name)
            os.makedirs(home)
            with open(os.path.join(cls.work, "out", name + ".seed.json")) as f:
                seed.seed_engine(ENGINE, home, json.load(f))
            cls.homes[name] = home
        cls.id = {n: cls.config["engines"][n]["id"] for n in ("a1", "b1", "c1")}
        # The drivers' copies hold the engines' certificates and keys as seeded.
        for name in ("a1", "b1"):
            shutil.copytree(cls.homes[name], cls.homes[name] + "-copy")
        handlers.sqlite(seed.user_db(cls.homes["a1"]),
                        "DELETE FROM peers; INSERT INTO peers(peerid, link_id, peer_email, peer_sn, peer_state)"
                        " VALUES (1, '%s', 'bob@x.test', 1, 1);" % LINK)
        # The engine makes the library and upgrades it; then the fixture's rows replace its own.
        cls.library = os.path.join(cls.work, "lib")
        tool(os.path.join(TOOLS, "gen_old_library.py"), "30", cls.library)
        engine_run.Engine(ENGINE, cls.library, cls.homes["a1"], options=["proxy=localhost:1"]).stop()
        photos = os.path.join(cls.work, "photos")
        os.makedirs(photos)
        cls.db, cls.files, cls.hashes = make_library(cls.library, photos)
        # Read while the file is closed: the engine holds it locked.
        cls.grant = oracle(cls.db, "acct-b")
        cls.ve = cls.relay.add_virtual_engine(relay.VirtualEngine("e" * 40, [handlers.account_hash("acct-e")]))
        cls.start("a1")
        cls.start("b1")

    @classmethod
    def start(cls, name):
        options = ["proxy=localhost:%d" % cls.relay.ports[0], "server-ca=" + cls.config["ca"]]
        if name == "b1":
            options.append("auto-accept-invite")
        cls.relay.controls.register_address = ELSEWHERE if name == "a1" else None
        n = len(cls.registrations(name))
        cls.engines[name] = engine_run.Engine(ENGINE, cls.library if name == "a1" else None, cls.homes[name],
                                              options=options, env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
        handlers.wait(lambda: len(cls.registrations(name)) > n)
        cls.relay.controls.register_address = None

    # ----- the library announcement ----------------------------------------------------------------------
    def test_1_library_message_announces_the_shared_types(self):
        self.paired()
        _, _, types = self.grant
        self.assertEqual(types, [{"Type": "event", "Description": "Events"}, {"Type": "place", "Description": "Places"}])
        sent = handlers.wait(lambda: [a for a in self.sent("a1", "notify_once")
                                      if (a.get("message") or {}).get("type") == "library"])
        self.assertTrue(sent, self.engines["a1"].logs()[-3000:])
        self.assertEqual(sent[0]["ids"], [self.id["b1"]])
        self.assertNotIn("from", sent[0])
        self.assertEqual(sent[0]["message"], {"type": "library", "libraries": [
            {"Handle": 0, "Description": DESCRIPTION, "Types": types}]})
        # Nothing changed since: no second announcement.
        self.assertEqual(len(sent), 1)

    # ----- peer connections ------------------------------------------------------------------------------
    def test_2_version_through_the_relay_then_directly(self):
        self.paired()
        d = self.driver(self.homes["a1"] + "-copy")
        b1 = self.id["b1"]
        # Queued before any path exists, the first call goes over the relay path that opens first.
        self.assertEqual(d.ask("handle " + b1), "handle ok none")
        replies, _ = d.async_calls(1, "version", VERSION)
        self.assertEqual(replies[1].get("code"), 0, replies[1])
        self.assertTrue(replies[1]["data"]["idString"].startswith("VLEngine/"), replies[1])
        relayed = self.relayed("version")
        self.assertEqual(len(relayed), 1, relayed)
        connects = [a for _, a in self.relayed("connect") if a.get("EngineId") == b1]
        self.assertTrue(connects)
        # B1 sees the driver at its own address and names its finder; the probe finds B1 on this machine
        # (the path of the first handle may already be there).
        self.assertIn(d.ask("connection " + b1), ("handle ok proxy", "handle ok local"), d.logs()[-3000:])
        self.assertTrue(d.wait_log("local connection succeeded"), d.logs()[-3000:])
        self.assertTrue(handlers.wait(lambda: d.ask("path") == "path local"), d.logs()[-3000:])
        reply, error, path = d.call("version", VERSION)
        self.assertIsNone(error)
        self.assertEqual(path, "local")
        self.assertTrue(reply["idString"].startswith("VLEngine/"), reply)
        self.assertEqual(len(self.relayed("version")), 1)
        self.assertEqual(d.ask("release"), "released")

    def test_3_an_engine_that_b1_does_not_know_is_refused(self):
        self.paired()
        d = self.driver(self.homes["c1"])
        self.assertEqual(d.ask("connection " + self.id["b1"]), "handle empty")
        self.assertIn("engine not found", d.logs())
        # The refusal is B1's own answer to the forwarded "connect".
        self.assertIn("engine not found", self.refusals("b1"))

    # ----- the library session ---------------------------------------------------------------------------
    def test_4_library_session_through_the_relay(self):
        self.paired()
        albums, visible, _ = self.grant
        self.assertEqual((albums, visible), ({10, 30, 40}, {1, 5}))
        d = self.driver(self.homes["b1"] + "-copy")
        self.assertEqual(d.ask("connection " + self.id["a1"]), "handle ok proxy", d.logs()[-3000:])

        def ok(method, args):
            reply, error, path = d.call(method, args)
            self.assertIsNone(error, "%s %r" % (method, args))
            self.assertEqual(path, "proxy")
            return reply

        for query in ([], [{"imageids": [{"i": n} for n in PHOTOS]}], [{"albumids": [{"a": 10}, {"a": 20}]}]):
            with self.subTest(query=query):
                got = ok("photos", {"Query": query, "requestedDetails": 0})
                expected = visible
                if query and "albumids" in query[0]:
                    expected = visible & {n for n, v in PHOTOS.items() if v[0] & ({10, 20} & albums)}
                self.assertEqual(sorted(library.image_number(v) for v in got), sorted(expected))
        records = ok("photos", {"Query": []})
        self.assertEqual(len(records), len(visible), records)
        self.assertEqual(sorted((library.image_number(r["ImageId"]), r["FileHash"]) for r in records),
                         sorted((n, self.hashes[n]) for n in visible))
        listed = ok("albums", {"ImageCounts": True, "AlbumCounts": True})
        photos_in = {a: {n for n, v in PHOTOS.items() if a in v[0]} & visible for a in albums}
        self.assertEqual(sorted((library.album_number(r["AlbumId"]), r["ImageCount"]) for r in listed),
                         sorted((a, len(p)) for a, p in photos_in.items() if p))

        for n in sorted(visible):
            with self.subTest(photo=n):
                thumb = ok("getThumbnail", {"FileHash": self.hashes[n]})
                self.assertEqual(thumb["Content-Type"], "image/jpeg")
                self.assertEqual(library.binary(thumb["Content"])[:2], b"\xff\xd8")
                with open(self.files[n], "rb") as f:
                    whole = f.read()
                assembled = b""
                while True:
                    block = library.binary(ok("getPhotoBlock", {"FileHash": self.hashes[n], "Offset": len(assembled),
                                                                "Size": 16384}))
                    self.assertLessEqual(len(block), 16384)
                    if not block:
                        break
                    assembled += block
                self.assertEqual(assembled, whole)
        for n in sorted(set(PHOTOS) - visible):
            for method, args in (("getPhotoBlock", {"FileHash": self.hashes[n], "Offset": 0, "Size": 16}),
                                 ("getThumbnail", {"FileHash": self.hashes[n]})):
                with self.subTest(photo=n, method=method):
                    reply, error, _ = d.call(method, args)
                    self.assertIsNone(reply)
                    self.assertIn("image not found", error)
        # Every call went through the stand-in.
        self.assertEqual(d.ask("path"), "path proxy")
        self.assertGreaterEqual(len(self.relayed("getPhotoBlock")), len(set(PHOTOS) - visible))
        self.assertEqual(d.ask("release"), "released")

    def test_5_an_ignored_peer_gets_nothing_then_no_session(self):
        self.paired()
        d = self.driver(self.homes["b1"] + "-copy")
        self.assertEqual(d.ask("connection " + self.id["a1"]), "handle ok proxy", d.logs()[-3000:])
        query = {"Query": [], "requestedDetails": 0}
        reply, error, _ = d.call("photos", query)
        self.assertIsNone(error)
        self.assertEqual(len(reply), len(self.grant[1]), reply)
        # A1's user sets B aside while the session lives: the same session then gets nothing.
        ui = json_lines.Client(self.engines["a1"].port)
        try:
            listed = ui.call("vellersGet", {})
            bob = [p["PeerId"] for p in listed.get("data") or [] if p.get("AccountId") == "acct-b"]
            self.assertEqual(len(bob), 1, listed)
            changed = ui.call("vellersChangeState", {"PeerIds": bob, "State": 3})
            self.assertEqual(changed.get("code", 0), 0, changed)
        finally:
            ui.sock.close()
        reply, error, path = d.call("photos", query)
        self.assertIsNone(error)
        self.assertEqual((reply, path), ([], "proxy"))
        self.assertEqual(d.ask("release"), "released")
        # A new session after A1 starts again with the row as it is now is refused.
        self.close_driver(d)
        self.engines.pop("a1").stop()
        handlers.sqlite(seed.user_db(self.homes["a1"]), "UPDATE peers SET peer_state = 3 WHERE account_id = 'acct-b';")
        self.start("a1")
        # B1's kept "online" reaches A1 again with its registration; it is handled before the fence.
        self.fence("a1")
        d = self.driver(self.homes["b1"] + "-copy")
        self.assertEqual(d.ask("connection " + self.id["a1"]), "handle empty", d.logs()[-3000:])
        self.assertIn("engine not found", d.logs())
        self.assertIn("engine not found", self.refusals("a1"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
