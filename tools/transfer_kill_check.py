#!/usr/bin/env python3
"""Photo transfers between two real engines while either engine is killed (kill -9) at random moments,
against the relay stand-in (tools/relay), inside the rig's namespace (tools/rig/rig.py wrap; needs root,
skipped with 77 otherwise).

    rig.py wrap --endpoints VL_ENDPOINTS -- python3 transfer_kill_check.py ENGINE WORKDIR [SEED]

A shares the album "Trip" of four photos (one of 64 blocks of 16384 bytes exactly, three of one to two
megabytes) with B's account; B's library is prepared with sqlite3: image rows of A's photos, not present,
and waiting transfer rows for A's account. A few times (KILLS, 3 unless the environment says otherwise)
the check waits until B holds a random share of the bytes still missing (or, one time in four, a random
fraction of a second after the last start), kills A or B (chosen at random) and starts it again. The seed
(random unless given) is printed first; the same seed chooses the same shares and engines (the moments
follow the engines' progress). At the end B holds each photo once and whole: one byte-identical file per
hash in its library root (no "_0" copy), imported once, the rows at 4, the image count unchanged, an
empty transfer folder.
"""
import os
import random
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import transfer_rig as rig  # noqa: E402
from transfer_rig import Failed, expect, wait  # noqa: E402

PHOTOS = {
    "blocks.jpg": (64 * rig.BLOCK, "Trip", False, "jpeg"),
    "one.jpg": (1024 * 1024 + 5, "Trip", False, "jpeg"),
    "two.jpg": (2 * 1024 * 1024 + 9, "Trip", False, "jpeg"),
    "three.jpg": (1536 * 1024 + 1, "Trip", False, "jpeg"),
}


def run(engine, work, rng):
    pair = rig.Pair(engine, work)
    rows = pair.library_a(PHOTOS)
    pair.share_trip_with_b()
    hashes = {n: rows[n][2] for n in PHOTOS}
    sizes = {n: rows[n][1] for n in PHOTOS}
    total = sum(sizes.values())
    pair.library_b_waiting(rows, PHOTOS)
    pair.start_relay()

    def held():
        """The bytes that B holds: whole files in its root, partial ones in its transfer folder."""
        n = 0
        for name in PHOTOS:
            whole = os.path.join(pair.libs["b1"], rig.file_name(hashes[name]) + ".jpg")
            part = os.path.join(pair.transfer, rig.file_name(hashes[name]))
            if os.path.exists(whole):
                n += sizes[name]
            elif os.path.exists(part):
                try:
                    n += os.path.getsize(part)
                except OSError:
                    pass
        return n

    kills = int(os.environ.get("KILLS", "3"))
    try:
        pair.start("a1")
        pair.start("b1")
        for i in range(kills):
            fraction = rng.random()
            victim = rng.choice(("a1", "b1"))
            if rng.random() < 0.25:
                # A moment within a second of the last start: the start-up, the exchange, the thumbnails.
                time.sleep(fraction)
                moment = "%.2f s after the last start" % fraction
            else:
                # A random share of the bytes still missing, so that the kill falls within the transfer.
                now = held()
                share = min(total - 1, now + 1 + int(fraction * max(0, total - 2 - now)))
                expect(wait(lambda: held() >= share, 240), "kill %d: B holds %d of %d bytes, waited for %d; B's"
                       " log ends:\n%s" % (i, held(), total, share, pair.logs("b1")[-6000:]))
                moment = "waited for %d bytes" % share
            at = held()
            pair.kill(victim)
            print("transfer_kill_check: kill %d: %s at %d of %d bytes (%s)" % (i, victim, at, total, moment),
                  flush=True)
            pair.start(victim)
        jpgs = lambda: [f for f in pair.root_files() if f.endswith(".jpg")]  # noqa: E731
        expect(wait(lambda: len(jpgs()) >= len(PHOTOS), 300),
               "B's library root holds %r; B's log ends:\n%s" % (jpgs(), pair.logs("b1")[-6000:]))
        imported = lambda: rig.sqlite(pair.db["b1"], "SELECT count(*) FROM image_files;").strip()  # noqa: E731
        # The running engine holds its database: the import is read from its log, then from the file.
        expect(wait(lambda: pair.logs("b1").count("EXEC INSERT INTO main.image_files") >= len(PHOTOS), 120),
               "B's worker did not import the files; B's log ends:\n%s" % pair.logs("b1")[-6000:])
    finally:
        pair.close()

    pair.check_copies(hashes, PHOTOS)
    states, images = pair.b_rows()
    expect(states == {hashes[n]: [(4, 1)] for n in PHOTOS}, "B's rows: %r" % states)
    expect(images == len(PHOTOS), "B's image count %d" % images)
    expect(imported() == str(len(PHOTOS)), "B's image files: %s" % imported())


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__)
        return 2
    if os.environ.get("RIG_MODE") != "lo":
        print("transfer_kill_check: runs inside tools/rig/rig.py wrap (needs root); skipped")
        return rig.SKIP
    seed = int(argv[3]) if len(argv) == 4 else random.SystemRandom().randrange(1 << 32)
    print("transfer_kill_check: seed %d" % seed, flush=True)
    engine = os.path.abspath(argv[1])
    os.makedirs(argv[2], exist_ok=True)
    work = tempfile.mkdtemp(prefix="transfer-kill-", dir=os.path.abspath(argv[2]))
    try:
        run(engine, work, random.Random(seed))
    except Failed as e:
        print("transfer_kill_check: FAILED (seed %d): %s" % (seed, e))
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("transfer_kill_check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
