#!/usr/bin/env python3
"""Checks the raw-image library through ctypes against OpenCV's colour conversions.

Usage: raw_image_check.py <plain .so to load> <built .so whose exported symbols are listed>
Run with Debian's /usr/bin/python3 (numpy, cv2).
"""
import ctypes
import subprocess
import sys

import cv2
import numpy as np


class Raw(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_ubyte)), ("width", ctypes.c_int32),
                ("height", ctypes.c_int32), ("bytes_per_line", ctypes.c_int32),
                ("color_space", ctypes.c_int32)]


BPP = {0: 1, 1: 3, 2: 3, 3: 4, 4: 3}
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def load(path):
    lib = ctypes.CDLL(path)
    lib.vmk_raw_image_create.argtypes = [ctypes.POINTER(Raw), ctypes.c_int32, ctypes.c_int32, ctypes.c_int32]
    lib.vmk_raw_image_copy.argtypes = [ctypes.POINTER(Raw), Raw]
    lib.vmk_raw_image_convert.argtypes = [ctypes.POINTER(Raw), ctypes.c_int32]
    lib.vmk_raw_image_invalidate.argtypes = [ctypes.POINTER(Raw)]
    lib.vmk_raw_image_free.argtypes = [Raw]
    lib.vmk_raw_image_error_message.argtypes = [ctypes.c_int32]
    lib.vmk_raw_image_error_message.restype = ctypes.c_char_p
    return lib


def pixels(r):
    n = r.bytes_per_line * r.height
    a = np.ctypeslib.as_array(r.data, shape=(n,)).copy()
    return a.reshape(r.height, r.bytes_per_line)[:, :r.width * BPP[r.color_space]].reshape(
        r.height, r.width, BPP[r.color_space])


def make(lib, array, code):
    h, w, c = array.shape
    r = Raw()
    check(lib.vmk_raw_image_create(ctypes.byref(r), w, h, code) == 0, "create %dx%d code %d" % (w, h, code))
    check(r.bytes_per_line == w * c, "create lays rows back to back")
    contiguous = np.ascontiguousarray(array)
    ctypes.memmove(r.data, contiguous.ctypes.data, w * h * c)
    return r


def converted(lib, array, code, to):
    r = make(lib, array, code)
    check(lib.vmk_raw_image_convert(ctypes.byref(r), to) == 0, "convert %d -> %d" % (code, to))
    check(r.color_space == to, "convert sets code %d" % to)
    out = pixels(r)
    lib.vmk_raw_image_free(r)
    return out


