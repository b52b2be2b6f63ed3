"""Arbitration of one model's hits, in single precision with every sum kept in member order, written from
the rules alone: drop hits at or below the threshold, strike out the weaker of overlapping hits within a
scale window, move the peaks twice to the weighted means of the hits around them, then sort by scale and
strike out once more.

Usage: arbitrate.py CASES. CASES holds blocks: a line "case <op> <width> <height> <threshold> <n>", op one
of arbitrate, merge, remove, then n lines "x y log_likelihood scale_factor id". The constants are those
of the search (1.0, 3.5, 0.5, 1.5). For each case the script prints "result <count>", then one line
"x y scale_factor id" per detection of the result, floats as %.9g.
"""

import sys

import numpy as np

f32 = np.float32
PEAK_RADIUS_FACTOR = f32(1.0)
PEAK_SCALE_RANGE = f32(3.5)
MERGE_DISTANCE_FACTOR = f32(0.5)
MERGE_SCALE_RATIO = f32(1.5)


class Hit:
    def __init__(self, x, y, ll, scale, ident):
        self.x, self.y, self.ll, self.scale, self.ident = f32(x), f32(y), f32(ll), f32(scale), ident

    def copy(self):
        return Hit(self.x, self.y, self.ll, self.scale, self.ident)


def radius(width, height):
    return f32((width + height) // 4)


def remove_overlaps(d, width, height):
    n = len(d)
    a = radius(width, height) * PEAK_RADIUS_FACTOR
    r2 = [a * a * h.scale * h.scale for h in d]
    upper = [0] * n
    l = 0
    for j in range(n):
        inverse = f32(1.0) / d[j].scale
        while l < n and d[l].scale * inverse <= PEAK_SCALE_RANGE:
            l += 1
        upper[j] = l - 1
    struck = [False] * n
    for i in range(n - 1):
        if struck[i]:
            continue
        for j in range(i + 1, upper[i] + 1):
            if struck[j]:
                continue
            dx = d[i].x - d[j].x
            dy = d[i].y - d[j].y
            d2 = dx * dx + dy * dy
            if not (r2[j] > d2):
                continue
            if d[i].ll > d[j].ll:
                struck[j] = True
            else:
                struck[i] = True
                break
    return [h.copy() for i, h in enumerate(d) if not struck[i]]


def move_to_weighted_means(centres, members, width, height, threshold):
    b = radius(width, height) * MERGE_DISTANCE_FACTOR
    inv_b2 = f32(1.0) / (b * b)
    min_ratio = f32(1.0) / MERGE_SCALE_RATIO
    k = len(centres)
    sums = [[f32(0), f32(0), f32(0), f32(0), False] for _ in range(k)]
    for m in members:
        best, g = -1, f32(np.finfo(np.float32).max)
        for i, c in enumerate(centres):
            dx = c.x - m.x
            dy = c.y - m.y
            d2 = dx * dx + dy * dy
            if d2 < g:
                g, best = d2, i
        if best < 0:
            continue
        sc, sm = centres[best].scale, m.scale
        smin = sm if sc > sm else sc
        nd = g / (smin * smin) * inv_b2
        ratio = sm / sc
        if not (nd < MERGE_DISTANCE_FACTOR and ratio > min_ratio and ratio < MERGE_SCALE_RATIO):
            continue
        w = m.ll - threshold
        s = sums[best]
        s[0] = s[0] + w
        s[1] = s[1] + sm * w
        s[2] = s[2] + m.x * w
        s[3] = s[3] + m.y * w
        s[4] = True
    out = []
    for c, s in zip(centres, sums):
        if s[4]:
            moved = c.copy()
            moved.x = s[2] / s[0]
            moved.y = s[3] / s[0]
            moved.scale = s[1] / s[0]
            out.append(moved)
    return out


def merge_detections(d, width, height, threshold):
    filtered = [h.copy() for h in d if h.ll > threshold]
    peaks = remove_overlaps(filtered, width, height)
    first = move_to_weighted_means(peaks, filtered, width, height, threshold)
    return move_to_weighted_means(first, filtered, width, height, threshold)


def arbitrate(d, width, height, threshold):
    merged = merge_detections(d, width, height, threshold)
    # A stable sort: the order among equal scales is free, and the library keeps input order too.
    return remove_overlaps(sorted(merged, key=lambda h: float(h.scale)), width, height)


def main():
    lines = open(sys.argv[1]).read().split("\n")
    out = []
    i = 0
    with np.errstate(all="ignore"):
        while i < len(lines):
            if not lines[i].startswith("case"):
                i += 1
                continue
            _, op, width, height, threshold, n = lines[i].split()
            width, height, threshold, n = int(width), int(height), f32(float(threshold)), int(n)
            hits = []
            for line in lines[i + 1:i + 1 + n]:
                x, y, ll, scale, ident = line.split()
                hits.append(Hit(float(x), float(y), float(ll), float(scale), ident))
            i += 1 + n
            if op == "arbitrate":
                result = arbitrate(hits, width, height, threshold)
            elif op == "merge":
                result = merge_detections(hits, width, height, threshold)
            else:
                result = remove_overlaps(hits, width, height)
            out.append("result %d" % len(result))
            for h in result:
                out.append("%.9g %.9g %.9g %s" % (float(h.x), float(h.y), float(h.scale), h.ident))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
