#!/usr/bin/env python3
"""Writer of the result files that earlier versions of the face library wrote, from their byte tables, for
the tests of the legacy readers. Standard library only.

Every number is 4 bytes little-endian (int32 or IEEE single float); flags and codes marked as bytes are one
byte; no header, padding or terminator.

  detection record   8 floats: x, y, yaw, pitch, roll, scale_factor, confidence, log_likelihood
  ranged byte array  int32 first, int32 last, then last - first + 1 bytes (none when last < first)
  precode            ranged ordering, ranged magnitude
  template record    int32 model index, byte is_reflected, byte argument code, byte skipped,
                     int32 n, n times (byte skipped, precode)
  plain face         detection, int32 m, m times (int32 yaw sector, detection)
  face + landmarks   plain face, int32 L, L times (detection, 4 bytes skipped)
  face + templates   int32 x2 skipped, byte present, [template list], byte present, [template list],
                     byte skipped
  landmark lists     int32 mode, int32 N, N times ([mode 1: int32 sector, roll code, landmark],
                     int32 D, D times (int32 present, [detection when present is 1]))
  search regions     int32 R, R times (int32 sector, roll code, landmark, start level, end level,
                     x1, y1, x2, y2)

Command:
  fixtures <dir>     writes the good fixtures (*.bin) and the crafted, malformed ones (bad_*.bin)
"""
import os
import struct
import sys


def i32(v):
    return struct.pack("<i", v)


def byte(v):
    return struct.pack("<B", v)


def detection(x=0.0, y=0.0, yaw=0.0, pitch=0.0, roll=0.0, scale=0.0, confidence=0.0, log_likelihood=0.0):
    return struct.pack("<8f", x, y, yaw, pitch, roll, scale, confidence, log_likelihood)


def ranged(first, data, last=None):
    if last is None:
        last = first + len(data) - 1
    return i32(first) + i32(last) + bytes(data)


def precode(ordering, magnitude, first=1):
    return ranged(first, ordering) + ranged(first, magnitude)


def template(model_index, reflected, argument_code, precodes):
    out = i32(model_index) + byte(reflected) + byte(argument_code) + byte(0xEE) + i32(len(precodes))
    for p in precodes:
        out += byte(0xEE) + p
    return out


def template_list(templates):
    return i32(len(templates)) + b"".join(templates)


def plain_face(det, by_yaw):
    return det + i32(len(by_yaw)) + b"".join(i32(k) + d for k, d in by_yaw)


def landmark_face(det, by_yaw, landmarks):
    return plain_face(det, by_yaw) + i32(len(landmarks)) + b"".join(d + b"\xAA\xBB\xCC\xDD" for d in landmarks)


def template_face(first, second):
    out = i32(17) + i32(-3)
    for s in (first, second):
        if s is None:
            out += byte(0)
        else:
            out += byte(1) + template_list(s)
    return out + byte(0x55)


def counted(records):
    return i32(len(records)) + b"".join(records)


def landmark_lists(mode, lists):
    """lists: (sector, roll code, landmark or None, entries); entries are detection bytes or an int
    present flag other than 1."""
    out = i32(mode) + i32(len(lists))
    for sector, roll, landmark, entries in lists:
        if mode == 1:
            out += i32(sector) + i32(roll) + i32(landmark)
        out += i32(len(entries))
        for e in entries:
            out += i32(e) if isinstance(e, int) else i32(1) + e
    return out


def regions(records):
    return i32(len(records)) + b"".join(b"".join(i32(v) for v in r) for r in records)


BIG = 2**31 - 1

# Templates shared by the fixtures.
T_ARG2_MODEL5 = template(5, 1, 2, [precode([1, 2, 3], [4, 5, 6]), precode([], [], first=3)])
T_ARG0_MODEL1 = template(1, 0, 0, [precode([9], [8], first=-2)])
T_ARG1_MODEL9 = template(9, 7, 1, [])

SENTINEL = i32(0x12345678)


