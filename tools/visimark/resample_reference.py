#!/usr/bin/python3
"""Independent resampling reference for the face library's image scaler, written with scipy.

Usage:
  resample_reference.py batch JOBS   (one operation per line, written as the arguments below)
  resample_reference.py scale IN.npy ORIGIN_X ORIGIN_Y OUT FACTOR KERNEL X Y WIDTH HEIGHT
  resample_reference.py rotate IN.npy ORIGIN_X ORIGIN_Y OUT CX CY ANGLE SX SY TX TY X Y WIDTH HEIGHT

IN.npy is a float32 or uint8 image whose element [row, col] lies at absolute (ORIGIN_X + col,
ORIGIN_Y + row). X, Y, WIDTH, HEIGHT give the output region in absolute coordinates.

scale: smooths the image with the five-tap Gaussian of the given kernel index (the two-element border
keeps the input), then samples it bilinearly (scipy.ndimage.map_coordinates, order 1, float64) at
(x / FACTOR, y / FACTOR) for every output position. Writes OUT.npy (float64) and OUT.json (region).

rotate: the window (X, Y, WIDTH, HEIGHT) of a rotated and scaled view. The number of halvings n and the
supersampled region follow the documented rule: n = int(log2(1 / m) - 0.01) for the mean scale m
(0 when negative), and n times the region [x0, x1] becomes [2 x0 - 3, 2 x1 + 3] and the target doubles.
Each supersampled position (x, y) samples the input at
  c + R(angle) ((x - t.x) / (2^n s.x), (y - t.y) / (2^n s.y))
computed in float64, bilinearly where that lies strictly inside the input's bounds less 0.01, else 127.
Writes OUT.npy (the supersampled values, float64), OUT_near.npy (1 where a source coordinate lies within
1e-3 of a bound, so that either side may be taken) and OUT.json (region of both and n).
"""

import json
import math
import sys

import numpy as np
from scipy import ndimage

KERNELS = [
    [0, 0, 1, 0, 0],
    [0.0003, 0.1065, 0.7866, 0.1065, 0.0003],
    [0.0103, 0.2076, 0.5642, 0.2076, 0.0103],
    [0.0545, 0.2442, 0.4026, 0.2442, 0.0545],
    [0.1117, 0.2365, 0.3036, 0.2365, 0.1117],
]


def write(out, values, region, **extra):
    np.save(out + ".npy", values.astype(np.float64))
    x, y, w, h = region
    with open(out + ".json", "w") as f:
        json.dump(dict(x=x, y=y, width=w, height=h, **extra), f)


def smoothed(img, kernel_index):
    taps = np.array(KERNELS[kernel_index], dtype=np.float32).astype(np.float64)
    f = ndimage.correlate1d(img, taps, axis=1, mode="nearest")
    f = ndimage.correlate1d(f, taps, axis=0, mode="nearest")
    out = img.copy()
    out[2:-2, 2:-2] = f[2:-2, 2:-2]
    return out


def scale(img, ox, oy, out, factor, kernel_index, x, y, w, h):
    s = smoothed(img, kernel_index)
    cols = np.arange(x, x + w, dtype=np.float64) / factor - ox
    rows = np.arange(y, y + h, dtype=np.float64) / factor - oy
    rr, cc = np.meshgrid(rows, cols, indexing="ij")
    values = ndimage.map_coordinates(s, [rr, cc], order=1, mode="nearest")
    write(out, values, (x, y, w, h))


def rotate(img, ox, oy, out, cx, cy, angle, sx, sy, tx, ty, x, y, w, h):
    m = (sx + sy) * 0.5
    n = max(0, int(math.log2(1.0 / m) - 0.01))
    x0, x1, y0, y1 = x, x + w - 1, y, y + h - 1
    for _ in range(n):
        x0, x1, y0, y1 = 2 * x0 - 3, 2 * x1 + 3, 2 * y0 - 3, 2 * y1 + 3
        tx, ty = 2 * tx, 2 * ty
    kx, ky = 1.0 / (2 ** n * sx), 1.0 / (2 ** n * sy)
    a = math.radians(angle)
    xs = np.arange(x0, x1 + 1, dtype=np.float64)
    ys = np.arange(y0, y1 + 1, dtype=np.float64)
    yy, xx = np.meshgrid(ys, xs, indexing="ij")
    u, v = (xx - tx) * kx, (yy - ty) * ky
    src_x = cx + math.cos(a) * u - math.sin(a) * v
    src_y = cy + math.sin(a) * u + math.cos(a) * v
    rows, cols = img.shape
    lo_x, hi_x = ox + 0.01, ox + cols - 1 - 0.01
    lo_y, hi_y = oy + 0.01, oy + rows - 1 - 0.01
    inside = (src_x > lo_x) & (src_x < hi_x) & (src_y > lo_y) & (src_y < hi_y)
    values = ndimage.map_coordinates(img, [src_y - oy, src_x - ox], order=1, mode="nearest")
    values = np.where(inside, values, 127.0)
    near = np.zeros_like(values)
    for coord, bound in ((src_x, lo_x), (src_x, hi_x), (src_y, lo_y), (src_y, hi_y)):
        near = np.maximum(near, (np.abs(coord - bound) < 1e-3).astype(np.float64))
    region = (x0, y0, x1 - x0 + 1, y1 - y0 + 1)
    write(out, values, region, halvings=n)
    np.save(out + "_near.npy", near)


def run(argv):
    op, path, ox, oy, out = argv[1], argv[2], int(argv[3]), int(argv[4]), argv[5]
    img = np.load(path).astype(np.float64)
    rest = argv[6:]
    if op == "scale":
        scale(img, ox, oy, out, float(rest[0]), int(rest[1]), *map(int, rest[2:6]))
    elif op == "rotate":
        params = list(map(float, rest[:7])) + list(map(int, rest[7:11]))
        rotate(img, ox, oy, out, *params)
    else:
        raise SystemExit("unknown operation " + op)


def main(argv):
    # "batch FILE" runs one operation per line of FILE (its words as above), sparing a start per case.
    if argv[1] == "batch":
        with open(argv[2]) as f:
            for line in f:
                if line.strip():
                    run([argv[0]] + line.split())
    else:
        run(argv)


if __name__ == "__main__":
    main(sys.argv)
