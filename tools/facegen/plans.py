"""Stage plans: the content of each generated model, by behaviour.

Every value a table holds is a power of two or a small integer, so that the search's float sums are
exact and a test can state the score it expects.
"""

import numpy as np

import reftransform
from records import (BAND_LL, NODE_CODE, NODE_LEAF, NODE_THRESHOLD, QUANTIZER_PROJECTED, QUANTIZER_SCALAR,
                     QUANTIZER_TREE, Coef, Feature, Matrix, Model, Table, NestedNode, flatten_tree)

NEVER_VALUE = -1024.0
ALWAYS_STAGE1_VALUE = 1.0
ALWAYS_LATER_VALUE = 64.0
PATTERN_MATCH_VALUE = 1.0
PATTERN_DONT_CARE_VALUE = 0.0
SCALAR_CODES = (1, 13)
# Evenly spaced thresholds for the behaviours whose tables do not depend on the code.
DEFAULT_THRESHOLDS = [(i - 6) / 8.0 for i in range(12)]
DEFAULT_MARGIN = 0.05
# The largest first-stage threshold of the catalogue; a pattern model needs more cared-for cells.
LARGEST_STAGE1_THRESHOLD = 8.24

BEHAVIOURS = ("never", "always", "pattern", "probe", "bench")


class PlanError(ValueError):
    pass


def _f32(v):
    return float(np.float32(v))


def _scalar_feature(feature_id, thresholds=None, coef=None):
    coef = coef or Coef(2, BAND_LL, 0, 0)
    return Feature(feature_id=feature_id, quantizer_type=QUANTIZER_SCALAR, coefficient=Coef(2, BAND_LL, 0, 0),
                   weights=[1.0], coefficients=[coef],
                   scalar_thresholds=[list(thresholds or DEFAULT_THRESHOLDS)], scalar_parameters=[])


def _uniform_table(w, h, value, codes=SCALAR_CODES, x_lo=0, y_lo=0):
    n = codes[1] - codes[0] + 1
    cells = [[[value] * n for _ in range(w)] for _ in range(h)]
    return Table(x_lo, y_lo, x_lo + w - 1, y_lo + h - 1, codes[0], codes[1], cells)


def uniform_model(entry, stage1_value, later_value):
    w, h = entry.stage1_grid
    model = Model()
    for st in entry.stages:
        fid = st.number * 1000
        model.features.append([_scalar_feature(fid)])
        if st.number == 1:
            model.tables.append([_uniform_table(w, h, stage1_value)])
        else:
            model.tables.append([_uniform_table(1, 1, later_value)])
    return model


def never(entry):
    w, h = entry.stage1_grid
    return uniform_model(entry, NEVER_VALUE, NEVER_VALUE), {
        "stage_sums": [NEVER_VALUE * w * h] + [NEVER_VALUE] * (len(entry.stages) - 1)}


def always(entry):
    w, h = entry.stage1_grid
    return uniform_model(entry, ALWAYS_STAGE1_VALUE, ALWAYS_LATER_VALUE), {
        "stage_sums": [ALWAYS_STAGE1_VALUE * w * h] + [ALWAYS_LATER_VALUE] * (len(entry.stages) - 1)}


# ---------------------------------------------------------------- pattern


def _choose_thresholds(values, margin):
    """Twelve ascending thresholds spread over the values, placed so that as few values as possible lie
    within `margin` of a gap from a threshold. Returns (thresholds, cared mask)."""
    lo, hi = float(values.min()), float(values.max())
    if hi - lo < 1e-6:
        hi = lo + 1.0
    best = None
    for spread in (1.0, 0.9, 0.8):
        for phase in np.linspace(0.1, 0.9, 33):
            gap = (hi - lo) * spread / 12.0
            start = lo + (hi - lo) * (1.0 - spread) / 2.0
            t = np.array([start + (i + phase) * gap for i in range(12)], np.float32)
            dist = np.min(np.abs(values[..., None] - t[None, None, :]), axis=-1)
            cared = dist > margin * gap
            key = int(cared.sum())
            if best is None or key > best[0]:
                best = (key, t, cared)
    return [float(v) for v in best[1]], best[2]


