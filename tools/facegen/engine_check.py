#!/usr/bin/python3
"""The engine preset through the face library's C interface (ctypes), with the engine's detection
settings: every planted face of each photo is found, near its sidecar box, with the landmarks of
categories 0, 1 and 2 and a template, and nothing else is found; two faces of one identity score the
manifest's equal score and faces of two identities its unequal score.

  engine_check.py LIBVISIMARK_SDK MODELS PHOTO [PHOTO ...]
  engine_check.py LIBVISIMARK_SDK MODELS --generate WORKDIR

--generate writes the photo kinds the tests use into WORKDIR (facegen photo) and checks them.
Prints one JSON line per photo; exits 1 when a check fails.
"""

import ctypes
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "visimark"))

import photo  # noqa: E402
import sdk_faces_check as fc  # noqa: E402

P, PTR, I32, F32 = ctypes.POINTER, ctypes.c_void_p, ctypes.c_int32, ctypes.c_float
REF = ctypes.byref

# The engine's detection context settings (every other field keeps its default).
ENGINE_SETTINGS = dict(detection_enabled=1, min_size=3, max_size=100, adaptive_min_size=0.01,
                       adaptive_max_size=1.0, detection_threshold=0.5, use_search_region=0,
                       use_serial_face_detection=1, num_detection_threads=1, search_pruning_aggressiveness=2,
                       detect_best_face_only=0, extract_thumbnails=0, landmarks_enabled=1, landmark_range=3,
                       manual_landmarks=0, tracking_enabled=0, extraction_enabled=1, recognizer=0,
                       automatic_extraction=1, extract_thumbnail_with_template=0)
# A planted face is found when its centre lies within this fraction of its box's width of the sidecar's.
CENTRE_TOLERANCE = 0.15
EYE_TOLERANCE = 0.15

# The photo kinds the tests use: (name, width, height, faces, format, orientation).
KINDS = (
    ("upright_png", 320, 240, [(0, 120, 110, 2.0)], "png", 1),
    ("two_jpeg", 480, 320, [(1, 136, 152, 2.0), (2, 328, 164, 2.0)], "jpeg", 1),
    ("turned_jpeg", 320, 240, [(3, 160, 120, 2.0)], "jpeg", 6),
    ("larger_face_png", 400, 400, [(0, 200, 190, 2.8284)], "png", 1),
    ("large_jpeg", 4000, 3000, [(1, 2000, 1500, 2.0 * 2.3921)], "jpeg", 1),
    ("blank_png", 320, 240, [], "png", 1),
)


def generate(workdir):
    os.makedirs(workdir, exist_ok=True)
    paths = []
    for i, (name, w, h, faces, fmt, orientation) in enumerate(KINDS):
        path = os.path.join(workdir, name + (".jpg" if fmt == "jpeg" else ".png"))
        photo.write(path, w, h, faces, fmt=fmt, orientation=orientation, seed=i)
        paths.append(path)
    return paths


def load_upright(path):
    """The photo as the engine sees it: orientation applied, shrunk as the engine shrinks large photos
    (area interpolation to about 2^21 pixels), in grey. Returns (grey rows, factor)."""
    from PIL import Image, ImageOps

    import numpy as np

    image = ImageOps.exif_transpose(Image.open(path)).convert("L")
    w, h = image.size
    area = np.float32(w * h)
    factor = 1.0
    if area > 2097152:
        import cv2  # python3-opencv: the engine shrinks with OpenCV's area interpolation

        f = float(np.sqrt(np.float32(area * np.float32(2.0 ** -21))))
        size = (int(round(w / f)), int(round(h / f)))
        grey = cv2.resize(np.asarray(image), size, interpolation=cv2.INTER_AREA)
        return grey, f
    return np.asarray(image), factor


def make_image(lib, grey):
    h, w = grey.shape
    raw = fc.RawImage()
    fc.check(lib.vmk_raw_image_create(REF(raw), w, h, 0) == 0, "raw image")
    data = grey.tobytes()
    for y in range(h):
        ctypes.memmove(raw.data + y * raw.bytes_per_line, data[y * w:(y + 1) * w], w)
    image = PTR()
    fc.check(lib.vmk_create_image(raw, REF(image)) == 0, "image")
    lib.vmk_raw_image_free(raw)
    return image


def detect(lib, context, path):
    grey, factor = load_upright(path)
    image = make_image(lib, grey)
    faces = fc.FaceList()
    fc.check(lib.vmk_detect_faces(context, image, REF(faces)) == 0, "detect")
    found = []
    handles = []
    for i in range(faces.length):
        face = ctypes.cast(faces.faces, P(PTR))[i]
        attr = fc.FaceAttributes()
        fc.check(lib.vmk_get_face_attributes(face, REF(attr)) == 0, "attributes")
        marks = fc.LandmarkList()
        fc.check(lib.vmk_get_face_landmarks(face, REF(marks)) == 0, "landmarks")
        points = {}
        for j in range(marks.length):
            m = marks.landmarks[j]
            points[m.category] = [m.position.x * factor, m.position.y * factor]
        has = I32()
        fc.check(lib.vmk_face_has_template(context, face, REF(has)) == 0, "template")
        found.append({"center": [attr.position.x * factor, attr.position.y * factor],
                      "size": [attr.width * factor, attr.height * factor], "roll": attr.roll,
                      "confidence": attr.confidence, "landmarks": points, "template": bool(has.value)})
        handles.append(face)
    return found, handles


