#!/usr/bin/env python3
"""An independent caller of the face library's C interface through ctypes: error texts, version, default
settings, the settings rules, set-up and context life cycle, and the export list.

Usage: sdk_check.py <libvisimark_sdk.so> <exports list> [<layout program> ...]
Every layout program prints "sizeof <record> <n>" and "offsetof <record> <field> <n>" lines; their output
must agree with each other and with the layouts written here.
Standard library only. The record layouts are written here from the interface's description, not read
from the header.
"""
import ctypes
import json
import math
import os
import subprocess
import sys
import tempfile

I32, F32, PTR = ctypes.c_int32, ctypes.c_float, ctypes.c_void_p

SETTINGS_FIELDS = [
    ("detection_enabled", I32), ("min_size", I32), ("max_size", I32), ("adaptive_min_size", F32),
    ("adaptive_max_size", F32), ("detection_threshold", F32), ("use_search_region", I32),
    ("search_region_min_x", F32), ("search_region_min_y", F32), ("search_region_max_x", F32),
    ("search_region_max_y", F32), ("use_serial_face_detection", I32), ("num_detection_threads", I32),
    ("image_queue_size", I32), ("search_pruning_aggressiveness", I32), ("detect_best_face_only", I32),
    ("extract_thumbnails", I32), ("results_callback", PTR), ("landmarks_enabled", I32),
    ("landmark_range", I32), ("manual_landmarks", I32), ("tracking_enabled", I32), ("tracking_cutoff", I32),
    ("num_visual_instances", I32), ("discard_completed_tracks", I32), ("use_shot_boundary_detection", I32),
    ("shot_boundary_threshold", F32), ("extraction_enabled", I32), ("comparison_enabled", I32),
    ("recognizer", I32), ("num_comparison_threads", I32), ("automatic_extraction", I32),
    ("automatic_thumbnail_extraction", I32),
]


class Settings(ctypes.Structure):
    _fields_ = SETTINGS_FIELDS


DEFAULTS = {name: 0 for name, _ in SETTINGS_FIELDS}
DEFAULTS.update(max_size=100, adaptive_max_size=1.0, search_region_min_x=-1.0, search_region_min_y=-1.0,
                search_region_max_x=-1.0, search_region_max_y=-1.0, num_detection_threads=1,
                image_queue_size=16, landmark_range=3, recognizer=1, num_comparison_threads=1)
DEFAULTS["results_callback"] = None

