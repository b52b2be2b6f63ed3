#!/usr/bin/python3
"""The stored geometry of detected faces, worked out independently and compared with a library.

  face_detection_geometry_check.py LIBVISIMARK_SDK MODELS PHOTO EDITS_JSON < STORED_ROWS

The photo is turned by its edit list with numpy, shrunk with cv2.resize (area interpolation) when it
holds more than 2^21 pixels, and given to the face library through ctypes with the engine's detection
settings. From the attributes and landmarks found, every stored column of each face is computed in
float32 where the engine computes in single precision: the box from the eyes (1.2 times) and the lifted
eyes when the face has both eyes and a template, otherwise the detection's box 1.3 times with no eyes;
points go back to the unedited photo through the reference mapping of face_geometry_ref.py. The stored
rows, read on stdin one per line as "bbox_x|bbox_y|bbox_w|bbox_h|bbox_rotate|left_eye_x|left_eye_y|
right_eye_x|right_eye_y|dirty_sem|serial_number" ("-" for NULL, REAL columns in SQLite's 15 digits, which
name a single-precision value exactly), must equal them exactly, in any order.
Prints a JSON report; exits 1 on a difference.
"""
import ctypes
import json
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "facegen"))
sys.path.insert(0, os.path.join(HERE, "visimark"))

import engine_check as ec  # noqa: E402
import face_box_reference as fb  # noqa: E402
import face_geometry_ref as geo  # noqa: E402
import sdk_faces_check as fc  # noqa: E402

F = np.float32
LIBM = ctypes.CDLL("libm.so.6")
LIBM.atan2f.argtypes = [ctypes.c_float, ctypes.c_float]
LIBM.atan2f.restype = ctypes.c_float
EYE_LIFT = 0.0467


def turned_pixels(path, edits):
    from PIL import Image

    grey = np.asarray(Image.open(path).convert("L"))
    for entry in edits:
        if "rotate" in entry:
            # A quarter turn clockwise per 90 degrees, as the point mapping has it.
            grey = np.rot90(grey, -(geo.normalized(entry["rotate"]) // 90))
    return np.ascontiguousarray(grey)


def shrunk(grey):
    h, w = grey.shape
    area = F(w * h)
    if not area > F(2097152):
        return grey, F(1)
    import cv2

    f = np.sqrt(area * F(1.0 / 2097152))
    size = (int(np.rint(F(w) / f)), int(np.rint(F(h) / f)))
    return cv2.resize(grey, size, interpolation=cv2.INTER_AREA), F(f)


def clamp(v, side):
    if v < 0:
        return F(0)
    if v >= F(side):
        return F(side - 1)
    return v


def original(point, size, edits):
    q = geo.on_original((F(point[0]), F(point[1])), tuple(size), 0, size, edits)
    return F(q[0]), F(q[1])


def expected_rows(lib, context, path, edits):
    from PIL import Image

    size = list(Image.open(path).size)
    turned = geo.total_rotation(edits)
    grey, f = shrunk(turned_pixels(path, edits))
    image = ec.make_image(lib, grey)
    faces = fc.FaceList()
    fc.check(lib.vmk_detect_faces(context, image, ec.REF(faces)) == 0, "detect")
    rows = []
    for i in range(faces.length):
        face = ec.ctypes.cast(faces.faces, ec.P(ec.PTR))[i]
        attr = fc.FaceAttributes()
        fc.check(lib.vmk_get_face_attributes(face, ec.REF(attr)) == 0, "attributes")
        marks = fc.LandmarkList()
        fc.check(lib.vmk_get_face_landmarks(face, ec.REF(marks)) == 0, "landmarks")
        points = {}
        for j in range(marks.length):
            m = marks.landmarks[j]
            points[m.category] = (F(m.position.x) * f, F(m.position.y) * f)
        has = ec.I32()
        fc.check(lib.vmk_face_has_template(context, face, ec.REF(has)) == 0, "template")
        # The library's category 1 is the eye stored as the left one.
        if 0 in points and 1 in points and has.value:
            left, right = points[1], points[0]
            cx, cy, w, h, _, _ = fb.face_box(left[0], left[1], right[0], right[1])
            # The angle with the system's single-precision arctangent, which the engine calls and which is
            # not always correctly rounded (one unit in the last place apart on some eye pairs).
            turn = LIBM.atan2f(F(right[1] - left[1]), F(right[0] - left[0]))
            theta = F(float(F(turn)) * -57.29577951308232)
            x, y = original((cx, cy), size, edits)
            w, h = F(1.2) * w, F(1.2) * h
            ox = F(EYE_LIFT * float(right[1] - left[1]))
            oy = F(EYE_LIFT * float(left[0] - right[0]))
            l2 = original((left[0] + ox, left[1] + oy), size, edits)
            r2 = original((right[0] + ox, right[1] + oy), size, edits)
            eyes = [float(l2[0]), float(l2[1]), float(r2[0]), float(r2[1])]
            rotate, dirty = F(-turned - theta), 1
        else:
            x, y = original((F(attr.position.x) * f, F(attr.position.y) * f), size, edits)
            w, h = F(attr.width) * f * F(1.3), F(attr.height) * f * F(1.3)
            eyes = [None] * 4
            rotate, dirty = F(-turned - F(attr.roll)), None
        x, y = clamp(x, size[0]), clamp(y, size[1])
        rows.append([int(x), int(y), int(w), int(h), float(rotate)] + eyes + [dirty, 0])
    return sorted(rows, key=repr)


def stored(line):
    cells = line.split("|")
    if len(cells) != 11:
        raise SystemExit("bad row " + line)
    out = []
    for i, cell in enumerate(cells):
        if cell == "-":
            out.append(None)
        elif i in (4, 5, 6, 7, 8):
            value = float(cell)
            single = float(F(value))
            # 15 digits stay within a millionth of a unit in the last place of a single-precision value.
            if abs(single - value) > abs(single) * 1e-12:
                raise SystemExit("not a single-precision value: " + cell)
            out.append(single)
        else:
            out.append(int(cell))
    return out


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    sdk, models, path, edits = argv
    edits = json.loads(edits)
    got = sorted((stored(line) for line in sys.stdin.read().splitlines() if line), key=repr)
    lib = fc.load(sdk)
    fc.check(lib.vmk_initialize_sdk(models.encode()) == 0, "start")
    context = fc.context(lib, **ec.ENGINE_SETTINGS)
    want = expected_rows(lib, context, path, edits)
    lib.vmk_finalize_sdk()
    ok = bool(want) and got == want
    print(json.dumps({"ok": ok, "expected": want, "stored": got}))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
