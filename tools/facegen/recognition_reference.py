"""A small numpy reference of recognition scoring, from the node bytes and the stated float32 steps:

  walk(node_bytes, magnitude, ordering)       the code a quantizer tree gives a pair sequence
  pair_sequences(feature, a, b, o, m)         the interleaved symbols and magnitudes of two templates
  feature_value(feature, a, b, o, m)          float32(code) * scale + offset, two roundings
  cascade(model, rows, columns, ...)          the comparison cascade over a block of template pairs

A template here is a list of (ordering bytes, magnitude bytes), one per stage. A model is a dict with
"stages" (lists of recognition_files.Feature or sidecar feature dicts), "weights", "thresholds",
"score_scale", "score_offset", "rejected_score" (reals, taken as float32).
"""

import numpy as np

import recognition_files as rf

REJECTED_MARKER = np.float32(-99999.8984375)
LOWEST = np.float32(-3.4028235e38)


def _nodes(feature):
    if isinstance(feature, dict):
        return feature["nodes"]
    return feature.nodes()


def _side0(feature):
    if isinstance(feature, dict):
        s = feature["sides"][0]
        return s["num_ordering_codes"], s["num_magnitude_codes"], s["code_offset"]
    s = feature.sides[0]
    return s.num_ordering_codes, s.num_magnitude_codes, s.code_offset


def _real(feature, key):
    if isinstance(feature, dict):
        return np.frombuffer(np.uint32(feature[key]).tobytes(), dtype=np.float32)[0]
    return np.float32(getattr(feature, key))


def walk(node_bytes, magnitude, ordering):
    return rf.walk(rf.parse_nodes(node_bytes), magnitude, ordering)


def pair_sequences(feature, a, b, o, m):
    """a and b: (ordering, magnitude) of one stage of the row and the column template."""
    k_o, k_m, code_offset = _side0(feature)
    ordering, magnitude = [], []
    for j in range(k_o):
        ordering += [a[0][o + j], (b[0][o + j] + code_offset) % 256]
    for j in range(k_m):
        magnitude += [a[1][m + j], b[1][m + j]]
    return magnitude, ordering


def feature_value(feature, a, b, o, m):
    magnitude, ordering = pair_sequences(feature, a, b, o, m)
    code = rf.walk(_nodes(feature), magnitude, ordering)
    return np.float32(np.float32(code) * _real(feature, "scale")) + _real(feature, "offset")


def trace_values(model, rows, columns, upper_triangle_only=False):
    """Without rejection: per (stage, feature) the cell values before that feature, and per ("end",
    stage) the values after the stage's weight, as lists over the considered cells."""
    ny, nx = len(rows), len(columns)
    cells = [(y, x) for y in range(ny) for x in range(nx) if not upper_triangle_only or x > y]
    values = {c: np.float32(0) for c in cells}
    out = {}
    for i, stage in enumerate(model["stages"]):
        o = m = 0
        for k, f in enumerate(stage):
            out[(i, k)] = [values[c] for c in cells]
            for y, x in cells:
                values[y, x] = values[y, x] + feature_value(f, rows[y][i], columns[x][i], o, m)
            k_o, k_m, _ = _side0(f)
            o += k_o
            m += k_m
        for c in cells:
            values[c] = np.float32(values[c] * np.float32(model["weights"][i]))
        out[("end", i)] = [values[c] for c in cells]
    return out


def cascade(model, rows, columns, upper_triangle_only=False, early_exit=True, rejections=None):
    """Scores of every row template against every column template (rows index y, columns x). rejections,
    when given, receives per stage the set of feature positions before which cells were rejected."""
    ny, nx = len(rows), len(columns)
    scores = np.zeros((ny, nx), dtype=np.float32)
    cells = [(y, x) for y in range(ny) for x in range(nx) if not upper_triangle_only or x > y]
    weights = [np.float32(w) for w in model["weights"]]
    thresholds = [np.float32(t) for t in model["thresholds"]]

    def live(v):
        return abs(np.float32(v - REJECTED_MARKER)) > 1.0

    threshold = thresholds[0]
    for i, stage in enumerate(model["stages"]):
        if not early_exit:
            threshold = LOWEST
        o = m = 0
        for f in stage:
            for y, x in cells:
                if threshold > scores[y, x]:
                    if rejections is not None and live(scores[y, x]):
                        rejections.setdefault(i, set()).add(stage.index(f))
                    scores[y, x] = REJECTED_MARKER
                else:
                    scores[y, x] = scores[y, x] + feature_value(f, rows[y][i], columns[x][i], o, m)
            k_o, k_m, _ = _side0(f)
            o += k_o
            m += k_m
        for y, x in cells:
            if live(scores[y, x]):
                scores[y, x] = np.float32(scores[y, x] * weights[i])
        threshold = np.float32(weights[i] * thresholds[i])
    scale, offset = np.float32(model["score_scale"]), np.float32(model["score_offset"])
    for y, x in cells:
        if not early_exit or live(scores[y, x]):
            scores[y, x] = np.float32(scale * scores[y, x]) - offset
        else:
            scores[y, x] = np.float32(model["rejected_score"])
    return scores


def _fits(model, t):
    if len(t) != len(model["stages"]):
        return False
    for i, stage in enumerate(model["stages"]):
        k_o = sum(_side0(f)[0] for f in stage)
        k_m = sum(_side0(f)[1] for f in stage)
        if len(t[i][0]) < k_o or len(t[i][1]) < k_m:
            return False
    return True


