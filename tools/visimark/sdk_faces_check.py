#!/usr/bin/env python3
"""The face library's image, face, template, detection, track, record and inspection calls through ctypes:
every argument fault as one table (the code and the state of the output record afterwards), then a short
life of real records.

Usage: sdk_faces_check.py <libvisimark_sdk.so> <generator model folders>
Standard library only; record layouts come from sdk_check.py, written from the interface's description.
"""
import ctypes
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdk_check import (F32, I32, PTR, FaceAttributes, FaceList, Landmark, RawImage, Settings,  # noqa: E402
                       String, Track, TrackList)


class Polygon(ctypes.Structure):
    _fields_ = [("num_vertices", I32), ("vertices", PTR)]


class LandmarkList(ctypes.Structure):
    _fields_ = [("length", I32), ("landmarks", ctypes.POINTER(Landmark))]


class IdList(ctypes.Structure):
    _fields_ = [("length", I32), ("ids", ctypes.POINTER(I32))]


class ImageResults(ctypes.Structure):
    _fields_ = [("length", I32), ("results", ctypes.POINTER(FaceList))]


class Dispersed(ctypes.Structure):
    _fields_ = [("length", I32), ("frame_numbers", PTR), ("face_indices", PTR), ("track_indices", PTR)]


class ClusterList(ctypes.Structure):
    _fields_ = [("num_clusters", I32), ("clusters", PTR)]


class ScoreList(ctypes.Structure):
    _fields_ = [("length", I32), ("scores", PTR), ("ids", PTR)]


class FlatData(ctypes.Structure):
    _fields_ = [("length", I32), ("data", PTR)]


P = ctypes.POINTER
REF = ctypes.byref
SIGNATURES = {
    "vmk_create_image": [RawImage, P(PTR)],
    "vmk_image_to_raw_image": [PTR, P(RawImage)],
    "vmk_get_size_from_pixels": [I32, P(F32)],
    "vmk_get_face_attributes": [PTR, P(FaceAttributes)],
    "vmk_get_unshifted_face_attributes": [PTR, P(FaceAttributes)],
    "vmk_get_face_landmarks": [PTR, P(LandmarkList)],
    "vmk_get_face_boundary": [PTR, I32, P(Polygon)],
    "vmk_remove_face_landmarks": [PTR, P(PTR)],
    "vmk_extract_face_thumbnail": [PTR, PTR, P(PTR)],
    "vmk_get_face_thumbnail": [PTR, PTR, P(RawImage)],
    "vmk_remove_face_thumbnail": [PTR, P(PTR)],
    "vmk_get_face_string": [PTR, PTR, P(String)],
    "vmk_set_face_string": [PTR, P(PTR), ctypes.c_char_p],
    "vmk_crop_face_from_image": [PTR, PTR, PTR, I32, I32, F32, I32, P(RawImage)],
    "vmk_is_template_extractable": [PTR, PTR, P(I32)],
    "vmk_extract_face_template": [PTR, PTR, P(PTR)],
    "vmk_remove_face_template": [PTR, P(PTR)],
    "vmk_face_has_template": [PTR, PTR, P(I32)],
    "vmk_detect_faces": [PTR, PTR, P(FaceList)],
    "vmk_detect_face_landmarks": [PTR, PTR, P(PTR)],
    "vmk_add_image_to_detection_queue": [PTR, PTR],
    "vmk_get_detection_results": [PTR, P(ImageResults)],
    "vmk_get_latest_frame_results": [PTR, P(FaceList), P(I32)],
    "vmk_finalize_tracks": [PTR],
    "vmk_get_completed_tracks": [PTR, P(TrackList)],
    "vmk_get_dispersed_faces_from_track": [PTR, Track, I32, P(FaceList)],
    "vmk_get_dispersed_faces_from_track_list": [PTR, TrackList, I32, P(Dispersed)],
    "vmk_create_id_list": [I32, P(IdList)],
    "vmk_add_source_to_face_list": [P(FaceList), ctypes.c_char_p],
    "vmk_add_source_to_track_list": [P(TrackList), ctypes.c_char_p],
    "vmk_private_faces_to_xml_file": [PTR, ctypes.c_char_p, P(ctypes.c_char_p), ImageResults],
    "vmk_private_faces_to_xml_file_by_index": [PTR, ctypes.c_char_p, P(ctypes.c_char_p), ImageResults, P(I32)],
    "vmk_private_get_num_templates": [PTR, PTR, P(I32)],
    "vmk_initialize_sdk": [ctypes.c_char_p],
    "vmk_finalize_sdk": [],
    "vmk_initialize_context": [Settings, P(PTR)],
    "vmk_finalize_context": [PTR],
}
RELEASES = {
    "vmk_free_string": [String], "vmk_free_id_list": [IdList], "vmk_free_score_list": [ScoreList],
    "vmk_free_landmark_list": [LandmarkList], "vmk_free_polygon": [Polygon],
    "vmk_free_cluster_list": [ClusterList], "vmk_free_face_list": [FaceList],
    "vmk_free_image_results_list": [ImageResults], "vmk_free_track_list": [TrackList],
    "vmk_free_dispersed_results": [Dispersed], "vmk_free_flat_data": [FlatData], "vmk_free_image": [PTR],
    "vmk_free_face": [PTR], "vmk_free_gallery": [PTR], "vmk_free_similarity_matrix": [PTR],
    "vmk_release_face_reference": [PTR], "vmk_release_gallery_reference": [PTR],
    "vmk_release_similarity_matrix_reference": [PTR], "vmk_raw_image_free": [RawImage],
}

