#!/usr/bin/env python3
"""Labelled faces (tools/facegen/labelled.py) through ctypes: every pair of labels, unflattened and
compared in galleries of their own, scores exactly the stored value that the generator prints, and a
subject of several faces scores the mean of its pairs.

Usage:
  sdk_labelled_check.py <libvisimark_sdk.so> <source dir> <generator model folders>
  sdk_labelled_check.py subject-score <libvisimark_sdk.so> <models folder> <query.gallery> <target.gallery>
                        <query subject> <target subject>
      prints the raw subject score of two flattened galleries (a float32 bit pattern, then its value) and
      the target gallery's number of faces

Runs Debian's interpreter for the generator; standard library only otherwise. Record layouts come from
sdk_check.py, written from the interface's description.
"""
import ctypes
import json
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from sdk_check import F32, I32, PTR, FaceList, RawImage, Settings  # noqa: E402

P = ctypes.POINTER
REF = ctypes.byref
FRONTAL = "face.face.y0-y0-22-b-N"


class FlatData(ctypes.Structure):
    _fields_ = [("length", I32), ("data", P(ctypes.c_ubyte))]


SIGNATURES = {
    "vmk_initialize_sdk": [ctypes.c_char_p],
    "vmk_finalize_sdk": [],
    "vmk_initialize_context": [Settings, P(PTR)],
    "vmk_finalize_context": [PTR],
    "vmk_create_image": [RawImage, P(PTR)],
    "vmk_detect_faces": [PTR, PTR, P(FaceList)],
    "vmk_flatten_face": [PTR, PTR, P(FlatData)],
    "vmk_unflatten_face": [PTR, FlatData, P(PTR)],
    "vmk_unflatten_gallery": [PTR, FlatData, P(PTR)],
    "vmk_create_gallery": [PTR, P(PTR)],
    "vmk_add_face": [PTR, P(PTR), PTR, I32, I32],
    "vmk_compare_galleries": [PTR, PTR, PTR, P(PTR)],
    "vmk_get_face_similarity_score": [PTR, PTR, I32, I32, P(F32)],
    "vmk_get_subject_similarity_score": [PTR, PTR, I32, I32, P(F32)],
    "vmk_get_num_faces": [PTR, PTR, P(I32)],
}
RELEASES = {"vmk_free_flat_data": [FlatData], "vmk_free_face": [PTR], "vmk_free_gallery": [PTR],
            "vmk_free_similarity_matrix": [PTR], "vmk_free_face_list": [FaceList], "vmk_free_image": [PTR]}

failures = []
checks = [0]


def check(ok, what):
    checks[0] += 1
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def load(path):
    lib = ctypes.CDLL(path)
    for name, arguments in SIGNATURES.items():
        getattr(lib, name).argtypes = arguments
        getattr(lib, name).restype = I32
    for name, arguments in RELEASES.items():
        getattr(lib, name).argtypes = arguments
        getattr(lib, name).restype = None
    lib.vmk_get_default_settings.restype = Settings
    lib.vmk_raw_image_create.argtypes = [P(RawImage), I32, I32, I32]
    lib.vmk_raw_image_create.restype = I32
    lib.vmk_raw_image_free.argtypes = [RawImage]
    lib.vmk_raw_image_free.restype = None
    return lib


def must(code, what):
    if code != 0:
        raise SystemExit(f"{what}: error {code}")


def context(lib, **changes):
    settings = lib.vmk_get_default_settings()
    for name, value in changes.items():
        setattr(settings, name, value)
    made = PTR()
    must(lib.vmk_initialize_context(settings, REF(made)), f"context {changes}")
    return made


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def scene_image(lib, path):
    """The generator's square scene (binary PGM) at (8, 4) on a grey 150 x 140 canvas."""
    data = open(path, "rb").read()
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4][:width * height]
    canvas_width, canvas_height, x, y = 150, 140, 8, 4
    canvas = bytearray([128]) * (canvas_width * canvas_height)
    for row in range(height):
        if y + row >= canvas_height:
            break
        line = pixels[row * width:(row + 1) * width][:canvas_width - x]
        at = (y + row) * canvas_width + x
        canvas[at:at + len(line)] = line
    raw = RawImage()
    must(lib.vmk_raw_image_create(REF(raw), canvas_width, canvas_height, 0), "raw image")
    for row in range(canvas_height):
        ctypes.memmove(raw.data + row * raw.bytes_per_line,
                       bytes(canvas[row * canvas_width:(row + 1) * canvas_width]), canvas_width)
    image = PTR()
    must(lib.vmk_create_image(raw, REF(image)), "image")
    lib.vmk_raw_image_free(raw)
    return image


