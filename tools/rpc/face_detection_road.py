#!/usr/bin/python3
"""Face detection through a running engine, checked with Python's sqlite3 on the closed library file.

  face_detection_road.py ENGINE WORKDIR MODELS

Makes a version-30 library in WORKDIR/lib (tools/gen_old_library.py) and copies into its folder twenty
JPEG photos of `facegen photo` (tools/facegen): faces of the drawing at scales the engine's search
reaches, some photos with Exif orientation 6, some with two identities. The engine runs with detection on
and "models-path" naming a copy of MODELS (the generator's engine preset) in WORKDIR, under `unshare
--mount --ipc` with a private /tmp and a HOME of its own (needs root); it talks only to loopback. Once
every photo is detected it is stopped, and on the closed file:

- every photo has "processed" 2 and exactly one face row per planted face;
- each face's stored box lies near the box that the sidecar's eyes give (the engine stores the box of the
  found eyes), in the unedited photo's coordinates, and its eyes near the drawn ones;
- each face has a template row, the flat form of a face with "frontal_22_b" templates and its three
  landmarks (read with tools/visimark/data_form.py), and a face picture (a JPEG within 200 x 200 of the
  row's stated size).

Run with Debian's Python (PIL, numpy). Prints one line per failed check and exits 1 when any failed, else
prints "face detection ok".
"""
import io
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOOLS, "visimark"))
from engine_run import Engine, log_text  # noqa: E402
from face_road import DETECTED, check, connect, prepare, report, wait_in_logs  # noqa: E402

# (width, height, faces (identity, x, y, scale) in the upright picture, Exif orientation, seed). Each
# photo's faces are found with both eyes, the nose base and a template by the face library with the
# engine's settings (tools/facegen/engine_check.py PHOTO...).
PHOTOS = (
    (480, 360, [(0, 160, 150, 2.0)], 1, 100),
    (480, 360, [(1, 300, 180, 2.0)], 1, 101),
    (480, 360, [(2, 240, 170, 2.0)], 1, 102),
    (480, 360, [(3, 200, 200, 2.0)], 1, 103),
    (480, 360, [(0, 120, 120, 2.8284)], 1, 104),
    (480, 360, [(1, 330, 200, 2.8284)], 1, 105),
    (480, 360, [(0, 140, 152, 2.0), (1, 332, 164, 2.0)], 1, 106),
    (480, 360, [(2, 120, 180, 2.0), (3, 350, 170, 2.0)], 1, 107),
    (480, 360, [(1, 110, 140, 2.0), (2, 360, 220, 2.0)], 1, 108),
    (480, 360, [(3, 140, 200, 2.0), (0, 340, 150, 2.0)], 1, 109),
    (480, 360, [(0, 180, 160, 2.0)], 6, 110),
    (480, 360, [(1, 260, 190, 2.0)], 6, 111),
    (480, 360, [(2, 300, 150, 2.0)], 6, 112),
    (480, 360, [(3, 164, 180, 2.0)], 6, 113),
    (480, 360, [(0, 130, 160, 2.0), (2, 340, 180, 2.0)], 6, 114),
    (640, 480, [(1, 324, 240, 2.0)], 1, 115),
    (640, 480, [(2, 200, 200, 2.3784)], 1, 116),
    (640, 480, [(3, 420, 260, 2.3784)], 1, 117),
    (640, 480, [(0, 300, 250, 4.0)], 1, 118),
    (640, 480, [(1, 184, 170, 2.0), (3, 464, 300, 2.0)], 1, 119),
)
# A stored box centre lies within this share of the expected box's width of the expected centre, and its
# width within this share of the expected width; eyes within this share of the eye distance. The engine
# stores the box of the eyes the landmark models found, which the preset's lenient eye models place up to
# a few pixels off the drawn ones (the found eyes of a face of scale 2 lie up to 6 px further apart).
CENTRE_SHARE = 0.15
SIZE_SHARE = 0.4
EYE_SHARE = 0.5


def eye_box(left, right):
    """The engine's stored box of two eyes (the eye on the image's left first): centre, width, height."""
    mx, my = (left[0] + right[0]) / 2.0, (left[1] + right[1]) / 2.0
    d = math.hypot(left[0] - right[0], left[1] - right[1])
    cx = mx + (right[1] - left[1]) * -0.12
    cy = my + (left[0] - right[0]) * -0.12
    return (cx, cy, 1.2 * 3.1 * d, 1.2 * 3.8 * d, d)


