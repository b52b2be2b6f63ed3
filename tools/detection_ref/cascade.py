"""Cascade stage evaluation in single precision, written from the rules alone: the first stage over a whole
level (scan rectangle, codes, window sums, candidates) and the feature kernels of every quantizer kind and
coefficient count over a candidate set.

Usage: cascade.py CASES.json. The file holds {"levels": [level 1, level 2], "sampling": s, "cases": [...]};
a level is four bands (0 hh, 1 hl, 2 lh, 3 ll), each {"x": first column, "y": first row, "rows": [[...]]}.
Reads outside a band take the nearest coefficient of the band (an empty band reads 0).

A case is either
  {"op": "first_stage", "feature": F, "window": [x, y, w, h], "threshold": t, "region": [x, y, w, h]}
which prints "scan x y w h", then "sums" and every window sum of the scan rectangle in row order, then
"candidates n" and one "x y score" line per candidate; or
  {"op": "feature", "feature": F, "resolution": r, "candidates": [[x, y, score], ...],
   "corrections": [[c0, c1], ...], "sampling": s (optional, else the file's)}
which prints "scores" and the new scores, or "error <function> <line>" when the kernel refuses.

A feature F: {"kind", "extractions": [[weight, slot, dx, dy, step, level, band], ...], "thresholds",
"projections", "nodes": [[code, type, rank, child_count, value, child_offset, threshold], ...], "normalize",
"means", "scales", "projection" (rows), "range": [x, y, w, h], "tables": [[first index, [values]], ...]
(cells in row order)}.
"""

import json
import sys

import numpy as np

f32 = np.float32


class Band:
    def __init__(self, data):
        self.x, self.y = data["x"], data["y"]
        self.rows = [[f32(v) for v in row] for row in data["rows"]]
        self.h = len(self.rows)
        self.w = len(self.rows[0]) if self.h else 0

    def read(self, u, v):
        if self.w == 0 or self.h == 0:
            return f32(0)
        u = min(max(u, self.x), self.x + self.w - 1)
        v = min(max(v, self.y), self.y + self.h - 1)
        return self.rows[v - self.y][u - self.x]


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def bin_of(v, thresholds):
    for k, t in enumerate(thresholds):
        if v < t:
            return k
    return len(thresholds)


UNBOUNDED = [-99999999, -99999999, 199999999, 199999999]


def scan_rect(t, w, r):
    x0 = t[0] - tdiv(w[0], 4)
    x1 = t[0] + t[2] - 1 - tdiv(w[0] + w[2] - 1, 4)
    y0 = t[1] - tdiv(w[1], 4)
    y1 = t[1] + t[3] - 1 - tdiv(w[1] + w[3] - 1, 4)
    if r == UNBOUNDED:
        return [x0, y0, x1 - x0 + 1, y1 - y0 + 1]
    if x1 - x0 + 1 <= 0 or y1 - y0 + 1 <= 0:
        return [0, 0, -1, -1]
    cx = r[0] - w[0] - tdiv(w[2], 2)
    cy = r[1] - w[1] - tdiv(w[3], 2)
    xa, xb = max(x0, tdiv(cx - 3, 4)), min(x1, tdiv(cx + r[2] + 2, 4))
    ya, yb = max(y0, tdiv(cy - 3, 4)), min(y1, tdiv(cy + r[3] + 2, 4))
    return [xa, ya, xb - xa + 1, yb - ya + 1]


def get_resolution(sampling, level):
    if sampling == 1:
        return level
    if sampling == 2:
        return 1
    if sampling == 3:
        return 0
    raise ValueError("get_resolution 72")


def tables_of(feature):
    return [(lo, [f32(v) for v in values]) for lo, values in feature["tables"]]


def lookup(table, index):
    lo, values = table
    return values[index - lo]


