"""What the face detection and recognition roads share (standard library only).

A road's failed checks are collected in `failures` and printed by `report`. `prepare` writes the road's
photos with `facegen photo` (tools/facegen), copies them into a new version-30 library and copies the
models beside it; `connect` opens the closed library with its attached databases, and `wait_in_logs`
waits for a count of log lines, such as finished detections, in an engine's logs.
"""
import os
import shutil
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOOLS, "facegen"))
from engine_run import log_text, make_old_library  # noqa: E402

DETECTED = "do_face_detection: done"

failures = []


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")
    return cond


def report(ok_line):
    """Prints the failures and returns 1 when there are any, else prints `ok_line` and returns 0."""
    for f in failures:
        print(f)
    if failures:
        return 1
    print(ok_line)
    return 0


def data_path(lib, name="library.db"):
    return os.path.join(lib, "Vellumo Data", name)


def connect(lib):
    """The library database with "images", "faces" and "templates" attached."""
    con = sqlite3.connect(data_path(lib))
    for name in ("images", "faces", "templates"):
        con.execute("ATTACH DATABASE ? AS %s" % name, (data_path(lib, name + ".db"),))
    return con


def write_photos(folder, photos):
    """JPEG photos face00.jpg, face01.jpg, ... in folder, one per (width, height, faces (identity, x, y,
    scale) in the upright picture, Exif orientation, seed[, Exif description]); returns {file name:
    sidecar}."""
    import photo

    os.makedirs(folder, exist_ok=True)
    sidecars = {}
    for n, (w, h, faces, orientation, seed, *description) in enumerate(photos):
        name = "face%02d.jpg" % n
        sidecars[name] = photo.write(os.path.join(folder, name), w, h, faces, fmt="jpeg", orientation=orientation,
                                     seed=seed, description=description[0] if description else None)
    return sidecars


def prepare(work, photos, models):
    """A version-30 library in WORK/lib holding the photos (written in WORK/photos) and a copy of the
    models folder in WORK/models: (library, {file name: sidecar}, models copy)."""
    lib = os.path.join(work, "lib")
    make_old_library(lib)
    sidecars = write_photos(os.path.join(work, "photos"), photos)
    for name in sidecars:
        shutil.copy(os.path.join(work, "photos", name), os.path.join(lib, name))
    copy = os.path.join(work, "models")
    shutil.copytree(models, copy)
    return lib, sidecars, copy


def wait_in_logs(home, text, count, skip=(), timeout=600, period=0.2):
    """True once the logs but the files in `skip` hold `text` `count` times, False when `timeout` seconds
    pass first; the logs are read every `period` seconds."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if log_text(home, skip).count(text) >= count:
            return True
        time.sleep(period)
    return False
