#!/usr/bin/env python3
"""Detection, templates and a comparison on one grey picture, called directly through ctypes.

Usage: wrapper_detection_reference.py <libvisimark_sdk.so> <models folder> <picture.pgm>
Starts the library on the folder, detects with a serial context (search pruning 0, landmarks of range 3,
automatic template extraction with recognizer 0), and prints as float32 bit patterns in hex:
  faces <n>
  attributes <x> <y> <width> <height> <confidence> <num_landmarks>   (of the first face)
  landmark <category> <x> <y>                                         (its landmarks of category 0 and 1)
  template <0|1>
  score <s>   the first face, flattened and unflattened in a recognition context, filed alone in two
              galleries (face ids 1 and 2), compared query against target: the score of 1 against 2
Standard library only.
"""
import ctypes
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sdk_faces_check as fc  # noqa: E402  (record layouts and signatures)

P, PTR, I32, F32 = ctypes.POINTER, ctypes.c_void_p, ctypes.c_int32, ctypes.c_float
REF = ctypes.byref


def hx(value):
    return format(struct.unpack("<I", struct.pack("<f", value))[0], "x")


def must(code, what):
    if code != 0:
        raise SystemExit(f"{what}: code {code}")


def main():
    lib = fc.load(sys.argv[1])
    for name, arguments in {
        "vmk_flatten_face": [PTR, PTR, P(fc.FlatData)], "vmk_unflatten_face": [PTR, fc.FlatData, P(PTR)],
        "vmk_create_gallery": [PTR, P(PTR)], "vmk_add_face": [PTR, P(PTR), PTR, I32, I32],
        "vmk_compare_galleries": [PTR, PTR, PTR, P(PTR)],
        "vmk_get_face_similarity_score": [PTR, PTR, I32, I32, P(F32)],
    }.items():
        getattr(lib, name).argtypes = arguments
        getattr(lib, name).restype = I32
    must(lib.vmk_initialize_sdk(sys.argv[2].encode()), "start")
    detection = fc.context(lib, detection_enabled=1, use_serial_face_detection=1, search_pruning_aggressiveness=0,
                           landmarks_enabled=1, landmark_range=3, extraction_enabled=1, recognizer=0,
                           automatic_extraction=1)
    recognition = fc.context(lib, comparison_enabled=1, recognizer=0, automatic_extraction=1)
    image = fc.scene_image(lib, sys.argv[3])
    faces = fc.FaceList()
    must(lib.vmk_detect_faces(detection, image, REF(faces)), "detect")
    print("faces", faces.length)
    if faces.length > 0:
        face = ctypes.cast(faces.faces, P(PTR))[0]
        attr = fc.FaceAttributes()
        must(lib.vmk_get_face_attributes(face, REF(attr)), "attributes")
        print("attributes", hx(attr.position.x), hx(attr.position.y), hx(attr.width), hx(attr.height), hx(attr.confidence),
              attr.num_landmarks)
        marks = fc.LandmarkList()
        must(lib.vmk_get_face_landmarks(face, REF(marks)), "landmarks")
        for i in range(marks.length):
            mark = marks.landmarks[i]
            if mark.category in (0, 1):
                print("landmark", mark.category, hx(mark.position.x), hx(mark.position.y))
        has = I32()
        must(lib.vmk_face_has_template(detection, face, REF(has)), "template")
        print("template", 1 if has.value else 0)
        flat = fc.FlatData()
        must(lib.vmk_flatten_face(detection, face, REF(flat)), "flatten")
        copy = PTR()
        must(lib.vmk_unflatten_face(recognition, flat, REF(copy)), "unflatten")
        query, target, matrix = PTR(), PTR(), PTR()
        must(lib.vmk_create_gallery(recognition, REF(query)), "gallery")
        must(lib.vmk_create_gallery(recognition, REF(target)), "gallery")
        must(lib.vmk_add_face(recognition, REF(query), copy, 1, 1), "add")
        must(lib.vmk_add_face(recognition, REF(target), copy, 2, 2), "add")
        must(lib.vmk_compare_galleries(recognition, query, target, REF(matrix)), "compare")
        score = F32()
        must(lib.vmk_get_face_similarity_score(recognition, matrix, 1, 2, REF(score)), "score")
        print("score", hx(score.value))
    lib.vmk_finalize_sdk()
    return 0


if __name__ == "__main__":
    sys.exit(main())