def first_stage(levels, case, out):
    f = case["feature"]
    ll2 = levels[1][3]
    s = scan_rect([ll2.x, ll2.y, ll2.w, ll2.h], case["window"], case["region"])
    out.append("scan %d %d %d %d" % tuple(s))
    rng = f["range"]
    wt, ht = rng[2], rng[3]
    tables = tables_of(f)
    ex = f["extractions"]
    th = [[f32(v) for v in lst] for lst in f["thresholds"]]

    def code(x, y):
        if len(ex) == 1:
            w, slot, dx, dy, step, level, band = ex[0]
            v = levels[level - 1][band].read(dx + step * x, dy + step * y)
            return 1 + bin_of(v, th[0][:12])
        q = []
        for i in range(3):
            w, slot, dx, dy, step, level, band = ex[i]
            v = levels[level - 1][band].read(dx + step * x, dy + step * y)
            q.append(bin_of(v, th[i][:4]))
        return 1 + q[0] + 5 * q[1] + 25 * q[2]

    out.append("sums")
    candidates = []
    if s[2] > 0 and s[3] > 0:
        codes = {}
        for y in range(s[1], s[1] + s[3] + ht - 1):
            for x in range(s[0], s[0] + s[2] + wt - 1):
                codes[(x, y)] = code(x, y)
        for y in range(s[1], s[1] + s[3]):
            row = []
            for x in range(s[0], s[0] + s[2]):
                total = f32(0)
                for j in range(ht):
                    for k in range(wt):
                        total = total + lookup(tables[j * wt + k], codes[(x + k, y + j)])
                row.append(total)
                if total > f32(case["threshold"]):
                    candidates.append((x, y, total))
            out.append(" ".join(text(v) for v in row))
    out.append("candidates %d" % len(candidates))
    for x, y, score in candidates:
        out.append("%d %d %s" % (x, y, text(score)))


N_10 = [(4, 9), (3, 8), (2, 7), (1, 6), (0, 5), (1, 4), (6, 9), (0, 3), (5, 8), (0, 2), (3, 6), (7, 9), (0, 1),
        (2, 4), (5, 7), (8, 9), (1, 2), (4, 6), (7, 8), (3, 5), (2, 5), (6, 8), (1, 3), (4, 7), (2, 3), (6, 7),
        (3, 4), (5, 6), (4, 5)]
N_16 = [(0, 1), (2, 3), (4, 5), (6, 7), (8, 9), (10, 11), (12, 13), (14, 15), (0, 2), (4, 6), (8, 10), (12, 14),
        (1, 3), (5, 7), (9, 11), (13, 15), (0, 4), (8, 12), (1, 5), (9, 13), (2, 6), (10, 14), (3, 7), (11, 15),
        (0, 8), (1, 9), (2, 10), (3, 11), (4, 12), (5, 13), (6, 14), (7, 15), (5, 10), (6, 9), (3, 12), (13, 14),
        (7, 11), (1, 2), (4, 8), (1, 4), (7, 13), (2, 8), (11, 14), (5, 6), (9, 10), (2, 4), (11, 13), (3, 8),
        (7, 12), (6, 8), (10, 12), (3, 5), (7, 9), (3, 4), (5, 6), (7, 8), (9, 10), (11, 12), (6, 7), (8, 9)]


def merge_exchange(n):
    """Knuth's Algorithm M as a list of compare-exchanges."""
    t = 0
    while (1 << t) < n:
        t += 1
    out = []
    p = 1 << (t - 1)
    while p > 0:
        q, r, d = 1 << (t - 1), 0, p
        while True:
            for i in range(n - d):
                if (i & p) == r:
                    out.append((i, i + d))
            if q == p:
                break
            d, q, r = q - p, q // 2, p
        p //= 2
    return out


NETWORKS = {8: merge_exchange(8), 10: N_10, 16: N_16, 20: merge_exchange(20)}


def text(v):
    return "nan" if np.isnan(v) else "%.9g" % float(v)


def bits(v):
    return int(np.array([v], dtype=np.float32).view(np.uint32)[0])


def rank(p):
    n = len(p)
    order = [(bits(abs(v)), j) for j, v in enumerate(p)]
    for i, j in NETWORKS[n]:
        if order[j][0] > order[i][0]:
            order[i], order[j] = order[j], order[i]
    return [j for _, j in order]


def tree_walk(nodes, p, ranked):
    n = len(p)
    i = 0
    while True:
        code, typ, rk, count, value, offset, threshold = nodes[i]
        if typ == 0:
            return value
        idx = ranked[rk]
        if typ == 1:
            rank_code = idx + n if p[idx] < 0 else idx
            for c in range(i + offset, i + offset + count):
                if nodes[c][0] == rank_code:
                    i = c
                    break
            else:
                return value
        else:
            i = i + offset + (1 if f32(threshold) <= abs(p[idx]) else 0)


