#!/usr/bin/env python3
"""Photo transfers between two real engines against the relay stand-in (tools/relay), inside the rig's
namespace (tools/rig/rig.py wrap; needs root, skipped with 77 otherwise).

    rig.py wrap --endpoints VL_ENDPOINTS -- python3 transfer_check.py ENGINE WORKDIR

Accounts A (engine a1) and B (engine b1) are active peers of each other. A's library holds seven photos:
files of 16384 and 16385 bytes, two of a few megabytes and a PNG in the album "Trip", which A shares with
B's account; a hidden photo of "Trip"; and a photo of an album that A does not share. B's library is
prepared with sqlite3 before B starts: image rows with A's hashes and sizes, not present, and waiting
transfer rows for A's account. The check:
- B killed while a file is partly in its transfer folder, then started again; A killed while B fetches
  the next one, B pausing it and resuming at its offset once A is back;
- B's request lists every hash ascending and once, A's reply exactly the shared visible ones; B asks for
  each thumbnail before the file's first block, and for blocks of 16384 bytes;
- an engine of B's account asking for the hidden and the unshared photo gets no reply (asked then for a
  shared one, it gets that); once A's user has set B aside (state 3), it gets nothing for a shared one;
- B ends with byte-identical files in its library root whose Tiger digests (libgcrypt, through
  photo_fixture.py) are their file hashes, the rows of those photos at 4, the others at 0, one thumbnail
  each, and an empty transfer folder.
"""
import os
import re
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
    "hidden.jpg": (None, "Trip", True, "jpeg"),
    "private.jpg": (None, "Home", False, "jpeg"),
    "large.jpg": (3 * 1024 * 1024 + 7, "Trip", False, "jpeg"),
    "later.jpg": (3 * 1024 * 1024 + 11, "Trip", False, "jpeg"),
}
SHARED = ("exact.jpg", "over.jpg", "drawing.png", "large.jpg", "later.jpg")
CALL = r'"method": "%s",\s*"args": \{\s*"FileHash":\s*"([^"]+)"'
BLOCK_CALL = r'"method": "getPhotoBlock",\s*"args": \{\s*"FileHash": "([^"]+)",\s*"Offset": (\d+),\s*"Size": (\d+)'


def partial_file(pair, hashes, name):
    path = os.path.join(pair.transfer, rig.file_name(hashes[name]))
    size = PHOTOS[name][0]
    return path, lambda: os.path.exists(path) and 0 < os.path.getsize(path) < size


