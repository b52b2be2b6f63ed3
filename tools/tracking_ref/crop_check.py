#!/usr/bin/env python3
"""Decodes a visual instance's JPEG bytes with PIL and compares them with the face crop they were made from.

  crop_check.py <jpeg> <samples> <w> <h> <channels>

samples holds the crop's planes one after another (1 plane: gray; 3 planes: Y, Cb, Cr), each h rows of w
bytes. The JPEG must be w x h with as many components, and every plane's mean absolute difference from
the decoded picture (YCbCr for 3 components) must stay below 3 levels. Run with Debian's /usr/bin/python3.
"""
import sys

import numpy as np
from PIL import Image


def main(argv):
    jpeg, samples, w, h, channels = argv[1], argv[2], int(argv[3]), int(argv[4]), int(argv[5])
    planes = np.fromfile(samples, dtype=np.uint8)
    if planes.size != w * h * channels:
        print("FAIL: %d samples, expected %d" % (planes.size, w * h * channels))
        return 1
    planes = planes.reshape(channels, h, w).astype(float)
    picture = Image.open(jpeg)
    if picture.format != "JPEG" or picture.size != (w, h):
        print("FAIL: %s %s, expected JPEG %dx%d" % (picture.format, picture.size, w, h))
        return 1
    if channels == 1:
        if picture.mode != "L":
            print("FAIL: mode %s, expected L" % picture.mode)
            return 1
        decoded = np.asarray(picture, dtype=float)[None, :, :]
    else:
        if picture.mode != "RGB":
            print("FAIL: mode %s, expected RGB" % picture.mode)
            return 1
        # Decoded as the stored Y, Cb, Cr, without a trip through RGB.
        picture.draft("YCbCr", picture.size)
        if picture.mode != "YCbCr":
            print("FAIL: no YCbCr decoding (mode %s)" % picture.mode)
            return 1
        decoded = np.asarray(picture, dtype=float).transpose(2, 0, 1)
    for i in range(channels):
        mean = float(np.mean(np.abs(decoded[i] - planes[i])))
        if not mean < 3.0:
            print("FAIL: plane %d differs by a mean of %.3f levels" % (i, mean))
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
