#!/usr/bin/python3
"""Checks the engine's detection-to-track costs and assignments.

Input: a text file of frames, each
    frame <n> <m> <min_overlap> <weight_by_confidence 0|1> <max_scale_difference> <max_yaw_difference>
    track <k> <x y> * k <scale_level> <weight> <yaw>        (n lines)
    face  <k> <x y> * k <scale_level> <weight> <yaw>        (m lines)
    cost <m values>                                          (n lines: the engine's cost matrix)
    rows <n values>
    cols <m values>

For each frame the gates and costs are computed again with cv2.intersectConvexConvex for the overlap and
compared with the engine's within 1e-4; at most NEAR_LIMIT pairs may differ by up to 1e-3 (the engine's
polygon intersection merges vertices closer than its tolerances), counted in the report. scipy's linear_sum_assignment on the matrix padded square with
100.0 must reach the total the engine's pairs imply, and where the optimum's kept pairs (cost at most 0.5)
are unique they must be the engine's. Prints "ok <frames> <unique>" or the first disagreements, exit 1.
"""
import sys

import cv2
import numpy as np
from scipy.optimize import linear_sum_assignment

FORBIDDEN = 1.0
DUMMY = 100.0
LIMIT = 0.5
NEAR_LIMIT = 5


def shoelace(points):
    if len(points) < 3:
        return 0.0
    s = 0.0
    for k in range(len(points)):
        x0, y0 = points[k]
        x1, y1 = points[(k + 1) % len(points)]
        s += x0 * y1 - x1 * y0
    return abs(s) / 2.0


def convex(points):
    hull = cv2.convexHull(np.array(points, dtype=np.float32))
    return hull.reshape(-1, 2)


def overlap_root(a, b):
    shared, _ = cv2.intersectConvexConvex(convex(a), convex(b))
    if abs(shared) < 1e-5:
        return 0.0
    r = shared / (shoelace(a) - shared + shoelace(b))
    return float(np.sqrt(max(r, 0.0)))


def cost(t, f, min_overlap, by_weight, max_scale, max_yaw):
    if not abs(f["level"] - t["level"]) < max_scale:
        return FORBIDDEN
    s = overlap_root(t["polygon"], f["polygon"])
    if min_overlap > s:
        return FORBIDDEN
    if abs(f["yaw"] - t["yaw"]) > max_yaw:
        return FORBIDDEN
    if by_weight and t["weight"] > 0 and f["weight"] > 0:
        return -s * np.sqrt(t["weight"] * f["weight"])
    return -s


def record(fields):
    k = int(fields[1])
    values = [float(v) for v in fields[2:]]
    pts = [(values[2 * i], values[2 * i + 1]) for i in range(k)]
    level, weight, yaw = values[2 * k:2 * k + 3]
    return {"polygon": pts, "level": level, "weight": weight, "yaw": yaw}


def solve(matrix):
    n, m = matrix.shape
    side = max(n, m)
    padded = np.full((side, side), DUMMY)
    padded[:n, :m] = matrix
    r, c = linear_sum_assignment(padded)
    return padded, float(padded[r, c].sum()), {(i, j) for i, j in zip(r, c) if i < n and j < m and padded[i, j] <= LIMIT}


def main(path):
    lines = [l.split() for l in open(path) if l.strip()]
    pos = 0
    frames = unique = near = kept_pairs = 0
    errors = []
    while pos < len(lines):
        head = lines[pos]
        n, m = int(head[1]), int(head[2])
        min_overlap, by_weight = float(head[3]), head[4] == "1"
        max_scale, max_yaw = float(head[5]), float(head[6])
        tracks = [record(l) for l in lines[pos + 1:pos + 1 + n]]
        faces = [record(l) for l in lines[pos + 1 + n:pos + 1 + n + m]]
        engine = np.array([[float(v) for v in l[1:]] for l in lines[pos + 1 + n + m:pos + 1 + 2 * n + m]])
        rows = [int(v) for v in lines[pos + 1 + 2 * n + m][1:]]
        cols = [int(v) for v in lines[pos + 2 + 2 * n + m][1:]]
        pos += 3 + 2 * n + m
        frame = frames
        frames += 1

        expected = np.array([[cost(t, f, min_overlap, by_weight, max_scale, max_yaw) for f in faces] for t in tracks])
        difference = np.abs(expected - engine)
        near += int(np.count_nonzero((difference > 1e-4) & (difference <= 1e-3)))
        bad = np.argwhere(difference > 1e-3)
        for i, j in bad[:3]:
            errors.append(f"frame {frame}: cost ({i},{j}) expected {expected[i, j]:.6f} got {engine[i, j]:.6f}")
        pairs = {(i, j) for i, j in enumerate(rows) if j >= 0}
        if pairs != {(i, j) for j, i in enumerate(cols) if i >= 0}:
            errors.append(f"frame {frame}: rows {rows} and cols {cols} disagree")
            continue
        if any(engine[i, j] > LIMIT for i, j in pairs):
            errors.append(f"frame {frame}: a kept pair costs more than {LIMIT}")
        padded, total, kept = solve(engine)
        implied = sum(engine[i, j] for i, j in pairs) + FORBIDDEN * (min(n, m) - len(pairs)) + DUMMY * abs(n - m)
        if abs(implied - total) > 1e-3:
            errors.append(f"frame {frame}: optimum {total:.6f}, the engine's pairs imply {implied:.6f}")
        # Unique when forbidding any kept pair makes the optimum strictly worse.
        is_unique = True
        for i, j in kept:
            trial = padded.copy()
            trial[i, j] = 1e6
            r, c = linear_sum_assignment(trial)
            if trial[r, c].sum() - total < 1e-4:
                is_unique = False
                break
        kept_pairs += len(pairs)
        if is_unique:
            unique += 1
            if kept != pairs:
                errors.append(f"frame {frame}: optimum keeps {sorted(kept)}, engine {sorted(pairs)}")
    # A check of the pairs needs frames that have them.
    if 2 * unique < frames or kept_pairs < frames:
        errors.append(f"only {unique} frames with a unique optimum and {kept_pairs} kept pairs")
    if near > NEAR_LIMIT:
        errors.append(f"{near} costs differ by more than 1e-4")
    if errors:
        print("\n".join(errors[:20]))
        return 1
    print(f"ok {frames} frames, {unique} with a unique optimum, {kept_pairs} kept pairs, {near} costs within 1e-3")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