def main():
    lib = load(sys.argv[1])
    rng = np.random.default_rng(38)
    bgr = rng.integers(0, 256, size=(48, 64, 3), dtype=np.uint8)
    ycrcb = cv2.cvtColor(bgr, cv2.COLOR_BGR2YCrCb)
    expected = ycrcb[:, :, [0, 2, 1]].astype(int)  # Y, Cb, Cr

    # Codes 1, 2 and 3 to 4 against OpenCV's conversion.
    sources = {2: bgr, 1: bgr[:, :, ::-1], 3: np.dstack([bgr, np.full(bgr.shape[:2], 7, np.uint8)])}
    for code, src in sources.items():
        got = converted(lib, src, code, 4).astype(int)
        diff = np.abs(got - expected).max()
        check(diff <= 1, "code %d -> 4 differs from cvtColor by %d (expected at most 1)" % (code, diff))

    # 2 -> 4 -> 2 round trip.
    yuv = converted(lib, bgr, 2, 4)
    back = converted(lib, yuv, 4, 2).astype(int)
    diff = np.abs(back - bgr.astype(int)).max()
    check(diff <= 2, "2 -> 4 -> 2 round trip differs by %d (expected at most 2)" % diff)

    # Gray to colour repeats the level; colour to gray keeps Y.
    gray = rng.integers(0, 256, size=(5, 7, 1), dtype=np.uint8)
    g4 = converted(lib, gray, 0, 4)
    check((g4[:, :, 0] == gray[:, :, 0]).all() and (g4[:, :, 1:] == 128).all(), "gray -> 4 gives Y, 128, 128")
    g2 = converted(lib, gray, 0, 2)
    check((g2 == gray).all(), "gray -> 2 repeats the level")
    y = converted(lib, yuv, 4, 0)
    check((y[:, :, 0] == yuv[:, :, 0]).all(), "4 -> 0 keeps Y")
    g_from_bgr = converted(lib, bgr, 2, 0)[:, :, 0].astype(int)
    diff = np.abs(g_from_bgr - cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY).astype(int)).max()
    check(diff <= 1, "2 -> 0 differs from cvtColor gray by %d" % diff)

    # A copy of a source with padded rows has back-to-back rows with the same pixels.
    padded = np.full((6, 40), 0xEE, np.uint8)
    padded[:, :30] = rng.integers(0, 256, size=(6, 30), dtype=np.uint8)
    before = padded.copy()
    src = Raw(padded.ctypes.data_as(ctypes.POINTER(ctypes.c_ubyte)), 10, 6, 40, 2)
    dst = Raw()
    check(lib.vmk_raw_image_copy(ctypes.byref(dst), src) == 0, "copy of a padded source")
    check(dst.bytes_per_line == 30 and dst.width == 10 and dst.height == 6 and dst.color_space == 2,
          "copy has back-to-back rows: bytes_per_line %d" % dst.bytes_per_line)
    check((pixels(dst).reshape(6, 30) == padded[:, :30]).all(), "copy holds the same pixels")
    check((padded == before).all(), "copy leaves the source unchanged")
    lib.vmk_raw_image_free(dst)

    # Refusals, each with its own code and text; a failed call leaves the record as it was.
    cases = [((0, 5, 0), "invalid width"), ((5, 0, 0), "invalid height"), ((-3, 5, 0), "invalid width"),
             ((5, 5, 5), "unknown color space"), ((5, 5, -1), "unknown color space"),
             ((46341, 46341, 0), "image too large"), ((20000, 40000, 3), "image too large")]
    codes = set()
    for (w, h, c), text in cases:
        r = Raw()
        rc = lib.vmk_raw_image_create(ctypes.byref(r), w, h, c)
        codes.add((rc, text))
        msg = lib.vmk_raw_image_error_message(rc).decode()
        check(rc != 0 and msg == text, "create(%d, %d, %d) gave %d %r, expected %r" % (w, h, c, rc, msg, text))
        check(not r.data, "failed create leaves the record empty")
    check(len({rc for rc, _ in codes}) == len({t for _, t in codes}), "each refusal has a code of its own")
    check(lib.vmk_raw_image_error_message(12345).decode() == "unknown error", "unknown code's text")
    check(lib.vmk_raw_image_error_message(0).decode() != "unknown error", "code 0 has its own text")

    # A failed conversion leaves the record unchanged; an invalidated record is accepted by free.
    r = make(lib, gray, 0)
    data = ctypes.addressof(r.data.contents)
    check(lib.vmk_raw_image_convert(ctypes.byref(r), 9) != 0, "convert to code 9 fails")
    check(ctypes.addressof(r.data.contents) == data and r.color_space == 0, "failed convert keeps the record")
    lib.vmk_raw_image_free(r)
    r = Raw()
    lib.vmk_raw_image_invalidate(ctypes.byref(r))
    check(lib.vmk_raw_image_free(r) == 0, "free of an invalidated record")

    # Exactly the six calls are exported.
    out = subprocess.run(["nm", "-D", "--defined-only", sys.argv[2]], capture_output=True, text=True,
                         check=True).stdout
    names = sorted(line.split()[-1] for line in out.splitlines() if line.split()[1] in "TtWwDdBbRr")
    want = sorted("vmk_raw_image_" + n for n in ["create", "copy", "convert", "invalidate", "free",
                                                  "error_message"])
    exported = [n for n in names if not n.startswith("_")]
    check(exported == want, "exported %s, expected %s" % (exported, want))

    if failures:
        sys.exit(1)
    print("raw image checks passed")


main()
