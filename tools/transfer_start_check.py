#!/usr/bin/env python3
"""A photo transfer started from B's interface, end to end between two real engines against the relay
stand-in (tools/relay), inside the rig's namespace (tools/rig/rig.py wrap; needs root, skipped with 77
otherwise).

    rig.py wrap --endpoints VL_ENDPOINTS -- python3 transfer_start_check.py ENGINE WORKDIR

A's library holds the album "Trip" (files of 16384 and 16385 bytes, a PNG, one of half a megabyte and a
hidden photo) and the album "Home". While both engines run, A's user allows "Trip" to B's account
("albumsSetPermissions") and switches sharing on ("librarySetState"). B's user finds A's library
("peerLibraries") and its album ("peerAlbums") and starts the transfer of "Trip" into albums of type
"event" ("transferStart"). Then B's library root holds byte-identical copies of the visible photos of
"Trip" (cmp; their Tiger digests, from libgcrypt, are their file hashes), each imported once and placed in
B's album "Trip"; the transfer's rows are at 4; the hidden and the unshared photo are not in B's library;
"transferGet" reports the transfer's rows in state 4; the transfer folder is empty.
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import transfer_rig as rig  # noqa: E402
from transfer_rig import Failed, expect, wait  # noqa: E402

# name: (size padded to, album, hidden, kind)
PHOTOS = {
    "exact.jpg": (16384, "Trip", False, "jpeg"),
    "over.jpg": (16385, "Trip", False, "jpeg"),
    "drawing.png": (None, "Trip", False, "png"),
    "half.jpg": (512 * 1024 + 3, "Trip", False, "jpeg"),
    "hidden.jpg": (None, "Trip", True, "jpeg"),
    "private.jpg": (None, "Home", False, "jpeg"),
}
SHARED = ("exact.jpg", "over.jpg", "drawing.png", "half.jpg")


def run(engine, work):
    pair = rig.Pair(engine, work)
    rows = pair.library_a(PHOTOS)
    hashes = {n: rows[n][2] for n in PHOTOS}
    pair.create_library("b1")
    pair.start_relay()
    try:
        pair.start("a1")
        pair.start("b1")
        a = pair.ui("a1")
        try:
            bob = [p["PeerId"] for p in a.ok("vellersGet", {}) or [] if p.get("AccountId") == "acct-b"]
            expect(len(bob) == 1, "A's peers of B's account: %r" % bob)
            # The interface's album ids are typed: the row id times 16, plus 3.
            a.ok("albumsSetPermissions", {"AlbumId": rig.TRIP * 16 + 3, "Allow": bob})
            a.ok("librarySetState", {"sharing_enable": True})
        finally:
            a.close()
        b = pair.ui("b1")
        try:
            libraries = lambda: [l for l in b.ok("peerLibraries", {}) or []  # noqa: E731
                                 if l.get("LibraryId", [None])[0] == pair.ids["a1"]]
            expect(wait(libraries, 120), "B never listed A's library; B's log ends:\n%s" % pair.logs("b1")[-4000:])
            library = libraries()[0]["LibraryId"]
            albums = b.ok("peerAlbums", {"LibraryId": library})
            trip = [al["AlbumId"] for al in albums or [] if al.get("Name") == "Trip"]
            expect(len(trip) == 1 and all(al.get("Name") != "Home" for al in albums),
                   "A's albums as B sees them: %r" % albums)
            started = b.ok("transferStart", {"LibraryId": library, "PeerAlbumIds": trip, "Type": "event"})
            expect(isinstance(started, dict) and "TransferId" in started, "transferStart: %r" % started)
            expect(started.get("ImagesNotCopied") == 0, "transferStart: %r" % started)
            jpgs = lambda: [f for f in pair.root_files() if f.endswith(".jpg")]  # noqa: E731
            expect(wait(lambda: len(jpgs()) == len(SHARED), 240),
                   "B's library root holds %r; B's log ends:\n%s" % (jpgs(), pair.logs("b1")[-6000:]))
            expect(wait(lambda: pair.logs("b1").count("EXEC INSERT INTO main.image_files") >= len(SHARED), 120),
                   "B's worker did not import the files")
            listed = [t for t in b.ok("transferGet", {}) or [] if t.get("TransferId") == started["TransferId"]]
            expect(len(listed) == len(SHARED) and all(t.get("State") == 4 for t in listed),
                   "transferGet: %r" % listed)
        finally:
            b.close()
        messages = rig.relay_messages(pair.relay)
        requests = [h for t, i, h in messages if t == "transfer_request" and i == [pair.ids["a1"]]]
        replies = [h for t, i, h in messages if t == "transfer_reply" and i and i[0] == pair.ids["b1"]]
        visible = sorted(hashes[n] for n in SHARED)
        expect(requests and requests[0] == visible, "B's requests: %r" % requests)
        expect(replies and replies[0] == visible, "A's replies: %r" % replies)
    finally:
        pair.close()

    pair.check_copies(hashes, SHARED)
    states, images = pair.b_rows()
    expect(states == {hashes[n]: [(4, 1)] for n in SHARED}, "B's rows: %r" % states)
    expect(images == len(SHARED), "B's image count %d" % images)
    expect(pair.b_thumbnails() == sorted(hashes[n] for n in SHARED), "B's thumbnails: %r" % pair.b_thumbnails())
    in_trip = rig.sqlite(pair.db["b1"], "SELECT i.file_hash FROM album_images ai JOIN albums a USING (albumid)"
                                        " JOIN images i USING (imageid) WHERE a.album_name = 'Trip' AND"
                                        " a.album_type = 'event';").split()
    expect(sorted(in_trip) == sorted(hashes[n] for n in SHARED), "B's album Trip: %r" % in_trip)
    files = rig.sqlite(pair.db["b1"], "SELECT imageid, count(*) FROM image_files GROUP BY imageid;").split()
    expect(len(files) == len(SHARED) and all(f.endswith("|1") for f in files), "B's image files: %r" % files)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("transfer_start_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
        return rig.SKIP
    engine = os.path.abspath(argv[1])
    os.makedirs(argv[2], exist_ok=True)
    work = tempfile.mkdtemp(prefix="transfer-start-", dir=os.path.abspath(argv[2]))
    try:
        run(engine, work)
    except Failed as e:
        print("transfer_start_check: FAILED: %s" % e)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("transfer_start_check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