def fixtures():
    d1 = detection(10.5, 20.25, -15.0, 0.0, 7.0, 2.0, 3.5, -1.25)
    d2 = detection(1.0, 2.0, 30.0, 0.0, -7.0, 0.5, 0.25, 9.0)
    d3 = detection(-4.0, 8.0, 0.0, 0.0, 0.0, 1.0, -2.0, 0.0)
    good = {
        "detections.bin": counted([detection(), d1]),
        # A template with argument code 2 and model index 5; a second empty precode of range 3..2.
        "template.bin": T_ARG2_MODEL5 + SENTINEL,
        "template_list.bin": template_list([T_ARG0_MODEL1, T_ARG1_MODEL9, T_ARG2_MODEL5]),
        # The empty ranged arrays use 8 bytes each.
        "precode_empty.bin": ranged(3, [], last=2) + ranged(3, [], last=2) + SENTINEL,
        "faces.bin": counted([plain_face(d1, [(0, d2), (4, d3)]), plain_face(d2, [])]),
        "faces_landmarks.bin": counted([landmark_face(d3, [(2, d1)], [d1, d2])]),
        "faces_templates.bin": counted([
            template_face([T_ARG0_MODEL1], [T_ARG2_MODEL5, T_ARG1_MODEL9]),
            template_face(None, []),
        ]),
        # Mode 0: lists as they are, the second entry of the first list not present.
        "landmarks_mode0.bin": landmark_lists(0, [(None, None, None, [d1, 0]), (None, None, None, []),
                                                  (None, None, None, [d2])]),
        # Mode 1: sector 0 landmark 0 roll 0 -> model 1 (twice: the last one wins); sector 4 landmark 4
        # roll -7 -> model 54; sector 2 landmark 1 roll 7 whose first entry is absent -> left out; an
        # empty list for model 3 -> not placed.
        "landmarks_mode1.bin": landmark_lists(1, [
            (0, 0, 0, [d1]),
            (4, 2, 4, [d2, 2, d3]),
            (2, 1, 1, [0, d1]),
            (0, 0, 0, [d3]),
            (0, 0, 1, []),
        ]),
        # Model indexes 43, 2, 43, 29: read back as 2, 29, 43 (first), 43 (second).
        "regions.bin": regions([
            (4, 0, 0, 1, 5, 10, 20, 109, 219),
            (0, 1, 0, 0, 99999999, 0, 0, 0, 0),
            (4, 0, 0, 2, 3, -5, -6, 4, 3),
            (2, 1, 1, 7, 8, 1, 2, 3, 4),
        ]),
    }
    bad = {
        # reader, expected error name
        "bad_yaw_sector.bin": counted([plain_face(d1, [(7, d2)])]),
        "bad_yaw_sector_negative.bin": counted([landmark_face(d1, [(-1, d2)], [])]),
        "bad_roll_landmarks.bin": landmark_lists(1, [(0, 3, 0, [d1])]),
        "bad_roll_regions.bin": regions([(0, 3, 0, 0, 1, 0, 0, 9, 9)]),
        "bad_count_detections.bin": i32(BIG) + detection(),
        "bad_count_faces.bin": i32(BIG) + plain_face(d1, []),
        "bad_count_yaw.bin": i32(1) + d1 + i32(BIG) + i32(0) + d1,
        "bad_count_landmarks.bin": i32(1) + plain_face(d1, []) + i32(BIG) + d1,
        "bad_count_template_faces.bin": i32(BIG) + template_face(None, None),
        "bad_count_templates.bin": i32(1) + i32(0) + i32(0) + byte(1) + i32(BIG) + T_ARG0_MODEL1,
        "bad_count_precodes.bin": i32(1) + i32(0) + i32(0) + byte(1) + i32(1)
        + i32(1) + byte(0) + byte(0) + byte(0) + i32(BIG) + byte(0) + precode([1], [2]),
        "bad_count_lists.bin": i32(0) + i32(BIG) + i32(0),
        "bad_count_entries.bin": i32(0) + i32(1) + i32(BIG) + i32(1) + d1,
        "bad_count_regions.bin": i32(BIG) + i32(0) * 9,
        "bad_range_long.bin": ranged(3, [1, 2, 3], last=BIG),
        "bad_range_widest.bin": ranged(-2**31, [1, 2, 3], last=BIG),
        "bad_range_inverted.bin": ranged(3, [1, 2, 3], last=1),
        "bad_negative_detections.bin": i32(-1),
        "bad_negative_yaw.bin": i32(1) + d1 + i32(-5),
        "bad_negative_lists.bin": i32(1) + i32(-2),
        "bad_negative_precodes.bin": template(1, 0, 0, []) [:-4] + i32(-1),
        # Records that fail after they are read whole.
        "template_bad_argument.bin": template(5, 0, 3, [precode([1], [2])]) + SENTINEL,
        "template_bad_model.bin": template(10, 0, 1, [precode([1], [2])]) + SENTINEL,
        "template_model_zero.bin": template(0, 0, 1, []) + SENTINEL,
        "template_both_bad.bin": template(0, 0, 3, []) + SENTINEL,
        "bad_sector_landmarks.bin": landmark_lists(1, [(5, 0, 0, [d1])]),
        "bad_landmark_regions.bin": regions([(1, 0, 3, 0, 1, 0, 0, 9, 9)]),
    }
    return good, bad


def main(argv):
    if len(argv) == 3 and argv[1] == "fixtures":
        good, bad = fixtures()
        os.makedirs(argv[2], exist_ok=True)
        for name, data in list(good.items()) + list(bad.items()):
            with open(os.path.join(argv[2], name), "wb") as f:
                f.write(data)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
