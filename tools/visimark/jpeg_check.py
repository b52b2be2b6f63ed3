#!/usr/bin/env python3
"""Independent checks of the face library's JPEG thumbnails with exiftool, ImageMagick, OpenCV and PIL.

  gray <jpeg> <samples> <w> <h>   exiftool: w x h, one component, baseline DCT; identify: quality 85;
                                  OpenCV's decoding equals the raw samples within 1
  ycc <jpeg> <samples> <w> <h>    the samples are Y, Cb, Cr: turned into B, G, R by the JFIF formulas they
                                  lie within 2 of OpenCV's decoding
  pil <dir>                       writes colour.jpg (3 components) and gray.jpg (1 component) with PIL
Run with Debian's /usr/bin/python3.
"""
import json
import subprocess
import sys

import cv2
import numpy as np


def fail(text):
    print("FAIL:", text)
    sys.exit(1)


def samples(path, w, h, c):
    data = np.fromfile(path, dtype=np.uint8)
    if data.size != w * h * c:
        fail("%s holds %d samples, expected %d" % (path, data.size, w * h * c))
    return data.reshape(h, w, c).astype(float)


def gray(jpeg, raw, w, h):
    tags = json.loads(subprocess.run(["exiftool", "-j", jpeg], capture_output=True, text=True, check=True).stdout)[0]
    want = {"ImageWidth": w, "ImageHeight": h, "ColorComponents": 1,
            "EncodingProcess": "Baseline DCT, Huffman coding"}
    for key, value in want.items():
        if tags.get(key) != value:
            fail("exiftool %s = %r, expected %r" % (key, tags.get(key), value))
    quality = subprocess.run(["identify", "-format", "%Q", jpeg], capture_output=True, text=True,
                             check=True).stdout.strip()
    if quality != "85":
        fail("identify reports quality %s, expected 85" % quality)
    decoded = cv2.imdecode(np.fromfile(jpeg, dtype=np.uint8), cv2.IMREAD_GRAYSCALE).astype(float)
    diff = np.abs(decoded - samples(raw, w, h, 1)[:, :, 0]).max()
    if diff > 1:
        fail("OpenCV's gray decoding differs from ours by %g" % diff)


def ycc(jpeg, raw, w, h):
    s = samples(raw, w, h, 3)
    y, cb, cr = s[:, :, 0], s[:, :, 1] - 128, s[:, :, 2] - 128
    bgr = np.dstack([y + 1.772 * cb, y - 0.344136 * cb - 0.714136 * cr, y + 1.402 * cr])
    bgr = np.clip(np.round(bgr), 0, 255)
    decoded = cv2.imdecode(np.fromfile(jpeg, dtype=np.uint8), cv2.IMREAD_COLOR).astype(float)
    if decoded.shape != bgr.shape:
        fail("OpenCV decodes %s, expected %s" % (decoded.shape, bgr.shape))
    diff = np.abs(decoded - bgr).max()
    if diff > 2:
        fail("OpenCV's colour decoding differs from ours by %g" % diff)


def pil(directory):
    from PIL import Image
    rng = np.random.default_rng(7)
    Image.fromarray(rng.integers(0, 256, (24, 40, 3), dtype=np.uint8), "RGB").save(directory + "/colour.jpg")
    Image.fromarray(rng.integers(0, 256, (24, 40), dtype=np.uint8), "L").save(directory + "/gray.jpg")


def main():
    command = sys.argv[1]
    if command == "pil":
        pil(sys.argv[2])
    else:
        {"gray": gray, "ycc": ycc}[command](sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))


main()
