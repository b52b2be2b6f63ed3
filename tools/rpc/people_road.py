#!/usr/bin/python3
"""People and faces through a running engine, checked with Python's sqlite3 on the closed library file.

  people_road.py ENGINE WORKDIR

Makes a version-30 library in WORKDIR/lib (tools/gen_old_library.py) with a dozen JPEGs of
tools/photo_fixture.py in its folder (one 1000 x 800, one 50 x 50), lets the engine take them in and stops
it. Then, on the closed file: a quarter turn on one photo, "processed" 1 on all, detected faces (boxes,
eyes, "dirty_sem" 0) and one drawn face ("dirty_sem" NULL). Each engine runs under `unshare --mount --ipc`
with a private /tmp and a HOME of its own (needs root); the client speaks JSON lines
(tools/rpc/json_lines.py):

- "newPerson" with names, external ids and a Facebook id, and the log line of the refused id;
- "people" {"requestedDetails": 3} with the person's ids and counts;
- "assignFaces" of three faces, the counts after it, and "undo", after which
  tools/compare_library_rows.py finds between the closed files before and after only the change counters
  and the automatic thumbnail choice (with its version) that assignments and their undo leave;
- "newFace" with a tag outside the photo and boxes on the turned photo;
- "updateTagPosition" with only "BBox": the face's serial number and its stored picture's.

Run with Debian's Python (PIL). Prints one line per failed check and exits 1 when any failed, else prints
"people ok".
"""
import os
import re
import shutil
import sqlite3
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import json_lines  # noqa: E402
from engine_run import Engine, log_text, make_old_library  # noqa: E402

failures = []


def check(cond, what, expected=None, got=None):
    if not cond:
        failures.append(f"{what}: expected {expected!r}, got {got!r}")
    return cond


def data_path(lib, name="library.db"):
    return os.path.join(lib, "Vellumo Data", name)


def connect(lib):
    con = sqlite3.connect(data_path(lib))
    con.execute("ATTACH DATABASE ? AS images", (data_path(lib, "images.db"),))
    con.execute("ATTACH DATABASE ? AS faces", (data_path(lib, "faces.db"),))
    return con


class Run:
    """One engine on the library, with a HOME of its own, settled and with a client."""

    count = 0

    def __init__(self, engine, work, lib):
        Run.count += 1
        self.home = os.path.join(work, "home%d" % Run.count)
        os.makedirs(self.home)
        self.engine = Engine(engine, lib, self.home)
        self.engine.wait_idle()
        self.client = json_lines.Client(self.engine.port, timeout=120)
        self.client.call("version", {"protocolVersion": 1})

    def call(self, method, args):
        r = self.client.call(method, args)
        if not check(r is not None and r.get("code") == 0, method, "code 0", r):
            return None
        return r.get("data")

    def stop(self):
        self.client.sock.close()
        self.engine.stop()


def make_photos(lib):
    sizes = [(1000, 800), (50, 50)] + [(64, 48)] * 10
    for n, (w, h) in enumerate(sizes):
        subprocess.run(["/usr/bin/python3", os.path.join(TOOLS, "photo_fixture.py"), "jpeg",
                        os.path.join(lib, "p%02d.jpg" % n), str(w), str(h), str(n + 1)], check=True)


def add_faces(lib):
    """The rows of the road; returns the image ids by file number and the face ids."""
    con = connect(lib)
    ids = {}
    for path, imageid in con.execute("SELECT file_path, imageid FROM image_files"):
        m = re.search(r"p(\d\d)\.jpg$", path)
        if m:
            ids[int(m.group(1))] = imageid
    check(sorted(ids) == list(range(12)), "photos taken in", list(range(12)), sorted(ids))
    con.execute("UPDATE images SET processed = 1")
    con.execute("UPDATE images SET manipulations = '[{\"rotate\": 90}]' WHERE imageid = ?", (ids[2],))
    con.execute("INSERT INTO persons (personid, first_name, thumb_auto, dirty_sem) VALUES (500, 'Drawn', 1, 1)")
    faces = []
    for n in range(5):
        cur = con.execute(
            "INSERT INTO faces (imageid, bbox_x, bbox_y, bbox_w, bbox_h, bbox_rotate, left_eye_x, left_eye_y,"
            " right_eye_x, right_eye_y, dirty_sem) VALUES (?, ?, 300, 120, 120, 0, ?, 280, ?, 280, 0)",
            (ids[0], 150 + 170 * n, 120 + 170 * n, 180 + 170 * n))
        faces.append(cur.lastrowid)
    cur = con.execute("INSERT INTO faces (imageid, personid, tag_x, tag_y) VALUES (?, 500, 30, 30)", (ids[1],))
    drawn = cur.lastrowid
    con.execute("UPDATE persons SET thumbid = ? WHERE personid = 500", (drawn,))
    # Candidates of the faces that stay unassigned.
    con.execute("INSERT INTO face_suspects (faceid, personid, vmk_score) VALUES (?, 500, 0.5)", (faces[4],))
    con.commit()
    con.close()
    return ids, faces, drawn


