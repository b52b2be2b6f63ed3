"""The landmark search of tools/detection_probe/landmark_probe against predictions written apart in Python.

With preset "always" every landmark model fires at every position it evaluates, so each model's raw hit
list follows from the rules alone: its region from the extents (tools/detection_ref/landmarks.py), the
union of the regions fitted to the face patch, the pyramid's level rectangles over the patch
(tools/detection_ref/pyramid_rects.py, with the patch's own origin), each region carried to every level of
its range with inward rounding, the first stage's positions within 3 pixels of it, the refinement of the
later stages and the constant stage sums. From the probe's arbitrated hits, the face's landmarks, its yaw
(the landmark yaw regression parsed from the printed pose model by tools/detection_ref/pose.py) and its
boosted confidence and roll follow from landmarks.py's rotation, pooling, weighted combination and boost.

Runs on a random image (FACEGEN_MODELS, LANDMARK_PROBE names the probe).
"""

import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "detection_ref"))
import landmarks  # noqa: E402
import pose  # noqa: E402
import pyramid_rects  # noqa: E402

MODELS = os.environ.get("FACEGEN_MODELS", "")
PROBE = os.environ.get("LANDMARK_PROBE", "")
f32 = np.float32

CATEGORY = {name: i for i, name in enumerate(landmarks.CATEGORIES)}
LANDMARK_COUNTS = (5, 3, 3, 3, 5)

# Faces: centre, scale, yaw, roll, the sectors with a detection, options, sector offsets (k, dx, dy, scale).
CASES = [
    ("frontal, rolled", (60.5, 50.0, 2.5, 0.0, 10.0), [2], ["--max-yaw", "36"], []),
    ("half profile at a whole-pixel centre", (58.0, 47.0, 2.25, 20.0, -6.0), [3], ["--max-yaw", "36"], []),
    ("profile, sector detection off the centre", (62.0, 52.0, 2.0, 50.0, 0.0), [4], ["--max-yaw", "90"],
     [(4, 3.5, -2.0, 2.3)]),
    ("pose from landmarks over three sectors", (61.25, 49.5, 2.1, 5.0, -12.0), [1, 2, 3],
     ["--max-yaw", "90", "--pose-landmarks"], [(1, -4.0, 1.0, 1.9), (3, 2.0, -1.5, 2.45)]),
    ("a threshold above the hits' confidence", (60.0, 50.0, 2.5, 0.0, 0.0), [2],
     ["--max-yaw", "36", "--min-confidence", "1000"], []),
]


def run_probe(image, face, sectors, options, offsets):
    args = [PROBE, os.path.join(MODELS, "always"), image, "--face", ",".join(repr(v) for v in face),
            "--sectors", ",".join(str(k) for k in sectors)] + options
    for o in offsets:
        args += ["--offset", ",".join(repr(v) for v in o)]
    return json.loads(subprocess.run(args, check=True, stdout=subprocess.PIPE).stdout)


def close(a, b, rel=1e-5):
    return abs(float(a) - float(b)) <= rel * max(1.0, abs(float(a)), abs(float(b)))


def to_level(rect, level, lpo=4):
    """A level-0 rectangle at another level, rounded inward."""
    if level == 0:
        return rect
    f = f32(np.power(f32(2.0), f32(0 - level) / f32(lpo)))
    x0, x1 = f32(rect[0]) * f, f32(rect[0] + rect[2] - 1) * f
    y0, y1 = f32(rect[1]) * f, f32(rect[1] + rect[3] - 1) * f
    xs, xe, ys, ye = math.ceil(x0), math.floor(x1), math.ceil(y0), math.floor(y1)
    return (xs, ys, xe - xs + 1, ye - ys + 1)


def fit(regions, patch, min_window, lpo=4):
    """The union of the regions clipped to the patch, and its level range limited by the window fit."""
    box = tuple(regions[0]["rect"])
    for r in regions:
        box = pyramid_rects.union(box, tuple(r["rect"]))
    lo = min(r["start"] for r in regions)
    hi = max(r["end"] for r in regions)
    rect = pyramid_rects.intersect(box, tuple(patch))
    step = f32(math.log(math.pow(2.0, 1.0 / lpo)))
    nx = math.floor(f32(np.log(f32(f32(patch[2]) / f32(min_window[0])))) / step)
    ny = math.floor(f32(np.log(f32(f32(patch[3]) / f32(min_window[1])))) / step)
    return rect, lo, min(hi, min(nx, ny) + 2)


