#!/usr/bin/python3
"""The level limits of a pyramid search region restricted to an image, computed with numpy in single
precision as the region's rules state them, as an independent reference for the face library.

Each input line: lpo start_level end_level image_width image_height window_width window_height a b
Each output line: start_level end_level
"""
import math
import sys

import numpy as np

f32 = np.float32


def level_of_size(lpo, width, fraction, window):
    # The quotient in single precision, the logarithms in double precision, the product and the division
    # rounded to single precision before 0.5 is added.
    quotient = f32(f32(width) * f32(fraction)) / f32(window)
    product = f32(float(lpo) * math.log(float(quotient)))
    scaled = f32(float(product) / math.log(2.0))
    return math.floor(float(scaled) + 0.5)


def restrict(lpo, start, end, iw, ih, ww, wh, a, b):
    step = f32(math.log(math.pow(2.0, 1.0 / lpo)))
    qx = f32(iw) / f32(ww)
    qy = f32(ih) / f32(wh)
    nx = math.floor(np.log(qx) / step)
    ny = math.floor(np.log(qy) / step)
    end = min(end, min(nx, ny) + 2)
    if f32(a) > 0:
        start = max(start, level_of_size(lpo, iw, f32(a), ww))
    if f32(b) < f32(1.0):
        end = min(end, level_of_size(lpo, iw, f32(b), ww))
    return start, end


def main():
    for line in sys.stdin:
        if not line.strip():
            continue
        v = line.split()
        lpo, start, end, iw, ih, ww, wh = (int(x) for x in v[:7])
        a, b = float(v[7]), float(v[8])
        s, e = restrict(lpo, start, end, iw, ih, ww, wh, a, b)
        print(s, e)


if __name__ == "__main__":
    main()
