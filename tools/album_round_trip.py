#!/usr/bin/env python3
"""Album calls through a running engine, undone again: the library file must come back byte for byte.

  album_round_trip.py ENGINE WORKDIR

Makes a version-30 library in WORKDIR/lib (tools/gen_old_library.py), lets the engine open (and upgrade) it
once, and keeps "sqlite3 library.db .dump" (its reference triggers, which every opening makes again in no
fixed order, sorted). Then runs the engine again and, as a JSON-lines interface client,
makes a sequence of album calls without photos (albums made by the destination step, moved, renamed, merged,
copied into another type, folders read under a prefix that matches nothing), replays every returned undo
record through "undo" in reverse order and stops the engine. The dump must equal the first one.

Then the same with photos (placed in albums of each kind, moved within an exclusive type, taken out of a type,
reordered, copied with a move): after the undo, every row of every table, found by its primary key
(tools/compare_library_rows.py), must equal the one before, apart from the albums' "serial_number" and
"thumb_auto", which count and mark thumbnail changes.

Every engine runs under `unshare --mount --ipc` with a private /tmp and HOME in WORKDIR, so that it never
meets another engine of the machine (needs root). Prints "equal" (exit 0) or the first differing lines.
"""
import json
import os
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "rpc"))

from engine_run import Engine, prepare  # noqa: E402


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.buf = b""
        self.next_id = 1
        self.call("version", {"protocolVersion": 1})

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, method, args):
        call_id = self.next_id
        self.next_id += 1
        self.sock.sendall(json.dumps({"type": 1, "id": call_id, "method": method, "args": args}).encode() + b"\n")
        while True:
            msg = self.line()
            if msg.get("type") == 2 and msg.get("id") == call_id:
                if msg.get("code") != 0:
                    raise RuntimeError("%s %s: %s" % (method, json.dumps(args), msg.get("error")))
                return msg.get("data")

    def close(self):
        self.sock.close()


def dump(library):
    """The dump, with the reference triggers (made again at every opening, in no fixed order) sorted at its end."""
    text = subprocess.run(["sqlite3", os.path.join(library, "Vellumo Data", "library.db"), ".dump"],
                          check=True, capture_output=True, text=True).stdout
    kept, triggers, current = [], [], None
    for line in text.splitlines(keepends=True):
        if current is None and line.startswith("CREATE TRIGGER "):
            current = line
        elif current is not None:
            current += line
        else:
            kept.append(line)
        if current is not None and line.rstrip().endswith("END;"):
            triggers.append(current)
            current = None
    return "".join(kept) + "".join(sorted(triggers))


def sequence(c):
    """The calls; returns their undo records in call order."""
    records = []

    def undoable(method, args):
        reply = c.call(method, args)
        records.append(reply["undo"] if isinstance(reply, dict) and "undo" in reply else reply)
        return reply

    def album_of(name):
        for a in c.call("albums", {}):
            if a["Name"] == name:
                return a["AlbumId"]
        raise RuntimeError("no album " + name)

    undoable("addItemsToAlbum", {"Name": "rt top", "Type": "fixed"})
    top = album_of("rt top")
    undoable("addItemsToAlbum", {"Name": "rt child", "ParentId": top})
    child = album_of("rt child")
    undoable("setAlbumParent", {"Name": "rt other", "Type": "fixed", "AlbumIds": [child]})
    other = album_of("rt other")
    undoable("addItemsToAlbum", {"Name": "rt child", "ParentId": top})
    # Moving the child back under top meets the new namesake: merged with the policy.
    undoable("setAlbumParent", {"ParentId": top, "AlbumIds": [child], "ConflictPolicy": 1})
    undoable("renameAlbum", {"AlbumId": other, "Name": "rt renamed"})
    undoable("addItemsToAlbum", {"Name": "rt x", "ParentId": top})
    x = album_of("rt x")
    undoable("renameAlbum", {"AlbumId": x, "Name": "rt child", "ConflictPolicy": 1})
    undoable("createAlbumsFromAlbum", {"SourceAlbumId": top, "Name": "rt copy 0", "Type": "event", "MovePolicy": 0})
    undoable("createAlbumsFromAlbum", {"SourceAlbumId": other, "Name": "rt copy 1", "Type": "event", "MovePolicy": 1})
    undoable("addItemsToAlbum", {"Name": "rt source", "Type": "fixed"})
    undoable("addItemsToAlbum", {"Name": "rt below", "ParentId": album_of("rt source")})
    undoable("createAlbumsFromAlbum", {"SourceAlbumId": album_of("rt source"), "Name": "rt copy 2", "Type": "place",
                                       "MovePolicy": 2})
    undoable("createAlbumsFromFilesystem", {"Name": "rt folders", "Type": "fixed", "Prefix": "no such folder",
                                            "MaxDepth": 2})
    return records


