#!/usr/bin/env python3
"""Album copy and move through a running engine, checked with the sqlite3 CLI on the closed library file.

  album_copy_check.py ENGINE WORKDIR

Makes a version-30 library (tools/gen_old_library.py) with ten JPEG files "copy/c30.jpg" to "copy/c39.jpg"
(tools/photo_fixture.py), lets the engine open (and upgrade) it and import the files, then adds with Python's
sqlite3 a small album tree of those photos, a face with its picture and a thumbnail. Photos are named by their
file's number (30 to 39) in the checks. Every case runs
on a fresh copy of that library in an engine of its own (tools/rpc/engine_run.py's Engine: private /tmp
and IPC namespaces, HOME in WORKDIR; needs root; WORKDIR and ENGINE must lie outside /tmp, which the
namespace hides), makes its "copy" calls as a JSON-lines client
(tools/rpc/json_lines.py), stops the engine and reads the file with `sqlite3`.

Prints one line per failed check and "ok <n> cases" (exit 0) when none failed.
"""
import os
import shutil
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "rpc"))
from engine_run import Engine, make_old_library  # noqa: E402
from json_lines import Client  # noqa: E402

# Albums of the fixture (ids from 10 on, type fixed unless named):
#   10 A (photos 30, 31) > 12 Sub (photo 32)     11 B (photo 33)
#   13 Trip (photo 34)   14 Trip (photo 35)      17 X > 18 A (empty)
#   20 event E1 (photos 36, 37)   21 event E2 (photo 38)
#   15 F (photos 36, 39)
# Photos 30 to 39 are the imported files; photo 30 carries a face of person 1 with its picture, and a
# thumbnail.
ALBUMS = [(10, None, "fixed", "A"), (11, None, "fixed", "B"), (12, 10, "fixed", "Sub"),
          (13, None, "fixed", "Trip"), (14, None, "fixed", "Trip"), (15, None, "fixed", "F"),
          (17, None, "fixed", "X"), (18, 17, "fixed", "A"), (20, None, "event", "E1"), (21, None, "event", "E2")]
MEMBERS = [(10, 30), (10, 31), (12, 32), (11, 33), (13, 34), (14, 35), (20, 36), (20, 37), (21, 38), (15, 36),
           (15, 39)]


PHOTO_IDS = {}  # file number -> image id, read after the import


def photo(n):
    return PHOTO_IDS[n] * 16 + 5


def album(n):
    return n * 16 + 3


def library_db(lib):
    return os.path.join(lib, "Vellumo Data", "library.db")


def make_files(lib):
    os.makedirs(os.path.join(lib, "copy"))
    for n in range(30, 40):
        subprocess.run(["/usr/bin/python3", os.path.join(HERE, "photo_fixture.py"), "jpeg",
                        os.path.join(lib, "copy", "c%d.jpg" % n), "40", "30", str(n)], check=True)


def add_fixture(lib):
    data = os.path.join(lib, "Vellumo Data")
    con = sqlite3.connect(os.path.join(data, "library.db"))
    for path, imageid in con.execute("SELECT file_path, imageid FROM image_files WHERE file_path LIKE 'copy/%'"):
        PHOTO_IDS[int(path[6:8])] = imageid
    if sorted(PHOTO_IDS) != list(range(30, 40)):
        raise RuntimeError("the engine imported %r" % sorted(PHOTO_IDS))
    con.executescript("ATTACH DATABASE '%s' AS images; ATTACH DATABASE '%s' AS faces;"
                      % (os.path.join(data, "images.db"), os.path.join(data, "faces.db")))
    for a in ALBUMS:
        con.execute("INSERT INTO albums (albumid, album_parentid, album_type, album_name) VALUES (?, ?, ?, ?)", a)
    con.executemany("INSERT INTO album_images (albumid, imageid) VALUES (?, ?)",
                    [(a, PHOTO_IDS[n]) for a, n in MEMBERS])
    con.execute("INSERT INTO faces (faceid, imageid, personid, bbox_x, bbox_y, bbox_w, bbox_h, dirty_sem) "
                "VALUES (1000, ?, 1, 10, 10, 6, 8, 1)", (PHOTO_IDS[30],))
    con.execute("INSERT OR REPLACE INTO faces.face_extracted (faceid, serial_number, extracted_face, version) "
                "VALUES (1000, 0, x'FFD8FF00', 2)")
    con.execute("INSERT OR REPLACE INTO images.image_thumbnails (imageid, serial_number, image_thumbnail, version) "
                "VALUES (?, 0, x'FFD8FF01', 2)", (PHOTO_IDS[30],))
    con.commit()
    con.close()