MESSAGES = {
    0: "Success",
    1: "Null context",
    2: "Corrupt context",
    3: "Context not initialized",
    4: "SDK is already initialized",
    5: "SDK not initialized",
    6: "Null image",
    7: "Null face",
    8: "Null gallery",
    9: "Null similarity matrix",
    10: "Null gallery group",
    11: "Null destination",
    12: "Null reference pointer",
    13: "Null file name",
    14: "Null models path",
    15: "Invalid models path",
    16: "Null string",
    26: "Landmarks require detection",
    27: "Tracking requires detection",
    28: "Detect best face requires landmarks",
    29: "Results callback function requires batch mode detection",
    30: "Discard completed tracks must be disabled",
    31: "Discard completed tracks requires num_visual_instances = 0",
    32: "Extract thumbnails requires tracking disabled",
    33: "Automatic template extraction requires tracking disabled",
    34: "Automatic template extraction requires detection",
    35: "Automatic template extraction requires landmarks",
    36: "Manual landmark detection requires serial mode detection",
    37: "Multi-pose recognizer requires comprehensive landmark range",
    38: "Invalid minimum size",
    39: "Invalid maximum size",
    40: "Invalid adaptive minimum size",
    41: "Invalid adaptive maximum size",
    42: "Invalid yaw angle",
    43: "Invalid pitch angle",
    44: "Invalid roll angle",
    45: "Invalid polygon",
    46: "Invalid string",
    47: "Invalid id list",
    48: "Invalid score list",
    49: "Invalid face attributes",
    50: "Invalid landmark list",
    51: "Invalid cluster list",
    52: "Invalid landmark range",
    53: "Invalid search pruning aggressiveness",
    54: "Invalid number of detection threads",
    55: "Invalid detection threshold",
    56: "Invalid image queue size",
    57: "Invalid search region",
    58: "Invalid number of visual instances",
    59: "Invalid tracking cutoff",
    60: "Invalid recognizer",
    61: "Invalid clustering aggressiveness",
    62: "Invalid number of representative faces",
    63: "Invalid straggler cutoff",
    64: "Invalid bounding box style",
    65: "Invalid width",
    66: "Invalid height",
    67: "Invalid width/height combination",
    68: "Invalid padding",
    69: "Invalid file name",
    70: "Invalid number of pixels",
    71: "Invalid maximum number of faces",
    72: "Invalid color space",
    73: "Invalid raw image",
    74: "Invalid dimensions",
    75: "Invalid face list",
    76: "Invalid image results list",
    77: "Invalid track summary",
    78: "Invalid visual instance",
    79: "Invalid track",
    80: "Invalid track list",
    81: "Invalid flat data",
    82: "Invalid landmark category",
    83: "Invalid length",
    84: "Invalid max list length",
    85: "Face does not contain a thumbnail",
    86: "Corrupt face",
    87: "Corrupt gallery",
    88: "Corrupt similarity matrix",
    89: "Corrupt gallery group",
    90: "Unable to write specified file",
    91: "Unable to read specified file",
    92: "File not found",
    93: "IO error",
    94: "Requires context with detection enabled",
    95: "Requires context with landmarks enabled",
    96: "Requires context with tracking enabled",
    97: "Requires context with extraction enabled",
    98: "Requires context with comparison enabled",
    99: "Requires context with extraction or comparison enabled",
    100: "Requires context with tracking disabled",
    101: "Requires serial mode face detection",
    102: "Requires batch mode face detection",
    103: "Id not found",
    104: "Face with specified id not found",
    105: "Subject with specified id not found",
    106: "Gallery with specified id not found",
    107: "Specified id already exists; unique id is required",
    108: "Similarity matrix not current; must call vmk_update_similarity_scores first",
    109: "Similarity matrix must be a self-similarity matrix",
    110: "Similarity matrix must be a query-target similarity matrix",
    111: "Comparison should be between two different galleries; for a self similarity matrix, get a reference to the self similarity matrix in the gallery",
    112: "Requires different destinations",
    113: "A self similarity matrix cannot be flattened; instead, flatten the gallery containing it",
    114: "Requires the same recognizer",
    115: "Gallery cannot be added to gallery group more than once",
    116: "Inconsistent image dimensions",
    117: "Invalid value type",
    118: "Cannot modify templates for a face inside a gallery",
    119: "Face already has landmarks",
    120: "Error returned from results callback function",
    121: "Out of memory",
    122: "Bad cast",
    123: "Bad exception",
    124: "Bad type id",
    125: "Io stream failure",
    126: "Logic error",
    127: "Runtime error",
    128: "Command line error",
    129: "Fatal error",
    130: "Unimplemented error",
    131: "Unsupported use case",
    132: "Unhandled error",
    133: "Unhandled standard error",
    134: "Unknown error",
}

DETECT = {"detection_enabled": 1}
TRACK = {"detection_enabled": 1, "tracking_enabled": 1}
REGION = {"detection_enabled": 1, "use_search_region": 1}
NAN, INF = float("nan"), float("inf")

