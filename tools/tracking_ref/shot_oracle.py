#!/usr/bin/env python3
"""numpy oracle of shot-boundary detection, written from its description: block histograms and their
distance, and the sliding window with its adaptive threshold, all in single precision.

  shot_oracle.py distance <cases>
      each line: <w> <h> <channels> <gray_as_yuv 0|1> <previous planes file> <current planes file> <bits>
      a planes file holds the frame's planes one after another, h rows of w bytes each; gray_as_yuv means
      the file holds one gray plane and the frame is compared as Y = gray, U = V = 128. bits is the
      library's distance as 8 hex digits of its float32; it must be identical.
  shot_oracle.py process <cases>
      "seq <window length> <factor> <limit 0|1>", then "d <bits>" (a distance) and "s <bits>" (the
      library's strength for it) lines; every strength must be identical.
  shot_oracle.py scene <dir>
      writes grey.pgm (320 x 240 of the checker scene's fill) and checker.pgm (320 x 240 of the checker
      scene's checkerboard) into dir, and prints the strengths, as float32 bits, of 24 grey frames and then
      the checkerboard under colour space YUV, window length 15, factor 6.0, limit_repeats on.
Prints failing cases and exits 1 when any fails. Run with Debian's /usr/bin/python3.
"""
import math
import os
import struct
import sys

import numpy as np

f32 = np.float32
NUM_BINS, BLOCK_ROWS, BLOCK_COLUMNS = 10, 2, 2
WARMUP_OFFSET, MINIMUM_THRESHOLD = f32(4500.0), f32(500.0)
FACEGEN_SCENES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "facegen", "scenes")


def bits(v):
    return "%08x" % struct.unpack("<I", struct.pack("<f", float(v)))[0]


def from_bits(text):
    return f32(struct.unpack("<f", struct.pack("<I", int(text, 16)))[0])


def histograms(planes):
    width = int(math.ceil(256.0 / NUM_BINS))
    table = (np.arange(256, dtype=np.float32) / f32(width)).astype(np.int64)
    h, w = planes[0].shape
    bh, bw = h // BLOCK_ROWS, w // BLOCK_COLUMNS
    out = np.zeros((len(planes), BLOCK_ROWS * BLOCK_COLUMNS, NUM_BINS), dtype=np.int64)
    for r in range(BLOCK_ROWS):
        r1 = h if r == BLOCK_ROWS - 1 else (r + 1) * bh
        for c in range(BLOCK_COLUMNS):
            c1 = w if c == BLOCK_COLUMNS - 1 else (c + 1) * bw
            for i, plane in enumerate(planes):
                block = plane[r * bh:r1, c * bw:c1]
                out[i, r * BLOCK_COLUMNS + c] = np.bincount(table[block.ravel()], minlength=NUM_BINS)
    return out


def distance(previous, current):
    total = int(np.abs(histograms(current) - histograms(previous)).sum())
    return f32(total) / f32(len(current) * NUM_BINS)


def read_planes(path, w, h, channels, gray_as_yuv):
    data = np.fromfile(path, dtype=np.uint8)
    if gray_as_yuv:
        gray = data.reshape(h, w)
        return [gray, np.full((h, w), 128, np.uint8), np.full((h, w), 128, np.uint8)]
    return list(data.reshape(channels, h, w))


def process(distances, window_length, factor, limit_repeats):
    n = max(window_length, 0)
    entries = n + 1
    factor = f32(factor)
    window = [f32(0.0)] * entries
    full, total, top, position, since = False, f32(0.0), f32(0.0), 0, 0
    out = []
    for x in distances:
        x = f32(x)
        if not full:
            window[position] = x
            total = f32(total + x)
            top = x if top < x else top
            if position + 1 == entries:
                full, position = True, 0
            else:
                position += 1
            out.append(f32(x - WARMUP_OFFSET))
            continue
        since += 1
        leaving = window[position]
        total = f32(total + f32(x - leaving))
        recompute = False
        if x > top:
            top = x
        elif leaving == top:
            recompute = True
        window[position] = x
        position = (position + 1) % entries
        if recompute:
            top = window[0]
            for v in window[1:]:
                top = v if top < v else top
        threshold = f32(f32(total / f32(entries)) * factor)
        strength = f32(x - threshold)
        if not (x >= threshold) or threshold <= MINIMUM_THRESHOLD or x != top:
            out.append(strength)
        elif limit_repeats and since <= n // 2:
            out.append(f32(0.0))
        else:
            since = 0
            out.append(strength)
    return out


def check_distance(path):
    failures = 0
    with open(path) as f:
        for n, line in enumerate(f, 1):
            w = line.split()
            if not w:
                continue
            width, height, channels, gray_as_yuv = int(w[0]), int(w[1]), int(w[2]), w[3] == "1"
            previous = read_planes(w[4], width, height, channels, gray_as_yuv)
            current = read_planes(w[5], width, height, channels, gray_as_yuv)
            expected = distance(previous, current)
            if bits(expected) != w[6]:
                print("line %d: %dx%d x%d: distance %r, expected %r" % (n, width, height, len(current),
                                                                       float(from_bits(w[6])), float(expected)))
                failures += 1
    return failures


def check_process(path):
    failures = 0
    sequences = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "seq":
                sequences.append((int(w[1]), float(w[2]), w[3] == "1", [], []))
            elif w[0] == "d":
                sequences[-1][3].append(from_bits(w[1]))
            elif w[0] == "s":
                sequences[-1][4].append(w[1])
    for k, (length, factor, limit, distances, strengths) in enumerate(sequences):
        expected = [bits(v) for v in process(distances, length, factor, limit)]
        for i, (got, want) in enumerate(zip(strengths, expected)):
            if got != want:
                print("sequence %d (N %d, factor %g, limit %d) frame %d: strength %r, expected %r" % (
                    k, length, factor, limit, i, float(from_bits(got)), float(from_bits(want))))
                failures += 1
                break
        if len(strengths) != len(expected):
            print("sequence %d: %d strengths for %d distances" % (k, len(strengths), len(expected)))
            failures += 1
    if not sequences:
        print("no sequences")
        failures += 1
    return failures


def checker_parameters():
    with open(os.path.join(FACEGEN_SCENES, "checker.txt")) as f:
        fill, board = None, None
        for line in f:
            w = line.split("#", 1)[0].split()
            if w and w[0] == "fill":
                fill = int(w[1])
            elif w and w[0] == "checker":
                board = [int(v) for v in w[5:8]]
    return fill, board


def scene(out):
    fill, (side, v1, v2) = checker_parameters()
    h, w = 240, 320
    grey = np.full((h, w), fill, np.uint8)
    yy, xx = np.mgrid[0:h, 0:w]
    board = np.where(((xx // side) + (yy // side)) % 2 == 0, v1, v2).astype(np.uint8)
    for name, img in (("grey", grey), ("checker", board)):
        with open(os.path.join(out, name + ".pgm"), "wb") as f:
            f.write(b"P5\n%d %d\n255\n" % (w, h) + img.tobytes())
    frames = [grey] * 24 + [board]
    distances = [f32(0.0)]
    for a, b in zip(frames, frames[1:]):
        planes = lambda g: [g, np.full((h, w), 128, np.uint8), np.full((h, w), 128, np.uint8)]  # noqa: E731
        distances.append(distance(planes(a), planes(b)))
    for strength in process(distances, 15, 6.0, True):
        print(bits(strength))
    return 0


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    if argv[1] == "distance":
        return 1 if check_distance(argv[2]) else 0
    if argv[1] == "process":
        return 1 if check_process(argv[2]) else 0
    if argv[1] == "scene":
        return scene(argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