class ScoreMatrix:
    """The library's sparse score matrix as the recognizer sees it: values kept as 16-bit multiples of
    1/1024 (truncated toward zero, saturated), a value in the ignore range not kept (it reads the
    default), a symmetric matrix keeping (r, c) and (c, r) in one place."""

    def __init__(self, rows, columns, symmetric, ignore=(-1.5001, -1.4999), default=-1.5):
        self.rows, self.columns, self.symmetric = rows, columns, symmetric
        self.ignore = (np.float32(ignore[0]), np.float32(ignore[1]))
        self.default = np.float32(default)
        self.kept = {}

    def _key(self, r, c):
        return (min(r, c), max(r, c)) if self.symmetric else (r, c)

    def get(self, r, c):
        k = self._key(r, c)
        return np.float32(np.float32(self.kept[k]) / np.float32(1024.0)) if k in self.kept else self.default

    def set(self, r, c, v):
        v = np.float32(v)
        k = self._key(r, c)
        if self.ignore[0] <= v <= self.ignore[1]:
            self.kept.pop(k, None)
            return
        scaled = np.float32(v * np.float32(1024.0))
        self.kept[k] = -32768 if not scaled > -32768.0 else 32767 if scaled >= 32767.0 else int(np.trunc(scaled))

    def values(self):
        return np.array([[self.get(r, c) for c in range(self.columns)] for r in range(self.rows)],
                        dtype=np.float32)


def similarity(models, query, target, is_self, early_exit=True, ignore=(-1.5001, -1.4999), default=-1.5):
    """The recognizer's similarity scores into a score matrix with the given ignore range and default
    (the similarity matrix's unless given). models: (name, symmetric, model dict) in group order; a face
    is a list of templates (name, argument, reflected, precodes). Passes run in the recognizer's order;
    within a pass whose two cells (i, j) and (j, i) share a symmetric matrix's storage, cells whose row
    face is not above their column face fold first."""
    nq, nt = len(query), len(target)
    matrix = ScoreMatrix(nq, nt, is_self, ignore, default)
    counts = np.zeros((nq, nt), dtype=np.int64)

    def collect(faces, name, reflected, argument):
        out = []
        for face in faces:
            found = None
            for t in face:
                if t[0] == name and t[2] == reflected and t[1] == argument:
                    found = t[3]
                    break
            out.append(found)
        return out

    for name, symmetric, model in models:
        for reflected in (False, True):
            if symmetric:
                passes = [(3, 3, is_self, False)]
            else:
                passes = [(1, 2, False, False)] + ([] if is_self else [(2, 1, False, True)])
            for qa, ta, upper, transposed in passes:
                q = [(i, t) for i, t in enumerate(collect(query, name, reflected, qa))
                     if t is not None and _fits(model, t)]
                t = [(i, x) for i, x in enumerate(collect(target, name, reflected, ta))
                     if x is not None and _fits(model, x)]
                rows, cols = (t, q) if transposed else (q, t)
                if not rows or not cols:
                    continue
                scores = cascade(model, [x for _, x in rows], [x for _, x in cols], upper, early_exit)
                entries = []
                for r, (rp, _) in enumerate(rows):
                    for c, (cp, _) in enumerate(cols):
                        if upper and c <= r:
                            continue
                        rf, cf = (cp, rp) if transposed else (rp, cp)
                        entries.append((rf, cf, scores[r, c]))
                if is_self and not upper:
                    entries = [e for e in entries if e[0] <= e[1]] + [e for e in entries if e[0] > e[1]]
                for rf, cf, v in entries:
                    n = int(counts[rf, cf])
                    counts[rf, cf] = n + 1
                    if n == 0:
                        matrix.set(rf, cf, v)
                    else:
                        mean = np.float32(np.float32(np.float32(n) * matrix.get(rf, cf)) + v)
                        matrix.set(rf, cf, np.float32(mean / np.float32(n + 1)))
                    if is_self:
                        counts[cf, rf] += 1
    for r in range(nq):
        for c in range(nt):
            if matrix.get(r, c) > 20.0:
                matrix.set(r, c, 20.0)
    if is_self:
        for r in range(nq):
            matrix.set(r, r, 30.0)
    return matrix.values()


def quantize_feature(y, k_o, k_m, offsets, scales):
    """Ordering symbols and magnitude bytes of projected components y (float32): decreasing magnitude
    (index order for fewer than 3), code k + 1 or k + 1 + 2d by sign, magnitude 0 from the largest,
    magnitude j from the ratio to the one before, (v - offset) * scale + 1.0001 clamped to 0..255."""
    y = np.asarray(y, dtype=np.float32)
    d = len(y)
    m = np.abs(y)
    order = list(np.argsort(-m, kind="stable")) if d >= 3 else list(range(d))
    ordering = [int(k) + 1 if y[k] >= 0 else int(k) + 1 + 2 * d for k in order[:k_o]]
    magnitude = []
    ms = [m[k] for k in order]
    for j in range(min(k_o, k_m)):
        v = ms[0] if j == 0 else np.float32(ms[j] / np.float32(ms[j - 1] + np.float32(1e-6)))
        q = np.float32(np.float32(np.float32(v - np.float32(offsets[j])) * np.float32(scales[j])) +
                       np.float32(1.0001))
        magnitude.append(0 if not q > 0 else 255 if q > 255 else int(q))
    return ordering, magnitude + [0] * (k_m - len(magnitude))
