#!/usr/bin/python3
"""Writes a legacy wavelet file with Python's struct module, apart from the library's own code.

Usage: legacy_wavelet.py OUT CODE

Layout, all little-endian: one unsigned sampling code byte, then eight float matrices (level 1 ll, lh,
hl, hh, then level 2 ll, lh, hl, hh), each int32 x_start, y_start, x_end, y_end (inclusive) followed by
the float32 samples row after row. Matrix b covers the region REGIONS[b]; its sample at (x, y) is
b * 1000 + y * 10 + x + 0.25, so that a reader can check every value.
"""

import struct
import sys

# (x_start, y_start, x_end, y_end): positive, zero and negative origins, one single sample.
REGIONS = [
    (0, 0, 4, 3),
    (-3, -2, 1, 2),
    (5, 7, 6, 9),
    (-1, 0, 2, 0),
    (2, -4, 2, -4),
    (0, 0, 2, 2),
    (-6, 3, -4, 5),
    (1, 1, 3, 2),
]


def main(out, code):
    with open(out, "wb") as f:
        f.write(struct.pack("<B", code))
        for b, (x0, y0, x1, y1) in enumerate(REGIONS):
            f.write(struct.pack("<4i", x0, y0, x1, y1))
            for y in range(y0, y1 + 1):
                for x in range(x0, x1 + 1):
                    f.write(struct.pack("<f", b * 1000 + y * 10 + x + 0.25))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
