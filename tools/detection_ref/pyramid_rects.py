"""Valid and data rectangles of every image-pyramid level, written from the pyramid's rules alone, in
integers and float32.

Usage: pyramid_rects.py CASES. CASES holds one case per line:
  "<image w> <image h> <rx> <ry> <rw> <rh> <min level> <max level> <lpo> <max window w> <max window h>"
For each case the script prints "case <range first> <range last>", then per level k of the range, in
ascending order, "k <Vx> <Vy> <Vw> <Vh> <Dx> <Dy> <Dw> <Dh>" (rectangles as x, y, width, height).

Rules: level 0 reads the image, cropped to the region when they differ (the region carried to max level,
enlarged by the window margins there, carried back, intersected with the image); its data rectangle is
the crop (the low-pass filter keeps its input's extent) and its valid rectangle the region plus margins.
Level k comes from its source level g (k + lpo below -lpo, level 0 up to lpo - 1, then the octave rules):
one octave up halves (even coordinates, halved), one octave down doubles, otherwise the
source's rectangles are scaled by 2^((g - k) / lpo), starts rounded up and ends down; the source is read
only over its part inside the image footprint.

always_raw (imported by the probe tests) predicts the raw list of a model that fires at every position:
the scan rectangle from the extent of level 2's ll band of the normalised transform of each level's view,
the refinement order of the later stages' samplings, the window centres (x 2^r + cx) s with s = 2^(L / lpo)
in float32, and the confidence of the constant stage sums.
"""

import math
import sys

import numpy as np

f32 = np.float32


def rect(x, y, w, h):
    return (x, y, w, h)


def corners(x1, y1, x2, y2):
    return (x1, y1, x2 - x1 + 1, y2 - y1 + 1)


def last(r):
    return r[0] + r[2] - 1, r[1] + r[3] - 1


def empty(r):
    return r[2] <= 0 or r[3] <= 0


def intersect(a, b):
    if empty(a):
        return (0, 0, -1, -1)
    ax2, ay2 = last(a)
    bx2, by2 = last(b)
    return corners(max(a[0], b[0]), max(a[1], b[1]), min(ax2, bx2), min(ay2, by2))


def union(a, b):
    ax2, ay2 = last(a)
    bx2, by2 = last(b)
    return corners(min(a[0], b[0]), min(a[1], b[1]), max(ax2, bx2), max(ay2, by2))


def factor(frm, to, lpo):
    return f32(np.power(f32(2.0), f32(frm - to) / f32(lpo)))


def scale(r, f):
    x2, y2 = last(r)
    return corners(int(math.ceil(f32(r[0]) * f)), int(math.ceil(f32(r[1]) * f)), int(math.floor(f32(x2) * f)),
                   int(math.floor(f32(y2) * f)))


def halve(r):
    # The even positions, halved (arithmetic shifts: toward minus infinity).
    x2, y2 = last(r)
    def axis(s, e):
        return ((s + 1) >> 1 if s & 1 else s >> 1), ((e - 1) >> 1 if e & 1 else e >> 1)
    xs, xe = axis(r[0], x2)
    ys, ye = axis(r[1], y2)
    return corners(xs, ys, xe, ye)


def margins(ww, wh):
    return ww // 2 + 13, wh // 2 + 13, ww // 2 + 16, wh // 2 + 16


def enlarge(r, m):
    return (r[0] - m[0], r[1] - m[1], r[2] + m[0] + m[2], r[3] + m[1] + m[3])


def shrink(r, m):
    return (r[0] + m[0], r[1] + m[1], r[2] - m[0] - m[2], r[3] - m[1] - m[3])


