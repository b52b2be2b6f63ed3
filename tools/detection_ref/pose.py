"""Pose determination written from its rules alone: the per-detector lists of one search become faces with
yaw, roll and per-sector detections. Polygon areas come from OpenCV (cv2.intersectConvexConvex and
cv2.contourArea); sums are kept in float32 in the order of the rules.

Usage: pose.py PROBE.json [MIN_CONFIDENCE]. The file is the output of tools/detection_probe: "pose_model"
(the pose model's printed form), "model_info" (each model's window) and "arbitrated" (list i = detector i).
Prints the faces as JSON: a list of {"detection": D, "detection_by_yaw": [D x 5]}, D holding x, y,
scale_factor, confidence, log_likelihood, width, height, yaw, roll, model_category.
"""

import json
import math
import re
import sys

import cv2
import numpy as np

f32 = np.float32
LOWEST = f32(-3.4028235e38)
YAW_CODES = (("yp90", 4, 23), ("yp45", 3, 23), ("yn90", 0, 23), ("yn45", 1, 23))


class Regression:
    def __init__(self, fields):
        self.constant = fields["constant_indices"]
        self.default = f32(fields["default_value"])
        self.denominator_constant = f32(fields["denominator_constant"])
        self.denominator = fields["denominator_indices"]
        self.max = f32(fields["max_value"])
        self.min = f32(fields["min_value"])
        self.numerator = fields["numerator_indices"]
        self.parameters = [f32(v) for v in fields["parameters"]]

    def __call__(self, f):
        n = len(self.numerator)
        num = f32(0)
        for k in range(n):
            num = f32(num + self.parameters[k] * f[self.numerator[k]])
        den = f32(0)
        for k in range(n):
            den = f32(den + f[self.numerator[k]])
        for k, idx in enumerate(self.denominator):
            den = f32(den + self.parameters[n + k] * f[idx])
        for idx in self.constant:
            den = f32(den + f[idx])
        if abs(den) > self.denominator_constant:
            v = f32(num / f32(den + self.denominator_constant))
            v = min(v, self.max)
            return max(v, self.min)
        return self.default


def parse_list(text):
    inner = text.strip()[1:-1].strip()
    return [float(t) for t in inner.split(",")] if inner else []


def parse_pose_model(text):
    lines = text.split("\n")
    names = [l.split(": ", 1)[1] for l in lines if l.startswith("detector ")]
    n = len(names)
    regressions = {}
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.endswith("_regression:"):
            fields = {}
            for l in lines[i + 2:i + 10]:
                key, value = l.strip()[2:].split(":", 1)
                key = key.strip()
                fields[key] = parse_list(value) if value.strip().startswith("[") else float(value)
            for key in ("constant_indices", "denominator_indices", "numerator_indices"):
                fields[key] = [int(v) for v in fields[key]]
            regressions[line[:-1]] = Regression(fields)
            i += 10
            continue
        if line == "positional_offsets:":
            rows = []
            for l in lines[i + 1:i + 1 + n]:
                rows.append([(f32(a), f32(b)) for a, b in re.findall(r"\(\s*([^,]+),\s*([^)]+)\)", l)])
            positional = rows
        if line == "scale_offsets:":
            # Every element is right-aligned in a 10-character field.
            scale = [[f32(l[10 * k:10 * k + 10]) for k in range(n)] for l in lines[i + 1:i + 1 + n]]
        i += 1
    return names, positional, scale, regressions


class Det:
    def __init__(self, d, index=-1, width=0, height=0):
        self.x, self.y = f32(d["x"]), f32(d["y"])
        self.scale = f32(d["scale_factor"])
        self.confidence = f32(d["confidence"])
        self.name = d["model_name"]
        self.index = index
        self.width, self.height = width, height


def square(x, y, s):
    h = f32(f32(10.0) * s)
    return np.array([[x - h, y - h], [x - h, y + h], [x + h, y + h], [x + h, y - h]], dtype=np.float32)


def area(poly):
    return abs(cv2.contourArea(poly.astype(np.float32))) if len(poly) >= 3 else 0.0


def square_overlap(ax, ay, ascale, bx, by, bscale):
    a, b = square(ax, ay, ascale), square(bx, by, bscale)
    inter, poly = cv2.intersectConvexConvex(a, b)
    i = f32(area(poly.reshape(-1, 2)) if poly is not None else 0.0)
    if i < f32(1e-5):
        return f32(0)
    return max(f32(i / f32(f32(area(a)) - i + f32(area(b)))), f32(0))


class Pose:
    def __init__(self, text):
        self.names, self.positional, self.scale_offsets, self.regressions = parse_pose_model(text)
        self.sectors = [-1] * len(self.names)
        self.references = [-1] * 5
        self.frontal = -1
        for i, name in enumerate(self.names):
            for code, sector, roll_at in YAW_CODES:
                if name[5:9] == code:
                    self.sectors[i] = sector
                    if name[roll_at:roll_at + 2] == "r0":
                        self.references[sector] = i
                    break
            else:
                if name[5:7] == "y0":
                    self.sectors[i] = 2
                    if name[21:23] == "r0":
                        self.references[2] = i
                        self.frontal = i

    def to_reference(self, k, d, r):
        dx, dy = self.positional[k][r]
        return f32(d.x + dx * d.scale), f32(d.y + dy * d.scale), f32(d.scale * self.scale_offsets[k][r])

    def aligned_overlap(self, a, b):
        x, y, s = self.to_reference(a.index, a, b.index)
        return square_overlap(x, y, s, b.x, b.y, b.scale)


