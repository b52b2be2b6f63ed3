#!/usr/bin/env python3
"""The peer library session over loopback, checked against the closed files (standard library only).

  peer_library_check.py PEER_TEST_SERVER WORKDIR

Makes a library in WORKDIR/lib (tools/gen_old_library.py) and lets the server open it once (which
upgrades it and makes the user database in WORKDIR/user); then writes with the sqlite3 program, into the
closed files: photos drawn by tools/photo_fixture.py (hidden and not, one not present, one in no album, a
PNG), an album tree with an unshared album over shared ones, the account "me", peers in every state 0 to
5, two peer groups and one removed, a permission table and the sharing switch. For every peer, a server
serving that peer's session must answer, as a peer engine would (tools/rpc/json_lines.py):

- "photos" at level 0 with the photos that tools/album_permissions_oracle.py finds visible from the closed
  files (present and not hidden), for several queries; nothing for peers that are not active;
- "getPhotoBlock" stepped by the length returned, with Size 16384 and 100000, reassembling a file
  byte-identical to the library's, whose Tiger (photo_fixture.py tiger) equals "FileHash"; no block over
  65536 bytes; an empty block at the end; "invalid offset or size" for Size 0 and Offset -1;
- "image not found" from "getPhotoBlock" and "getThumbnail" for every photo outside the peer's grant;
- "albums" with both counts: the albums with visible content of their own or below them, each with its
  visible photos and the number of its children that lead to such content;
- pictures: thumbnails that djpeg decodes within 200 x 200; "getPhoto" without "JPEGQuality" with the
  quantisation tables of a PIL JPEG at quality 80; "NoProcess" answering the file's own bytes, a PNG as
  image/png; a rendering asked with "EmbedMetadata" carrying no album names in exiftool's reading.

Each server runs under `unshare --mount --ipc` with a private /tmp (needs root; without it the check is
skipped with exit code 77). Prints "ok" (exit 0), or the first failure (exit 1).
"""
import base64
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "rpc"))

from json_lines import Client  # noqa: E402

# peer id -> (account, state, group guids)
PEERS = {1: ("p1", 0, {"g-1"}), 2: ("p2", 0, {"g-2"}), 3: ("p3", 3, {"g-1"}), 4: ("p4", 1, set()),
         5: ("p5", 5, set()), 6: ("p6", 0, {"g-3"}), 7: ("p7", 2, set()), 8: ("p8", 4, set())}
GROUPS = {1: "g-1", 2: "g-2", 3: "g-3"}
REMOVED_GROUPS = {3}
# album -> (parent, type, name, allowed entities)
ALBUMS = {1: (None, "event", "Trip", set()), 2: (1, "event", "Beach", {"p1", "p3"}),
          3: (1, "event", "beach", {"g-1"}), 4: (None, "fixed", "Same", {"p2"}),
          5: (None, "fixed", "Same", {"g-2"}), 6: (None, "event", "HiddenOnly", {"p1"}),
          7: (None, "keyword", "Gone", {"g-3"}), 8: (None, "keyword", "Kw", {"p1", "p2"})}
# photo -> (albums, hidden, present, kind)
PHOTOS = {1: ({2, 8}, False, True, "jpeg"), 2: ({3, 1}, False, True, "jpeg"), 3: ({6}, True, True, "jpeg"),
          4: ({2}, False, False, "jpeg"), 5: (set(), False, True, "jpeg"), 6: ({1}, False, True, "jpeg"),
          7: ({4, 5}, False, True, "png"), 8: ({7}, False, True, "jpeg")}
TABLE = "album_perms_1"


class Failure(Exception):
    pass


def expect(condition, what):
    if not condition:
        raise Failure(what)


def sql(path, statements):
    done = subprocess.run(["sqlite3", path], input=statements, capture_output=True, text=True)
    expect(done.returncode == 0, "sqlite3: %s" % done.stderr)
    return done.stdout


def tool(*args):
    done = subprocess.run(["/usr/bin/python3"] + list(args), capture_output=True, text=True)
    expect(done.returncode == 0, "%s: %s" % (args[0], done.stderr))
    return done.stdout.strip()