def compare(before, after, ignore):
    r = subprocess.run([sys.executable, os.path.join(TOOLS, "compare_library_rows.py"), before, after,
                        "--ignore", ",".join(ignore)], capture_output=True, text=True)
    return r.returncode, r.stdout.strip()


def road(engine, work):
    lib = os.path.join(work, "lib")
    make_old_library(lib)
    make_photos(lib)
    r = Run(engine, work, lib)
    r.stop()
    ids, faces, drawn = add_faces(lib)

    # Creation and the listing.
    r = Run(engine, work, lib)
    ann = r.call("newPerson", {"FirstName": "  Ann ", "ExternalIds": ["vedezo:9", "bogus:1"], "FacebookID": "77"})
    check(isinstance(ann, int), "newPerson reply", "an integer id", ann)
    r.call("version", {"protocolVersion": 1})
    check("addPerson: invalid external id: bogus:1" in log_text(r.home), "log of the refused id",
          "addPerson: invalid external id: bogus:1", None)
    listed = r.call("people", {"requestedDetails": 3}) or []
    mine = [p for p in listed if p.get("PersonId") == ann]
    if check(len(mine) == 1, "people lists Ann", 1, listed):
        p = mine[0]
        check(p.get("FirstName") == "Ann", "FirstName", "Ann", p.get("FirstName"))
        ext = p.get("ExternalIds") or []
        check(len(ext) == 3 and ext[:2] == ["facebook:77", "vedezo:9"] and re.fullmatch(r"vl:[a-z2-7]{21}", ext[2]),
              "ExternalIds", ["facebook:77", "vedezo:9", "vl:<21 base32>"], ext)
        check(p.get("FacebookID") == "77", "FacebookID", "77", p.get("FacebookID"))
        check(p.get("PrimeSuspectCount") == p.get("SuspectCount") and p.get("SecondarySuspectCount") == 0,
              "suspect counts", "Prime = Suspect, Secondary 0", p)
    r.stop()

    # An assignment and its undo.
    before = os.path.join(work, "before")
    shutil.copytree(os.path.join(lib, "Vellumo Data"), before)
    r = Run(engine, work, lib)
    record = r.call("assignFaces", {"FaceIds": [f * 16 + 7 for f in faces[:3]], "PersonId": ann})
    check(isinstance(record, dict) and "ops" in record, "assignFaces reply", "an undo record", record)
    counted = r.call("people", {"PersonIds": [ann], "requestedDetails": 2}) or [{}]
    check(counted[0].get("ConfirmedCount") == 3, "ConfirmedCount after the assignment", 3, counted)
    r.call("undo", {"handle": record})
    r.stop()
    after = os.path.join(work, "after")
    shutil.copytree(os.path.join(lib, "Vellumo Data"), after)
    code, out = compare(os.path.join(before, "library.db"), os.path.join(after, "library.db"),
                        ["faces.dirty_sem", "persons.dirty_sem", "persons.thumb_auto", "persons.serial_number"])
    check(code == 0, "rows after the undo", "equal", out)

    # Drawn faces and a moved box.
    r = Run(engine, work, lib)
    made = r.call("newFace", {"ImageId": ids[0] * 16 + 5, "Tag": [5000, 5000]})
    check(isinstance(made, dict) and set(made) == {"FaceId", "PersonId"}, "newFace reply", "FaceId, PersonId", made)
    turned = r.call("newFace", {"ImageId": ids[2] * 16 + 5, "Box": [100, 100, 50, 60], "PersonId": ann})
    turned30 = r.call("newFace", {"ImageId": ids[2] * 16 + 5, "Box": [100, 100, 50, 60, 30], "PersonId": ann})
    r.call("updateTagPosition", {"FaceId": faces[4] * 16 + 7, "BBox": [100, 100, 200, 200]})
    r.stop()

    con = connect(lib)
    if isinstance(made, dict):
        tag = con.execute("SELECT tag_x, tag_y FROM faces WHERE faceid = ?", ((made["FaceId"] - 7) // 16,)).fetchone()
        check(tag == (999, 799), "tag of the new face", (999, 799), tag)
    for reply, angle in ((turned, -90.0), (turned30, -60.0)):
        if isinstance(reply, dict):
            got = con.execute("SELECT bbox_rotate FROM faces WHERE faceid = ?", ((reply["FaceId"] - 7) // 16,)).fetchone()
            check(got == (angle,), "bbox_rotate on the turned photo", angle, got)
    serials = con.execute("SELECT f.serial_number, x.serial_number FROM faces f LEFT JOIN faces.face_extracted x "
                          "ON x.faceid = f.faceid WHERE f.faceid = ?", (faces[4],)).fetchone()
    check(serials == (1, 1), "serial numbers of the moved face and its picture", (1, 1), serials)
    con.close()


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    engine, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)
    try:
        road(engine, work)
    except Exception as e:  # a broken road is one failure line, not a trace
        failures.append("road stopped: %r" % (e,))
    for f in failures:
        print(f)
    if failures:
        return 1
    print("people ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