def remove_overlapping(items, confidence, overlap, threshold, minimum):
    ordered = sorted(items, key=lambda e: -float(confidence(e)))
    kept = [confidence(e) >= minimum for e in ordered]
    for p in range(len(ordered)):
        if not kept[p]:
            continue
        for q in range(p + 1, len(ordered)):
            if kept[q] and overlap(ordered[p], ordered[q]) > threshold:
                kept[q] = False
    return [e for e, k in zip(ordered, kept) if k]


def compatible(a, b):
    return 0 <= a <= 4 and abs(a - b) <= 2


def arbitrate(pose, lists, minimum):
    joined = [d for lst in lists for d in lst if d.index >= 0 and pose.sectors[d.index] >= 0]
    reps = remove_overlapping(joined, lambda d: d.confidence, pose.aligned_overlap, f32(0.3), f32(0.0))
    free = [[True] * len(lst) for lst in lists]
    faces = []
    for r in reps:
        W, C = f32(0), LOWEST
        sx = sy = sl = f32(0)
        w = h = 0
        sectors = [[f32(0)] * 4 for _ in range(5)]
        f = [f32(0)] * max(len(lists), len(pose.names))
        rs = pose.sectors[r.index]
        for i, lst in enumerate(lists):
            if i >= len(pose.names) or pose.sectors[i] < 0 or not compatible(pose.sectors[i], rs):
                continue
            best, found = f32(0.3), -1
            for j, d in enumerate(lst):
                if not free[i][j] or d.index < 0:
                    continue
                o = pose.aligned_overlap(r, d)
                if o > best:
                    best, found = o, j
            if found < 0:
                continue
            d = lst[found]
            free[i][found] = False
            c = d.confidence
            W = f32(W + c)
            C = max(C, c)
            x, y, s = pose.to_reference(d.index, d, pose.frontal)
            sx, sy = f32(sx + c * x), f32(sy + c * y)
            sl = f32(sl + c * f32(math.log(s)))
            w, h = max(w, d.width), max(h, d.height)
            si = pose.sectors[i]
            x, y, s = pose.to_reference(d.index, d, pose.references[si])
            acc = sectors[si]
            acc[0] = f32(acc[0] + c)
            acc[1] = f32(acc[1] + c * x)
            acc[2] = f32(acc[2] + c * y)
            acc[3] = f32(acc[3] + c * f32(math.log(s)))
            f[i] = c
        if not W > 0:
            continue
        yaw = pose.regressions["face_yaw_regression"](f)
        roll = pose.regressions["face_roll_regression"](f)
        conf = f32(C - f32(1.4505))
        face = {"detection": dict(x=f32(sx / W), y=f32(sy / W), scale_factor=f32(math.exp(f32(sl / W))),
                                  confidence=conf, log_likelihood=conf, width=w, height=h, yaw=yaw, roll=roll,
                                  model_category=2),
                "detection_by_yaw": []}
        for acc in sectors:
            if acc[0] > f32(1e-5):
                face["detection_by_yaw"].append(dict(
                    x=f32(acc[1] / acc[0]), y=f32(acc[2] / acc[0]), scale_factor=f32(math.exp(f32(acc[3] / acc[0]))),
                    confidence=acc[0], log_likelihood=acc[0], width=w, height=h, yaw=yaw, roll=roll,
                    model_category=2))
            else:
                face["detection_by_yaw"].append(dict(x=0.0, y=0.0, scale_factor=0.0, confidence=0.0,
                                                     log_likelihood=0.0, width=-1, height=-1, yaw=0.0, roll=0.0,
                                                     model_category=0))
        faces.append(face)

    def face_overlap(a, b):
        da, db = a["detection"], b["detection"]
        return square_overlap(f32(da["x"]), f32(da["y"]), f32(da["scale_factor"]), f32(db["x"]), f32(db["y"]),
                              f32(db["scale_factor"]))

    return remove_overlapping(faces, lambda e: e["detection"]["confidence"], face_overlap, f32(0.1), minimum)


def faces_from_probe(result, minimum):
    pose = Pose(result["pose_model"])
    index = {name: i for i, name in enumerate(pose.names)}
    lists = []
    for info, lst in zip(result["model_info"], result["arbitrated"]):
        lists.append([Det(d, index.get(d["model_name"], -1), info["window"][0], info["window"][1]) for d in lst])
    return arbitrate(pose, lists, minimum)


def main():
    result = json.load(open(sys.argv[1]))
    minimum = f32(float(sys.argv[2])) if len(sys.argv) > 2 else f32(-1.0)
    faces = faces_from_probe(result, minimum)
    print(json.dumps(faces, default=float))


if __name__ == "__main__":
    main()