# A photo's file number, for the checks.
LABEL = "(SELECT substr(f.file_path, 7, 2) FROM image_files f WHERE f.imageid = %s)"


def sql(lib, query):
    """Rows of the query from the sqlite3 CLI, "|"-separated, one line per row."""
    return subprocess.run(["sqlite3", library_db(lib), query], check=True, capture_output=True,
                          text=True).stdout


def live_tree(lib):
    return sql(lib, "SELECT albumid, IFNULL(album_parentid, '-'), album_type, album_name FROM albums "
                    "WHERE _df IS NULL ORDER BY albumid") + "--\n" + \
        sql(lib, "SELECT albumid, %s AS n FROM album_images ORDER BY 1, 2" % (LABEL % "album_images.imageid"))


def all_rows(lib):
    """Every row of every table of the three files of the library but the configuration values, for the
    nothing-written checks."""
    out = []
    for name in ("library.db", "images.db", "faces.db"):
        path = os.path.join(lib, "Vellumo Data", name)
        tables = subprocess.run(["sqlite3", path, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                 "ORDER BY name"], check=True, capture_output=True, text=True).stdout.split()
        for table in tables:
            if table == "config_vars":
                continue
            out.append(name + " " + table + "\n" + subprocess.run(
                ["sqlite3", "-cmd", ".mode quote", path, 'SELECT * FROM "%s" ORDER BY 1, 2' % table], check=True,
                capture_output=True, text=True).stdout)
    return "".join(out)


def new_albums(lib):
    """Live albums made by the case (ids above the fixture's): name, parent's name, photos."""
    return sql(lib, "SELECT a.album_name, IFNULL(p.album_name, '-'), IFNULL((SELECT group_concat(n) FROM "
                    "(SELECT " + LABEL % "i.imageid" + " AS n FROM album_images i WHERE i.albumid = a.albumid "
                    "ORDER BY 1)), '') FROM albums a "
                    "LEFT JOIN albums p ON p.albumid = a.album_parentid WHERE a.albumid > 21 AND a._df IS NULL "
                    "ORDER BY a.albumid")


