#!/usr/bin/python3
"""Each unidentified face's corrected score against a person, recomputed from the closed library's stored
templates through the face library's C interface (ctypes) and a numpy transcription of the score
correction.

  suggestion_scores.py LIBVISIMARK_SDK MODELS LIBRARY PERSONID

The person's faces form one gallery, as the recognition service clusters them when they are few and of
one identity; each unidentified face with a template is compared with it in a context with the service's
settings, and the raw subject score is corrected for the gallery's size. Prints one JSON object
{faceid: corrected score} (null where the raw score lies below the service's floor; faces whose template
the face library cannot read are left out). Run with Debian's
Python (numpy, scipy); with a sanitized face library, preload its runtime (face_recognition_road.py
does).
"""
import ctypes
import json
import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "visimark"))
sys.path.insert(0, os.path.join(ROOT, "InternalLibs", "vmk", "tests"))
import sdk_faces_check as fc  # noqa: E402
from score_correction_reference import correct  # noqa: E402

P, PTR, I32, F32 = ctypes.POINTER, ctypes.c_void_p, ctypes.c_int32, ctypes.c_float
REF = ctypes.byref
# Raw subject scores below this are no match (the service's floor).
RAW_FLOOR = -1.4


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    sdk, models, lib_folder, person = argv[1], argv[2], argv[3], int(argv[4])
    lib = fc.load(sdk)
    for name, arguments in {
        "vmk_unflatten_face": [PTR, fc.FlatData, P(PTR)], "vmk_create_gallery": [PTR, P(PTR)],
        "vmk_add_face": [PTR, P(PTR), PTR, I32, I32], "vmk_compare_galleries": [PTR, PTR, PTR, P(PTR)],
        "vmk_get_subject_similarity_score": [PTR, PTR, I32, I32, P(F32)],
    }.items():
        getattr(lib, name).argtypes = arguments
        getattr(lib, name).restype = I32
    fc.check(lib.vmk_initialize_sdk(models.encode()) == 0, "start")
    context = fc.context(lib, detection_enabled=0, landmarks_enabled=0, tracking_enabled=0, extraction_enabled=0,
                         comparison_enabled=1, recognizer=0, num_comparison_threads=1, automatic_extraction=1,
                         automatic_thumbnail_extraction=0)

    data = os.path.join(lib_folder, "Vellumo Data")
    con = sqlite3.connect(os.path.join(data, "library.db"))
    con.execute("ATTACH DATABASE ? AS templates", (os.path.join(data, "templates.db"),))
    rows = con.execute("SELECT f.faceid, f.personid, t.vmk_template FROM faces f "
                       "JOIN templates.face_templates t ON t.faceid = f.faceid "
                       "WHERE f.personid IS NULL OR f.personid = ?", (person,)).fetchall()
    con.close()

    def face(template):
        raw = bytes(template)
        buffer = ctypes.create_string_buffer(raw, len(raw))
        flat = fc.FlatData(len(raw), ctypes.cast(buffer, PTR))
        made = PTR()
        return made if lib.vmk_unflatten_face(context, flat, REF(made)) == 0 else None

    def gallery(members, subject):
        g = PTR()
        fc.check(lib.vmk_create_gallery(context, REF(g)) == 0, "gallery")
        for n, made in enumerate(members):
            fc.check(lib.vmk_add_face(context, REF(g), made, subject, n) == 0, "add")
        return g

    # A template the face library cannot read has no score (the service skips such a face).
    faces = [(faceid, p, made) for faceid, p, made in ((f, p, face(t)) for f, p, t in rows) if made is not None]
    named = [made for _, p, made in faces if p == person]
    target = gallery(named, 2)
    out = {}
    for faceid, p, made in faces:
        if p is not None:
            continue
        matrix = PTR()
        fc.check(lib.vmk_compare_galleries(context, gallery([made], 1), target, REF(matrix)) == 0, "compare")
        s = F32()
        fc.check(lib.vmk_get_subject_similarity_score(context, matrix, 1, 2, REF(s)) == 0, "score")
        out[faceid] = None if s.value < RAW_FLOOR else float(correct(s.value, len(named)))
    print(json.dumps(out))
    return 1 if fc.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