def check_template(data, what):
    """A stored template: the flat form of a face (the library's "DATA" dictionary, read apart from the
    library by tools/visimark/data_form.py) with frontal recognition templates and the three landmarks."""
    import data_form

    try:
        entries = data_form.read(bytes(data))
    except ValueError as e:
        check(False, what + " template readable", "a DATA dictionary", str(e))
        return
    fields = {key: value for key, _, value in entries}
    check(fields.get(b"template_type") == b"frontal_22_b", what + " template type", b"frontal_22_b",
          fields.get(b"template_type"))
    marks = sorted(dict((k, v) for k, _, v in m).get(b"model_category") for m in fields.get(b"landmarks", []))
    check(marks == [b"left_eye", b"nose_base", b"right_eye"], what + " template landmarks",
          [b"left_eye", b"nose_base", b"right_eye"], marks)


def check_library(lib, sidecars):
    from PIL import Image

    con = connect(lib)
    rows = {os.path.basename(p): i for p, i in con.execute("SELECT file_path, imageid FROM image_files")}
    for name, sidecar in sorted(sidecars.items()):
        imageid = rows.get(name)
        if not check(imageid is not None, name + " imported", "a row", None):
            continue
        processed, width, height = con.execute(
            "SELECT processed, image_width, image_height FROM images WHERE imageid = ?", (imageid,)).fetchone()
        check(processed == 2, name + " processed", 2, processed)
        # The unedited photo is the file's picture with its orientation applied when the stored size is
        # the upright one.
        frame = "upright" if [width, height] == [sidecar["upright"]["width"], sidecar["upright"]["height"]] \
            else "file"
        faces = con.execute(
            "SELECT faceid, bbox_x, bbox_y, bbox_w, bbox_h, left_eye_x, left_eye_y, right_eye_x, right_eye_y, "
            "face_width, face_height, serial_number FROM faces WHERE imageid = ?", (imageid,)).fetchall()
        check(len(faces) == len(sidecar["faces"]), name + " face rows", len(sidecar["faces"]), len(faces))
        for planted in sidecar["faces"]:
            g = planted[frame]
            # The stored left eye is the one on the image's left of the upright face: the subject's right.
            cx, cy, w, h, d = eye_box(g["right_eye"], g["left_eye"])
            near = [f for f in faces if math.hypot(f[1] - cx, f[2] - cy) <= CENTRE_SHARE * w]
            what = "%s face %d" % (name, planted["identity"])
            if not check(len(near) == 1, what + " stored near " + str([round(cx), round(cy)]), 1,
                         [(f[1], f[2]) for f in faces]):
                continue
            f = near[0]
            if frame == "upright":
                check(abs(f[3] - w) <= SIZE_SHARE * w, what + " width", round(w), f[3])
            check(None not in f[5:9], what + " eyes stored", "four values", f[5:9])
            if None not in f[5:9]:
                for (x, y), want in (((f[5], f[6]), g["right_eye"]), ((f[7], f[8]), g["left_eye"])):
                    check(math.hypot(x - want[0], y - want[1]) <= EYE_SHARE * d, what + " eye",
                          [round(v) for v in want], [x, y])
            template = con.execute("SELECT vmk_template FROM templates.face_templates WHERE faceid = ?",
                                   (f[0],)).fetchone()
            if check(template is not None, what + " template", "a row", None):
                check_template(template[0], what)
            picture = con.execute("SELECT extracted_face, serial_number, version FROM faces.face_extracted "
                                  "WHERE faceid = ?", (f[0],)).fetchone()
            if check(picture is not None, what + " face picture", "a row", None):
                image = Image.open(io.BytesIO(picture[0]))
                check(image.format == "JPEG" and max(image.size) <= 200 and list(image.size) == [f[9], f[10]],
                      what + " face picture size", [f[9], f[10]], [image.format, list(image.size)])
                check(picture[1] == f[11] and picture[2] == 2, what + " picture serial and version",
                      [f[11], 2], list(picture[1:]))
    con.close()


def road(engine, work, models):
    lib, sidecars, copy = prepare(work, PHOTOS, models)
    home = os.path.join(work, "home")
    os.makedirs(home)
    e = Engine(engine, lib, home, detection=True, models_path=copy)
    try:
        e.wait_idle()
        check(wait_in_logs(home, DETECTED, len(sidecars)), "detections finished", len(sidecars),
              log_text(home).count(DETECTED))
    finally:
        e.stop()
    logs = log_text(home)
    check("database has been closed" not in logs, "no photo dropped", None, "database has been closed")
    check_library(lib, sidecars)


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    engine, work, models = os.path.abspath(argv[1]), os.path.abspath(argv[2]), os.path.abspath(argv[3])
    os.makedirs(work, exist_ok=True)
    road(engine, work, models)
    return report("face detection ok")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
