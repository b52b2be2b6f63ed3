#!/usr/bin/env python3
"""Browsing a peer's library and copying photos from it, between two real engines against the relay
stand-in (tools/relay), inside the rig's namespace (tools/rig/rig.py wrap; needs root, skipped with 77
otherwise).

    rig.py wrap --endpoints VL_ENDPOINTS -- python3 peer_browse_check.py ENGINE PEER_TEST_SERVER WORKDIR

Accounts A (engine a1) and B (engine b1) are active peers of each other. A's library, imported by the
engine and then given rows with sqlite3, shares the album "Trip" (with the sub-album "Day 1") with B's
account: a captioned photo with a face of a named person, a photo turned by its edits with a face of a
person that B's library knows by an external id, and a file of a few megabytes; a photo of "Home" is
not shared. B's local interface is driven over tools/rpc/json_lines.py:

- "peerLibraries" lists A's library; "peerAlbums", "peerPhotos" and "peerPeople" equal what A's library
  session answers for B, read from the tests' peer server (peer_test_server) on A's closed files
  before A starts;
- "peerGetThumbnail" is a JPEG within 200 x 200 (djpeg), "peerGetPhoto" with "NoProcess" is A's file,
  an unshared photo is "image not found";
- "bgCall" of "transfer.start" (Trip, "Name": "From A", a wait after each status) reports 130 to 134
  while "transferAll" lists one background entry; during the large file's download "transferChangeState"
  1 stops the partial file while "Downloaded" stays, 2 hides "Downloaded", 0 completes it;
  "transferRemove" of a done row leaves the photo;
- a second start's "undo" removes what it made; "bgEnd" of a start waiting inside its transaction, and
  kill -9 of B during one, leave the counts of images, persons, external ids, faces, albums and
  transfer rows as they were;
- with A stopped, a forwarded call fails;
- on B's closed files (sqlite3): "From A" over Trip's tree of names, the image rows with A's dates,
  precisions, captions and edits, the faces' boxes equal to A's in the stored geometry, the person that
  B had matched by its external id, every transfer row at 4 (but the removed one) and files
  byte-identical to A's.
"""
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(HERE, sub))
sys.path.insert(0, HERE)
import engine_run  # noqa: E402
import json_lines  # noqa: E402
import peer_library_check as library  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402
import transfer_rig  # noqa: E402

SKIP = 77
SCALE = 600
MINUTE = 60.0 / SCALE
DATA = "Vellumo Data"
SCENARIO = transfer_rig.SCENARIO
TABLE = "album_perms_1"

# name: (kind, width, height, padded size, album, caption, date, precision, original date, edits)
PHOTOS = {
    "beach.jpg": ("jpeg", 320, 240, 65536 + 1, "Trip", "Sea front", "20190704T120000", 3, "20190704T110000", None),
    "turned.jpg": ("jpeg", 320, 240, 2 * 65536 + 5, "Day 1", None, "20190705T080910", 6, None, [{"rotate": 90}]),
    "large.jpg": ("jpeg", 200, 150, 4 * 1024 * 1024 + 3, "Day 1", "Big", "20190706T000000", 1, None, None),
    "home.jpg": ("jpeg", 64, 48, None, "Home", None, "20200101T000000", 0, None, None),
}
SHARED = ("beach.jpg", "turned.jpg", "large.jpg")
ALBUMS = {101: (None, "event", "Trip"), 102: (101, "event", "Day 1"), 103: (None, "event", "Home")}
ALBUM_OF = {"Trip": 101, "Day 1": 102, "Home": 103}
# A's people: person -> (first, last, external ids); faces: photo -> (person, x, y, w, h, rotate)
PERSONS = {1: ("Ann", "Able", ["ext:ann", "ext:ann-2"]), 2: ("Cy", "Cole", ["ext:cy"])}
FACES = {"beach.jpg": (1, 100, 80, 40, 50, 0.0), "turned.jpg": (2, 200, 120, 60, 40, 10.0)}
# B's own person, known by one of Cy's external ids.
B_PERSON = (7, "Cyrus", "C.", "ext:cy")
COUNTED = ("images", "persons", "external_persons", "faces", "albums", "transfers")