failures = []


def check(ok, what):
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
    return lib


def scene_image(lib, path):
    """The generator's square scene (binary PGM) as an image handle."""
    data = open(path, "rb").read()
    fields = data.split(maxsplit=4)
    width, height = int(fields[1]), int(fields[2])
    pixels = fields[4][:width * height]
    raw = RawImage()
    check(lib.vmk_raw_image_create(REF(raw), width, height, 0) == 0, "raw image")
    for y in range(height):
        ctypes.memmove(raw.data + y * raw.bytes_per_line, pixels[y * width:(y + 1) * width], width)
    image = PTR()
    check(lib.vmk_create_image(raw, REF(image)) == 0, "image")
    lib.vmk_raw_image_free(raw)
    return image


def context(lib, **changes):
    settings = lib.vmk_get_default_settings()
    for name, value in changes.items():
        setattr(settings, name, value)
    made = PTR()
    code = lib.vmk_initialize_context(settings, REF(made))
    check(code == 0, f"context {changes}: {code}")
    return made


def marked_face_list():
    return FaceList(77, PTR(0x10), String(0, None))


def main():
    path, models = sys.argv[1], sys.argv[2]
    lib = load(path)
    check(lib.vmk_initialize_sdk(os.path.join(models, "pattern").encode()) == 0, "set-up")
    image = scene_image(lib, os.path.join(models, "scenes", "square.pgm"))
    none = context(lib)
    serial = context(lib, detection_enabled=1, use_serial_face_detection=1)
    batch = context(lib, detection_enabled=1)
    tracking = context(lib, detection_enabled=1, tracking_enabled=1)
    faces = FaceList()
    check(lib.vmk_detect_faces(serial, image, REF(faces)) == 0 and faces.length == 1, "a face to work on")
    face = PTR(ctypes.cast(faces.faces, P(PTR))[0])
    null_face = PTR()
    empty_results = ImageResults(0, None)
    names = (ctypes.c_char_p * 1)(b"x")
    track_list = TrackList(0, None, String(0, None), 0, 0, None)
    track = Track()
    track.tracked_faces = FaceList(0, None, String(0, None))
    track.summary.min_dim_width = track.summary.max_dim_width = track.summary.avg_dim_width = 1.0

    # (what, call, expected code, the output afterwards as (value, expected value), or None)
    out = {}

    def fresh(name, record):
        out[name] = record
        return REF(record)

    bad_raw = RawImage(None, 4, 4, 4, 0)
    rows = [
        ("create_image: no data", lambda: lib.vmk_create_image(bad_raw, fresh("img", PTR())), 73,
         lambda: (out["img"].value, None)),
        ("create_image: colour space 5", lambda: lib.vmk_create_image(RawImage(PTR(1).value, 4, 4, 12, 5),
                                                                      fresh("img", PTR())), 72, None),
        ("create_image: colour space -1", lambda: lib.vmk_create_image(RawImage(PTR(1).value, 4, 4, 12, -1),
                                                                       fresh("img", PTR())), 72, None),
        ("image_to_raw_image: both null", lambda: lib.vmk_image_to_raw_image(None, None), 11, None),
        ("image_to_raw_image: null image", lambda: lib.vmk_image_to_raw_image(
            None, fresh("raw", RawImage(PTR(1).value, 1, 1, 1, 0))), 6, lambda: (out["raw"].data, None)),
        ("size_from_pixels: -1", lambda: lib.vmk_get_size_from_pixels(-1, fresh("f", F32())), 70, None),
        ("size_from_pixels: null", lambda: lib.vmk_get_size_from_pixels(5, None), 11, None),
        ("face_attributes: null destination", lambda: lib.vmk_get_face_attributes(None, None), 11, None),
        ("face_attributes: null face", lambda: lib.vmk_get_face_attributes(None, fresh("a", FaceAttributes())), 7,
         None),
        ("unshifted attributes: null destination", lambda: lib.vmk_get_unshifted_face_attributes(face, None), 11,
         None),
        ("landmarks: null destination", lambda: lib.vmk_get_face_landmarks(None, None), 11, None),
        ("landmarks: null face", lambda: lib.vmk_get_face_landmarks(None, fresh("l", LandmarkList(3, None))), 7,
         lambda: (bool(out["l"].landmarks), False)),
        ("boundary: null destination", lambda: lib.vmk_get_face_boundary(None, 9, None), 11, None),
        ("boundary: style 2", lambda: lib.vmk_get_face_boundary(face, 2, fresh("p", Polygon(5, PTR(1).value))), 64,
         lambda: ((out["p"].num_vertices, out["p"].vertices), (0, None))),
        ("remove landmarks: null context", lambda: lib.vmk_remove_face_landmarks(None, None), 1, None),
        ("remove landmarks: null pointer", lambda: lib.vmk_remove_face_landmarks(none, None), 11, None),
        ("remove landmarks: null face", lambda: lib.vmk_remove_face_landmarks(none, REF(null_face)), 7, None),
        ("extract thumbnail: null image", lambda: lib.vmk_extract_face_thumbnail(none, None, None), 6, None),
        ("extract thumbnail: null pointer", lambda: lib.vmk_extract_face_thumbnail(none, image, None), 11, None),
        ("get thumbnail: null destination first", lambda: lib.vmk_get_face_thumbnail(None, None, None), 11, None),
        ("get thumbnail: no thumbnail", lambda: lib.vmk_get_face_thumbnail(
            none, face, fresh("raw", RawImage(PTR(1).value, 1, 1, 1, 0))), 85, lambda: (out["raw"].data, None)),
        ("remove thumbnail: none there", lambda: lib.vmk_remove_face_thumbnail(none, REF(PTR(face.value))), 85, None),
        ("get string: null destination", lambda: lib.vmk_get_face_string(None, None, None), 11, None),
        ("get string: null face", lambda: lib.vmk_get_face_string(none, None, fresh("s", String(3, PTR(1).value))),
         7, lambda: ((out["s"].length, out["s"].chars), (0, None))),
        ("set string: null text", lambda: lib.vmk_set_face_string(none, REF(PTR(face.value)), None), 16, None),
        ("crop: null image", lambda: lib.vmk_crop_face_from_image(none, None, face, -1, -1, 0.0, 1, None), 6, None),
        ("crop: 100 by 100", lambda: lib.vmk_crop_face_from_image(none, image, face, 100, 100, 0.0, 1, None), 67,
         None),
        ("crop: padding -1", lambda: lib.vmk_crop_face_from_image(none, image, face, -1, -1, -1.0, 1, None), 68,
         None),
        ("crop: null destination", lambda: lib.vmk_crop_face_from_image(none, image, face, -1, -1, 0.0, 1, None),
         11, None),
        ("extractable: no extraction", lambda: lib.vmk_is_template_extractable(none, face, fresh("i", I32())), 97,
         None),
        ("extract template: no extraction", lambda: lib.vmk_extract_face_template(none, image, REF(PTR(face.value))),
         97, None),
        ("remove template: neither", lambda: lib.vmk_remove_face_template(none, REF(PTR(face.value))), 99, None),
        ("has template: neither", lambda: lib.vmk_face_has_template(none, face, fresh("i", I32())), 99, None),
        ("detect: null list and context", lambda: lib.vmk_detect_faces(None, image, None), 11, None),
        ("detect: null context", lambda: lib.vmk_detect_faces(None, image, fresh("fl", marked_face_list())), 1,
         lambda: ((out["fl"].length, out["fl"].faces), (-1, None))),
        ("detect: no detection", lambda: lib.vmk_detect_faces(none, image, fresh("fl", marked_face_list())), 94,
         None),
        ("detect: batch context", lambda: lib.vmk_detect_faces(batch, image, fresh("fl", marked_face_list())), 101,
         lambda: (out["fl"].length, -1)),
        ("detect: null image", lambda: lib.vmk_detect_faces(serial, None, fresh("fl", marked_face_list())), 6,
         None),
        ("landmarks: null face first", lambda: lib.vmk_detect_face_landmarks(None, image, None), 7, None),
        ("landmarks: no landmarks", lambda: lib.vmk_detect_face_landmarks(serial, image, REF(PTR(face.value))), 95,
         None),
        ("queue: serial context", lambda: lib.vmk_add_image_to_detection_queue(serial, image), 102, None),
        ("queue: no detection", lambda: lib.vmk_add_image_to_detection_queue(none, image), 94, None),
        ("results: null destination", lambda: lib.vmk_get_detection_results(None, None), 11, None),
        ("results: tracking before the mode", lambda: lib.vmk_get_detection_results(
            tracking, fresh("r", ImageResults(5, None))), 100, lambda: (out["r"].length, -1)),
        ("results: serial context", lambda: lib.vmk_get_detection_results(serial, fresh("r", ImageResults())), 102,
         None),
        ("latest: null list", lambda: lib.vmk_get_latest_frame_results(batch, None, fresh("n", I32(4))), 11,
         lambda: (out["n"].value, 4)),
        ("latest: null frame", lambda: lib.vmk_get_latest_frame_results(batch, fresh("fl", FaceList()), None), 11,
         None),
        ("latest: no tracking", lambda: lib.vmk_get_latest_frame_results(batch, fresh("fl", FaceList()),
                                                                         fresh("n", I32(4))), 96,
         lambda: (out["n"].value, -1)),
        ("finalize tracks: no tracking", lambda: lib.vmk_finalize_tracks(batch), 96, None),
        ("finalize tracks: no detection", lambda: lib.vmk_finalize_tracks(none), 94, None),
        ("completed tracks: null destination", lambda: lib.vmk_get_completed_tracks(tracking, None), 11, None),
        ("completed tracks: no tracking", lambda: lib.vmk_get_completed_tracks(
            batch, fresh("t", TrackList(5, PTR(1).value))), 96, lambda: ((out["t"].num_tracks, out["t"].tracks),
                                                                          (-1, None))),
        ("dispersed: null destination", lambda: lib.vmk_get_dispersed_faces_from_track(none, track, 1, None), 11,
         None),
        ("dispersed: no tracking", lambda: lib.vmk_get_dispersed_faces_from_track(
            none, track, 1, fresh("fl", marked_face_list())), 96, lambda: (out["fl"].length, -1)),
        ("dispersed list: null destination", lambda: lib.vmk_get_dispersed_faces_from_track_list(
            none, track_list, 1, None), 11, None),
        ("dispersed list: no extraction", lambda: lib.vmk_get_dispersed_faces_from_track_list(
            tracking, track_list, 1, fresh("d", Dispersed(5))), 97, lambda: (out["d"].length, -1)),
        ("id list: -1 and null", lambda: lib.vmk_create_id_list(-1, None), 83, None),
        ("id list: 3 and null", lambda: lib.vmk_create_id_list(3, None), 11, None),
        ("source: null list", lambda: lib.vmk_add_source_to_face_list(None, None), 11, None),
        ("source: null text", lambda: lib.vmk_add_source_to_face_list(fresh("fl", FaceList(0, None,
                                                                                            String(0, None))),
                                                                      None), 16, lambda: (out["fl"].source_name.length, 0)),
        ("source: negative length", lambda: lib.vmk_add_source_to_face_list(fresh("fl", FaceList(-1, None,
                                                                                                  String(0, None))),
                                                                            b"x"), 75, None),
        ("track source: null list", lambda: lib.vmk_add_source_to_track_list(None, None), 11, None),
        ("track source: null text", lambda: lib.vmk_add_source_to_track_list(REF(track_list), None), 16, None),
        ("document: null context", lambda: lib.vmk_private_faces_to_xml_file(None, None, None, empty_results), 1,
         None),
        ("document: null file name", lambda: lib.vmk_private_faces_to_xml_file(none, None, names, empty_results),
         13, None),
        ("document: empty file name", lambda: lib.vmk_private_faces_to_xml_file(none, b"", names, empty_results),
         69, None),
        ("document: null names", lambda: lib.vmk_private_faces_to_xml_file(none, b"/nonexistent/x.xml", None,
                                                                           ImageResults(1, ctypes.pointer(
                                                                               FaceList(0, None, String(0, None))))),
         16, None),
        ("document: bad list", lambda: lib.vmk_private_faces_to_xml_file(none, b"x", names, ImageResults(1, None)),
         76, None),
        ("templates count: null face", lambda: lib.vmk_private_get_num_templates(none, None, None), 7, None),
        ("templates count: null destination", lambda: lib.vmk_private_get_num_templates(none, face, None), 11,
         None),
    ]
    for what, call, expected, after in rows:
        got = call()
        check(got == expected, f"{what}: expected {expected}, got {got}")
        if after is not None:
            value, wanted = after()
            check(value == wanted, f"{what}: output {value!r}, expected {wanted!r}")

    # A short life of real records: sizes, a string, a thumbnail, and every release of nothing.
    size = F32()
    check(lib.vmk_get_size_from_pixels(0, REF(size)) == 0 and size.value == float("-inf"), "size of 0 pixels")
    check(lib.vmk_set_face_string(none, REF(PTR(face.value)), "Zoë & co".encode()) == 0, "set string")
    text = String()
    check(lib.vmk_get_face_string(none, face, REF(text)) == 0 and
          ctypes.string_at(text.chars) == "Zoë & co".encode() and text.length == len("Zoë & co".encode()),
          "string back")
    lib.vmk_free_string(text)
    check(lib.vmk_extract_face_thumbnail(none, image, REF(PTR(face.value))) == 0, "thumbnail")
    raw = RawImage()
    check(lib.vmk_get_face_thumbnail(none, face, REF(raw)) == 0 and raw.height == 60, "thumbnail back")
    lib.vmk_raw_image_free(raw)
    ids = IdList(9, None)
    check(lib.vmk_create_id_list(0, REF(ids)) == 0 and ids.length == 0 and not ids.ids, "empty id list")
    lib.vmk_free_id_list(ids)
    lib.vmk_free_face_list(faces)
    for name, arguments in RELEASES.items():
        getattr(lib, name)(*[a() if a is not PTR else None for a in arguments])
    lib.vmk_free_image(image)
    check(lib.vmk_finalize_sdk() == 0, "tear-down")
    print(f"{len(rows)} argument cases, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
