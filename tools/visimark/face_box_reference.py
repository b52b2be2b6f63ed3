#!/usr/bin/env python3
"""The face box of two eyes, transcribed in numpy single precision from the wrapper's formulas.

Reads lines "x0 y0 x1 y1" of float32 bit patterns in hex; writes per line "cx cy w h angle turn" the same
way, turn being the float32 atan2 in radians that the angle comes from (0 for eyes less than a pixel
apart).
Midpoint and distance in float32; the shift along the column direction, the size and the angle (of a correctly
rounded float32 arctangent) in double precision, each rounded to float32. Debian's /usr/bin/python3 (numpy).
"""
import math
import struct
import sys

import numpy as np

F = np.float32


def from_hex(text):
    return F(struct.unpack("<f", struct.pack("<I", int(text, 16)))[0])


def to_hex(value):
    return format(struct.unpack("<I", struct.pack("<f", F(value)))[0], "x")


def face_box(x0, y0, x1, y1):
    with np.errstate(all="ignore"):
        mx = (x0 + x1) * F(0.5)
        my = (y0 + y1) * F(0.5)
        dx = x0 - x1
        dy = y0 - y1
        d = np.sqrt(dx * dx + dy * dy)
        if d < F(1):
            return mx, my, F(1), F(1), F(0), F(0)
        cx = F(float(mx) + (float(y1) - float(y0)) * -0.12)
        cy = F(float(my) + (float(x0) - float(x1)) * -0.12)
        w = F(float(d) * 3.1)
        h = F(float(d) * 3.8)
        # numpy's float32 arctan2 strays up to three units in the last place; the double arctangent of the
        # float32 differences, rounded, is the one a correctly rounded single-precision atan2 gives.
        turn = F(math.atan2(float(y1 - y0), float(x1 - x0)))
        angle = F(float(turn) * -57.29577951308232)
        return cx, cy, w, h, angle, turn


def main():
    for line in sys.stdin:
        values = [from_hex(t) for t in line.split()]
        if len(values) != 4:
            continue
        print(" ".join(to_hex(v) for v in face_box(*values)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
