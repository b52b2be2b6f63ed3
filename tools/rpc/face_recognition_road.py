#!/usr/bin/python3
"""Face recognition through a running engine, checked with Python's sqlite3 on the closed library file.

  face_recognition_road.py ENGINE WORKDIR MODELS LIBVISIMARK_SDK

Makes a version-30 library in WORKDIR/lib (tools/gen_old_library.py) and copies into its folder a dozen
JPEG photos of `facegen photo` (tools/facegen) of four identities, one with two faces. Each engine runs
with detection on and "models-path" naming a copy of MODELS (the generator's engine preset) in WORKDIR,
under `unshare --mount --ipc` with a private /tmp and a HOME of its own (needs root); it talks only to
loopback. The road has three engine runs:

1. the photos are detected; the engine stops once every photo is;
2. a new engine groups the unidentified faces and goes idle ("FaceRecognition: queue empty (sleeping)",
   which the service logs only with nothing left to do). On the closed file every face has a cluster, and
   two faces share one exactly when their identities are equal;
3. a client makes a person with "newPerson" and gives it the faces of two photos of identity 0 with
   "assignFaces"; the engine is stopped, and a fourth engine settles the person's change and goes idle.
   On the closed file every other face of identity 0 has the person as "suspectid" with a
   "suspect_conf", and no face of another identity has a suggestion; the fourth engine's "getFaceDetails"
   lists the suggested faces under the person. Each suggestion's "suspect_conf" equals, within float32
   rounding, the score that tools/rpc/suggestion_scores.py recomputes from the stored templates with
   LIBVISIMARK_SDK.

The preset reads a face's identity wrongly about once in thirteen faces; the photos below were chosen so
that each of their faces reads its planted identity (tools/facegen/engine_check.py), and the generator
draws them the same on every run.

Run with Debian's Python (PIL, numpy). Prints one line per failed check and exits 1 when any failed, else
prints "face recognition ok".
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import json_lines  # noqa: E402
from engine_run import Engine, log_text, wait_for_log  # noqa: E402
from face_road import DETECTED, check, connect, prepare, report, wait_in_logs  # noqa: E402

# (width, height, faces (identity, x, y, scale) in the upright picture, Exif orientation, seed).
PHOTOS = (
    (480, 360, [(0, 160, 150, 2.0)], 1, 300),
    (480, 360, [(0, 300, 180, 2.0)], 1, 1301),
    (480, 360, [(0, 240, 170, 2.0)], 1, 302),
    (480, 360, [(0, 200, 190, 2.8284)], 1, 303),
    (480, 360, [(1, 160, 150, 2.0)], 1, 304),
    (480, 360, [(1, 300, 180, 2.0)], 1, 305),
    (480, 360, [(1, 260, 190, 2.0)], 6, 306),
    (480, 360, [(2, 200, 200, 2.0)], 1, 307),
    (480, 360, [(2, 330, 200, 2.0)], 1, 308),
    (480, 360, [(3, 180, 160, 2.0)], 1, 3309),
    (480, 360, [(2, 120, 180, 2.0), (3, 350, 170, 2.0)], 1, 310),
    (480, 360, [(0, 260, 190, 2.0)], 6, 311),
)
# The photos whose faces the person is given.
NAMED = ("face00.jpg", "face01.jpg")
# A face's stored box centre lies within this share of the planted box's width of the planted centre.
CENTRE_SHARE = 0.25
IDLE = "FaceRecognition: queue empty (sleeping)"


def identities(lib, sidecars):
    """{faceid: (file name, planted identity)} of the detected faces, matched to the sidecars by position."""
    con = connect(lib)
    out = {}
    rows = {os.path.basename(p): i for p, i in con.execute("SELECT file_path, imageid FROM image_files")}
    for name, sidecar in sorted(sidecars.items()):
        imageid = rows.get(name)
        if not check(imageid is not None, name + " imported", "a row", None):
            continue
        width, height = con.execute("SELECT image_width, image_height FROM images WHERE imageid = ?",
                                    (imageid,)).fetchone()
        frame = "upright" if [width, height] == [sidecar["upright"]["width"], sidecar["upright"]["height"]] \
            else "file"
        faces = con.execute("SELECT faceid, bbox_x, bbox_y FROM faces WHERE imageid = ?", (imageid,)).fetchall()
        check(len(faces) == len(sidecar["faces"]), name + " face rows", len(sidecar["faces"]), len(faces))
        for planted in sidecar["faces"]:
            g = planted[frame]
            near = [f for f in faces if ((f[1] - g["center"][0]) ** 2 + (f[2] - g["center"][1]) ** 2) ** 0.5
                    <= CENTRE_SHARE * g["box"][2]]
            if check(len(near) == 1, "%s face %d found" % (name, planted["identity"]), 1, faces):
                out[near[0][0]] = (name, planted["identity"])
    con.close()
    return out


def check_clusters(lib, faces):
    con = connect(lib)
    cluster = dict(con.execute("SELECT faceid, clusterid FROM faces WHERE personid IS NULL"))
    counts = dict(con.execute("SELECT clusterid, face_count FROM face_clusters"))
    con.close()
    for f, (name, identity) in sorted(faces.items()):
        check(cluster.get(f) is not None, "%s face %d clustered" % (name, identity), "a cluster", cluster.get(f))
    for a, (name_a, id_a) in sorted(faces.items()):
        for b, (name_b, id_b) in sorted(faces.items()):
            if a < b and cluster.get(a) is not None:
                check((cluster.get(a) == cluster.get(b)) == (id_a == id_b),
                      "clusters of %s (identity %d) and %s (identity %d)" % (name_a, id_a, name_b, id_b),
                      "shared" if id_a == id_b else "apart", [cluster.get(a), cluster.get(b)])
    for c, n in sorted(counts.items()):
        check(n == list(cluster.values()).count(c), "face_count of cluster %d" % c,
              list(cluster.values()).count(c), n)


def recomputed_scores(sdk, models, lib, person):
    """{faceid: score} of tools/rpc/suggestion_scores.py; a sanitized face library gets its runtimes
    preloaded into that Python, which has none of its own."""
    env = dict(os.environ)
    linked = subprocess.run(["ldd", sdk], capture_output=True, text=True).stdout
    preload = [line.split("=>")[1].split()[0] for line in linked.splitlines()
               if "=>" in line and ("libasan" in line or "libstdc++" in line)]
    if any("libasan" in p for p in preload):
        env["LD_PRELOAD"] = ":".join(preload)
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    r = subprocess.run([sys.executable, os.path.join(HERE, "suggestion_scores.py"), sdk, models, lib, str(person)],
                       capture_output=True, text=True, env=env)
    if not check(r.returncode == 0, "suggestion_scores.py", 0, r.stdout + r.stderr):
        return {}
    return {int(k): v for k, v in json.loads(r.stdout).items()}


def same_float32(a, b):
    import numpy as np

    return a is not None and b is not None and np.float32(a) == np.float32(b)


def check_suggestions(lib, faces, person, scores):
    con = connect(lib)
    rows = {f: (p, s, c) for f, p, s, c in
            con.execute("SELECT faceid, personid, suspectid, suspect_conf FROM faces")}
    con.close()
    for f, (name, identity) in sorted(faces.items()):
        personid, suspect, conf = rows[f]
        what = "%s face %d" % (name, identity)
        if name in NAMED:
            check(personid == person and suspect is None, what + " named", [person, None], [personid, suspect])
        elif identity == 0:
            check(personid is None and suspect == person and conf is not None, what + " suggested",
                  [None, person, "a score"], [personid, suspect, conf])
            check(same_float32(conf, scores.get(f)), what + " suspect_conf", scores.get(f), conf)
        else:
            check(personid is None and suspect is None, what + " not suggested", [None, None], [personid, suspect])


class Run:
    """One engine on the library, with a HOME of its own, idle once its recognition service sleeps."""

    count = 0

    def __init__(self, engine, work, lib, models):
        Run.count += 1
        self.home = os.path.join(work, "home%d" % Run.count)
        os.makedirs(self.home)
        self.engine = Engine(engine, lib, self.home, detection=True, models_path=models)
        self.engine.wait_idle()
        self.client = None

    def wait_recognition_idle(self):
        return check(wait_for_log(self.home, IDLE, timeout=300), "recognition idle", IDLE, None)

    def call(self, method, args):
        if self.client is None:
            self.client = json_lines.Client(self.engine.port, timeout=120)
            self.client.call("version", {"protocolVersion": 1})
        r = self.client.call(method, args)
        if not check(r is not None and r.get("code") == 0, method, "code 0", r):
            return None
        return r.get("data")

    def stop(self):
        if self.client is not None:
            self.client.sock.close()
        self.engine.stop()


def road(engine, work, models, sdk):
    lib, sidecars, copy = prepare(work, PHOTOS, models)

    r = Run(engine, work, lib, copy)
    try:
        check(wait_in_logs(r.home, DETECTED, len(sidecars)), "detections finished", len(sidecars),
              log_text(r.home).count(DETECTED))
    finally:
        r.stop()
    faces = identities(lib, sidecars)

    r = Run(engine, work, lib, copy)
    try:
        r.wait_recognition_idle()
    finally:
        r.stop()
    check_clusters(lib, faces)

    r = Run(engine, work, lib, copy)
    try:
        ann = r.call("newPerson", {"FirstName": "Ann"})
        named = [f for f, (name, _) in faces.items() if name in NAMED]
        r.call("assignFaces", {"FaceIds": [f * 16 + 7 for f in sorted(named)], "PersonId": ann})
    finally:
        r.stop()
    con = connect(lib)
    person = con.execute("SELECT personid FROM persons WHERE first_name = 'Ann'").fetchone()
    con.close()
    if not check(person is not None, "the new person", "a row", None):
        return
    person = person[0]

    r = Run(engine, work, lib, copy)
    try:
        r.wait_recognition_idle()
        listed = r.call("getFaceDetails", {"PersonIds": [ann], "FaceTypes": ["suspect"]}) or []
    finally:
        r.stop()
    logs = log_text(os.path.join(work, "home%d" % Run.count))
    check("FaceRecognition: restart" not in logs, "no failed pass", None, "FaceRecognition: restart")
    check_suggestions(lib, faces, person, recomputed_scores(sdk, copy, lib, person))
    want = sorted(f * 16 + 7 for f, (name, identity) in faces.items() if identity == 0 and name not in NAMED)
    got = sorted(d.get("FaceId") for d in listed if isinstance(d, dict))
    check(got == want, "getFaceDetails of the person's suggestions", want, listed)


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    engine, work, models, sdk = (os.path.abspath(a) for a in argv[1:5])
    os.makedirs(work, exist_ok=True)
    road(engine, work, models, sdk)
    return report("face recognition ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