class Failed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failed(what)


sqlite = transfer_rig.sqlite
tool = transfer_rig.tool
wait = transfer_rig.wait


def typed(value, id_key=False):
    """A value with its typed ids in one form: each run of an engine writes them in a form of its own
    ({"a": 1}, ["a", 1] or, under a key that names an id, "a1")."""
    def number(v):
        return isinstance(v, int) and not isinstance(v, bool)
    if isinstance(value, dict):
        if len(value) == 1:
            (k, v), = value.items()
            if len(k) == 1 and number(v):
                return ("id", k, v)
        return {k: typed(v, k.endswith("Id") or k.endswith("Ids")) for k, v in value.items()}
    if isinstance(value, list):
        if len(value) == 2 and isinstance(value[0], str) and len(value[0]) == 1 and number(value[1]):
            return ("id", value[0], value[1])
        return [typed(v, id_key) for v in value]
    if id_key and isinstance(value, str) and len(value) > 1 and value[0].isalpha() and value[1:].isdigit():
        return ("id", value[0], int(value[1:]))
    return value


def plain_name(file_hash):
    return "".join(c if c.isascii() and c.isalnum() else "x" for c in file_hash)


class UI:
    """B's local interface: calls that give (data, None) or (None, error text)."""

    def __init__(self, port):
        self.client = json_lines.Client(port, timeout=300)
        self.ok("version", {"protocolVersion": 1})

    def call(self, method, args=None):
        m = self.client.call(method, args)
        expect(m is not None and m.get("type") == 2 and m.get("id") == self.client.next_id,
               "%s: no reply (%r)" % (method, m))
        if m.get("code", 0) != 0:
            return None, m.get("error", "")
        return m.get("data"), None

    def ok(self, method, args=None):
        data, error = self.call(method, args)
        expect(error is None, "%s %r: %s" % (method, args, error))
        return data

    def close(self):
        self.client.sock.close()


def make_a(engine, home, lib, quiet):
    """A's library: the photos imported by the engine, then albums, edits, people, faces and the grant."""
    for n, (name, (kind, w, h, size, *_)) in enumerate(sorted(PHOTOS.items())):
        path = os.path.join(lib, name)
        tool(os.path.join(HERE, "photo_fixture.py"), kind, path, str(w), str(h), str(n + 3))
        if size is not None:
            expect(os.path.getsize(path) <= size, "fixture %s of %d bytes" % (name, os.path.getsize(path)))
            with open(path, "ab") as f:
                f.write(b"\0" * (size - os.path.getsize(path)))
    transfer_rig.create_library(engine, home, lib, quiet)
    db = os.path.join(lib, DATA, "library.db")
    ids = {}
    for line in sqlite(db, "SELECT f.file_path, i.imageid FROM image_files f JOIN images i USING (imageid);").split():
        path, imageid = line.split("|")
        ids[os.path.basename(path)] = int(imageid)
    expect(sorted(ids) == sorted(PHOTOS), "A imported %r" % sorted(ids))
    q = lambda v: "NULL" if v is None else "'%s'" % str(v).replace("'", "''")  # noqa: E731
    st = ["DELETE FROM faces; DELETE FROM persons; DELETE FROM external_persons;"]
    for a, (parent, kind, name) in ALBUMS.items():
        st.append("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (%d, %s, '%s', '%s');"
                  % (a, "NULL" if parent is None else parent, kind, name))
    for name, (_, _, _, _, album, caption, date, precision, orig, edits) in PHOTOS.items():
        st.append("INSERT INTO album_images(albumid, imageid, image_position) VALUES (%d, %d, 1);"
                  % (ALBUM_OF[album], ids[name]))
        st.append("UPDATE images SET caption = %s, image_date = '%s', image_date_precision = %d,"
                  " image_date_orig = %s, manipulations = %s WHERE imageid = %d;"
                  % (q(caption), date, precision, q(orig), q(None if edits is None else json.dumps(edits)),
                     ids[name]))
    for p, (first, last, externals) in PERSONS.items():
        st.append("INSERT INTO persons(personid, first_name, last_name) VALUES (%d, '%s', '%s');" % (p, first, last))
        st += ["INSERT INTO external_persons(externalid, personid) VALUES ('%s', %d);" % (e, p) for e in externals]
    for name, (person, x, y, w, h, rotate) in FACES.items():
        st.append("INSERT INTO faces(imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate) VALUES"
                  " (%d, %d, %d, %d, %d, %d, %r);" % (ids[name], person, x, y, w, h, rotate))
    st.append("CREATE TABLE %s (album_type TEXT, albumid INTEGER, entityid TEXT, permission INTEGER NOT NULL,"
              " PRIMARY KEY (album_type, albumid, entityid));"
              "INSERT INTO %s(album_type, albumid, entityid, permission) VALUES (NULL, 101, 'acct-b', 1);"
              "INSERT OR REPLACE INTO config_vars(name, val) VALUES"
              " ('account/acct-a/table/album_permissions', '\"%s\"'), ('account/acct-a/sharing/enable', 'true');"
              % (TABLE, TABLE, TABLE))
    sqlite(db, "\n".join(st))
    return db, ids