# (what the case shows, changes to the defaults, expected code with a null destination: a valid record
# gives 11 "Null destination", since the settings are checked first)
SETTINGS_CASES = [
    ("defaults are valid", {}, 11),
    ("multi-pose recognizer needs the comprehensive range", {"extraction_enabled": 1, "landmark_range": 2}, 37),
    ("the rule holds with landmarks off", {"comparison_enabled": 1, "landmark_range": 0}, 37),
    ("frontal recognizer with range 2", {"extraction_enabled": 1, "landmark_range": 2, "recognizer": 0}, 11),
    ("cross-field rules come first", {"landmarks_enabled": 1, "min_size": -99, "recognizer": 9}, 26),
    ("best face needs landmarks", dict(DETECT, detect_best_face_only=1), 28),
    ("tracking needs detection", {"tracking_enabled": 1}, 27),
    ("manual landmarks need serial mode", dict(DETECT, landmarks_enabled=1, manual_landmarks=1), 36),
    ("manual landmarks in serial mode", dict(DETECT, landmarks_enabled=1, manual_landmarks=1,
                                             use_serial_face_detection=1), 11),
    ("discard with visual instances", dict(TRACK, discard_completed_tracks=1, num_visual_instances=1), 31),
    ("discard without visual instances", dict(TRACK, discard_completed_tracks=1), 11),
    ("thumbnails with tracking", dict(TRACK, extract_thumbnails=1), 32),
    ("automatic extraction with tracking", dict(TRACK, extraction_enabled=1, automatic_extraction=1), 33),
    ("automatic extraction without detection", {"extraction_enabled": 1, "automatic_extraction": 1}, 34),
    ("automatic extraction without landmarks", dict(DETECT, extraction_enabled=1, automatic_extraction=1), 35),
    ("automatic extraction without extraction", {"automatic_extraction": 1}, 11),
    ("min_size -2", dict(DETECT, min_size=-2), 11),
    ("min_size -3", dict(DETECT, min_size=-3), 38),
    ("max_size 100", dict(DETECT, max_size=100), 11),
    ("max_size 101", dict(DETECT, max_size=101), 39),
    ("max_size below min_size", dict(DETECT, min_size=5, max_size=4), 39),
    ("adaptive min below 0", dict(DETECT, adaptive_min_size=-0.01), 40),
    ("adaptive min NaN", dict(DETECT, adaptive_min_size=NAN), 40),
    ("adaptive max above 1", dict(DETECT, adaptive_max_size=1.01), 41),
    ("adaptive max below min", dict(DETECT, adaptive_min_size=0.6, adaptive_max_size=0.5), 41),
    ("adaptive max NaN", dict(DETECT, adaptive_max_size=NAN), 41),
    ("threshold -1", dict(DETECT, detection_threshold=-1.0), 11),
    ("threshold below -1", dict(DETECT, detection_threshold=-1.5), 55),
    ("threshold NaN", dict(DETECT, detection_threshold=NAN), 55),
    ("one-point region", dict(REGION, search_region_min_x=5, search_region_min_y=7, search_region_max_x=5,
                              search_region_max_y=7), 11),
    ("region off ignores its edges", dict(DETECT), 11),
    ("region on with default edges", dict(REGION), 57),
    ("region min x above max x", dict(REGION, search_region_min_x=6, search_region_min_y=0,
                                      search_region_max_x=5, search_region_max_y=9), 57),
    ("region edge NaN", dict(REGION, search_region_min_x=NAN, search_region_min_y=0, search_region_max_x=5,
                             search_region_max_y=9), 57),
    ("region edge infinite", dict(REGION, search_region_min_x=0, search_region_min_y=0, search_region_max_x=INF,
                                  search_region_max_y=9), 57),
    ("region edge beyond 32 bits", dict(REGION, search_region_min_x=0, search_region_min_y=0,
                                        search_region_max_x=3e9, search_region_max_y=9), 57),
    ("largest edge below 2^31", dict(REGION, search_region_min_x=0, search_region_min_y=0,
                                     search_region_max_x=2147483520.0, search_region_max_y=9), 11),
    ("no detection threads", dict(DETECT, num_detection_threads=0), 54),
    ("queue 1 in batch mode", dict(DETECT, image_queue_size=1), 56),
    ("queue 1 in serial mode", dict(DETECT, image_queue_size=1, use_serial_face_detection=1), 56),
    ("pruning 4", dict(DETECT, search_pruning_aggressiveness=4), 11),
    ("pruning 5", dict(DETECT, search_pruning_aggressiveness=5), 53),
    ("pruning -1", dict(DETECT, search_pruning_aggressiveness=-1), 53),
    ("landmark range 4", dict(DETECT, landmarks_enabled=1, landmark_range=4), 52),
    ("landmark range 4 with landmarks off", dict(DETECT, landmark_range=4), 11),
    ("cutoff 6 with tracking off", {"tracking_cutoff": 6}, 11),
    ("cutoff 6 with tracking on", dict(TRACK, tracking_cutoff=6), 59),
    ("cutoff -5 with tracking on", dict(TRACK, tracking_cutoff=-5), 11),
    ("negative visual instances", dict(TRACK, num_visual_instances=-1), 58),
    ("recognizer 3 with nothing on", {"recognizer": 3}, 11),
    ("recognizer 3 with extraction", {"recognizer": 3, "extraction_enabled": 1}, 60),
    ("recognizer 3 with comparison", {"recognizer": 3, "comparison_enabled": 1}, 60),
]

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def settings_with(lib, changes):
    settings = lib.vmk_get_default_settings()
    for name, value in changes.items():
        setattr(settings, name, value)
    return settings


