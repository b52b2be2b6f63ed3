#!/usr/bin/python3
"""Independent numpy reference of the divisive normalisation of wavelet levels.

Usage: normalization_reference.py DIR SAMPLING KIND[,KIND] SCALE

DIR holds the source transform's first two levels as L1_ll.npy ... L2_hh.npy (float32, [row, col]) and
origins.txt with one line "NAME X Y" per band giving the absolute column and row of element [0, 0].
SAMPLING is the source's sampling kind (1 critical, 2 l2-overcomplete, 3 full-overcomplete); the levels
are first made critically sampled by keeping the samples at even absolute coordinates (l2: level 2 once;
full: level 1 once, level 2 twice). KIND is 1 (thresholded ratio) or 2 (regularised ratio); SCALE the
factor of the pair measure.

For every interior position of a level's grid (one sample in from each edge):
  mean magnitude of a band  = (sum of |band| over the 3 x 3 block) * float32(1 / 9)
  pair measure              = (sum of |hl| + |lh| over the block) * SCALE
  kind 1: ll -> 0 if threshold > mean else ll / mean - 1; hh -> 0 if threshold > mean else hh / mean;
          hl, lh -> 0 if threshold > pair else hl / pair, lh / pair
  kind 2: band / (mean + threshold); hl, lh / (pair + threshold)
Thresholds (ll, hh, pair): level 1 (skipped, 30, 60), level 2 (600, 600, 1800).

Writes DIR/out_KIND_L<level>_<band>.npy (float64) for the normalised bands, DIR/out_KIND_L<level>_<band>_near.npy
(1 where kind 1's measure lies within 1e-5 of its threshold, relatively, so either side may be taken) and
DIR/out_KIND.txt with one line "NAME X Y WIDTH HEIGHT" per band.
"""

import sys

import numpy as np

NINTH = float(np.float32(1.0) / np.float32(9.0))
THRESHOLDS = {1: (None, 30.0, 60.0), 2: (600.0, 600.0, 1800.0)}


def decimate(band, x, y):
    """Keeps the samples at even absolute coordinates; returns the band and its new origin."""
    first_col = (x + 1) // 2 * 2 - x if x % 2 else 0
    first_row = (y + 1) // 2 * 2 - y if y % 2 else 0
    out = band[first_row::2, first_col::2]
    return out, (x + first_col) // 2, (y + first_row) // 2


def block_sum(a):
    rows, cols = a.shape
    s = np.zeros((rows - 2, cols - 2))
    for dy in range(3):
        for dx in range(3):
            s += a[dy:dy + rows - 2, dx:dx + cols - 2]
    return s


def main(directory, sampling, kind, scale):
    origins = {}
    with open(directory + "/origins.txt") as f:
        for line in f:
            name, x, y = line.split()
            origins[name] = (int(x), int(y))
    levels = {}
    for level in (1, 2):
        bands = {}
        for b in ("ll", "lh", "hl", "hh"):
            name = "L%d_%s" % (level, b)
            x, y = origins[name]
            bands[b] = (np.load(directory + "/" + name + ".npy").astype(np.float64), x, y)
        levels[level] = bands
    times = {1: {1: 0, 2: 0}, 2: {1: 0, 2: 1}, 3: {1: 1, 2: 2}}[sampling]
    lines = []
    for level in (1, 2):
        bands = levels[level]
        for _ in range(times[level]):
            bands = {b: decimate(*v) for b, v in bands.items()}
        t_ll, t_hh, t_pair = THRESHOLDS[level]
        hh, x, y = bands["hh"]
        rows, cols = hh.shape
        if rows < 3 or cols < 3:
            continue
        out = {}
        near = {}
        mags = {b: np.abs(bands[b][0]) for b in bands}
        inner = lambda a: a[1:-1, 1:-1]
        for b, t in (("ll", t_ll), ("hh", t_hh)):
            if t is None:
                continue
            m = block_sum(mags[b]) * NINTH
            v = inner(bands[b][0])
            if kind == 1:
                ratio = v / np.where(m == 0, 1, m) - (1.0 if b == "ll" else 0.0)
                out[b] = np.where(t > m, 0.0, ratio)
                near[b] = np.abs(m - t) <= 1e-5 * t
            else:
                out[b] = v / (m + t)
                near[b] = np.zeros_like(v, dtype=bool)
        q = block_sum(mags["hl"] + mags["lh"]) * scale
        for b in ("hl", "lh"):
            v = inner(bands[b][0])
            if kind == 1:
                out[b] = np.where(t_pair > q, 0.0, v / np.where(q == 0, 1, q))
                near[b] = np.abs(q - t_pair) <= 1e-5 * t_pair
            else:
                out[b] = v / (q + t_pair)
                near[b] = np.zeros_like(v, dtype=bool)
        for b in out:
            name = "out_%d_L%d_%s" % (kind, level, b)
            np.save(directory + "/" + name + ".npy", out[b])
            np.save(directory + "/" + name + "_near.npy", near[b].astype(np.float64))
            lines.append("L%d_%s %d %d %d %d" % (level, b, x + 1, y + 1, cols - 2, rows - 2))
    with open(directory + "/out_%d.txt" % kind, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    for k in sys.argv[3].split(","):
        main(sys.argv[1], int(sys.argv[2]), int(k), float(sys.argv[4]))