def predicted_raw(result, stage_sums):
    infos = result["model_info"]
    windows = [i["window"] for i in infos]
    rect, lo, hi = fit(result["regions"], result["patch"], (min(w[0] for w in windows), min(w[1] for w in windows)))
    patch = result["patch"]
    max_window = (max(w[0] for w in windows), max(w[1] for w in windows))
    rows = pyramid_rects.solve(patch[2], patch[3], rect, lo, hi, 4, max_window[0], max_window[1],
                               origin=(patch[0], patch[1]))
    first, last_level = (int(v) for v in rows[0].split()[1:3])
    valid = {int(r.split()[0]): tuple(int(t) for t in r.split()[1:5]) for r in rows[1:]}
    lists = []
    for name, info, region in zip(result["models"], infos, result["regions"]):
        stages = info["stages"]
        score = f32(0)
        for s, stage in enumerate(stages):
            score = f32(f32(score + f32(stage_sums[name][s])) * f32(stage["scale"]))
        confidence = f32(f32(score - f32(info["confidence_offset"])) * f32(info["confidence_scale"]))
        cx = f32(f32(info["window"][0] - 1) * f32(0.5) + f32(info["center_offset"][0]))
        cy = f32(f32(info["window"][1] - 1) * f32(0.5) + f32(info["center_offset"][1]))
        out = []
        for level in range(max(first, region["start"]), min(last_level, region["end"]) + 1):
            square = to_level(tuple(region["rect"]), level)
            scan = pyramid_rects.region_scan_rect(pyramid_rects.normalized_top_extent(valid[level]),
                                                  tuple(stages[0]["region"]), square)
            if pyramid_rects.empty(scan):
                continue
            sx2, sy2 = pyramid_rects.last(scan)
            cells = [(x, y) for y in range(scan[1], sy2 + 1) for x in range(scan[0], sx2 + 1)]
            resolution = 2
            for stage in stages[1:]:
                cells, resolution = pyramid_rects.refine(cells, resolution, pyramid_rects.RESOLUTION[stage["sampling"]])
            sf = pyramid_rects.factor(level, 0, 4)
            g = 1 << resolution
            for x, y in cells:
                out.append((f32(f32(f32(x * g) + cx) * sf), f32(f32(f32(y * g) + cy) * sf), sf, confidence))
        lists.append(out)
    return (rect, first, last_level), lists


def predicted_face(result, options):
    """The face after the landmark steps, from the probe's arbitrated lists."""
    face = result["face"]
    d = face["detection"]
    roll, cx, cy = f32(d["roll"]), f32(d["x"]), f32(d["y"])
    pi = f32(4.0 * math.atan(1.0))
    theta = float(f32(-roll * pi)) / 180.0
    c, s = f32(math.cos(theta)), f32(math.sin(theta))
    min_confidence = float(options[options.index("--min-confidence") + 1]) if "--min-confidence" in options else 0.0
    max_yaw = float(options[options.index("--max-yaw") + 1])
    pose_on = "--pose-landmarks" in options
    yaw = f32(d["yaw"])
    searched = [face["detection_by_yaw"][k]["model_category"] != 0 for k in range(5)]
    if not pose_on:
        own = landmarks.sector_of(yaw)
        searched = [searched[k] and k == own for k in range(5)]
    lists = iter(result["arbitrated"])
    combined = [[] for _ in range(5)]
    for k in range(5):
        if not searched[k]:
            continue
        pooled = []
        for j in range(LANDMARK_COUNTS[k]):
            hits = []
            for _ in range(3):
                for h in next(lists):
                    x, y = f32(h["x"]), f32(h["y"])
                    px = f32(f32(f32(c * x) - f32(s * y)) + cx)
                    py = f32(f32(f32(s * x) + f32(c * y)) + cy)
                    hits.append([px, py, h["confidence"], h["scale_factor"], h["model_name"]])
            pooled.append(hits)
        combined[k] = landmarks.combine(1, min_confidence, pooled)
    if pose_on:
        regression = pose.parse_pose_model(result["pose_model"])[3]["landmark_yaw_regression"]
        scores = []
        for k in range(5):
            entries = combined[k]
            total = f32(0)
            for e in entries:
                if e[0] is not None:
                    total = f32(total + f32(e[4]))
            if k in (0, 2, 4) and entries:
                total = f32(total / f32(len(entries)))
            scores.append(total if searched[k] else f32(0))
        yaw = regression(scores)
    found = []
    if abs(f32(max_yaw)) >= abs(yaw):
        found = [e for e in combined[landmarks.sector_of(yaw)] if e[0] is not None]
    boost = landmarks.boost({"yaw": float(yaw), "confidence": d["confidence"],
                             "landmarks": [[e[0], e[1], e[2], e[4]] for e in found]})
    return yaw, found, boost


