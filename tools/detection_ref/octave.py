"""The raw candidates of one first-stage pattern model (generator preset "pattern") on an octave pyramid
(one level per octave), predicted step by step in float32 from the rules: level 0 is the 5-tap low-pass
filter of the image, level k the halving of level k - 1 (the scaler's 5-tap filter, even coordinates),
each level enlarged to its valid rectangle by repeating its edge; then the critically sampled wavelet
transform over two levels, the normalisation, the first stage's codes and window sums, and the later
stages, whose tables hold one constant each.

predict(...) returns the raw list (x, y, scale_factor, confidence) and the smallest relative distance of
any code value to its nearest quantizer threshold, so a caller can make sure last-bit differences cannot
change a code. undecided_windows(...) lists the first-stage windows whose firing would change if code values
within a given relative distance of a threshold fell on its other side; the pattern model's tables give
every accepted code the same value, so a window's decision is all a code can change.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "facegen"))
import reftransform  # noqa: E402
import pyramid_rects  # noqa: E402

f32 = np.float32


def halve_filtered(source, x0, y0, kernel):
    """The filtered source (copy-input border) at its even absolute coordinates: (array, first x, first y)."""
    filtered = reftransform.filter5(source, kernel)
    h, w = source.shape
    xs = [x for x in range(x0, x0 + w) if x % 2 == 0]
    ys = [y for y in range(y0, y0 + h) if y % 2 == 0]
    a = filtered[np.ix_([y - y0 for y in ys], [x - x0 for x in xs])]
    return a, xs[0] // 2, ys[0] // 2


def pad_to(a, ax, ay, rect):
    """a (first element at (ax, ay)) enlarged to rect by repeating its edge."""
    x, y, w, h = rect
    left, top = ax - x, ay - y
    right, bottom = x + w - (ax + a.shape[1]), y + h - (ay + a.shape[0])
    return np.pad(a, ((top, bottom), (left, right)), mode="edge")


def levels(image, first, last, max_window, initial_lpf, down_lpf):
    """Level k as (array over its matrix rectangle, that rectangle, valid rectangle), k from 0 to last."""
    ih, iw = image.shape
    rows = pyramid_rects.solve(iw, ih, (0, 0, iw, ih), first, last, 1, *max_window)[1:]
    valid = {int(r.split()[0]): tuple(int(t) for t in r.split()[1:5]) for r in rows}
    data = {int(r.split()[0]): tuple(int(t) for t in r.split()[5:9]) for r in rows}
    out = {}
    footprint = (0, 0, iw, ih)
    for k in range(0, last + 1):
        matrix = pyramid_rects.union(data[k], valid[k])
        if k == 0:
            a = reftransform.filter5(image.astype(f32), initial_lpf)
            ax, ay = 0, 0
        else:
            prev, prev_rect, _ = out[k - 1]
            s = pyramid_rects.intersect(prev_rect, footprint)
            src = prev[s[1] - prev_rect[1]:s[1] - prev_rect[1] + s[3], s[0] - prev_rect[0]:s[0] - prev_rect[0] + s[2]]
            a, ax, ay = halve_filtered(src, s[0], s[1], down_lpf)
            footprint = pyramid_rects.halve(footprint)
        assert (ax, ay, a.shape[1], a.shape[0]) == data[k], (k, (ax, ay, a.shape[1], a.shape[0]), data[k])
        out[k] = (pad_to(a, ax, ay, matrix), matrix, valid[k])
    return out


def stage1_values(level, kind):
    array, rect, valid = level
    view = array[valid[1] - rect[1]:valid[1] - rect[1] + valid[3], valid[0] - rect[0]:valid[0] - rect[0] + valid[2]]
    grid = reftransform.Grid(np.ascontiguousarray(view), valid[0], valid[1])
    return reftransform.normalized_transform(reftransform.wavelet_transform(grid), kind)[1]["ll"]


def predict(image, first, last, info, manifest_entry):
    """The raw list of the pattern model on an octave pyramid of image, levels first..last."""
    thresholds = [f32(t) for t in manifest_entry["thresholds"]]
    accepted = manifest_entry["accepted_codes"]
    gh, gw = len(accepted), len(accepted[0])
    tables = [[[0.0 if acc is None else (1.0 if q in acc else -1024.0) for q in range(1, 14)] for acc in row]
              for row in accepted]
    stages = info["stages"]
    cx = f32(f32(info["window"][0] - 1) * f32(0.5) + f32(info["center_offset"][0]))
    cy = f32(f32(info["window"][1] - 1) * f32(0.5) + f32(info["center_offset"][1]))
    later = f32(64.0)
    cut = f32(f32(0.0) / f32(info["confidence_scale"]) + f32(info["confidence_offset"]))
    margin = np.inf
    raw = []
    pyramid = levels(image, first, last, info["max_window"], info["initial_lpf"], info["down_lpf"])
    for k in range(first, last + 1):
        values = stage1_values(pyramid[k], manifest_entry["normalization"])
        if values.a.size:
            t = np.asarray(thresholds, f32)
            d = np.min(np.abs(values.a[..., None] - t[None, None, :]) / np.maximum(np.abs(t), f32(1e-3)))
            margin = min(margin, float(d))
        codes = reftransform.stage1_codes(values, thresholds)
        scores = reftransform.window_scores(codes, tables, values.x0, values.y0, gw, gh)
        cells = []
        for r, c in zip(*np.nonzero(scores.a > f32(stages[0]["threshold"]))):
            cells.append((int(c) + scores.x0, int(r) + scores.y0, f32(scores.a[r, c])))
        cells.sort(key=lambda p: (p[1], p[0]))
        resolution = 2
        out = []
        for x, y, s in cells:
            s = f32(s * f32(stages[0]["scale"]))
            group = [(x, y)]
            res = resolution
            score = s
            for stage in stages[1:]:
                group, res = pyramid_rects.refine(group, res, pyramid_rects.RESOLUTION[stage["sampling"]])
                score = f32(f32(score + later) * f32(stage["scale"]))
            out.append((group, res, score))
        # Refinement merges positions across candidates in order: the first place wins.
        seen = set()
        sf = f32(np.power(f32(2.0), f32(k)))
        for group, res, score in out:
            if score < cut:
                continue
            for x, y in group:
                if (x, y) in seen:
                    continue
                seen.add((x, y))
                g = 1 << res
                conf = f32(f32(score - f32(info["confidence_offset"])) * f32(info["confidence_scale"]))
                raw.append((f32(f32(f32(x * g) + cx) * sf), f32(f32(f32(y * g) + cy) * sf), sf, conf))
    return raw, margin


def undecided_windows(image, first, last, info, manifest_entry, radius):
    """(level, x, y) of every first-stage window whose decision (fire or not) would change for some choice
    of codes of the cells whose value lies within radius (relative, as in predict) of a threshold: such a
    cell may take the code on either side of that threshold."""
    t = np.asarray([f32(v) for v in manifest_entry["thresholds"]], f32)
    accepted = manifest_entry["accepted_codes"]
    gh, gw = len(accepted), len(accepted[0])
    out = []
    pyramid = levels(image, first, last, info["max_window"], info["initial_lpf"], info["down_lpf"])
    for k in range(first, last + 1):
        values = stage1_values(pyramid[k], manifest_entry["normalization"])
        if not values.a.size:
            continue
        codes = reftransform.stage1_codes(values, t)
        distance = np.abs(values.a[..., None] - t[None, None, :]) / np.maximum(np.abs(t), f32(1e-3))
        nearest = np.argmin(distance, axis=-1)
        near = np.min(distance, axis=-1) < radius
        # Across threshold n a value below it takes code n + 2 instead of n + 1, and one at or above it
        # code n + 1 instead of n + 2.
        other = np.where(values.a < t[nearest], nearest + 2, nearest + 1)
        h, w = codes.shape
        for v in range(h - gh + 1):
            for u in range(w - gw + 1):
                stuck_false = varies = False
                for j in range(gh):
                    for i in range(gw):
                        acc = accepted[j][i]
                        if acc is None:
                            continue
                        states = {int(codes[v + j, u + i]) in acc}
                        if near[v + j, u + i]:
                            states.add(int(other[v + j, u + i]) in acc)
                        stuck_false = stuck_false or states == {False}
                        varies = varies or len(states) == 2
                if varies and not stuck_false:
                    out.append((k, u + values.x0, v + values.y0))
    return out