def distance(a, b):
    return ((a[0] - b[0]) ** 2 + (a[1] - b[1]) ** 2) ** 0.5


def judge(found, sidecar):
    """Problems of one photo's detections against its sidecar (upright coordinates)."""
    problems = []
    planted = sidecar["faces"]
    if len(found) != len(planted):
        problems.append("%d faces found, %d planted" % (len(found), len(planted)))
    for face in planted:
        g = face["upright"]
        width = g["box"][2]
        near = [f for f in found if distance(f["center"], g["center"]) <= CENTRE_TOLERANCE * width]
        if len(near) != 1:
            problems.append("face %d at %s: %d detections near it" % (face["identity"], g["center"], len(near)))
            continue
        f = near[0]
        marks = f["landmarks"]
        for category in (0, 1, 2):
            if category not in marks:
                problems.append("face %d: no landmark of category %d" % (face["identity"], category))
        # Category 0 is the library's left eye (the subject's left, on the image's right).
        for category, key in ((0, "left_eye"), (1, "right_eye")):
            if category in marks and distance(marks[category], g[key]) > EYE_TOLERANCE * width:
                problems.append("face %d: %s at %s, drawn at %s" % (face["identity"], key, marks[category], g[key]))
        if not f["template"]:
            problems.append("face %d: no template" % face["identity"])
    return problems


def scores(lib, detection, handles_by_identity):
    """Similarity scores of faces of equal and unequal identity through a recognition context."""
    for name, arguments in {
        "vmk_flatten_face": [PTR, PTR, P(fc.FlatData)], "vmk_unflatten_face": [PTR, fc.FlatData, P(PTR)],
        "vmk_create_gallery": [PTR, P(PTR)], "vmk_add_face": [PTR, P(PTR), PTR, I32, I32],
        "vmk_compare_galleries": [PTR, PTR, PTR, P(PTR)],
        "vmk_get_face_similarity_score": [PTR, PTR, I32, I32, P(F32)],
    }.items():
        getattr(lib, name).argtypes = arguments
        getattr(lib, name).restype = I32
    recognition = fc.context(lib, comparison_enabled=1, recognizer=0, automatic_extraction=1)
    query, target, matrix = PTR(), PTR(), PTR()
    fc.check(lib.vmk_create_gallery(recognition, REF(query)) == 0, "gallery")
    fc.check(lib.vmk_create_gallery(recognition, REF(target)) == 0, "gallery")
    ids = {}
    next_id = 1
    for identity, faces in sorted(handles_by_identity.items()):
        for face in faces[:2]:
            flat = fc.FlatData()
            fc.check(lib.vmk_flatten_face(detection, face, REF(flat)) == 0, "flatten")
            for gallery in (query, target):
                copy = PTR()
                fc.check(lib.vmk_unflatten_face(recognition, flat, REF(copy)) == 0, "unflatten")
                fc.check(lib.vmk_add_face(recognition, REF(gallery), copy, next_id, next_id) == 0, "add")
            ids[next_id] = identity
            next_id += 1
    fc.check(lib.vmk_compare_galleries(recognition, query, target, REF(matrix)) == 0, "compare")
    out = {"equal": set(), "unequal": set()}
    for a in ids:
        for b in ids:
            if a == b:
                continue
            s = F32()
            fc.check(lib.vmk_get_face_similarity_score(recognition, matrix, a, b, REF(s)) == 0, "score")
            out["equal" if ids[a] == ids[b] else "unequal"].add(round(s.value, 3))
            out.setdefault("pairs", []).append([ids[a], ids[b], s.value])
    return out


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    sdk, models = argv[0], argv[1]
    paths = generate(argv[3]) if argv[2] == "--generate" else argv[2:]
    with open(os.path.join(models, "manifest.json")) as f:
        manifest = json.load(f)
    lib = fc.load(sdk)
    fc.check(lib.vmk_initialize_sdk(models.encode()) == 0, "start")
    context = fc.context(lib, **ENGINE_SETTINGS)
    failed = False
    by_identity = {}
    for path in paths:
        with open(path + ".json") as f:
            sidecar = json.load(f)
        found, handles = detect(lib, context, path)
        problems = judge(found, sidecar)
        for face, handle in zip(found, handles):
            for planted in sidecar["faces"]:
                if distance(face["center"], planted["upright"]["center"]) <= CENTRE_TOLERANCE * planted["upright"]["box"][2]:
                    by_identity.setdefault(planted["identity"], []).append(handle)
        failed |= bool(problems)
        print(json.dumps({"photo": os.path.basename(path), "found": found, "problems": problems}))
    if len(by_identity) >= 2 and any(len(v) >= 2 for v in by_identity.values()):
        got = scores(lib, context, by_identity)
        want = manifest["engine"]["scores"]
        ok = got["equal"] == {round(want["equal"], 3)} and got["unequal"] == {round(want["unequal"], 3)}
        failed |= not ok
        pairs = got.pop("pairs")
        print(json.dumps({"scores": {k: sorted(v) for k, v in got.items()}, "expected": want, "ok": ok,
                          **({} if ok else {"pairs": pairs})}))
    lib.vmk_finalize_sdk()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