def pattern(entry, image, x, y, margin=DEFAULT_MARGIN, window=(32, 40)):
    """A model whose first stage fires exactly at the window whose top-left level-0 pixel is (x, y)."""
    if x % 4 or y % 4:
        raise PlanError("window position (%d, %d) is not a multiple of 4" % (x, y))
    kind = entry.stages[0].normalization
    values = reftransform.stage1_values(image, kind, window)
    w, h = entry.stage1_grid
    u, v = x // 4, y // 4
    if u < values.x0 or v < values.y0 or u + w - 1 > values.x1 or v + h - 1 > values.y1:
        raise PlanError("window at (%d, %d) leaves the scene's first-stage grid" % (x, y))
    cells = values.a[v - values.y0:v - values.y0 + h, u - values.x0:u - values.x0 + w]
    thresholds, cared = _choose_thresholds(cells, margin)
    codes = reftransform.stage1_codes(reftransform.Grid(cells, 0, 0), thresholds)
    count = int(cared.sum())
    if count * 2 < w * h:
        raise PlanError("only %d of %d cells are cared for" % (count, w * h))
    table_cells = []
    accepted = []
    for j in range(h):
        row, acc_row = [], []
        for k in range(w):
            if not cared[j, k]:
                row.append([PATTERN_DONT_CARE_VALUE] * 13)
                acc_row.append(None)
                continue
            c = int(codes[j, k])
            ok = [q for q in (c - 1, c, c + 1) if 1 <= q <= 13]
            row.append([PATTERN_MATCH_VALUE if q in ok else NEVER_VALUE for q in range(1, 14)])
            acc_row.append(ok)
        table_cells.append(row)
        accepted.append(acc_row)
    # The tests rely on a binary answer at one place: refuse a window whose pattern the scene repeats.
    all_codes = reftransform.stage1_codes(values, thresholds)
    scores = reftransform.window_scores(all_codes, table_cells, values.x0, values.y0, w, h)
    fired = [(int(c) + scores.x0, int(r) + scores.y0) for r, c in np.argwhere(scores.a > count - 1025)]
    if fired != [(u, v)]:
        raise PlanError("the window at (%d, %d) does not fire there alone: it fires at level-2 positions %s"
                        % (x, y, fired[:8]))
    model = uniform_model(entry, 0.0, ALWAYS_LATER_VALUE)
    model.features[0] = [_scalar_feature(1000, thresholds)]
    model.tables[0] = [Table(0, 0, w - 1, h - 1, 1, 13, table_cells)]
    return model, {
        "stage_sums": [float(count)] + [ALWAYS_LATER_VALUE] * (len(entry.stages) - 1),
        "window_position": [x, y],
        "cared_cells": count,
        "accepted_codes": accepted,
        "thresholds": thresholds,
        "normalization": kind,
        "normalization_factor": reftransform.NORMALIZATION_FACTOR,
        "margin": margin,
    }


# ---------------------------------------------------------------- probe and bench


