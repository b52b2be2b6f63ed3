#!/usr/bin/python3
"""The stored face pictures and templates of detected faces, checked independently of the engine.

  face_picture_check.py LIBVISIMARK_SDK MODELS PHOTO EDITS_JSON < STORED_ROWS

The photo is turned by its edit list with numpy and its faces found through ctypes with the engine's
detection settings, on the turned pixels shrunk with cv2.resize (area interpolation) when they hold more
than 2^21 pixels, as face_detection_geometry_check.py does. For each face the box that the engine cuts its
picture from is worked out in float32 (the eyes' box 1.2 times when the face has both eyes and a template,
otherwise the detection's box 1.3 times, on the full-size turned photo) and cut with the transcription of
the rotated crop (tools/visimark/rotated_crop_reference.py).

The stored rows, read on stdin one per face as "bbox_x|bbox_y|face_width|face_height|serial_number|
version|hex(extracted_face)|hex(vmk_template)" ("-" for NULL), are paired with the found faces by their
stored box centre, and each must hold:
- a picture that PIL opens as a JPEG within 200 x 200 whose size is face_width x face_height, with serial
  number 0 and version 2, at least 30 dB PSNR against the transcribed crop scaled by PIL to its size;
- a template that the face library unflattens into a face holding templates of the frontal recognizer
  (recognizer 0) and the landmarks of categories 0, 1 and 2, and whose "template_type" reads
  "frontal_22_b" with the independent reader of the flat form (tools/visimark/data_form.py).
Prints a JSON report; exits 1 on a difference.
"""
import ctypes
import io
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "facegen"))
sys.path.insert(0, os.path.join(HERE, "visimark"))

import engine_check as ec  # noqa: E402
import face_box_reference as fb  # noqa: E402
import face_detection_geometry_check as geo_check  # noqa: E402
import face_geometry_ref as geo  # noqa: E402
import data_form  # noqa: E402
import rotated_crop_reference as rc  # noqa: E402
import sdk_faces_check as fc  # noqa: E402

F = np.float32
MIN_PSNR = 30.0


