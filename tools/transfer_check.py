#!/usr/bin/env python3
"""Photo transfers between two real engines against the relay stand-in (tools/relay), inside the rig's
namespace (tools/rig/rig.py wrap; needs root, skipped with 77 otherwise).

    rig.py wrap --endpoints VL_ENDPOINTS -- python3 transfer_check.py ENGINE WORKDIR

Accounts A (engine a1) and B (engine b1) are active peers of each other. A's library holds five photos:
files of 16384 and 16385 bytes and a PNG in the album "Trip", which A shares with B's account; a hidden
photo of "Trip"; and a photo of an album that A does not share. B's library is prepared with sqlite3
before B starts: image rows with A's hashes and sizes, not present, and waiting transfer rows for A's
account. The check: B's request lists every hash ascending and once, A's reply exactly the shared visible
ones; B ends with byte-identical files in its library root whose Tiger digests (libgcrypt, through
photo_fixture.py) are their file hashes, the rows of those photos at 4, the others at 0, and an empty
transfer folder.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
for sub in ("rig", "rpc", "relay"):
    sys.path.insert(0, os.path.join(HERE, sub))
import engine_run  # noqa: E402
import relay  # noqa: E402
import scenario  # noqa: E402
import seed  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "rpc"))
import json_lines  # noqa: E402

SKIP = 77
SCALE = 600
MINUTE = 60.0 / SCALE
DATA = "Vellumo Data"
SCENARIO = {
    "accounts": [
        {"id": "acct-a", "email": "ann@x.test", "secret": "sa", "first": "Ann", "last": "Able", "remote_user": "ann",
         "remote_password": "pa", "engines": ["a1"]},
        {"id": "acct-b", "email": "bob@x.test", "secret": "sb", "first": "Bob", "last": "Bell", "remote_user": "bob",
         "remote_password": "pb", "engines": ["b1"]},
    ],
    "peers": [
        {"engine": "a1", "account": "acct-b", "state": 0, "link": "QkJCQkJCQkJCQkJC", "name": "Bob", "sn": 1},
        {"engine": "b1", "account": "acct-a", "state": 0, "link": "QkJCQkJCQkJCQkJC", "name": "Ann", "sn": 1},
    ],
}
# name: (size padded to, album, hidden, kind)
PHOTOS = {
    "exact.jpg": (16384, "Trip", False, "jpeg"),
    "over.jpg": (16385, "Trip", False, "jpeg"),
    "drawing.png": (None, "Trip", False, "png"),
    "hidden.jpg": (None, "Trip", True, "jpeg"),
    "private.jpg": (None, "Home", False, "jpeg"),
    "large.jpg": (3 * 1024 * 1024 + 7, "Trip", False, "jpeg"),
    "later.jpg": (3 * 1024 * 1024 + 11, "Trip", False, "jpeg"),
}
SHARED = ("exact.jpg", "over.jpg", "drawing.png", "large.jpg", "later.jpg")
BLOCK = 16384


class Failed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise Failed(what)


def sqlite(db, sql):
    return subprocess.run(["sqlite3", "-batch", "-bail", "-cmd", ".timeout 10000", db], input=sql, text=True,
                          check=True, capture_output=True).stdout


def tool(*args):
    return subprocess.run(["/usr/bin/python3"] + list(args), check=True, capture_output=True,
                          text=True).stdout.strip()


def wait(predicate, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        got = predicate()
        if got:
            return got
        time.sleep(0.1)
    return predicate()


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


def create_library(engine, home, lib, options):
    e = engine_run.Engine(engine, None, home, options=options)
    c = json_lines.Client(e.port, timeout=300)
    c.call("version", {"protocolVersion": 1})
    reply = c.call("createLibrary", {"BasePath": lib})
    while reply is not None and reply.get("type") != 2:
        reply = c.message()
    expect(reply is not None and reply.get("code") == 0, "createLibrary %s: %r" % (lib, reply))
    c.sock.close()
    e.wait_idle()
    e.stop()


def make_photos(folder):
    fixture = os.path.join(HERE, "photo_fixture.py")
    for n, (name, (size, _, _, kind)) in enumerate(sorted(PHOTOS.items())):
        path = os.path.join(folder, name)
        tool(fixture, kind, path, str(40 + n), "30", str(n + 1))
        if size is not None:
            have = os.path.getsize(path)
            expect(have <= size, "fixture %s of %d bytes" % (name, have))
            with open(path, "ab") as f:
                f.write(b"\0" * (size - have))


def run(engine, work):
    config = scenario.make(SCENARIO, os.path.join(work, "out"))
    homes, libs = {}, {}
    for name in ("a1", "b1"):
        homes[name] = os.path.join(work, name)
        libs[name] = os.path.join(work, name + "-lib")
        os.makedirs(homes[name])
        os.makedirs(libs[name])
        with open(os.path.join(work, "out", name + ".seed.json")) as f:
            seed.seed_engine(engine, homes[name], json.load(f))
    # Closed loopback ports for the relay while the libraries are made.
    quiet = ["proxy=127.0.0.1:9", "server-ca=" + config["ca"]]

    # A: the photos imported by the engine itself, then albums, the hidden mark and the permissions.
    make_photos(libs["a1"])
    create_library(engine, homes["a1"], libs["a1"], quiet)
    adb = os.path.join(libs["a1"], DATA, "library.db")
    rows = {}
    for line in sqlite(adb, "SELECT f.file_path, i.imageid, i.file_size, i.file_hash, i.image_width,"
                            " i.image_height FROM image_files f JOIN images i USING (imageid);").splitlines():
        path, imageid, size, hash_, w, h = line.split("|")
        rows[os.path.basename(path)] = (int(imageid), int(size), hash_, int(w), int(h))
    expect(sorted(rows) == sorted(PHOTOS), "A imported %r" % sorted(rows))
    hashes = {n: tool(os.path.join(HERE, "photo_fixture.py"), "tiger", os.path.join(libs["a1"], n)) for n in PHOTOS}
    for n in PHOTOS:
        expect(rows[n][2] == hashes[n], "A's hash of %s" % n)
    statements = ["INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                  " (101, NULL, 'event', 'Trip'), (102, NULL, 'event', 'Home');"]
    for n, (_, album, hidden, _) in PHOTOS.items():
        statements.append("INSERT INTO album_images(albumid, imageid, image_position) VALUES (%d, %d, 1);"
                          % (101 if album == "Trip" else 102, rows[n][0]))
        if hidden:
            statements.append("UPDATE images SET hidden = 1 WHERE imageid = %d;" % rows[n][0])
    statements.append("CREATE TABLE album_perms_1 (album_type TEXT, albumid INTEGER, entityid TEXT, permission"
                      " INTEGER NOT NULL, PRIMARY KEY (album_type, albumid, entityid));"
                      "INSERT INTO album_perms_1(album_type, albumid, entityid, permission) VALUES"
                      " (NULL, 101, 'acct-b', 1);"
                      "INSERT OR REPLACE INTO config_vars(name, val) VALUES"
                      " ('account/acct-a/table/album_permissions', '\"album_perms_1\"'),"
                      " ('account/acct-a/sharing/enable', 'true');")
    sqlite(adb, "\n".join(statements))

    # B: the image rows of A's photos, not present, each with a waiting transfer from A's account.
    create_library(engine, homes["b1"], libs["b1"], quiet)
    bdb = os.path.join(libs["b1"], DATA, "library.db")
    statements = []
    for i, n in enumerate(sorted(PHOTOS)):
        _, size, hash_, w, h = rows[n]
        statements.append("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                          " add_date, present) VALUES (%d, %d, '%s', %d, %d, '20200101T000000', '20200101T000000',"
                          " 0);" % (i + 1, size, hash_, w, h))
        statements.append("INSERT INTO transfers(transferid, transfer_albumid, transfer_imageid, transfer_peerid,"
                          " transfer_state) VALUES (1, NULL, %d, 'acct-a', 0);" % (i + 1))
    sqlite(bdb, "\n".join(statements))

    r = relay.Relay(relay.RelayConfig(config["cert"], config["key"], config["ca"], ports=1, minute=MINUTE))
    r.start()
    engines = {}
    try:
        options = ["proxy=localhost:%d" % r.ports[0], "server-ca=" + config["ca"]]
        start = lambda name: engine_run.Engine(engine, libs[name], homes[name], options=options,  # noqa: E731
                                               env={"VLENGINE_TEST_TIMER_SCALE": str(SCALE)})
        for name in ("a1", "b1"):
            engines[name] = start(name)
        # B killed while the large file is partly in its transfer folder, then started again: the file
        # arrives whole and once.
        transfer = os.path.join(libs["b1"], DATA, "transfer")
        large = os.path.join(transfer, "".join(c if c.isascii() and c.isalnum() else "x" for c in hashes["large.jpg"]))
        size = PHOTOS["large.jpg"][0]
        partial = lambda: os.path.exists(large) and 0 < os.path.getsize(large) < size  # noqa: E731
        expect(wait(partial, 240), "no partial file in B's transfer folder; B's log ends:\n%s"
               % engines["b1"].logs()[-6000:])
        engines["b1"].proc.kill()
        engines["b1"].proc.wait()
        del engines["b1"]
        expect(os.path.exists(large), "the partial file after the kill")
        engines["b1"] = start("b1")
        # A killed while B fetches the next large file: B pauses it; when A is back and announces its
        # library again, B goes on at the offset it had.
        later = os.path.join(transfer, "".join(c if c.isascii() and c.isalnum() else "x" for c in hashes["later.jpg"]))
        size = PHOTOS["later.jpg"][0]
        partial = lambda: os.path.exists(later) and 0 < os.path.getsize(later) < size  # noqa: E731
        expect(wait(partial, 240), "no partial later.jpg; B's log ends:\n%s" % engines["b1"].logs()[-6000:])
        engines["a1"].proc.kill()
        engines["a1"].proc.wait()
        del engines["a1"]
        expect(wait(lambda: "photo_downloader: peer returned error (" in engines["b1"].logs(), 120),
               "B logged no peer error; B's log ends:\n%s" % engines["b1"].logs()[-6000:])
        paused_at = os.path.getsize(later)
        expect(0 < paused_at < size, "later.jpg paused at %d" % paused_at)
        before = len(engines["b1"].logs())
        engines["a1"] = start("a1")
        root_files = lambda: sorted(f for f in os.listdir(libs["b1"]) if f.endswith(".jpg"))  # noqa: E731
        got = wait(lambda: len(root_files()) == len(SHARED), 240)
        expect(got, "B's library root holds %r; B's log ends:\n%s" % (root_files(), engines["b1"].logs()[-6000:]))
        # The worker takes them in (the running engine keeps its database to itself).
        expect(wait(lambda: engines["b1"].logs().count("EXEC INSERT INTO main.image_files") >= len(SHARED), 120),
               "B's worker imported: %r" % [l for l in engines["b1"].logs().splitlines() if "image_files (" in l])
        ids = {n: config["engines"][n]["id"] for n in ("a1", "b1")}
        messages = []
        for e in list(r.log.events):
            if e["event"] != "message" or e["dir"] != "in":
                continue
            m = plain(e["value"])
            if isinstance(m, dict) and m.get("method") == "notify_once":
                msg = (m.get("args") or {}).get("message")
                if isinstance(msg, dict) and msg.get("type") in ("transfer_request", "transfer_reply"):
                    messages.append((msg["type"], m["args"]["ids"], msg["hashes"]))
        # B's own record of its block calls (a session that went direct is not in the relay's log):
        # blocks of 16384 bytes, and none for what A does not serve.
        calls = re.findall(r'"method": "getPhotoBlock",\s*"args": \{\s*"FileHash": "([^"]+)",\s*"Offset": (\d+),'
                           r'\s*"Size": (\d+)', engines["b1"].logs())
        expect({c[0] for c in calls} == {hashes[n] for n in SHARED}, "B's block calls: %r" % {c[0] for c in calls})
        expect(all(c[2] == str(BLOCK) for c in calls), "B's block sizes")
        resumed = re.findall(r'"method": "getPhotoBlock",\s*"args": \{\s*"FileHash": "%s",\s*"Offset": (\d+),'
                             % re.escape(hashes["later.jpg"]), engines["b1"].logs()[before:])
        expect(resumed and int(resumed[0]) == paused_at, "later.jpg resumed at %r, paused at %d"
               % (resumed[:2], paused_at))
        requests = [h for t, i, h in messages if t == "transfer_request" and i == [ids["a1"]]]
        replies = [h for t, i, h in messages if t == "transfer_reply" and i and i[0] == ids["b1"]]
        expect(requests and requests[0] == sorted(set(hashes.values())), "B's requests: %r" % requests)
        expect(replies and replies[0] == sorted(hashes[n] for n in SHARED), "A's replies: %r" % replies)
        # An engine of B's account that A sees online asks for what A does not serve it: no reply. Asked
        # afterwards for a shared photo, A answers it, so the first request was read and refused.
        engines["b1"].stop()
        del engines["b1"]
        ve = r.add_virtual_engine(relay.VirtualEngine("c" * 40, [scenario.account_hash("acct-b")]))
        ve.notify_once([ids["a1"]], {"type": "online", "account": "acct-b", "link": SCENARIO["peers"][0]["link"]},
                       [scenario.account_hash("acct-b")])
        engine_log = lambda: engines["a1"].logs()  # noqa: E731
        expect(wait(lambda: "c" * 40 in engine_log(), 60), "A did not take the virtual engine online")
        ve.notify_once([ids["a1"]], {"type": "transfer_request", "hashes": sorted([hashes["hidden.jpg"],
                                                                                    hashes["private.jpg"]])})
        ve.notify_once([ids["a1"]], {"type": "transfer_request", "hashes": [hashes["exact.jpg"]]})
        got = lambda: [d["message"]["hashes"] for method, d in list(ve.received)  # noqa: E731
                       if method == "peer_message" and isinstance(d.get("message"), dict)
                       and d["message"].get("type") == "transfer_reply"]
        expect(wait(got, 60), "A never answered the virtual engine; A's log ends:\n%s" % engine_log()[-4000:])
        expect(got() == [[hashes["exact.jpg"]]], "A's replies to the virtual engine: %r" % got())
    finally:
        for e in engines.values():
            e.stop()
        r.stop()

    for n in SHARED:
        name = hashes[n]
        copy = os.path.join(libs["b1"], "".join(c if c.isascii() and c.isalnum() else "x" for c in name) + ".jpg")
        expect(subprocess.run(["cmp", copy, os.path.join(libs["a1"], n)]).returncode == 0, "B's copy of " + n)
        expect(tool(os.path.join(HERE, "photo_fixture.py"), "tiger", copy) == name, "Tiger of B's copy of " + n)
    states = sqlite(bdb, "SELECT i.file_hash, t.transfer_state, i.present FROM transfers t JOIN images i"
                         " ON i.imageid = t.transfer_imageid;")
    for line in states.splitlines():
        hash_, state, present = line.split("|")
        shared = hash_ in (hashes[n] for n in SHARED)
        expect((state, present) == (("4", "1") if shared else ("0", "0")), "B's row %s" % line)
    expect(sorted(f for f in os.listdir(libs["b1"]) if f != DATA) ==
           sorted("".join(c if c.isascii() and c.isalnum() else "x" for c in hashes[n]) + ".jpg" for n in SHARED),
           "B's library root: %r" % os.listdir(libs["b1"]))
    expect(sqlite(bdb, "SELECT count(*) FROM images;").strip() == str(len(PHOTOS)), "B's image count")
    # A thumbnail for each photo served, stored with the image's serial number.
    thumbs = sqlite(bdb, "ATTACH '%s' AS images; SELECT i.file_hash FROM images.image_thumbnails t JOIN main.images i"
                         " ON i.imageid = t.imageid AND i.serial_number = t.serial_number;"
                    % os.path.join(libs["b1"], DATA, "images.db").replace("'", "''")).split()
    expect(sorted(thumbs) == sorted(hashes[n] for n in SHARED), "B's thumbnails: %r" % thumbs)
    expect(not os.path.isdir(transfer) or not os.listdir(transfer), "B's transfer folder: %r" % os.listdir(transfer))


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("transfer_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
        return SKIP
    engine = os.path.abspath(argv[1])
    os.makedirs(argv[2], exist_ok=True)
    work = tempfile.mkdtemp(prefix="transfer-", dir=os.path.abspath(argv[2]))
    try:
        run(engine, work)
    except Failed as e:
        print("transfer_check: FAILED: %s" % e)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("transfer_check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