def source_level(k, lpo, m):
    if k < -lpo:
        return k + lpo
    if k < lpo:
        return 0
    if k % lpo == 0:
        return k - lpo
    if k - m < lpo:
        return lpo * (k // lpo)
    return k - lpo


def solve(iw, ih, region, lo, hi, lpo, ww, wh, origin=(0, 0)):
    """origin places the image's first pixel (a cut-out patch may start at negative coordinates)."""
    m = margins(ww, wh)
    if hi < lo:
        first, last_level = 0, 0
    elif lo >= 1:
        first, last_level = 0, hi
    else:
        first, last_level = lo, max(hi, 0)
    image = (origin[0], origin[1], iw, ih)
    V, D, F, M = {}, {}, {}, {}

    def compute(k):
        if k in V:
            return
        if k == 0:
            plane = image
            if plane != region:
                at_max = scale(region, factor(0, hi, lpo))
                back = scale(enlarge(at_max, m), factor(hi, 0, lpo))
                plane = intersect(back, image)
            D[0] = plane
            V[0] = enlarge(region, m)
            F[0] = image
        else:
            g = source_level(k, lpo, lo)
            compute(g)
            s_rect = intersect(M[g], F[g])
            if k - g == lpo:
                D[k] = halve(s_rect)
                V[k] = enlarge(halve(shrink(V[g], m)), m)
                F[k] = halve(F[g])
            else:
                f = factor(g, k, lpo)
                D[k] = scale(s_rect, f)
                V[k] = enlarge(scale(shrink(V[g], m), f), m)
                F[k] = scale(F[g], f)
                if k < 0:
                    D[k] = intersect(D[k], V[k])
        M[k] = V[k] if empty(D[k]) else union(D[k], V[k])

    out = ["case %d %d" % (first, last_level)]
    for k in range(first, last_level + 1):
        compute(k)
        out.append("%d %d %d %d %d %d %d %d %d" % ((k,) + V[k] + D[k]))
    return out


def main():
    lines = []
    with open(sys.argv[1]) as f:
        for line in f:
            if not line.strip():
                continue
            v = [int(t) for t in line.split()]
            lines.extend(solve(v[0], v[1], tuple(v[2:6]), v[6], v[7], v[8], v[9], v[10]))
    print("\n".join(lines))


if __name__ == "__main__":
    main()


# ---------------------------------------------------------------- raw lists of models that always fire


def band_range(s, e):
    """A critically sampled band's positions over an input range: ceil((s + 1) / 2) .. floor((e - 2) / 2)."""
    return -((-(s + 1)) // 2), (e - 2) // 2


def normalized_top_extent(valid):
    """Extent of level 2's ll band of the normalised transform of a level whose view covers valid: two
    halvings by the 4-tap wavelet, then one sample in from each edge."""
    x2, y2 = last(valid)
    xs, xe = band_range(*band_range(valid[0], x2))
    ys, ye = band_range(*band_range(valid[1], y2))
    return corners(xs + 1, ys + 1, xe - 1, ye - 1)


def scan_rect(extent, window):
    """Positions on the level's 4-pixel grid whose window lies inside the extent."""
    ex2, ey2 = last(extent)
    wx2, wy2 = last(window)
    return corners(extent[0] - int(window[0] / 4), extent[1] - int(window[1] / 4), ex2 - int(wx2 / 4),
                   ey2 - int(wy2 / 4))


RESOLUTION = {1: 2, 2: 1, 3: 0}


def refine(cells, resolution, target):
    """Each step replaces (x, y) by the nine (2x + dx, 2y + dy), dy outer and dx inner; a position made twice
    keeps its first place."""
    while resolution > target:
        seen, out = set(), []
        for x, y in cells:
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    p = (2 * x + dx, 2 * y + dy)
                    if p not in seen:
                        seen.add(p)
                        out.append(p)
        cells, resolution = out, resolution - 1
    return cells, resolution


def always_raw(info, stage_sums, image_w, image_h, first, last_level, lpo, max_window):
    """The raw list (x, y, scale_factor, confidence) of a model whose every position passes every stage, each
    stage adding stage_sums[s]; levels first to last, positions in refinement order."""
    ww, wh = max_window
    level_rows = solve(image_w, image_h, (0, 0, image_w, image_h), first, last_level, lpo, ww, wh)[1:]
    valid = {int(r.split()[0]): tuple(int(t) for t in r.split()[1:5]) for r in level_rows}
    stages = info["stages"]
    score = f32(0)
    for s, stage in enumerate(stages):
        score = f32(f32(score + f32(stage_sums[s])) * f32(stage["scale"]))
    confidence = f32(f32(score - f32(info["confidence_offset"])) * f32(info["confidence_scale"]))
    cx = f32(f32(info["window"][0] - 1) * f32(0.5) + f32(info["center_offset"][0]))
    cy = f32(f32(info["window"][1] - 1) * f32(0.5) + f32(info["center_offset"][1]))
    out = []
    for level in range(first, last_level + 1):
        scan = scan_rect(normalized_top_extent(valid[level]), tuple(stages[0]["region"]))
        if empty(scan):
            continue
        sx2, sy2 = last(scan)
        cells = [(x, y) for y in range(scan[1], sy2 + 1) for x in range(scan[0], sx2 + 1)]
        resolution = 2
        for stage in stages[1:]:
            cells, resolution = refine(cells, resolution, RESOLUTION[stage["sampling"]])
        sf = factor(level, 0, lpo)
        g = 1 << resolution
        for x, y in cells:
            out.append((f32(f32(f32(x * g) + cx) * sf), f32(f32(f32(y * g) + cy) * sf), sf, confidence))
    return out


# ---------------------------------------------------------------- coarse-to-fine refinement squares


def tdiv(a, b):
    """Integer division truncating toward zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def merge_overlapping_rects(rects):
    """Rectangles that share a pixel become their bounding box, pass after pass; empty ones are dropped."""
    rects = [list(r) for r in rects]
    merged = len(rects) >= 2
    while merged:
        merged = False
        for i in range(len(rects)):
            for j in range(i + 1, len(rects)):
                a, b = rects[i], rects[j]
                if a[2] <= 0 or a[3] <= 0:
                    continue
                if max(a[0], b[0]) <= min(a[0] + a[2] - 1, b[0] + b[2] - 1) and \
                        max(a[1], b[1]) <= min(a[1] + a[3] - 1, b[1] + b[3] - 1):
                    rects[i] = list(union(tuple(a), tuple(b)))
                    rects[j] = [0, 0, -1, -1]
                    merged = True
    return [tuple(r) for r in rects if r[2] > 0 and r[3] > 0]


def refinement_squares(merged_detections, first, last_level, c2f_levels, radius, lpo):
    """Per level, the merged squares of window centres around the coarse models' merged detections, given
    as (x, y, scale_factor) in model order."""
    table = {level: [] for level in range(first, last_level + 1)}
    for x, y, scale in merged_detections:
        d = int(f32(lpo * np.log(np.float64(scale)) / np.log(2.0)))
        for k in range(-c2f_levels, c2f_levels + 1):
            level = d + k
            if level not in table:
                continue
            f = f32(np.power(f32(2.0), f32(-level) / f32(lpo)))
            table[level].append((int(f32(x) * f) - radius, int(f32(y) * f) - radius, 2 * radius + 1, 2 * radius + 1))
    return {level: merge_overlapping_rects(rects) for level, rects in table.items()}


def region_scan_rect(extent, window, region):
    """scan_rect limited to the positions whose window centre lies within 3 pixels of region."""
    x0, y0, w, h = scan_rect(extent, window)
    x1, y1 = x0 + w - 1, y0 + h - 1
    if w <= 0 or h <= 0:
        return (0, 0, -1, -1)
    cx = region[0] - window[0] - tdiv(window[2], 2)
    cy = region[1] - window[1] - tdiv(window[3], 2)
    return corners(max(x0, tdiv(cx - 3, 4)), max(y0, tdiv(cy - 3, 4)), min(x1, tdiv(cx + region[2] + 2, 4)),
                   min(y1, tdiv(cy + region[3] + 2, 4)))


def always_raw_in_squares(info, stage_sums, image_w, image_h, first, last_level, lpo, max_window, squares):
    """The raw list of an always-firing model searched only in the refinement squares: levels ascending,
    squares in order, positions in refinement order within each square's search."""
    ww, wh = max_window
    level_rows = solve(image_w, image_h, (0, 0, image_w, image_h), first, last_level, lpo, ww, wh)[1:]
    valid = {int(r.split()[0]): tuple(int(t) for t in r.split()[1:5]) for r in level_rows}
    stages = info["stages"]
    score = f32(0)
    for s, stage in enumerate(stages):
        score = f32(f32(score + f32(stage_sums[s])) * f32(stage["scale"]))
    confidence = f32(f32(score - f32(info["confidence_offset"])) * f32(info["confidence_scale"]))
    cx = f32(f32(info["window"][0] - 1) * f32(0.5) + f32(info["center_offset"][0]))
    cy = f32(f32(info["window"][1] - 1) * f32(0.5) + f32(info["center_offset"][1]))
    out = []
    for level in range(first, last_level + 1):
        sf = factor(level, 0, lpo)
        for square in squares.get(level, []):
            scan = region_scan_rect(normalized_top_extent(valid[level]), tuple(stages[0]["region"]), square)
            if empty(scan):
                continue
            sx2, sy2 = last(scan)
            cells = [(x, y) for y in range(scan[1], sy2 + 1) for x in range(scan[0], sx2 + 1)]
            resolution = 2
            for stage in stages[1:]:
                cells, resolution = refine(cells, resolution, RESOLUTION[stage["sampling"]])
            g = 1 << resolution
            for x, y in cells:
                out.append((f32(f32(f32(x * g) + cx) * sf), f32(f32(f32(y * g) + cy) * sf), sf, confidence))
    return out