def turned_colour(path, edits):
    from PIL import Image

    rgb = np.asarray(Image.open(path).convert("RGB"))
    for entry in edits:
        if "rotate" in entry:
            rgb = np.rot90(rgb, -(geo.normalized(entry["rotate"]) // 90))
    return np.ascontiguousarray(rgb)


def found_faces(lib, context, path, edits):
    """Per face found: its stored centre (as the geometry check computes it) and the crop box on the
    full-size turned photo (centre x, centre y, width, height, angle in degrees, all float32)."""
    from PIL import Image

    size = list(Image.open(path).size)
    grey, f = geo_check.shrunk(geo_check.turned_pixels(path, edits))
    image = ec.make_image(lib, grey)
    faces = fc.FaceList()
    fc.check(lib.vmk_detect_faces(context, image, ec.REF(faces)) == 0, "detect")
    out = []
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
        if 0 in points and 1 in points and has.value:
            left, right = points[1], points[0]
            cx, cy, w, h, _, _ = fb.face_box(left[0], left[1], right[0], right[1])
            turn = geo_check.LIBM.atan2f(F(right[1] - left[1]), F(right[0] - left[0]))
            theta = F(float(F(turn)) * -57.29577951308232)
            box = (F(cx), F(cy), F(1.2) * F(w), F(1.2) * F(h), theta)
        else:
            box = (F(attr.position.x) * f, F(attr.position.y) * f, F(attr.width) * f * F(1.3),
                   F(attr.height) * f * F(1.3), F(attr.roll))
        x, y = geo_check.original((box[0], box[1]), size, edits)
        x, y = geo_check.clamp(x, size[0]), geo_check.clamp(y, size[1])
        out.append({"centre": [int(x), int(y)], "box": box})
    return out


def cut(rgb, box):
    h, w, _ = rgb.shape
    made = rc.crop(rgb.tobytes(), w, h, w * 3, 1, *box)
    if made is None:
        return None
    W, H, L, data = made
    rows = np.frombuffer(data, dtype=np.uint8).reshape(H, L)[:, :W * 3]
    return rows.reshape(H, W, 3)


def psnr(a, b):
    mse = float(np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2))
    return math.inf if mse == 0 else 10.0 * math.log10(255.0 ** 2 / mse)


def unflattened(lib, context, template):
    """(has frontal templates, sorted landmark categories) of the stored template, or None when the
    library cannot read it."""
    lib.vmk_unflatten_face.argtypes = [ec.PTR, fc.FlatData, ec.P(ec.PTR)]
    lib.vmk_unflatten_face.restype = ec.I32
    buffer = ctypes.create_string_buffer(template, len(template))
    flat = fc.FlatData(len(template), ctypes.cast(buffer, ec.PTR))
    face = ec.PTR()
    if lib.vmk_unflatten_face(context, flat, ec.REF(face)) != 0:
        return None
    has = ec.I32()
    fc.check(lib.vmk_face_has_template(context, face, ec.REF(has)) == 0, "template of the stored face")
    marks = fc.LandmarkList()
    fc.check(lib.vmk_get_face_landmarks(face, ec.REF(marks)) == 0, "landmarks of the stored face")
    categories = sorted(marks.landmarks[j].category for j in range(marks.length))
    lib.vmk_free_landmark_list(marks)
    lib.vmk_free_face(face)
    return bool(has.value), categories


def main(argv):
    from PIL import Image

    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    sdk, models, path, edits = argv
    edits = json.loads(edits)
    rows = [line.split("|") for line in sys.stdin.read().splitlines() if line]
    lib = fc.load(sdk)
    fc.check(lib.vmk_initialize_sdk(models.encode()) == 0, "start")
    context = fc.context(lib, **ec.ENGINE_SETTINGS)
    found = found_faces(lib, context, path, edits)
    rgb = turned_colour(path, edits)
    problems = []
    report = []
    if len(rows) != len(found) or not rows:
        problems.append("%d stored faces, %d found" % (len(rows), len(found)))
    for cells in rows:
        if len(cells) != 8:
            problems.append("bad row " + "|".join(cells))
            continue
        x, y, fw, fh, serial, version = (None if c == "-" else int(c) for c in cells[:6])
        what = "face at %s,%s" % (x, y)
        near = [g for g in found if g["centre"] == [x, y]]
        if len(near) != 1:
            problems.append(what + ": no found face has that centre")
            continue
        if serial != 0 or version != 2:
            problems.append(what + ": serial number %s, version %s" % (serial, version))
        picture = Image.open(io.BytesIO(bytes.fromhex(cells[6])))
        entry = {"centre": [x, y], "stored_size": [fw, fh], "jpeg": [picture.format, list(picture.size)]}
        if picture.format != "JPEG" or max(picture.size) > 200 or list(picture.size) != [fw, fh]:
            problems.append(what + ": picture %s %s, row says %sx%s" % (picture.format, picture.size, fw, fh))
        crop = cut(rgb, near[0]["box"])
        if crop is None:
            problems.append(what + ": the box gives no crop")
        else:
            reference = Image.fromarray(crop, "RGB")
            entry["crop_size"] = list(reference.size)
            if reference.size != picture.size:
                reference = reference.resize(picture.size, Image.BOX)
            value = psnr(np.asarray(picture.convert("RGB")), np.asarray(reference))
            entry["psnr"] = value
            if not value >= MIN_PSNR:
                problems.append(what + ": PSNR %.2f dB" % value)
        template = bytes.fromhex(cells[7]) if cells[7] != "-" else b""
        read = unflattened(lib, context, template) if template else None
        entry["template"] = read
        if read is None or read[0] is not True or read[1] != [0, 1, 2]:
            problems.append(what + ": template gives %r" % (read,))
        try:
            kind = {key: value for key, _, value in data_form.read(template)}.get(b"template_type")
        except ValueError as e:
            kind = str(e)
        entry["template_type"] = str(kind)
        if kind != b"frontal_22_b":
            problems.append(what + ": template type %r" % (kind,))
        report.append(entry)
    lib.vmk_finalize_sdk()
    problems += fc.failures
    print(json.dumps({"ok": not problems, "problems": problems, "faces": report}))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