# What B asks A's library for, and what the oracle answers for each.
BROWSE = [("peerAlbums", "albums", {"ImageCounts": True, "AlbumCounts": True}),
          ("peerPhotos", "photos", {"Query": [], "requestedDetails": 2}),
          ("peerPhotos", "photos", {"Query": [{"albumids": [{"a": 102}]}], "requestedDetails": 0}),
          ("peerPeople", "people", {"requestedDetails": 2})]


def oracle_replies(server, work, lib, home):
    """A's library session for B on A's closed files, through the tests' peer server."""
    user = os.path.join(home, seed.USER_FOLDER)
    peer = int(sqlite(seed.user_db(home), "SELECT peerid FROM peers WHERE account_id = 'acct-b';").strip())
    s = library.Server(server, lib, user, peer)
    try:
        return [s.ok(method, args) for _, method, args in BROWSE]
    finally:
        s.stop()


def counts(db):
    return tuple(int(sqlite(db, "SELECT count(*) FROM %s;" % t).strip()) for t in COUNTED)


def bg_row(ui, call_id):
    rows = [r for r in ui.ok("bgGet", {"method": "transfer.start"}) if r.get("id") == call_id]
    return rows[0] if rows else None


def waiting_start(ui, lib_id, album, name):
    """A stored start that waits inside its transaction: its call id once its third status is out."""
    call_id = ui.ok("bgCall", {"method": "transfer.start", "args": {"LibraryId": lib_id, "PeerBranchIds": [album],
                                                                     "Name": name, "delay": 20}})
    got = wait(lambda: ((bg_row(ui, call_id) or {}).get("data") or {}).get("localizationId") == 132, 120)
    expect(got, "the waiting start never reached its third status: %r" % bg_row(ui, call_id))
    return call_id


