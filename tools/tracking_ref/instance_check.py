#!/usr/bin/env python3
"""Checks a visual instance's picture against OpenCV: the JPEG must decode with PIL to a gray picture 64
pixels high, as wide as the crop's aspect gives (32 x 40 window, round(64 x 32 / 40)), whose content
matches cv2.warpAffine of the face region within a mean of 3 grey levels. The region is the face's window
of 32 x 40 at its scale, enlarged by 1 + margin, centred on the face centre (x, y + 40 scale 0.05 for an
unturned face) and turned upright by the roll; pixels outside the frame read 127.

  instance_check.py <jpeg> <frame bytes> <frame width> <frame height> <x> <y> <scale> <roll> <margin>

Run with Debian's /usr/bin/python3.
"""
import math
import sys

import cv2
import numpy as np
from PIL import Image


def main(argv):
    jpeg, frame_path = argv[1], argv[2]
    fw, fh = int(argv[3]), int(argv[4])
    x, y, scale, roll, margin = (float(v) for v in argv[5:10])
    frame = np.fromfile(frame_path, dtype=np.uint8).reshape(fh, fw)
    picture = Image.open(jpeg)
    out_h = 64
    out_w = int(math.floor(out_h * 32.0 / 40.0 + 0.5))
    if picture.format != "JPEG" or picture.mode != "L" or picture.size != (out_w, out_h):
        print("FAIL: %s %s %s, expected a gray JPEG of %dx%d" % (picture.format, picture.mode, picture.size,
                                                                 out_w, out_h))
        return 1
    decoded = np.asarray(picture, dtype=float)
    cx, cy = x, y + 40.0 * scale * 0.05
    crop_h = 40.0 * scale * (1.0 + margin)
    s = out_h / crop_h
    a = -roll * math.pi / 180.0
    ox, oy = (out_w - 1) / 2.0, (out_h - 1) / 2.0
    m = np.array([[math.cos(a) / s, -math.sin(a) / s, cx - (math.cos(a) * ox - math.sin(a) * oy) / s],
                  [math.sin(a) / s, math.cos(a) / s, cy - (math.sin(a) * ox + math.cos(a) * oy) / s]])
    theirs = cv2.warpAffine(frame, m, (out_w, out_h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                            borderMode=cv2.BORDER_CONSTANT, borderValue=127)
    difference = float(np.mean(np.abs(decoded - theirs.astype(float))))
    if difference >= 3.0:
        print("FAIL: mean difference %.2f from OpenCV's warp" % difference)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