def check_regions(test, name, face, sectors, options, offsets, result):
    extents = landmarks.extents()
    moved = {o[0]: o for o in offsets}
    pose_on = "--pose-landmarks" in options
    own = landmarks.sector_of(face[3])
    expected = []
    for k in sorted(sectors):
        if not pose_on and k != own:
            continue
        o = moved.get(k, (k, 0.0, 0.0, face[2]))
        for kk, j, _, e in extents:
            if kk == k:
                r = landmarks.region(o[3], f32(f32(face[0] + o[1]) - f32(face[0])),
                                     f32(f32(face[1] + o[2]) - f32(face[1])), e)
                expected += [r] * 3
    got = [(r["start"], r["end"], *r["rect"]) for r in result["regions"]]
    test.assertEqual(got, [tuple(e) for e in expected], name)


def check_raw(test, name, result, stage_sums):
    (rect, first, last_level), expected = predicted_raw(result, stage_sums)
    test.assertEqual(tuple(result["fitted"]), rect, name)
    test.assertEqual((result["first_level"], result["last_level"]), (first, last_level), name)
    test.assertEqual(len(result["raw"]), len(expected), name)
    for model, raw, prediction in zip(result["models"], result["raw"], expected):
        what = "%s, %s" % (name, model)
        test.assertEqual(len(raw), len(prediction), "%s: %d raw hits, predicted %d" % (what, len(raw), len(prediction)))
        for n, (d, e) in enumerate(zip(raw, prediction)):
            got = (d["x"], d["y"], d["scale_factor"], d["confidence"])
            test.assertTrue(all(close(a, b) for a, b in zip(got, e)),
                            "%s: hit %d is %s, predicted %s" % (what, n, got, tuple(map(float, e))))


def check_face(test, name, face, options, result):
    yaw, found, boost = predicted_face(result, options)
    out = result["result"]
    d = out["detection"]
    test.assertTrue(close(d["yaw"], yaw), "%s: yaw %s, predicted %s" % (name, d["yaw"], yaw))
    test.assertEqual(len(out["landmarks"]), len(found), name)
    for got, e in zip(out["landmarks"], found):
        test.assertEqual(got["model_category"], CATEGORY[e[0]], name)
        test.assertEqual(got["model_name"], e[0] + "-arbitrated", name)
        for key, value in zip(("x", "y", "scale_factor", "confidence"), e[1:]):
            test.assertTrue(close(got[key], value), "%s: %s %s, predicted %s" % (name, key, got[key], value))
    test.assertTrue(close(d["confidence"], boost["confidence"]), "%s: confidence" % name)
    if boost["roll"] is None:
        test.assertEqual(d["roll"], face[4], name)
    else:
        test.assertTrue(close(d["roll"], boost["roll"], 1e-4), "%s: roll %s, predicted %s" % (name, d["roll"], boost["roll"]))
    test.assertEqual(out["used_landmark_pose_determination"], "--pose-landmarks" in options, name)
    if "--pose-landmarks" in options:
        for k in range(5):
            if out["detection_by_yaw"][k]["model_category"] != 0:
                test.assertEqual(out["detection_by_yaw"][k]["yaw"], d["yaw"], name)


@unittest.skipUnless(MODELS and PROBE, "FACEGEN_MODELS and LANDMARK_PROBE are needed")
class LandmarkProbe(unittest.TestCase):
    """One method per face case (one probe run each): the regions, the raw hits and the resulting face."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.image = os.path.join(cls.tmp.name, "random.pgm")
        rng = np.random.default_rng(46)
        Image.fromarray(rng.integers(0, 256, size=(100, 120)).astype(np.uint8), mode="L").save(cls.image)
        with open(os.path.join(MODELS, "always", "manifest.json")) as f:
            manifest = json.load(f)
        cls.stage_sums = {name: m["stage_sums"] for name, m in manifest["models"].items()}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_case(self, index):
        name, face, sectors, options, offsets = CASES[index]
        result = run_probe(self.image, face, sectors, options, offsets)
        check_regions(self, name, face, sectors, options, offsets, result)
        check_raw(self, name, result, self.stage_sums)
        check_face(self, name, face, options, result)

    def test_frontal(self):
        self.run_case(0)

    def test_half_profile(self):
        self.run_case(1)

    def test_profile(self):
        self.run_case(2)

    def test_pose_from_landmarks(self):
        self.run_case(3)

    def test_threshold_above_every_hit(self):
        self.run_case(4)


if __name__ == "__main__":
    unittest.main()