def composed_models(folder, models, source_dir):
    """The pattern preset's head models, the landmark models of "always" and a frontal pattern model."""
    os.makedirs(os.path.join(folder, "detection"))
    for family in ("yaw_roll_face_detectors.2", "yaw_roll_face_detectors.3"):
        os.symlink(os.path.join(models, "pattern", "detection", family), os.path.join(folder, "detection", family))
    landmarks = "multi_pose_face_landmark_detectors.3"
    os.symlink(os.path.join(models, "always", "detection", landmarks), os.path.join(folder, "detection", landmarks))
    description = os.path.join(folder, "recognition.json")
    with open(description, "w") as f:
        json.dump({"models": [{"name": FRONTAL, "family": "pattern"}]}, f)
    subprocess.run(["/usr/bin/python3", os.path.join(source_dir, "tools/facegen/recognition.py"), "describe",
                    description, folder], check=True, stdout=subprocess.DEVNULL)


def base_face(lib, folder, models, source_dir):
    """The scene's one face, flattened with its frontal template."""
    composed = os.path.join(folder, "composed")
    composed_models(composed, models, source_dir)
    must(lib.vmk_initialize_sdk(composed.encode()), "sdk on the composed models")
    detection = context(lib, detection_enabled=1, use_serial_face_detection=1, search_pruning_aggressiveness=0,
                        landmarks_enabled=1, landmark_range=3, extraction_enabled=1, recognizer=0,
                        automatic_extraction=1)
    image = scene_image(lib, os.path.join(models, "scenes", "square.pgm"))
    faces = FaceList()
    must(lib.vmk_detect_faces(detection, image, REF(faces)), "detect")
    if faces.length != 1:
        raise SystemExit(f"the scene gave {faces.length} faces")
    flat = FlatData()
    must(lib.vmk_flatten_face(detection, PTR(ctypes.cast(faces.faces, P(PTR))[0]), REF(flat)), "flatten")
    data = ctypes.string_at(flat.data, flat.length)
    lib.vmk_free_flat_data(flat)
    lib.vmk_free_face_list(faces)
    lib.vmk_free_image(image)
    lib.vmk_finalize_context(detection)
    lib.vmk_finalize_sdk()
    return data


def flat_of(data):
    buffer = (ctypes.c_ubyte * len(data)).from_buffer_copy(data)
    return FlatData(len(data), ctypes.cast(buffer, P(ctypes.c_ubyte))), buffer


class Comparer:
    def __init__(self, lib, ctx):
        self.lib, self.ctx = lib, ctx

    def face(self, data):
        flat, keep = flat_of(data)
        face = PTR()
        must(self.lib.vmk_unflatten_face(self.ctx, flat, REF(face)), "unflatten face")
        del keep
        return face

    def gallery(self, members):
        """members: (face handle, subject, face id)."""
        gallery = PTR()
        must(self.lib.vmk_create_gallery(self.ctx, REF(gallery)), "create gallery")
        for face, subject, face_id in members:
            must(self.lib.vmk_add_face(self.ctx, REF(gallery), face, subject, face_id), "add face")
        return gallery

    def scores(self, query, target, query_id, target_id, subject):
        matrix = PTR()
        must(self.lib.vmk_compare_galleries(self.ctx, query, target, REF(matrix)), "compare")
        score = F32()
        call = self.lib.vmk_get_subject_similarity_score if subject else self.lib.vmk_get_face_similarity_score
        code = call(self.ctx, matrix, query_id, target_id, REF(score))
        self.lib.vmk_free_similarity_matrix(matrix)
        must(code, "score")
        return score.value


# Four labels: label pairs from 9.9 down to -2.6, fractions of 1/1024 included.
SCORES = [[10.0, 3.0, -1.3995, 6.25],
          [3.0, 9.0, 0.0005, -2.6],
          [-1.3995, 0.0005, 8.5, 1.125],
          [6.25, -2.6, 1.125, 9.9]]