def run(engine, work):
    pair = rig.Pair(engine, work)
    rows = pair.library_a(PHOTOS)
    pair.share_trip_with_b()
    hashes = {n: rows[n][2] for n in PHOTOS}
    pair.library_b_waiting(rows, PHOTOS)
    pair.start_relay()
    r = pair.relay
    ids = pair.ids
    try:
        for name in ("a1", "b1"):
            pair.start(name)
        # B killed while the large file is partly in its transfer folder, then started again: the file
        # arrives whole and once.
        large, partial = partial_file(pair, hashes, "large.jpg")
        expect(wait(partial, 240), "no partial file in B's transfer folder; B's log ends:\n%s"
               % pair.logs("b1")[-6000:])
        pair.kill("b1")
        expect(os.path.exists(large), "the partial file after the kill")
        pair.start("b1")
        # A killed while B fetches the next large file: B pauses it; when A is back and announces its
        # library again, B goes on at the offset it had.
        later, partial = partial_file(pair, hashes, "later.jpg")
        expect(wait(partial, 240), "no partial later.jpg; B's log ends:\n%s" % pair.logs("b1")[-6000:])
        pair.kill("a1")
        expect(wait(lambda: "photo_downloader: peer returned error (" in pair.logs("b1"), 120),
               "B logged no peer error; B's log ends:\n%s" % pair.logs("b1")[-6000:])
        paused_at = os.path.getsize(later)
        expect(0 < paused_at < PHOTOS["later.jpg"][0], "later.jpg paused at %d" % paused_at)
        before = len(pair.logs("b1"))
        pair.start("a1")
        jpgs = lambda: [f for f in pair.root_files() if f.endswith(".jpg")]  # noqa: E731
        expect(wait(lambda: len(jpgs()) == len(SHARED), 240),
               "B's library root holds %r; B's log ends:\n%s" % (jpgs(), pair.logs("b1")[-6000:]))
        # The worker takes them in (the running engine keeps its database to itself).
        expect(wait(lambda: pair.logs("b1").count("EXEC INSERT INTO main.image_files") >= len(SHARED), 120),
               "B's worker imported: %r" % [l for l in pair.logs("b1").splitlines() if "image_files (" in l])
        # B's own record of its calls (a session that went direct is not in the relay's log): the
        # thumbnail of each photo before its first block, blocks of 16384 bytes, and nothing for what A
        # does not serve.
        log = pair.logs("b1")
        calls = re.findall(BLOCK_CALL, log)
        expect({c[0] for c in calls} == {hashes[n] for n in SHARED}, "B's block calls: %r" % {c[0] for c in calls})
        expect(all(c[2] == str(rig.BLOCK) for c in calls), "B's block sizes")
        thumbs = [(m.start(), m.group(1)) for m in re.finditer(CALL % "getThumbnail", log)]
        blocks = [(m.start(), m.group(1)) for m in re.finditer(CALL % "getPhotoBlock", log)]
        for n in SHARED:
            first_thumb = min([at for at, h in thumbs if h == hashes[n]], default=None)
            first_block = min(at for at, h in blocks if h == hashes[n])
            expect(first_thumb is not None and first_thumb < first_block,
                   "B asked for the thumbnail of %s at %r, its first block at %d" % (n, first_thumb, first_block))
        resumed = re.findall(r'"method": "getPhotoBlock",\s*"args": \{\s*"FileHash": "%s",\s*"Offset": (\d+),'
                             % re.escape(hashes["later.jpg"]), pair.logs("b1")[before:])
        expect(resumed and int(resumed[0]) == paused_at, "later.jpg resumed at %r, paused at %d"
               % (resumed[:2], paused_at))
        messages = rig.relay_messages(r)
        requests = [h for t, i, h in messages if t == "transfer_request" and i == [ids["a1"]]]
        replies = [h for t, i, h in messages if t == "transfer_reply" and i and i[0] == ids["b1"]]
        expect(requests and requests[0] == sorted(set(hashes.values())), "B's requests: %r" % requests)
        expect(replies and replies[0] == sorted(hashes[n] for n in SHARED), "A's replies: %r" % replies)
        # An engine of B's account that A sees online asks for what A does not serve it: no reply. Asked
        # afterwards for a shared photo, A answers it, so the first request was read and refused.
        pair.stop("b1")
        ve = r.add_virtual_engine(rig.relay.VirtualEngine("c" * 40, [rig.scenario.account_hash("acct-b")]))
        ve.notify_once([ids["a1"]], {"type": "online", "account": "acct-b", "link": rig.LINK},
                       [rig.scenario.account_hash("acct-b")])
        expect(wait(lambda: "c" * 40 in pair.logs("a1"), 60), "A did not take the virtual engine online")
        ve.notify_once([ids["a1"]], {"type": "transfer_request", "hashes": sorted([hashes["hidden.jpg"],
                                                                                    hashes["private.jpg"]])})
        ve.notify_once([ids["a1"]], {"type": "transfer_request", "hashes": [hashes["exact.jpg"]]})
        got = lambda: [d["message"]["hashes"] for method, d in list(ve.received)  # noqa: E731
                       if method == "peer_message" and isinstance(d.get("message"), dict)
                       and d["message"].get("type") == "transfer_reply"]
        expect(wait(got, 60), "A never answered the virtual engine; A's log ends:\n%s" % pair.logs("a1")[-4000:])
        expect(got() == [[hashes["exact.jpg"]]], "A's replies to the virtual engine: %r" % got())
        # A's user sets B aside (state 3) while B's engine stays online: the same request gets nothing.
        ui = pair.ui("a1")
        try:
            bob = [p["PeerId"] for p in ui.ok("vellersGet", {}) or [] if p.get("AccountId") == "acct-b"]
            expect(len(bob) == 1, "A's peers of B's account: %r" % bob)
            ui.ok("vellersChangeState", {"PeerIds": bob, "State": 3})
        finally:
            ui.close()
        refused = "PeerMonitor: transfer request from a peer that is not active: " + "c" * 40
        ve.notify_once([ids["a1"]], {"type": "transfer_request", "hashes": [hashes["exact.jpg"]]})
        expect(wait(lambda: refused in pair.logs("a1"), 60),
               "A did not refuse the set-aside peer; A's log ends:\n%s" % pair.logs("a1")[-4000:])
        expect(got() == [[hashes["exact.jpg"]]], "A's replies after the peer was set aside: %r" % got())
    finally:
        pair.close()

    pair.check_copies(hashes, SHARED)
    states, images = pair.b_rows()
    for n in PHOTOS:
        want = [(4, 1)] if n in SHARED else [(0, 0)]
        expect(states.get(hashes[n]) == want, "B's rows of %s: %r" % (n, states.get(hashes[n])))
    expect(images == len(PHOTOS), "B's image count %d" % images)
    expect(pair.b_thumbnails() == sorted(hashes[n] for n in SHARED), "B's thumbnails: %r" % pair.b_thumbnails())


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("transfer_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
        return rig.SKIP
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