def _coefs(rng, entry, stage, n):
    """n coefficients inside the window, at levels 1 and 2; level 1 band ll stays out of normalised
    stages, where the normalised transform leaves it empty."""
    out = []
    for _ in range(n):
        level = int(rng.integers(1, 3))
        bands = [0, 1, 2] if (level == 1 and stage.normalized) else [0, 1, 2, 3]
        band = int(rng.choice(bands))
        div = 2 if level == 1 else 4
        x = int(rng.integers(0, entry.window_width // div))
        y = int(rng.integers(0, entry.window_height // div))
        out.append(Coef(level, band, x, y))
    return out


def _sorted_floats(rng, n, scale=1.0):
    return [_f32(v) for v in np.sort(rng.normal(0.0, scale, n).astype(np.float32))]


def _floats(rng, n, scale=1.0):
    return [_f32(v) for v in rng.normal(0.0, scale, n).astype(np.float32)]


def _identity_table(codes):
    """One cell whose value at index q is q, so a search test reads back the quantized value."""
    return Table(0, 0, 0, 0, codes[0], codes[1], [[[float(q) for q in range(codes[0], codes[1] + 1)]]])


def _tree(rng, n):
    """Depth-3 tree: a code node testing rank 0 with three children, each a threshold node testing
    rank 1 with two leaves; leaves hold 1..6, the code node falls back to 7."""
    codes = sorted(int(c) for c in rng.choice(2 * n, 3, replace=False))
    children = []
    leaf = 1
    for code in codes:
        t = _f32(abs(rng.normal(0.0, 1.0)))
        children.append((code, NestedNode(NODE_THRESHOLD, value=0, rank=1, threshold=t,
                                         children=[(0, NestedNode(NODE_LEAF, value=leaf)),
                                                   (0, NestedNode(NODE_LEAF, value=leaf + 1))])))
        leaf += 2
    return flatten_tree(NestedNode(NODE_CODE, value=7, rank=0, children=children)), (0, 7)


def _shape_feature(rng, entry, stage, fid, kind, n, first_weight=None):
    coefs = _coefs(rng, entry, stage, n)
    weights = _floats(rng, n)
    if first_weight is not None:
        weights[0] = first_weight
    f = Feature(feature_id=fid, quantizer_type=kind, coefficient=coefs[0], weights=weights, coefficients=coefs)
    if kind == QUANTIZER_SCALAR:
        f.scalar_thresholds = [_sorted_floats(rng, 12)] + [_sorted_floats(rng, 12) for _ in range(n - 1)]
        f.scalar_parameters = [n]
        codes = (1, 13)
    elif kind == QUANTIZER_PROJECTED:
        f.projected_parameters = [n]
        if n == 3:
            f.projected_thresholds = [_sorted_floats(rng, 4) for _ in range(3)]
            codes = (1, 125)
        else:
            f.projected_thresholds = [_sorted_floats(rng, 6) for _ in range(3)] + [_sorted_floats(rng, 3)]
            codes = (1, 1 + 6 + 7 * 6 + 49 * 6 + 343 * 3)
        f.projections = [_floats(rng, n) for _ in range(3)]
    else:
        f.tree_nodes, codes = _tree(rng, n)
        f.normalize = 1
        f.means = _floats(rng, n)
        f.scales = [_f32(abs(v) + 0.5) for v in _floats(rng, n)]
        f.project = 1
        f.projection = Matrix(0, 0, n - 1, n - 1, [_floats(rng, n) for _ in range(n)])
        f.tree_flag_1 = 0
        f.tree_value_1 = 0
        f.tree_flag_2 = 1
        f.tree_value_2 = n
    return f, codes


PROBE_SHAPES = (
    (QUANTIZER_SCALAR, 1, None),
    (QUANTIZER_PROJECTED, 3, 1.0),
    (QUANTIZER_PROJECTED, 3, 0.5),
    (QUANTIZER_PROJECTED, 6, None),
    (QUANTIZER_PROJECTED, 7, None),
    (QUANTIZER_PROJECTED, 12, None),
    (QUANTIZER_PROJECTED, 14, None),
    (QUANTIZER_TREE, 8, None),
    (QUANTIZER_TREE, 10, None),
    (QUANTIZER_TREE, 16, None),
    (QUANTIZER_TREE, 20, None),
)


def probe(entry, seed):
    rng = np.random.default_rng(seed)
    w, h = entry.stage1_grid
    model = Model([[_scalar_feature(1000)]], [[_uniform_table(w, h, ALWAYS_STAGE1_VALUE)]])
    ranges = []
    for st in entry.stages[1:]:
        features, tables, stage_ranges = [], [], []
        for j, (kind, n, first_weight) in enumerate(PROBE_SHAPES):
            f, codes = _shape_feature(rng, entry, st, st.number * 1000 + j, kind, n, first_weight)
            features.append(f)
            tables.append(_identity_table(codes))
            stage_ranges.append(list(codes))
        model.features.append(features)
        model.tables.append(tables)
        ranges.append(stage_ranges)
    return model, {"stage_sums": [ALWAYS_STAGE1_VALUE * w * h] + [None] * (len(entry.stages) - 1),
                   "table_ranges": [[list(SCALAR_CODES)]] + ranges, "table": "value q at index q"}


BENCH_SHAPES = PROBE_SHAPES[:2] + PROBE_SHAPES[3:]
BENCH_FEWEST_CELLS = 40
BENCH_MOST_CELLS = 80


def bench(entry, seed):
    rng = np.random.default_rng(seed)
    w, h = entry.stage1_grid
    model = Model([[_scalar_feature(1000)]], [[_uniform_table(w, h, ALWAYS_STAGE1_VALUE)]])
    for st in entry.stages[1:]:
        target = int(rng.integers(BENCH_FEWEST_CELLS, BENCH_MOST_CELLS + 1))
        features, tables, cells = [], [], 0
        while cells < target:
            kind, n, first_weight = BENCH_SHAPES[int(rng.integers(0, len(BENCH_SHAPES)))]
            tw = int(rng.integers(2, 5))
            th = int(rng.integers(2, 5))
            if cells + tw * th > BENCH_MOST_CELLS:
                tw = th = 2
                if cells + 4 > BENCH_MOST_CELLS:
                    break
            f, codes = _shape_feature(rng, entry, st, st.number * 1000 + len(features), kind, n, first_weight)
            # Coefficients of a later-stage feature are offsets from the cell's position.
            for c in f.coefficients:
                c.x %= max(1, (entry.window_width // (2 if c.level == 1 else 4)) - tw + 1)
                c.y %= max(1, (entry.window_height // (2 if c.level == 1 else 4)) - th + 1)
            x_lo = int(rng.integers(0, w - tw + 1))
            y_lo = int(rng.integers(0, h - th + 1))
            n_codes = codes[1] - codes[0] + 1
            values = (rng.integers(-16, 48, size=(th, tw, n_codes)) / 16.0).tolist()
            tables.append(Table(x_lo, y_lo, x_lo + tw - 1, y_lo + th - 1, codes[0], codes[1], values))
            features.append(f)
            cells += tw * th
        model.features.append(features)
        model.tables.append(tables)
    return model, {"stage_sums": [ALWAYS_STAGE1_VALUE * w * h] + [None] * (len(entry.stages) - 1)}


def describe(model):
    """Per stage: the kinds and coefficient counts of its features, and the first-stage grid."""
    stages = []
    for s, features in enumerate(model.features):
        stages.append({"number": s + 1, "features": [
            dict({"kind": f.quantizer_type, "coefficients": len(f.coefficients),
                  "cells": [model.tables[s][j].x_hi - model.tables[s][j].x_lo + 1,
                            model.tables[s][j].y_hi - model.tables[s][j].y_lo + 1]},
                 **({"tree_flag_2": f.tree_flag_2} if f.quantizer_type == QUANTIZER_TREE else {}))
            for j, f in enumerate(features)]})
    return stages