def labelled_check(lib_path, source_dir, models):
    lib = load(lib_path)
    with tempfile.TemporaryDirectory() as folder:
        base = os.path.join(folder, "base.flat")
        with open(base, "wb") as f:
            f.write(base_face(lib, folder, models, source_dir))
        description = os.path.join(folder, "labels.json")
        with open(description, "w") as f:
            json.dump({"labels": len(SCORES), "scores": SCORES}, f)
        out = os.path.join(folder, "out")
        printed = subprocess.run(["/usr/bin/python3", os.path.join(source_dir, "tools/facegen/labelled.py"), "write",
                                  description, base, out], check=True, capture_output=True, text=True).stdout
        stored = {}
        for line in printed.splitlines():
            word, i, j, v = line.split()
            if word == "stored":
                stored[(int(i), int(j))] = int(v)
        check(len(stored) == len(SCORES) * (len(SCORES) + 1) // 2, f"one stored value per pair: {stored}")
        must(lib.vmk_initialize_sdk(out.encode()), "sdk on the labelled models")
        ctx = context(lib, comparison_enabled=1, recognizer=0, automatic_extraction=1)
        c = Comparer(lib, ctx)
        faces = []
        for label in range(len(SCORES)):
            with open(os.path.join(out, "faces", f"{label}.flat"), "rb") as f:
                faces.append(c.face(f.read()))
        for (i, j), value in sorted(stored.items()):
            check(value == int(SCORES[i][j] * 1024.0),
                  f"labels {i} {j}: stored {value}, aimed at {SCORES[i][j]}")
            query, target = c.gallery([(faces[i], 1, 1)]), c.gallery([(faces[j], 2, 2)])
            for a, b, qa, qb in ((query, target, 1, 2), (target, query, 2, 1)):
                got = c.scores(a, b, qa, qb, False)
                check(got == f32(value / 1024.0), f"labels {i} {j} face score: expected {value}/1024, got {got!r}")
                got = c.scores(a, b, qa, qb, True)
                check(got == f32(value / 1024.0), f"labels {i} {j} subject score: expected {value}/1024, got {got!r}")
            lib.vmk_free_gallery(query)
            lib.vmk_free_gallery(target)
        # A subject of labels 1, 2, 2, 3 against label 0 scores the mean of its four pairs.
        members = [1, 2, 2, 3]
        query = c.gallery([(faces[0], 1, 1)])
        person = c.gallery([(faces[label], 9, 10 + k) for k, label in enumerate(members)])
        n = I32()
        must(lib.vmk_get_num_faces(ctx, person, REF(n)), "num faces")
        check(n.value == len(members), f"person faces: expected {len(members)}, got {n.value}")
        mean = sum(stored[(0, label)] / 1024.0 for label in members) / len(members)
        got = c.scores(query, person, 1, 9, True)
        check(abs(got - mean) <= 1e-6, f"subject mean: expected {mean!r}, got {got!r}")
        lib.vmk_free_gallery(query)
        lib.vmk_free_gallery(person)
        for face in faces:
            lib.vmk_free_face(face)
        lib.vmk_finalize_context(ctx)
        lib.vmk_finalize_sdk()
    print(f"{checks[0]} checks, {len(failures)} failure(s)")
    return 1 if failures or checks[0] == 0 else 0


def subject_score(lib_path, models_folder, query_file, target_file, query_subject, target_subject):
    lib = load(lib_path)
    must(lib.vmk_initialize_sdk(models_folder.encode()), "sdk")
    ctx = context(lib, comparison_enabled=1, recognizer=0, automatic_extraction=1)
    galleries = []
    for name in (query_file, target_file):
        with open(name, "rb") as f:
            flat, keep = flat_of(f.read())
        gallery = PTR()
        must(lib.vmk_unflatten_gallery(ctx, flat, REF(gallery)), "unflatten gallery " + name)
        del keep
        galleries.append(gallery)
    score = Comparer(lib, ctx).scores(galleries[0], galleries[1], int(query_subject), int(target_subject), True)
    n = I32()
    must(lib.vmk_get_num_faces(ctx, galleries[1], REF(n)), "num faces")
    print("%08x %r %d" % (struct.unpack("<I", struct.pack("<f", score))[0], score, n.value))
    for gallery in galleries:
        lib.vmk_free_gallery(gallery)
    lib.vmk_finalize_context(ctx)
    lib.vmk_finalize_sdk()
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 8 and sys.argv[1] == "subject-score":
        sys.exit(subject_score(*sys.argv[2:]))
    if len(sys.argv) != 4:
        print(__doc__)
        sys.exit(2)
    sys.exit(labelled_check(*sys.argv[1:]))