def load(path):
    lib = ctypes.CDLL(path)
    lib.vmk_error_message.argtypes = [I32]
    lib.vmk_error_message.restype = ctypes.c_char_p
    lib.vmk_version.argtypes = []
    lib.vmk_version.restype = ctypes.c_char_p
    lib.vmk_initialize_sdk.argtypes = [ctypes.c_char_p]
    lib.vmk_finalize_sdk.argtypes = []
    lib.vmk_get_default_settings.argtypes = []
    lib.vmk_get_default_settings.restype = Settings
    lib.vmk_initialize_context.argtypes = [Settings, ctypes.POINTER(PTR)]
    lib.vmk_finalize_context.argtypes = [PTR]
    lib.vmk_get_settings.argtypes = [PTR, ctypes.POINTER(Settings)]
    for f in ("vmk_initialize_sdk", "vmk_finalize_sdk", "vmk_initialize_context", "vmk_finalize_context",
              "vmk_get_settings"):
        getattr(lib, f).restype = I32
    return lib


def check_messages(lib):
    for code in range(-2, 137):
        expected = MESSAGES.get(code, "Invalid error code")
        got = lib.vmk_error_message(code).decode()
        check(got == expected, f"message of {code}: expected {expected!r}, got {got!r}")
    check(lib.vmk_error_message(2**31 - 1) == b"Invalid error code", "message of the largest code")
    check(lib.vmk_error_message(-2**31) == b"Invalid error code", "message of the smallest code")
    check(lib.vmk_version() == b"Visimark SDK 5.2.2", f"version {lib.vmk_version()!r}")


def same(a, b):
    return (a is None and b is None) or a == b or (isinstance(a, float) and math.isnan(a) and math.isnan(b))


def check_defaults(lib):
    settings = lib.vmk_get_default_settings()
    for name, _ in SETTINGS_FIELDS:
        got = getattr(settings, name)
        check(same(got, DEFAULTS[name]), f"default {name}: expected {DEFAULTS[name]!r}, got {got!r}")


def check_settings_rules(lib):
    # Before set-up every creation gives 5, whatever the settings.
    check(lib.vmk_initialize_context(settings_with(lib, {"tracking_enabled": 1}), None) == 5,
          "context before set-up: expected 5")
    check(lib.vmk_initialize_sdk(b"/nonexistent-models") == 0, "set-up")
    for what, changes, expected in SETTINGS_CASES:
        got = lib.vmk_initialize_context(settings_with(lib, changes), None)
        check(got == expected, f"settings case '{what}': expected {expected}, got {got}")
        context = PTR(1234)
        got = lib.vmk_initialize_context(settings_with(lib, changes), ctypes.byref(context))
        if expected != 11:
            check(got == expected and context.value is None,
                  f"settings case '{what}' with a destination: expected {expected} and null, got {got}, "
                  f"{context.value}")
    check(lib.vmk_finalize_sdk() == 0, "tear-down")