def photo_sequence(c):
    """Calls with photos 3 to 5 of the generated library; returns their undo records in call order."""
    records = []

    def album_of(name):
        for a in c.call("albums", {}):
            if a["Name"] == name:
                return a["AlbumId"]
        raise RuntimeError("no album " + name)

    def photo(n):
        return n * 16 + 5

    def undoable(method, args):
        reply = c.call(method, args)
        records.append(reply["undo"] if isinstance(reply, dict) and "undo" in reply else reply)

    undoable("addItemsToAlbum", {"Name": "rtp fixed", "Type": "fixed", "ImageIds": [photo(3), photo(4), photo(5)]})
    undoable("addItemsToAlbum", {"Name": "rtp event", "Type": "event", "ImageIds": [photo(3), photo(4)]})
    undoable("addPhotosToAlbum", {"Name": "rtp event 2", "Type": "event", "ImageIds": [photo(4)]})
    undoable("addItemsToAlbum", {"Type": "event", "ImageIds": [photo(3)]})
    fixed = album_of("rtp fixed")
    undoable("reorderPhotosInAlbum", {"AlbumId": fixed, "ImageIds": [photo(5)], "BeforeId": photo(3)})
    undoable("reorderPhotosInAlbum", {"AlbumId": fixed, "ImageIds": [photo(3)]})
    undoable("createAlbumsFromAlbum", {"SourceAlbumId": fixed, "Name": "rtp copy", "Type": "place", "MovePolicy": 1})
    return records


def main(argv):
    prepared = prepare(argv, __doc__)
    if prepared is None:
        return 2
    engine, work, home, library = prepared

    e = Engine(engine, library, home)
    e.wait_idle()
    e.stop()
    before = dump(library)

    e = Engine(engine, library, home)
    e.wait_idle()
    c = Client(e.port)
    records = sequence(c)
    made = sorted(a["Name"] for a in c.call("albums", {}) if a["Name"].startswith("rt "))
    if len(made) < 5:
        raise RuntimeError("the sequence made too few albums: %s" % made)
    for record in reversed(records):
        c.call("undo", {"handle": record})
    c.close()
    e.stop()
    after = dump(library)

    if before != after:
        return differs(before, after)

    db = os.path.join(library, "Vellumo Data", "library.db")
    snapshot = os.path.join(work, "before.db")
    subprocess.run(["sqlite3", db, ".backup '%s'" % snapshot], check=True)
    e = Engine(engine, library, home)
    e.wait_idle()
    c = Client(e.port)
    records = photo_sequence(c)
    # The library's photos have no files in the folder, so the engine counts none as present: the undo
    # operations tell that the calls wrote.
    operations = sum(len(r["ops"]) for r in records)
    if operations < 10:
        raise RuntimeError("the photo sequence recorded only %d undo operations" % operations)
    for record in reversed(records):
        c.call("undo", {"handle": record})
    c.close()
    e.stop()
    compared = subprocess.run([sys.executable, os.path.join(HERE, "compare_library_rows.py"), snapshot, db,
                               "--ignore", "albums.serial_number,albums.thumb_auto"], capture_output=True, text=True)
    if compared.returncode != 0:
        print(compared.stdout + compared.stderr)
        return 1
    print("equal")
    return 0


def differs(before, after):
    b, a = before.splitlines(), after.splitlines()
    for i in range(max(len(b), len(a))):
        if i >= len(b) or i >= len(a) or b[i] != a[i]:
            print("line %d:\n  before: %s\n  after:  %s" % (i + 1, b[i] if i < len(b) else "<end>",
                                                          a[i] if i < len(a) else "<end>"))
            break
    print("%d lines before, %d after" % (len(b), len(a)))
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
