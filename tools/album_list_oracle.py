#!/usr/bin/env python3
"""An album-list oracle, written apart from the engine's own code.

  album_list_oracle.py generate SCRIPT ALBUMS PHOTOS SEED
      writes the SQL statements that fill an empty library: ALBUMS albums with distinct names in trees of one
      type each, PHOTOS photos (some not present, some hidden) placed at random in albums, a few manual
      thumbnails and a few soft-deleted albums.
  album_list_oracle.py check SCRIPT REPLY_JSON
      loads the statements into a replica of the three tables and computes from it what the album list with "ImageCounts", "AlbumCounts" and
      "Order" ["hierarchy", "name"] must be for the local interface (ids as tagged integers: album n * 16 + 3,
      photo n * 16 + 5) and compares it with the reply. Prints "equal <n>" (exit 0) or the first difference
      (exit 1).

The expected list is the pre-order walk of the live albums (soft-deleted ones, "_df" set, are left out), top-level
albums first, siblings by name with ASCII letters folded to lower case; "ImageCount" and "HiddenCount" count
present photos; "ChildCount" counts live child albums.
"""
import json
import random
import sqlite3
import sys

TYPES = ["event", "place", "keyword", "fixed"]


REPLICA = """
CREATE TABLE albums (_df INTEGER, albumid INTEGER PRIMARY KEY, album_parentid INTEGER, album_type TEXT,
  album_name TEXT, thumbid INTEGER, thumb_auto INTEGER NOT NULL DEFAULT 0, serial_number INTEGER NOT NULL DEFAULT 0);
CREATE TABLE images (imageid INTEGER PRIMARY KEY, file_size INTEGER, file_hash TEXT, image_width INTEGER,
  image_height INTEGER, image_date TEXT, add_date TEXT, present INTEGER, hidden INTEGER);
CREATE TABLE album_images (albumid INTEGER, imageid INTEGER, PRIMARY KEY (albumid, imageid));
"""


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, int):
        return str(v)
    return "'" + str(v).replace("'", "''") + "'"


def generate(path, n_albums, n_photos, seed):
    rnd = random.Random(seed)
    db = sqlite3.connect(":memory:")
    db.executescript(REPLICA)
    albums = []  # (id, parent, type)
    for i in range(1, n_albums + 1):
        parent = None
        kind = rnd.choice(TYPES)
        if albums and rnd.random() < 0.7:
            candidates = [a for a in albums[-50:] if a[2] != "keyword"]
            if candidates:
                p = rnd.choice(candidates)
                parent, kind = p[0], p[2]
        # Distinct names, in mixed letter case, so that folding decides the order.
        name = "".join(rnd.choice("aAbBcCdDeE") for _ in range(4)) + "%05d" % rnd.randrange(100000) + "-%d" % i
        albums.append((i, parent, kind))
        db.execute("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES (?, ?, ?, ?)",
                   (i, parent, kind, name))
    for i in range(1, n_photos + 1):
        db.execute("INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
                   " add_date, present, hidden) VALUES (?, 1, ?, 1, 1, '20200101T000000', '20200101T000000', ?, ?)",
                   (i, "hash%d" % i, 0 if rnd.random() < 0.1 else 1, 1 if rnd.random() < 0.2 else 0))
        for album in rnd.sample(range(1, n_albums + 1), rnd.choice([0, 1, 1, 2])):
            db.execute("INSERT INTO album_images(albumid, imageid) VALUES (?, ?)", (album, i))
    for album in rnd.sample(range(1, n_albums + 1), n_albums // 10):
        db.execute("UPDATE albums SET thumbid = ?, thumb_auto = 0, serial_number = ? WHERE albumid = ?",
                   (rnd.randrange(1, n_photos + 1), rnd.randrange(1, 9), album))
    # A few soft-deleted leaves, which no list shows.
    for album in rnd.sample(range(1, n_albums + 1), n_albums // 50):
        if not db.execute("SELECT 1 FROM albums WHERE album_parentid = ?", (album,)).fetchone():
            db.execute("UPDATE albums SET _df = 1 WHERE albumid = ?", (album,))
    with open(path, "w") as out:
        for table in ("images", "albums", "album_images"):
            columns = [c[1] for c in db.execute("PRAGMA table_info(%s)" % table)]
            for row in db.execute("SELECT %s FROM %s" % (", ".join(columns), table)):
                out.write("INSERT INTO %s(%s) VALUES (%s);\n"
                          % (table, ", ".join(columns), ", ".join(literal(v) for v in row)))
    db.close()


def fold(name):
    return "".join(c.lower() if "A" <= c <= "Z" else c for c in name)


def expected(path):
    db = sqlite3.connect(":memory:")
    db.executescript(REPLICA)
    with open(path) as f:
        db.executescript(f.read())
    rows = db.execute("SELECT albumid, album_parentid, album_name, album_type, thumbid, thumb_auto, serial_number"
                      " FROM albums WHERE _df IS NULL").fetchall()
    counts = {}
    for album, present, hidden in db.execute(
            "SELECT ai.albumid, i.present, i.hidden FROM album_images ai JOIN images i ON i.imageid = ai.imageid"):
        if present:
            c = counts.setdefault(album, [0, 0])
            c[0] += 1
            c[1] += 1 if hidden else 0
    db.close()
    live = {r[0] for r in rows}
    children = {}
    for r in rows:
        children.setdefault(r[1], []).append(r)
    for siblings in children.values():
        siblings.sort(key=lambda r: fold(r[2]))
    out = []

    def visit(r):
        album = r[0]
        c = counts.get(album, [0, 0])
        out.append({
            "AlbumId": album * 16 + 3,
            "ParentId": None if r[1] is None else r[1] * 16 + 3,
            "Name": r[2],
            "Type": r[3],
            "ThumbnailId": None if r[4] is None else r[4] * 16 + 5,
            "ThumbnailAuto": None if r[5] is None else bool(r[5]),
            "SN": r[6],
            "ImageCount": c[0],
            "HiddenCount": c[1],
            "ChildCount": len([k for k in children.get(album, []) if k[0] in live]),
        })
        for k in children.get(album, []):
            visit(k)

    sys.setrecursionlimit(100000)
    for r in children.get(None, []):
        visit(r)
    return out


def check(path, reply_path):
    want = expected(path)
    with open(reply_path) as f:
        got = json.load(f)
    if len(got) != len(want):
        print("length %d, expected %d" % (len(got), len(want)))
        return 1
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            print("element %d: got %s, expected %s" % (i, json.dumps(g, sort_keys=True), json.dumps(w, sort_keys=True)))
            return 1
    print("equal %d" % len(want))
    return 0


def main(argv):
    if len(argv) == 6 and argv[1] == "generate":
        generate(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