def check_life_cycle(lib):
    check(lib.vmk_finalize_sdk() == 0, "tear-down without set-up: expected 0")
    check(lib.vmk_initialize_sdk(b"") == 15, "set-up with an empty path: expected 15")
    check(lib.vmk_initialize_sdk(None) == 14, "set-up with null: expected 14")
    check(lib.vmk_initialize_sdk(b"/nonexistent-models") == 0, "set-up with a folder that does not exist")
    check(lib.vmk_initialize_sdk(b"/other") == 4, "second set-up: expected 4")
    check(lib.vmk_finalize_sdk() == 0, "tear-down")
    check(lib.vmk_initialize_sdk(b"/nonexistent-models") == 0, "set-up after tear-down")

    given = settings_with(lib, {"use_search_region": 1, "search_region_min_x": 7.5, "tracking_cutoff": 99,
                                "shot_boundary_threshold": NAN, "num_comparison_threads": -4,
                                "recognizer": 77, "results_callback": 0xdead0})
    context = PTR()
    check(lib.vmk_initialize_context(given, ctypes.byref(context)) == 0 and context.value, "context creation")
    back = Settings()
    check(lib.vmk_get_settings(context, ctypes.byref(back)) == 0, "get settings")
    for name, _ in SETTINGS_FIELDS:
        check(same(getattr(back, name), getattr(given, name)),
              f"settings field {name} comes back as {getattr(back, name)!r}, given {getattr(given, name)!r}")
    check(lib.vmk_get_settings(context, None) == 11, "get settings into null: expected 11")
    check(lib.vmk_get_settings(None, ctypes.byref(back)) == 1, "get settings of null: expected 1")

    # A live context whose tag is overwritten is corrupt.
    saved = ctypes.string_at(context.value, 4)
    check(saved == b"VCON", f"the context starts with its tag, got {saved!r}")
    ctypes.memmove(context.value, b"XXXX", 4)
    check(lib.vmk_get_settings(context, ctypes.byref(back)) == 2, "corrupt context: expected 2")
    check(lib.vmk_finalize_context(context) == 2, "finalising a corrupt context: expected 2")
    ctypes.memmove(context.value, saved, 4)

    check(lib.vmk_finalize_context(context) == 0, "finalise")
    check(lib.vmk_finalize_context(context) == 3, "finalise twice: expected 3")
    check(lib.vmk_get_settings(context, ctypes.byref(back)) == 3, "finalised context: expected 3")
    check(lib.vmk_finalize_context(None) == 1, "finalise null: expected 1")

    # Tear-down ends the contexts still live.
    second = PTR()
    check(lib.vmk_initialize_context(lib.vmk_get_default_settings(), ctypes.byref(second)) == 0, "second context")
    check(lib.vmk_finalize_sdk() == 0, "tear-down with a live context")
    check(lib.vmk_get_settings(second, ctypes.byref(back)) == 3, "context after tear-down: expected 3")
    check(lib.vmk_finalize_context(second) == 3, "finalising after tear-down: expected 3")

    # A folder without models: the first context that needs them fails and leaves nothing behind.
    check(lib.vmk_initialize_sdk(b"/nonexistent-models") == 0, "set-up again")
    for what, changes in [("extraction", {"extraction_enabled": 1}), ("comparison", {"comparison_enabled": 1}),
                          ("serial detection", {"detection_enabled": 1, "use_serial_face_detection": 1})]:
        third = PTR(1234)
        got = lib.vmk_initialize_context(settings_with(lib, changes), ctypes.byref(third))
        check(got in (15, 92) and third.value is None,
              f"{what} without models: expected 15 or 92 and null, got {got}, {third.value}")
    check(lib.vmk_finalize_sdk() == 0, "tear-down")


RECOGNITION_MODELS = [
    "face.face.y0-y0-22-b-N", "face.face.y0-yp18-25-N", "face.face.y0-yp30-25-N", "face.face.yp18-yp30-25-N",
    "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N", "face.face.yn18-yp18-25-N",
    "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"]


def check_contexts_with_models(lib, detection_preset, source_dir):
    """Contexts that load models, from a folder of the generators' detection preset and recognition models."""
    with tempfile.TemporaryDirectory() as folder:
        os.symlink(os.path.join(detection_preset, "detection"), os.path.join(folder, "detection"))
        description = os.path.join(folder, "nine.json")
        with open(description, "w") as f:
            json.dump({"models": [{"name": name, "family": "constant"} for name in RECOGNITION_MODELS]}, f)
        subprocess.run(["/usr/bin/python3", os.path.join(source_dir, "tools/facegen/recognition.py"), "describe",
                        description, folder], check=True, stdout=subprocess.DEVNULL)
        check(lib.vmk_initialize_sdk(folder.encode()) == 0, "set-up with models")
        cases = []
        for serial in (1, 0):
            for landmark_range in range(4):
                cases.append((f"detection serial={serial} landmark range {landmark_range}",
                              dict(DETECT, use_serial_face_detection=serial, landmarks_enabled=1,
                                   landmark_range=landmark_range, num_detection_threads=2)))
        for recognizer in range(3):
            cases.append((f"extraction and comparison with recognizer {recognizer}",
                          {"extraction_enabled": 1, "comparison_enabled": 1, "recognizer": recognizer}))
        cases.append(("detection, landmarks, automatic extraction",
                      dict(DETECT, landmarks_enabled=1, extraction_enabled=1, automatic_extraction=1,
                           automatic_thumbnail_extraction=1, use_serial_face_detection=1)))
        cases.append(("tracking in batch mode", dict(TRACK, num_visual_instances=3, tracking_cutoff=-2)))
        for what, changes in cases:
            context = PTR()
            got = lib.vmk_initialize_context(settings_with(lib, changes), ctypes.byref(context))
            check(got == 0 and context.value, f"context with models, {what}: got {got}")
            if got == 0:
                check(lib.vmk_finalize_context(context) == 0, f"finalising the context, {what}")
        check(lib.vmk_finalize_sdk() == 0, "tear-down with models")