class Case:
    def __init__(self, work, base, name):
        self.lib = os.path.join(work, name, "lib")
        self.home = os.path.join(work, name, "home")
        shutil.copytree(base, self.lib)
        os.makedirs(self.home)
        self.before_tree = live_tree(self.lib)
        self.before_rows = all_rows(self.lib)
        self.live_sources = sql(self.lib, "SELECT count(*) FROM albums WHERE albumid <= 21 AND _df IS NULL")

    def run(self, engine, calls):
        """Makes the calls (method, args) in one engine; returns the reply messages."""
        e = Engine(engine, self.lib, self.home)
        e.wait_idle()
        c = Client(e.port)
        c.call("version", {"protocolVersion": 1})
        replies = [c.call(method, args) for method, args in calls]
        c.sock.close()
        e.stop()
        return replies


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    engine, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    base, home = os.path.join(work, "base"), os.path.join(work, "base-home")
    os.makedirs(home, exist_ok=True)
    make_old_library(base)
    make_files(base)
    e = Engine(engine, base, home)
    e.wait_idle()
    e.stop()
    add_fixture(base)
    # One more opening settles what an engine writes at its start, so that every case starts from a file
    # that an opening alone leaves as it is. A home of its own: the idle check reads the home's logs.
    os.makedirs(home + "-2")
    e = Engine(engine, base, home + "-2")
    e.wait_idle()
    e.stop()

    problems = []
    count = 0

    def check(name, got, expected):
        if got != expected:
            problems.append("%s: expected %r, got %r" % (name, expected, got))

    def data(reply):
        if reply is None or reply.get("code") != 0:
            problems.append("call failed: %r" % (reply,))
            return {}
        return reply.get("data")

    def error(name, reply, text):
        if reply is None or reply.get("code") == 0 or text not in str(reply.get("error")):
            problems.append("%s: expected the error %r, got %r" % (name, text, reply))

    def case(name):
        nonlocal count
        count += 1
        return Case(work, base, name)

    # A loose photo into a fixed album: nothing refused, and the undo record comes back. Replaying the undo
    # of a copy of an album tree with a loose photo into a new album restores every row of the file
    # (tools/compare_library_rows.py, albums' thumbnail counters aside).
    c = case("photo-copy")
    [m] = c.run(engine, [("copy", {"Source": {"ImageIds": [photo(34)]}, "Destination": {"ParentId": album(11)}})])
    r = data(m)
    check("photo-copy reply", (r.get("ImagesNotCopied"), "undo" in r), (0, True))
    check("photo-copy placed", sql(c.lib, "SELECT %s AS n FROM album_images WHERE albumid = 11 ORDER BY 1" % (LABEL % "album_images.imageid")),
          "33\n34\n")
    c = case("photo-copy-undo")
    snapshot = os.path.join(work, "photo-copy-undo", "before.db")
    subprocess.run(["sqlite3", library_db(c.lib), ".backup '%s'" % snapshot], check=True)
    e = Engine(engine, c.lib, c.home)
    e.wait_idle()
    cl = Client(e.port)
    cl.call("version", {"protocolVersion": 1})
    r = data(cl.call("copy", {"Source": {"AlbumIds": [album(10)], "ImageIds": [photo(39)]},
                              "Destination": {"Name": "Copied", "Type": "fixed"}}))
    u = cl.call("undo", {"handle": r.get("undo")})
    check("photo-copy-undo undo", u.get("code") if u else None, 0)
    cl.sock.close()
    e.stop()
    compared = subprocess.run([sys.executable, os.path.join(HERE, "compare_library_rows.py"), snapshot,
                               library_db(c.lib), "--ignore", "albums.serial_number,albums.thumb_auto"],
                              capture_output=True, text=True)
    if compared.returncode != 0:
        problems.append("photo-copy-undo left differences:\n" + compared.stdout)

    # A move of album A into B (fixed): a new A below B with A's photos and its sub-album, the old A and
    # its sub-album soft-deleted, and no undo record.
    c = case("move-into")
    [m] = c.run(engine, [("copy", {"Source": {"AlbumIds": [album(10)], "MovePolicy": 1},
                                   "Destination": {"ParentId": album(11)}})])
    r = data(m)
    check("move-into reply", r, {"ImagesNotCopied": 0})
    check("move-into new albums", new_albums(c.lib), "A|B|30,31\nSub|A|32\n")
    # Soft-deleted by the call; the engine purges them once the call's source undo record is dropped.
    check("move-into old albums", sql(c.lib, "SELECT count(*) FROM albums WHERE albumid IN (10, 12) AND _df IS NULL"),
          "0\n")
    check("move-into old contents", sql(c.lib, "SELECT count(*) FROM album_images WHERE albumid IN (10, 12)"),
          "0\n")

    # A move whose photos the event destination refuses, policy 1: nothing changes, undo present.
    c = case("move-refused")
    [m] = c.run(engine, [("copy", {"Source": {"AlbumIds": [album(20)], "MovePolicy": 1},
                                   "Destination": {"ParentId": album(21)}})])
    r = data(m)
    check("move-refused reply", (r.get("ImagesNotCopied"), "undo" in r), (2, True))
    check("move-refused tree", live_tree(c.lib), c.before_tree)

    # The same with policy 2: the photos leave E1 anyway and E1 goes; nothing lands in E2.
    c = case("move-regardless")
    [m] = c.run(engine, [("copy", {"Source": {"AlbumIds": [album(20)], "MovePolicy": 2},
                                   "Destination": {"ParentId": album(21)}})])
    r = data(m)
    check("move-regardless reply", r, {"ImagesNotCopied": 2})
    check("move-regardless E1", sql(c.lib, "SELECT count(*), (SELECT count(*) FROM album_images WHERE "
                                           "albumid = 20) FROM albums WHERE albumid = 20 AND _df IS NULL"), "0|0\n")
    check("move-regardless E2", sql(c.lib, "SELECT %s FROM album_images WHERE albumid = 21" % (LABEL % "album_images.imageid")), "38\n")

    # A fixed album whose photo 36 lies in event E1 (outside E2's line) moved into event E2: photo 36 is
    # refused and stays in F under policy 1 (F stays), leaves F under policy 2 (F goes).
    for policy, f_rows, f_alive in ((1, "36\n", "1\n"), (2, "", "0\n")):
        c = case("event-photo-%d" % policy)
        [m] = c.run(engine, [("copy", {"Source": {"AlbumIds": [album(15)], "MovePolicy": policy},
                                       "Destination": {"ParentId": album(21)}})])
        r = data(m)
        check("event-photo-%d reply" % policy, r, {"ImagesNotCopied": 1})
        check("event-photo-%d new" % policy, new_albums(c.lib), "F|E2|39\n")
        check("event-photo-%d F" % policy, sql(c.lib, "SELECT %s FROM album_images WHERE albumid = 15" % (LABEL % "album_images.imageid")),
              f_rows)
        check("event-photo-%d F alive" % policy,
              sql(c.lib, "SELECT count(*) FROM albums WHERE albumid = 15 AND _df IS NULL"), f_alive)
        check("event-photo-%d E1" % policy, sql(c.lib, "SELECT %s AS n FROM album_images WHERE albumid = 20 "
                                                       "ORDER BY 1" % (LABEL % "album_images.imageid")), "36\n37\n")

    # Policies: "MovePolicy" 7 with albums fails, without albums it is a copy; "ConflictPolicy" 2 and -1
    # fail; nothing is written by a failed call.
    c = case("policies")
    replies = c.run(engine, [
        ("copy", {"Source": {"AlbumIds": [album(10)], "MovePolicy": 7}, "Destination": {"ParentId": album(11)}}),
        ("copy", {"Source": {"AlbumIds": [album(10)], "MovePolicy": -1}, "Destination": {"ParentId": album(11)}}),
        ("copy", {"Source": {"AlbumIds": [album(10)]}, "Destination": {"ParentId": album(11),
                                                                       "ConflictPolicy": 2}}),
        ("copy", {"Source": {"AlbumIds": [album(10)]}, "Destination": {"Name": "N", "Type": "fixed",
                                                                       "ConflictPolicy": -1}}),
        ("copy", {"Source": {"ImageIds": [photo(39)]}}),
        ("copy", {"Destination": {"ParentId": album(11)}}),
        ("copy", {"Source": {"AlbumIds": [album(10)]}, "Destination": {"Type": "Fixed"}}),
        ("copy", {"Source": {"AlbumIds": [album(10)]}, "Destination": {}}),
        ("copy", {"Source": {"AlbumIds": [album(10)], "MovePolicy": 1}, "Destination": {"ParentId": album(17)}}),
    ])
    for i, text in enumerate(["invalid MovePolicy", "invalid MovePolicy", "invalid ConflictPolicy",
                              "invalid ConflictPolicy", "json::bad_get", "json::bad_get", "type not found",
                              "album type not specified", "album exists"]):
        error("policies call %d" % i, replies[i], text)
    check("policies nothing written", all_rows(c.lib), c.before_rows)
    c = case("policy-7-copy")
    [m] = c.run(engine, [("copy", {"Source": {"ImageIds": [photo(39)], "MovePolicy": 7},
                                   "Destination": {"ParentId": album(11)}})])
    r = data(m)
    check("policy-7-copy reply", (r.get("ImagesNotCopied"), "undo" in r), (0, True))
    check("policy-7-copy placed", sql(c.lib, "SELECT %s AS n FROM album_images WHERE albumid = 11 ORDER BY 1" % (LABEL % "album_images.imageid")),
          "33\n39\n")

    # "MaxDepth" 1 merges Sub's photos into A; 2^32 + 1 keeps the whole depth; two source albums Trip make
    # one Trip.
    c = case("depth")
    c.run(engine, [
        ("copy", {"Source": {"AlbumIds": [album(10)]}, "Destination": {"Name": "D1", "Type": "fixed", "MaxDepth": 1}}),
        ("copy", {"Source": {"AlbumIds": [album(10)]},
                  "Destination": {"Name": "D2", "Type": "fixed", "MaxDepth": 4294967297}}),
        ("copy", {"Source": {"AlbumIds": [album(13), album(14)]}, "Destination": {"Name": "T", "Type": "fixed"}}),
    ])
    check("depth albums", new_albums(c.lib),
          "D1|-|\nA|D1|30,31,32\nD2|-|\nA|D2|30,31\nSub|A|32\nT|-|\nTrip|T|34,35\n")
    check("depth sources", sql(c.lib, "SELECT count(*) FROM albums WHERE albumid <= 21 AND _df IS NULL"),
          c.live_sources)

    for line in problems:
        print(line)
    if problems:
        return 1
    print("ok %d cases" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
