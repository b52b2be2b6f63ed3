#!/usr/bin/python3
"""Face detection survives an engine killed in the middle of it.

  face_detection_kill.py ENGINE WORKDIR MODELS

Two hundred photos go into a version-30 library: the twenty photos of face_detection_road.py (some turned
by Exif orientation 6, some with two identities) ten times over, the copies told apart by their Exif
description.
The engine (detection on, "models-path" a copy of MODELS) is killed with SIGKILL while it detects, once
after each of a few counts of started detections, and started again; a last run detects what remains. Then, on the closed files:
every photo has "processed" 2 and exactly one face row per planted face (nothing doubled), each face has
one template row and one picture row, and `PRAGMA integrity_check` is "ok" for every database file.

Each engine runs under `unshare --mount --ipc` with a private /tmp and a HOME of its own (needs root).
Prints one line per failed check and exits 1 when any failed, else prints "killed detection ok".
"""
import glob
import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import face_detection_road as road  # noqa: E402
from engine_run import Engine, log_files, log_text  # noqa: E402
from face_road import DETECTED, check, connect, data_path, prepare, report, wait_in_logs  # noqa: E402

# Each kind ten times: the copies hold the same pixels (placements whose faces the engine's models find
# with eyes and template) and differ as files by their Exif description, since the library takes a file
# once per content.
PHOTOS = tuple(p + ("copy %d" % k,) for k in range(10) for p in road.PHOTOS)
# Kills after this many detections have started in the run (each run's own log file): early in the
# first run, while the library worker still takes photos in, and later in the others.
KILL_AFTER = (3, 40, 75)
# The waits of this check: the kills follow the started detections closely.
WAIT = {"timeout": 300, "period": 0.05}


def unprocessed(lib):
    con = connect(lib)
    n = con.execute("SELECT count(*) FROM images WHERE processed IS NULL OR processed < 2").fetchone()[0]
    con.close()
    return n


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    engine, work, models = (os.path.abspath(a) for a in argv[1:4])
    os.makedirs(work, exist_ok=True)
    lib, sidecars, copy = prepare(work, PHOTOS, models)
    home = os.path.join(work, "home")
    os.makedirs(home)
    for count in KILL_AFTER:
        skip = log_files(home)
        e = Engine(engine, lib, home, detection=True, models_path=copy)
        started = wait_in_logs(home, "do_face_detection: detect faces", count, skip, **WAIT)
        e.proc.kill()
        e.proc.wait()
        check(started, "detections started before the kill", count,
              log_text(home, skip).count("do_face_detection: detect faces"))
    remaining = unprocessed(lib)
    # The kills came before the end: photos are left to detect (or to take in).
    check(remaining > 0, "photos left by the kills", "some", remaining)
    skip = log_files(home)
    e = Engine(engine, lib, home, detection=True, models_path=copy)
    try:
        check(wait_in_logs(home, DETECTED, remaining, skip, **WAIT), "remaining photos detected", remaining,
              log_text(home, skip).count(DETECTED))
    finally:
        e.stop()
    road.check_library(lib, sidecars)
    con = connect(lib)
    for what, sql in (("template rows", "SELECT faceid, count(*) FROM templates.face_templates GROUP BY faceid"),
                      ("picture rows", "SELECT faceid, count(*) FROM faces.face_extracted GROUP BY faceid")):
        doubled = [r for r in con.execute(sql) if r[1] != 1]
        check(not doubled, what + " once per face", [], doubled)
        orphans = con.execute(sql.replace(", count(*)", "").replace(" GROUP BY faceid", "") +
                              " EXCEPT SELECT faceid FROM faces").fetchall()
        check(not orphans, what + " of live faces only", [], orphans)
    con.close()
    for path in sorted(glob.glob(data_path(lib, "*.db"))):
        c = sqlite3.connect(path)
        result = c.execute("PRAGMA integrity_check").fetchone()[0]
        c.close()
        check(result == "ok", os.path.basename(path) + " integrity", "ok", result)
    return report("killed detection ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