def run(engine, server, work):
    config = scenario.make(SCENARIO, os.path.join(work, "out"))
    homes, libs = {}, {}
    for name in ("a1", "b1"):
        homes[name] = os.path.join(work, name)
        libs[name] = os.path.join(work, name + "-lib")
        os.makedirs(homes[name])
        os.makedirs(libs[name])
        with open(os.path.join(work, "out", name + ".seed.json")) as f:
            seed.seed_engine(engine, homes[name], json.load(f))
    quiet = ["proxy=127.0.0.1:9", "server-ca=" + config["ca"]]
    adb, aids = make_a(engine, homes["a1"], libs["a1"], quiet)
    hashes = {n: tool(os.path.join(HERE, "photo_fixture.py"), "tiger", os.path.join(libs["a1"], n)) for n in PHOTOS}
    expected = oracle_replies(server, work, libs["a1"], homes["a1"])

    transfer_rig.create_library(engine, homes["b1"], libs["b1"], quiet)
    bdb = os.path.join(libs["b1"], DATA, "library.db")
    sqlite(bdb, "INSERT INTO persons(personid, first_name, last_name) VALUES (%d, '%s', '%s');"
                "INSERT INTO external_persons(externalid, personid) VALUES ('%s', %d);"
           % (B_PERSON[0], B_PERSON[1], B_PERSON[2], B_PERSON[3], B_PERSON[0]))

    r = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"], ports=1, minute=MINUTE))
    r.start()
    engines = {}
    uis = []
    options = ["proxy=localhost:%d" % r.ports[0], "server-ca=" + config["ca"]]

    def start(name):
        engines[name] = engine_run.Engine(engine, libs[name], homes[name], options=options,
                                          env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
        if name != "b1":
            return None
        ui = UI(engines[name].port)
        uis.append(ui)
        return ui

    def stop(name):
        if name == "b1":
            for ui in uis:
                ui.close()
            uis.clear()
        engines.pop(name).stop()

    def b_log():
        return engines["b1"].logs()[-6000:] if "b1" in engines else ""

    try:
        start("a1")
        ui = start("b1")
        a_engine = config["engines"]["a1"]["id"]

        # ----- browsing -------------------------------------------------------------------------------
        def a_library(ui):  # noqa: E306
            # A announces its library to B each time B comes online.
            got = wait(lambda: [lib for lib in ui.ok("peerLibraries") if lib["LibraryId"][0] == a_engine], 240)
            expect(got, "B never listed A's library; B's log ends:\n%s" % b_log())
            return got
        listed = a_library(ui)
        expect(len(listed) == 1, "B lists A's libraries %r" % listed)
        lib_id = listed[0]["LibraryId"]
        expect(listed[0]["PeerId"] is not None, "A's library has no peer: %r" % listed[0])
        for (method, _, args), want in zip(BROWSE, expected):
            got = ui.ok(method, dict(args, LibraryId=lib_id))
            expect(typed(got, True) == typed(want, True), "%s %r through B:\n%r\nA's session for B:\n%r" % (method, args, got, want))
        photos = ui.ok("peerPhotos", {"LibraryId": lib_id, "Query": [], "requestedDetails": 0})
        expect(sorted(library.image_number(p) for p in photos) == sorted(aids[n] for n in SHARED),
               "B sees A's photos %r" % photos)
        by_number = {library.image_number(p): p for p in photos}
        for n in SHARED:
            thumb = ui.ok("peerGetThumbnail", {"LibraryId": lib_id, "FileHash": hashes[n]})
            path = os.path.join(work, "thumb.jpg")
            with open(path, "wb") as f:
                f.write(library.binary(thumb["Content"]))
            done = subprocess.run(["djpeg", path], capture_output=True)
            expect(done.returncode == 0, "djpeg of %s's thumbnail: %r" % (n, done.stderr))
            width, height = (int(v) for v in done.stdout.split(b"\n")[1].split())
            expect(width <= 200 and height <= 200, "thumbnail of %s: %dx%d" % (n, width, height))
            got = ui.ok("peerGetPhoto", {"LibraryId": lib_id, "ImageId": by_number[aids[n]], "NoProcess": True})
            with open(os.path.join(libs["a1"], n), "rb") as f:
                expect(library.binary(got["Content"]) == f.read(), "peerGetPhoto of %s is not A's file" % n)
        _, error = ui.call("peerGetThumbnail", {"LibraryId": lib_id, "FileHash": hashes["home.jpg"]})
        expect(error is not None and "image not found" in error, "the unshared photo: %r" % error)
        albums = ui.ok("peerAlbums", {"LibraryId": lib_id})
        trip = [a["AlbumId"] for a in albums if a.get("Name") == "Trip"]
        expect(len(trip) == 1, "Trip in %r" % albums)
        trip = trip[0]

        # ----- the start ----------------------------------------------------------------------------
        # The second session is opened before the start: opened at status 132 it took longer than a
        # status lasts on a loaded machine, and 133 went unseen.
        second = UI(engines["b1"].port)
        uis.append(second)
        call_id = ui.ok("bgCall", {"method": "transfer.start", "extra": {"Label": "from A"},
                                   "args": {"LibraryId": lib_id, "PeerBranchIds": [trip], "Name": "From A",
                                            "delay": 1}})
        seen, entries, inside, inside_listing = [], [], None, []
        while True:
            row = bg_row(ui, call_id)
            expect(row is not None, "the stored start is gone")
            if row.get("code") is not None:
                break
            status = row.get("data") or {}
            if status.get("localizationId") is not None and (not seen or seen[-1] != status["localizationId"]):
                seen.append(status["localizationId"])
            if status.get("localizationId") == 131 and not entries:
                entries = ui.ok("transferAll")
            if status.get("localizationId") == 132 and inside is None:
                # Listed from a second session while the start holds the library's write transaction.
                inside = threading.Thread(target=lambda: inside_listing.append(
                    (second.ok("transferAll"), time.monotonic())))
                inside.start()
            time.sleep(0.05)
        ended_at = time.monotonic()
        if inside is not None:
            inside.join()
        expect(row["code"] == 0, "the start failed: %r; B's log ends:\n%s" % (row, b_log()))
        expect(seen == [130, 131, 132, 133, 134], "statuses seen %r" % seen)
        transfer = row["data"]["TransferId"]
        expect(len(entries) == 1 and entries[0].get("CallId") == call_id and entries[0].get("Label") == "from A"
               and entries[0].get("TransferId") is None, "transferAll before the transfer's id: %r" % entries)
        expect(inside_listing, "no \"transferAll\" answer from a second session during the start")
        listed, listed_at = inside_listing[0]
        expect(len(listed) == 1 and listed[0].get("CallId") == call_id and listed[0].get("TransferId") ==
               transfer, "transferAll inside the start's transaction: %r" % listed)
        print("peer_browse_check: transferAll inside the start's transaction answered %.1f s %s the start ended"
              % (abs(listed_at - ended_at), "before" if listed_at < ended_at else "after"))
        expect("ImagesNotCopied" in row["data"], "the start's reply %r" % row["data"])
        ui.ok("bgEnd", {"id": call_id})

        # ----- the download, steered ----------------------------------------------------------------
        large = os.path.join(libs["b1"], DATA, "transfer", plain_name(hashes["large.jpg"]))
        size = os.path.getsize(os.path.join(libs["a1"], "large.jpg"))
        expect(wait(lambda: os.path.exists(large) and 0 < os.path.getsize(large) < size, 240),
               "no partial large.jpg in B's transfer folder; B's log ends:\n%s" % b_log())
        def row_of(name):  # noqa: E306
            # The rows of the start, told apart by their files' sizes (each photo's is its own).
            want = os.path.getsize(os.path.join(libs["a1"], name))
            rows = [t for t in ui.ok("transferGet") if t["TransferId"] == transfer and t.get("FileSize") == want]
            expect(len(rows) <= 1, "rows of %s: %r" % (name, rows))
            return rows[0] if rows else None
        big = row_of("large.jpg")
        expect(big is not None, "large.jpg's transfer row: %r" % ui.ok("transferGet"))
        record = [big["TransferId"], big["AlbumId"], big["ImageId"]]
        ui.ok("transferChangeState", {"RecordIds": [record], "State": 1})
        # The block in flight may still land; after it the file stays as it is.
        held = wait(lambda: (lambda t: t and t["State"] == 1 and "Downloaded" in t)(row_of("large.jpg")), 60)
        expect(held, "the held row: %r" % row_of("large.jpg"))
        time.sleep(2)
        paused_at = os.path.getsize(large)
        time.sleep(3)
        expect(os.path.getsize(large) == paused_at < size, "large.jpg went on growing while held at 1")
        downloaded = row_of("large.jpg")["Downloaded"]
        expect(0 < downloaded <= paused_at, "\"Downloaded\" %d of a file held at %d" % (downloaded, paused_at))
        ui.ok("transferChangeState", {"RecordIds": [record], "State": 2})
        t = row_of("large.jpg")
        expect(t["State"] == 2 and "Downloaded" not in t, "the row at 2: %r" % t)
        ui.ok("transferChangeState", {"RecordIds": [record], "State": 0})
        root_files = lambda: sorted(f for f in os.listdir(libs["b1"]) if f.endswith(".jpg"))  # noqa: E731
        expect(wait(lambda: len(root_files()) == len(SHARED), 300),
               "B's library root holds %r; B's log ends:\n%s" % (root_files(), b_log()))
        expect(wait(lambda: all(t["State"] == 4 for t in ui.ok("transferGet") if t["TransferId"] == transfer), 120),
               "B's rows: %r" % ui.ok("transferGet"))
        beach = row_of("beach.jpg")
        ui.ok("transferRemove", {"RecordIds": [[beach["TransferId"], beach["AlbumId"], beach["ImageId"]]]})
        expect(row_of("beach.jpg") is None, "the removed row is still listed")
        stop("b1")
        expect(os.path.exists(os.path.join(libs["b1"], plain_name(hashes["beach.jpg"]) + ".jpg")),
               "the removed row's photo is gone")
        before = counts(bdb)

        # ----- undo, bgEnd, kill -9 -----------------------------------------------------------------
        ui = start("b1")
        a_library(ui)
        done = ui.ok("bgCall", {"method": "transfer.start", "args": {"LibraryId": lib_id, "PeerBranchIds": [trip],
                                                                      "Name": "Again"}})
        expect(wait(lambda: (bg_row(ui, done) or {}).get("code") is not None, 120), "the second start never ended")
        again = bg_row(ui, done)
        expect(again["code"] == 0 and again["data"].get("undo") is not None, "the second start: %r" % again)
        expect([t for t in ui.ok("transferGet") if t["TransferId"] == again["data"]["TransferId"]],
               "the second start made no rows")
        ui.ok("undo", {"handle": again["data"]["undo"]})
        stop("b1")
        expect(counts(bdb) == before, "after the undo of a start: %r, before it: %r" % (counts(bdb), before))

        ui = start("b1")
        a_library(ui)
        ended = waiting_start(ui, lib_id, trip, "Ended")
        ui.ok("bgEnd", {"id": ended})
        stop("b1")
        expect(counts(bdb) == before, "after bgEnd of a waiting start: %r, before it: %r" % (counts(bdb), before))

        ui = start("b1")
        a_library(ui)
        waiting_start(ui, lib_id, trip, "Killed")
        engines["b1"].proc.kill()
        engines["b1"].proc.wait()
        del engines["b1"]
        uis.clear()
        ui = start("b1")
        a_library(ui)
        stop("a1")
        began = time.monotonic()
        _, error = ui.call("peerAlbums", {"LibraryId": lib_id})
        elapsed = time.monotonic() - began
        expect(error is not None, "a forwarded call with A stopped succeeded")
        print("peer_browse_check: with A stopped, peerAlbums failed after %.1f s: %s" % (elapsed, error))
        stop("b1")
        expect(counts(bdb) == before, "after kill -9 during a start: %r, before it: %r" % (counts(bdb), before))
    finally:
        for ui in uis:
            ui.close()
        for e in engines.values():
            e.proc.kill()
            e.proc.wait()
        r.stop()

    check_b(adb, bdb, libs, hashes)


def rows_by_hash(db, columns):
    text = sqlite(db, ".mode json\nSELECT file_hash, %s FROM images;" % columns).strip()
    return {row["file_hash"]: row for row in json.loads(text or "[]")}


def check_b(adb, bdb, libs, hashes):
    """B's closed files against A's."""
    tree = sqlite(bdb, "WITH RECURSIVE t(albumid, path) AS (SELECT albumid, album_name FROM albums WHERE"
                       " album_name = 'From A' AND album_parentid IS NULL UNION ALL SELECT a.albumid, t.path || '/' ||"
                       " a.album_name FROM albums a JOIN t ON a.album_parentid = t.albumid) SELECT path FROM t ORDER BY"
                       " path;").split("\n")
    expect([p for p in tree if p] == ["From A", "From A/Trip", "From A/Trip/Day 1"], "B's album tree %r" % tree)
    placed = sqlite(bdb, "SELECT i.file_hash, a.album_name FROM album_images m JOIN albums a USING (albumid) JOIN"
                         " images i USING (imageid) WHERE a.album_name IN ('Trip', 'Day 1') ORDER BY 1;").splitlines()
    expect(sorted(placed) == sorted("%s|%s" % (hashes[n], PHOTOS[n][4]) for n in SHARED), "B's albums hold %r" % placed)
    # (The serial number is B's own: B's worker counts its changes of the row once the file is in.)
    columns = ("file_size, image_width, image_height, image_date, image_date_precision, image_date_orig, caption,"
               " manipulations")
    mine, theirs = rows_by_hash(bdb, columns + ", processed, present"), rows_by_hash(adb, columns)
    for n in SHARED:
        b, a = mine[hashes[n]], theirs[hashes[n]]
        for key in columns.replace(" ", "").split(","):
            va, vb = a[key], b[key]
            if key == "manipulations":
                # No edits: NULL or an empty list.
                va, vb = json.loads(va or "[]"), json.loads(vb or "[]")
            expect(va == vb, "%s's %s on B: %r, on A: %r" % (n, key, vb, va))
        expect(b["present"] == 1 and b["processed"] == (1 if n in FACES else 0), "%s's row on B: %r" % (n, b))
        with open(os.path.join(libs["a1"], n), "rb") as f, \
                open(os.path.join(libs["b1"], plain_name(hashes[n]) + ".jpg"), "rb") as g:
            expect(f.read() == g.read(), "B's copy of %s" % n)
    expect(hashes["home.jpg"] not in mine, "the unshared photo reached B")
    # People: Ann new with both her external ids, Cy as B's own person.
    people = sqlite(bdb, "SELECT p.personid, p.first_name, e.externalid FROM persons p JOIN external_persons e USING"
                         " (personid) WHERE e.externalid LIKE 'ext:%' ORDER BY 3;").splitlines()
    ann = [line.split("|") for line in people if line.split("|")[2].startswith("ext:ann")]
    expect(len(ann) == 2 and ann[0][0] == ann[1][0] and ann[0][1] == "Ann", "Ann on B: %r" % people)
    expect([line for line in people if line.endswith("|ext:cy")] == ["%d|Cyrus|ext:cy" % B_PERSON[0]],
           "Cy on B: %r" % people)
    expect(sqlite(bdb, "SELECT count(*) FROM persons WHERE first_name = 'Cy';").strip() == "0", "a second Cy on B")
    faces = json.loads(sqlite(bdb, ".mode json\nSELECT i.file_hash, f.personid, p.first_name, f.bbox_x, f.bbox_y,"
                                   " f.bbox_w, f.bbox_h, f.bbox_rotate FROM faces f JOIN images i USING (imageid)"
                                   " LEFT JOIN persons p USING (personid);") or "[]")
    got = {f["file_hash"]: f for f in faces}
    expect(sorted(got) == sorted(hashes[n] for n in FACES), "B's faces %r" % faces)
    for n, (person, x, y, w, h, rotate) in FACES.items():
        f = got[hashes[n]]
        expect(f["first_name"] == ("Ann" if person == 1 else "Cyrus"), "%s's face's person on B: %r" % (n, f))
        turn = (f["bbox_rotate"] - rotate + 180) % 360 - 180
        expect(abs(f["bbox_x"] - x) <= 1 and abs(f["bbox_y"] - y) <= 1 and abs(f["bbox_w"] - w) <= 1
               and abs(f["bbox_h"] - h) <= 1 and math.fabs(turn) < 0.5,
               "%s's face on B %r, on A %r" % (n, f, FACES[n]))
    states = sqlite(bdb, "SELECT t.transfer_state, i.file_hash FROM transfers t JOIN images i ON i.imageid ="
                         " t.transfer_imageid ORDER BY 2;").splitlines()
    expect(sorted(states) == sorted("4|%s" % hashes[n] for n in SHARED if n != "beach.jpg"),
           "B's transfer rows %r" % states)


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("peer_browse_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
        return SKIP
    engine, server = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(argv[3], exist_ok=True)
    work = tempfile.mkdtemp(prefix="peer-browse-", dir=os.path.abspath(argv[3]))
    try:
        run(engine, server, work)
    except Failed as e:
        print("peer_browse_check: FAILED: %s" % e)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("peer_browse_check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