def feature_scores(levels, sampling, case, out):
    f = case["feature"]
    kind = f["kind"]
    ex = f["extractions"]
    n = len(ex)
    r = case["resolution"]
    cands = case["candidates"]
    corr = [[f32(a), f32(b)] for a, b in case["corrections"]]
    scores = [f32(c[2]) for c in cands]
    table = tables_of(f)[0]
    th = [[f32(v) for v in lst] for lst in f["thresholds"]]
    proj = [[f32(v) for v in row] for row in f["projections"]]

    def sample(i, x, y, step):
        w, slot, dx, dy, _, level, band = ex[i]
        return levels[level - 1][band].read(x * step + dx, y * step + dy)

    if kind == 0 and n >= 1:
        slot = ex[0][1]
        for c, cand in enumerate(cands):
            v = f32(ex[0][0]) * corr[c][slot] * sample(0, cand[0], cand[1], 1)
            scores[c] = scores[c] + lookup(table, 1 + bin_of(v, th[0][:12]))
    elif kind == 1 and n == 3:
        raw = f32(ex[0][0]) == f32(1.0)
        if raw:
            try:
                steps = [2 ** (r - get_resolution(sampling, ex[i][5])) for i in range(3)]
            except ValueError:
                out.append("error get_resolution 72")
                return
        else:
            steps = [2 ** (r + sampling - 3)] * 3
        slot = ex[0][1]
        for c, cand in enumerate(cands):
            if raw:
                v = [sample(i, cand[0], cand[1], steps[i]) for i in range(3)]
            else:
                v = [f32(ex[i][0]) * corr[c][slot] * sample(i, cand[0], cand[1], steps[i]) for i in range(3)]
            q = []
            for k in range(3):
                pk = proj[k][0] * v[0] + proj[k][1] * v[1] + proj[k][2] * v[2]
                q.append(bin_of(pk, th[k][:4]))
            scores[c] = scores[c] + lookup(table, 1 + q[0] + 5 * q[1] + 25 * q[2])
    elif kind == 1 and n in (6, 7, 12, 14):
        step = 2 ** (r + sampling - 3)
        slot = ex[0][1]
        for c, cand in enumerate(cands):
            v = [f32(ex[i][0]) * corr[c][slot] * sample(i, cand[0], cand[1], step) for i in range(n)]
            p = []
            for k in range(3):
                s = f32(0)
                for i in range(n):
                    s = s + proj[k][i] * v[i]
                p.append(s)
            energy = f32(0)
            for i in range(n):
                energy = energy + v[i] * v[i]
            e = energy - (p[0] * p[0] + p[1] * p[1] + p[2] * p[2])
            q = [bin_of(p[k], th[k][:6]) for k in range(3)]
            qe = bin_of(e, th[-1])
            scores[c] = scores[c] + lookup(table, 1 + q[0] + 7 * q[1] + 49 * q[2] + 343 * qe)
    elif kind == 6 and n in (8, 10, 16, 20):
        slot = ex[0][1]
        means = [f32(v) for v in f["means"]]
        scales = [f32(v) for v in f["scales"]]
        matrix = [[f32(v) for v in row] for row in f["projection"]]
        for c, cand in enumerate(cands):
            v = [f32(ex[i][0]) * corr[c][slot] * sample(i, cand[0], cand[1], 1) for i in range(n)]
            if f["normalize"]:
                v = [(v[i] - means[i]) * scales[i] for i in range(n)]
            p = []
            for j in range(n):
                s = f32(0)
                for i in range(n):
                    s = s + matrix[j][i] * v[i]
                p.append(s)
            scores[c] = scores[c] + lookup(table, tree_walk(f["nodes"], p, rank(p)))
    out.append("scores")
    out.append(" ".join(text(s) for s in scores))


def main():
    data = json.load(open(sys.argv[1]))
    levels = [[Band(b) for b in level] for level in data["levels"]]
    out = []
    with np.errstate(all="ignore"):
        for case in data["cases"]:
            if case["op"] == "first_stage":
                first_stage(levels, case, out)
            else:
                feature_scores(levels, case.get("sampling", data["sampling"]), case, out)
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