class Server:
    def __init__(self, program, library, user, peer):
        command = ["unshare", "--mount", "--ipc", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs tmpfs /tmp && exec "$0" "$@"', program, library, user, str(peer)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        expect(line.startswith("port "), "no port line: %r" % line)
        self.client = Client(int(line.split()[1]))
        self.ok("version", {"protocolVersion": 1})

    def call(self, method, args):
        m = self.client.call(method, args)
        expect(m is not None and m.get("type") == 2, "%s: no reply" % method)
        if m.get("code", 0) != 0:
            return m.get("error", ""), None
        return None, m.get("data")

    def ok(self, method, args):
        error, data = self.call(method, args)
        expect(error is None, "%s %r: %s" % (method, args, error))
        return data

    def stop(self):
        self.client.sock.close()
        self.process.stdin.close()
        self.process.wait(timeout=60)


def image_number(value):
    """The number of an image id in any typed json form."""
    if isinstance(value, dict) and list(value) == ["i"]:
        return value["i"]
    if isinstance(value, list) and len(value) == 2 and value[0] == "i":
        return value[1]
    if isinstance(value, str) and value.startswith("i") and value[1:].isdigit():
        return int(value[1:])
    raise Failure("not a typed image id: %r" % (value,))


def binary(value):
    return base64.b64decode(value) if isinstance(value, str) else bytes(value)


PIL_SCRIPT = r"""
import io, json, sys
from PIL import Image
rendered = Image.open(sys.argv[1])
reference = io.BytesIO()
Image.new("RGB", (64, 48), (120, 80, 40)).save(reference, "JPEG", quality=80)
print(json.dumps([rendered.quantization == Image.open(reference).quantization]))
"""


def picture_checks(s, work, hashes, files, peer, visible):
    """The picture methods of an active peer for its visible photos."""
    for n in sorted(visible):
        reply = s.ok("getThumbnail", {"FileHash": hashes[n]})
        expect(reply["Cache-Control"] == "max-age=36000, public" and reply["Content-Type"] == "image/jpeg",
               "thumbnail headers %r" % {k: v for k, v in reply.items() if k != "Content"})
        thumb = os.path.join(work, "thumb.jpg")
        with open(thumb, "wb") as f:
            f.write(binary(reply["Content"]))
        done = subprocess.run(["djpeg", thumb], capture_output=True)
        expect(done.returncode == 0, "djpeg: %r" % done.stderr)
        width, height = (int(v) for v in done.stdout.split(b"\n")[1].split())
        expect(width <= 200 and height <= 200 and len(binary(reply["Content"])) == reply["Content-Length"],
               "thumbnail of %d: %dx%d" % (n, width, height))

        original = s.ok("getPhoto", {"ImageId": {"i": n}, "NoProcess": True})
        with open(files[n], "rb") as f:
            expect(binary(original["Content"]) == f.read(), "photo %d sent as stored" % n)
        expected_type = "image/png" if files[n].endswith(".png") else "image/jpeg"
        expect(original["Content-Type"] == expected_type, "photo %d labelled %r" % (n, original["Content-Type"]))

        rendered = os.path.join(work, "rendered.jpg")
        with open(rendered, "wb") as f:
            f.write(binary(s.ok("getPhoto", {"ImageId": {"i": n}, "MaxWidth": 60})["Content"]))
        expect(tool("-c", PIL_SCRIPT, rendered) == "[true]", "photo %d not rendered at quality 80" % n)
        with open(rendered, "wb") as f:
            f.write(binary(s.ok("getPhoto", {"ImageId": {"i": n}, "MaxWidth": 50, "EmbedMetadata": True})["Content"]))
        done = subprocess.run(["exiftool", "-a", "-G1", "-s", rendered], capture_output=True, text=True)
        expect(done.returncode == 0, "exiftool: %s" % done.stderr)
        names = [a[2] for a in ALBUMS.values()]
        expect(not any(line.split(":", 1)[0].strip().endswith("albums") for line in done.stdout.splitlines())
               and not any(name in done.stdout for name in names if len(name) > 3),
               "album names in a peer's rendering of %d:\n%s" % (n, done.stdout))


def album_number(value):
    if value is None:
        return None
    if isinstance(value, dict) and list(value) == ["a"]:
        return value["a"]
    if isinstance(value, list) and len(value) == 2 and value[0] == "a":
        return value[1]
    if isinstance(value, str) and value.startswith("a") and value[1:].isdigit():
        return int(value[1:])
    raise Failure("not a typed album id: %r" % (value,))


def expected_albums(albums, photos):
    """(album, parent, image count, child count) of what "albums" lists for a peer that sees `albums`
    and `photos`."""
    children = {a: {c for c, v in ALBUMS.items() if v[0] == a} for a in ALBUMS}
    own = {a: len({n for n, v in PHOTOS.items() if a in v[0]} & photos) if a in albums else 0 for a in ALBUMS}

    def leads(a):
        return own[a] > 0 or any(leads(c) for c in children[a])

    return sorted((a, ALBUMS[a][0], own[a], sum(1 for c in children[a] if leads(c)))
                  for a in ALBUMS if leads(a))


def oracle(db):
    """Per peer, the albums and the photos visible from the closed files (nothing for a peer that is not
    active)."""
    viewers = []
    for peer, (account, state, groups) in PEERS.items():
        live = sorted(g for g in groups if g not in {GROUPS[r] for r in REMOVED_GROUPS})
        viewers.append("%s:%s" % (account, ",".join(live)))
    lines = tool(os.path.join(HERE, "album_permissions_oracle.py"), db, TABLE, *viewers).splitlines()
    shown = {int(r) for r in sql(db, "SELECT imageid FROM images WHERE present = 1 AND hidden = 0;").split()}
    out = {}
    for peer, line in zip(PEERS, lines):
        account, state, _ = PEERS[peer]
        entity, albums, photos = line.split("|")
        expect(entity == account, "oracle line %r" % line)
        albums = set() if albums == "-" else {int(a) for a in albums.split(",")}
        photos = set() if photos == "-" else {int(p) for p in photos.split(",")}
        out[peer] = (albums, photos & shown) if state == 0 else (set(), set())
    return out


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    if os.geteuid() != 0:
        print("skipped: the server runs in private mount and IPC namespaces, which needs root")
        return 77
    program, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    shutil.rmtree(work, ignore_errors=True)
    library, user, photos = (os.path.join(work, n) for n in ("lib", "user", "photos"))
    os.makedirs(photos)
    tool(os.path.join(HERE, "gen_old_library.py"), "30", library)
    Server(program, library, user, 1).stop()
    db = os.path.join(library, "Vellumo Data", "library.db")

    # The generated library's own rows make way for the fixture's.
    statements, files = ["DELETE FROM album_images; DELETE FROM faces; DELETE FROM image_files;"
                         " DELETE FROM images; DELETE FROM albums;\n"], {}
    for n, (albums, hidden, present, kind) in PHOTOS.items():
        path = os.path.join(photos, "photo_%d.%s" % (n, kind))
        tool(os.path.join(HERE, "photo_fixture.py"), kind, path, "400" if n == 1 else "64", "300" if n == 1 else "48",
             str(n))
        files[n] = path
        statements.append(
            "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, add_date,"
            " serial_number, processed, hidden, present) VALUES (%d, %d, '%s', %d, %d, '2020010%dT000000',"
            " '20200101T000000', 1, 2, %d, %d);\n" % (
                n, os.path.getsize(path), tool(os.path.join(HERE, "photo_fixture.py"), "tiger", path),
                400 if n == 1 else 64, 300 if n == 1 else 48, n, int(hidden), int(present)))
        statements.append("INSERT INTO image_files(file_path, imageid) VALUES ('%s', %d);\n" % (path, n))
    for a, (parent, atype, name, entities) in ALBUMS.items():
        statements.append("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
                          " (%d, %s, '%s', '%s');\n" % (a, "NULL" if parent is None else parent, atype, name))
    for n, (albums, _, _, _) in PHOTOS.items():
        for a in sorted(albums):
            statements.append("INSERT INTO album_images(albumid, imageid) VALUES (%d, %d);\n" % (a, n))
    statements.append("CREATE TABLE %s (album_type TEXT, albumid INTEGER, entityid TEXT, permission INTEGER"
                      " NOT NULL, PRIMARY KEY (album_type, albumid, entityid));\n" % TABLE)
    for a, (_, _, _, entities) in ALBUMS.items():
        for e in sorted(entities):
            statements.append("INSERT INTO %s(album_type, albumid, entityid, permission) VALUES"
                              " (NULL, %d, '%s', 1);\n" % (TABLE, a, e))
    statements.append("INSERT OR REPLACE INTO config_vars(name, val) VALUES"
                      " ('account/me/table/album_permissions', '\"%s\"'),"
                      " ('account/me/sharing/enable', 'true');\n" % TABLE)
    sql(db, "".join(statements))

    user_db = os.path.join(user, "vellumo.db")
    marker = sql(user_db, "SELECT name FROM pragma_table_info('peer_groups') LIMIT 1;").strip()
    sql(user_db, "".join(
        ["INSERT OR REPLACE INTO config_vars(name, val) VALUES ('reg/user/AccountId', '\"me\"');\n"] +
        ["INSERT INTO peers(peerid, account_id, peer_state) VALUES (%d, '%s', %d);\n" % (p, a, s)
         for p, (a, s, _) in PEERS.items()] +
        ["INSERT INTO peer_groups(groupid, group_guid, group_name) VALUES (%d, '%s', 'G');\n" % g
         for g in GROUPS.items()] +
        ["INSERT INTO peers_in_groups(groupid, peerid) VALUES (%d, %d);\n" % (g, p)
         for p, (_, _, guids) in PEERS.items() for g, guid in GROUPS.items() if guid in guids] +
        # The removed group is soft-deleted, kept for undo.
        ["UPDATE peer_groups SET %s = 1 WHERE groupid = %d;\n" % (marker, g) for g in REMOVED_GROUPS]))

    grants = oracle(db)
    visible = {peer: photos for peer, (_, photos) in grants.items()}
    expect(visible[1] == {1, 2} and visible[2] == {1, 7}, "the fixture's grants: %r" % visible)
    hashes = {n: tool(os.path.join(HERE, "photo_fixture.py"), "tiger", p) for n, p in files.items()}
    queries = [[], [{"albumids": [{"a": 1}, {"a": 2}, {"a": 4}]}], [{"branchids": [{"a": 1}]}],
               [{"imageids": [{"i": n} for n in PHOTOS]}], [{"text": "Beach"}]]
    for peer in PEERS:
        s = Server(program, library, user, peer)
        for query in queries:
            got = s.ok("photos", {"Query": query, "requestedDetails": 0})
            expected = visible[peer]
            # An album query lists the photos of the listed albums that the peer may see itself.
            listed = {1, 2, 4} if query and "albumids" in query[0] else {1, 2, 3} if query and "branchids" in query[0] \
                else None
            if listed is not None:
                seen = listed & grants[peer][0]
                expected = expected & {n for n, (albums, _, _, _) in PHOTOS.items() if albums & seen}
            expect(sorted(image_number(v) for v in got) == sorted(expected),
                   "peer %d photos %r: %r, expected %r" % (peer, query, got, sorted(expected)))
        got = sorted((album_number(r["AlbumId"]), album_number(r["ParentId"]), r["ImageCount"], r["ChildCount"])
                     for r in s.ok("albums", {"ImageCounts": True, "AlbumCounts": True}))
        expect(got == expected_albums(*grants[peer]), "peer %d albums: %r, expected %r" % (
            peer, got, expected_albums(*grants[peer])))
        if PEERS[peer][1] != 0:
            expect(s.ok("getPhotoBlock", {"FileHash": hashes[1], "Offset": 0, "Size": 16}) == [],
                   "peer %d: a block" % peer)
        for n in PHOTOS:
            if PEERS[peer][1] != 0 or n in visible[peer]:
                continue
            for method, args in (("getPhotoBlock", {"FileHash": hashes[n], "Offset": 0, "Size": 16}),
                                 ("getThumbnail", {"FileHash": hashes[n]}),
                                 ("getThumbnail", {"ImageId": {"i": n}})):
                error, _ = s.call(method, args)
                expect(error is not None and "image not found" in error,
                       "peer %d %s of photo %d: %r" % (peer, method, n, error))
        for n in sorted(visible[peer]):
            record = [r for r in s.ok("photos", {"Query": [{"imageid": {"i": n}}]})]
            expect(len(record) == 1 and record[0]["FileHash"] == hashes[n], "peer %d record of %d" % (peer, n))
            with open(files[n], "rb") as f:
                whole = f.read()
            for size in (16384, 100000):
                assembled = b""
                while True:
                    block = binary(s.ok("getPhotoBlock", {"FileHash": hashes[n], "Offset": len(assembled),
                                                          "Size": size}))
                    expect(len(block) <= 65536, "a block of %d bytes" % len(block))
                    if not block:
                        break
                    assembled += block
                expect(assembled == whole, "peer %d photo %d reassembled at %d" % (peer, n, size))
            for args in ({"Size": 0, "Offset": 0}, {"Size": 10, "Offset": -1}):
                error, _ = s.call("getPhotoBlock", dict(args, FileHash=hashes[n]))
                expect(error is not None and "invalid offset or size" in error, "%r: %r" % (args, error))
        if PEERS[peer][1] == 0 and peer in (1, 2):
            picture_checks(s, work, hashes, files, peer, visible[peer])
        s.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