def check_exports(path, exports_list):
    built, pending = set(), set()
    for line in open(exports_list):
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        (pending if words[1:] == ["pending"] else built).add(words[0])
    check(len(built) + len(pending) == 143, f"the list names {len(built) + len(pending)} functions, not 143")
    symbols = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                             check=True).stdout.split("\n")
    # Every kind of defined symbol counts: weak and unique ones would leak C++ names too.
    exported = {line.split()[-1] for line in symbols if line.strip()}
    check(exported == built, f"exports: extra {sorted(exported - built)}, missing {sorted(built - exported)}")
    demangled = subprocess.run(["nm", "-DC", "--defined-only", path], capture_output=True, text=True,
                               check=True).stdout
    check("::" not in demangled, "no C++ name is exported")


class Coordinate(ctypes.Structure):
    _fields_ = [("x", F32), ("y", F32)]


class String(ctypes.Structure):
    _fields_ = [("length", I32), ("chars", PTR)]


class FaceAttributes(ctypes.Structure):
    _fields_ = [("position", Coordinate)] + [(n, F32) for n in (
        "width", "height", "yaw", "pitch", "roll", "size", "confidence")] + [(n, I32) for n in (
            "num_landmarks", "has_thumbnail", "frame_number", "track_id", "confidence_level")]


class FaceList(ctypes.Structure):
    _fields_ = [("length", I32), ("faces", PTR), ("source_name", String)]


class RawImage(ctypes.Structure):
    _fields_ = [("data", PTR), ("width", I32), ("height", I32), ("bytes_per_line", I32), ("color_space", I32)]


class VisualInstance(ctypes.Structure):
    _fields_ = [("frame_number", I32), ("image", RawImage)]


class TrackSummary(ctypes.Structure):
    _fields_ = [(n, I32) for n in ("track_id", "start_frame_number", "stop_frame_number")] + [(n, F32) for n in (
        "start_position_x", "start_position_y", "stop_position_x", "stop_position_y", "min_dim_width",
        "min_dim_height", "max_dim_width", "max_dim_height", "avg_dim_width", "avg_dim_height", "min_confidence",
        "max_confidence", "avg_confidence")]


class Track(ctypes.Structure):
    _fields_ = [("summary", TrackSummary), ("tracked_faces", FaceList), ("num_visual_instances", I32),
                ("visual_instances", PTR)]


class TrackList(ctypes.Structure):
    _fields_ = [("num_tracks", I32), ("tracks", PTR), ("source_name", String), ("start_frame", I32),
                ("num_frames", I32), ("faces_per_frame", PTR)]


class Landmark(ctypes.Structure):
    _fields_ = [("category", I32), ("position", Coordinate)]


class ScoreList(ctypes.Structure):
    _fields_ = [("length", I32), ("scores", PTR), ("ids", PTR)]


RECORDS = [("vmk_settings_type", Settings), ("vmk_coordinate_type", Coordinate), ("vmk_string_type", String),
           ("vmk_face_attributes_type", FaceAttributes), ("vmk_face_list_type", FaceList),
           ("vmk_visual_instance_type", VisualInstance), ("vmk_track_summary_type", TrackSummary),
           ("vmk_track_type", Track), ("vmk_track_list_type", TrackList), ("vmk_landmark_type", Landmark),
           ("vmk_score_list_type", ScoreList)]


def layout_lines(name, record):
    lines = [f"sizeof {name} {ctypes.sizeof(record)}"]
    for field, _ in record._fields_:
        lines.append(f"offsetof {name} {field} {getattr(record, field).offset}")
    return lines


def check_layouts(programs):
    first = None
    for program in programs:
        out = subprocess.run([program], capture_output=True, text=True, check=True).stdout.splitlines()
        if first is None:
            first = out
        check(out == first, f"{program} prints other figures than {programs[0]}")
        for name, record in RECORDS:
            printed = [line for line in out if f" {name} " in line]
            expected = layout_lines(name, record)
            check(printed == expected, f"{program}: layout of {name} {printed} differs from {expected}")


def main():
    path, exports_list, programs = sys.argv[1], sys.argv[2], sys.argv[3:]
    lib = load(path)
    check_messages(lib)
    check_defaults(lib)
    check_settings_rules(lib)
    check_life_cycle(lib)
    if os.environ.get("FACEGEN_MODELS"):
        check_contexts_with_models(lib, os.path.join(os.environ["FACEGEN_MODELS"], "never"),
                                   os.environ["VL_SOURCE_DIR"])
    check_exports(path, exports_list)
    check_layouts(programs)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
