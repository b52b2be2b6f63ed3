"""Every preset reads back to the stage plan its manifest states; the pattern models fire exactly at
their window; two runs with one seed give identical trees."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

import support
import catalogue
import plans
import reader
import reftransform as rt
from records import QUANTIZER_PROJECTED, QUANTIZER_SCALAR, QUANTIZER_TREE

PRESETS = ("never", "always", "pattern", "profile", "probe", "legacy", "mixed")


def manifest(preset):
    with open(os.path.join(support.models_dir(), preset, "manifest.json")) as f:
        return json.load(f)


def read(preset, record, layout=None):
    folder = os.path.join(support.models_dir(), preset, record["folder"])
    if layout == "legacy":
        return reader.read_legacy_model(os.path.join(folder, "features.bin"), os.path.join(folder, "log_likelihood.bin"))
    if layout == "full":
        return reader.read_full_model(os.path.join(folder, "full_model.bin"))
    return reader.read_model_folder(folder)[0]


def stage_values(model):
    """The set of table values per stage."""
    return [sorted({v for t in tables for row in t.cells for cell in row for v in cell}) for tables in model.tables]


class RoundTripTest(unittest.TestCase):
    def test_every_folder_reads_back_to_its_stage_plan(self):
        for preset in PRESETS:
            m = manifest(preset)
            self.assertEqual(m["order"], [e.object_name for e in catalogue.ENTRIES], preset)
            for name, record in m["models"].items():
                with self.subTest(preset=preset, model=name):
                    entry = catalogue.BY_OBJECT_NAME[name]
                    model = read(preset, record)
                    self.assertEqual(plans.describe(model), record["stages"])
                    self.assertEqual(len(model.features), record["stage_count"])
                    self.assertEqual(record["stage_count"], len(entry.stages))
                    t = model.tables[0][0]
                    self.assertEqual([t.x_hi - t.x_lo + 1, t.y_hi - t.y_lo + 1], record["stage1_grid"])
                    self.assertEqual((t.x_lo, t.y_lo), (0, 0))
                    self.assertEqual(reader.problems(model, entry), [])

    def test_behaviours_hold_the_stated_values(self):
        for preset, stage1, later in (("never", [-1024.0], [-1024.0]), ("always", [1.0], [64.0]),
                                      ("legacy", [1.0], [64.0]), ("mixed", [1.0], [64.0])):
            for name, record in manifest(preset)["models"].items():
                with self.subTest(preset=preset, model=name):
                    values = stage_values(read(preset, record))
                    self.assertEqual(values, [stage1] + [later] * (len(values) - 1))
                    w, h = record["stage1_grid"]
                    self.assertEqual(record["stage_sums"], [stage1[0] * w * h] + [later[0]] * (len(values) - 1))
                    for s in record["stages"][1:]:
                        self.assertEqual(s["features"], [{"kind": 0, "coefficients": 1, "cells": [1, 1]}])

    def test_both_layouts_read_back_to_the_same_records(self):
        always = manifest("always")["models"]
        for name, record in manifest("legacy")["models"].items():
            with self.subTest(model=name):
                self.assertEqual(read("legacy", record, "legacy"), read("always", always[name], "full"))
        for name, record in manifest("mixed")["models"].items():
            with self.subTest(mixed=name):
                self.assertEqual(record["legacy_behaviour"], "never")
                self.assertEqual(stage_values(read("mixed", record, "legacy"))[0], [-1024.0])
                self.assertEqual(read("mixed", record), read("always", always[name], "full"))

    def test_probe_features_cover_every_evaluated_shape(self):
        for name, record in manifest("probe")["models"].items():
            entry = catalogue.BY_OBJECT_NAME[name]
            model = read("probe", record)
            for s, (features, tables) in enumerate(zip(model.features[1:], model.tables[1:]), start=1):
                stage = entry.stages[s]
                with self.subTest(model=name, stage=s + 1):
                    shapes = [(f.quantizer_type, len(f.coefficients)) for f in features]
                    self.assertEqual(shapes, [(k, n) for k, n, _ in plans.PROBE_SHAPES])
                    threes = [f.weights[0] for f in features if f.quantizer_type == QUANTIZER_PROJECTED
                              and len(f.coefficients) == 3]
                    self.assertEqual(threes, [1.0, 0.5])
                    for f, t in zip(features, tables):
                        self.assertEqual(t.cells, [[[float(q) for q in range(t.q_lo, t.q_hi + 1)]]])
                        for c in f.coefficients:
                            div = 2 if c.level == 1 else 4
                            self.assertIn(c.level, (1, 2))
                            self.assertTrue(0 <= c.x < entry.window_width // div and 0 <= c.y < entry.window_height // div)
                            self.assertFalse(stage.normalized and c.level == 1 and c.band == 3)
                        if f.quantizer_type == QUANTIZER_PROJECTED:
                            lists = [len(x) for x in f.projected_thresholds]
                            self.assertEqual(lists, [4, 4, 4] if len(f.coefficients) == 3 else [6, 6, 6, 3])
                            self.assertEqual(t.q_hi, 125 if len(f.coefficients) == 3 else 1 + 6 + 42 + 294 + 343 * 3)
                        elif f.quantizer_type == QUANTIZER_TREE:
                            n = len(f.coefficients)
                            self.assertEqual((f.normalize, f.project, f.projection.c1, f.projection.r1), (1, 1, n - 1, n - 1))
                            leaves = sorted(x.value for x in f.tree_nodes if x.type == 0)
                            self.assertEqual(leaves, [1, 2, 3, 4, 5, 6])
                            self.assertEqual(max(x.value for x in f.tree_nodes), t.q_hi)
                        else:
                            self.assertEqual(f.quantizer_type, QUANTIZER_SCALAR)
                            self.assertEqual((t.q_lo, t.q_hi, len(f.scalar_thresholds[0])), (1, 13, 12))


def scene(preset_manifest_record):
    path = os.path.join(support.models_dir(), "pattern", preset_manifest_record["scene_file"])
    return np.asarray(Image.open(path))


def scores(model, record, image):
    """First-stage score of every position of level 0, from the model as read back."""
    f, t = model.features[0][0], model.tables[0][0]
    kind = catalogue.BY_OBJECT_NAME[record["name"]].stages[0].normalization
    values = rt.stage1_values(image, kind)
    codes = rt.stage1_codes(values, f.scalar_thresholds[0])
    w, h = record["stage1_grid"]
    tables = [[row[k] for k in range(w)] for row in t.cells]
    return rt.window_scores(codes, tables, values.x0, values.y0, w, h)


class PatternTest(unittest.TestCase):
    def test_firing_models_score_fully_at_their_window_only(self):
        m = manifest("pattern")
        firing = {n: r for n, r in m["models"].items() if r["behaviour"] == "pattern"}
        self.assertEqual(sorted(firing), sorted(n for n, *_ in __import__("detection").PATTERN_FIRES))
        for name, record in firing.items():
            record = dict(record, name=name)
            model = read("pattern", record)
            w, h = record["stage1_grid"]
            cared = record["cared_cells"]
            self.assertGreaterEqual(2 * cared, w * h, name)
            self.assertEqual(record["normalization_factor"], rt.NORMALIZATION_FACTOR)
            x, y = record["window_position"]
            for scene_name, shift in (("square", 0), ("square_shift4", 4), ("square_shift8", 8), ("blank", None),
                                      ("checker", None)):
                with self.subTest(model=name, scene=scene_name):
                    image = np.asarray(Image.open(os.path.join(support.models_dir(), "scenes", scene_name + ".pgm")))
                    s = scores(model, record, image)
                    fired = [(int(c) + s.x0, int(r) + s.y0) for r, c in np.argwhere(s.a > cared - 1025)]
                    want = [] if shift is None else [((x + shift) // 4, (y + shift) // 4)]
                    self.assertEqual(fired, want)
                    if want:
                        self.assertEqual(float(s.at(*want[0])), float(cared))
                    self.assertLessEqual(float(np.sort(s.a.ravel())[-1 - len(want)]), cared - 1025)

    def test_manifest_codes_match_the_tables(self):
        for name, record in manifest("pattern")["models"].items():
            if record["behaviour"] != "pattern":
                continue
            table = read("pattern", record).tables[0][0]
            for j, row in enumerate(record["accepted_codes"]):
                for k, codes in enumerate(row):
                    cell = table.cells[j][k]
                    want = [0.0] * 13 if codes is None else [1.0 if q in codes else -1024.0 for q in range(1, 14)]
                    self.assertEqual(cell, want, "%s cell (%d, %d)" % (name, k, j))

    def test_never_models_stay_below_every_threshold_on_the_scene(self):
        m = manifest("pattern")
        record = dict(m["models"]["face-yp90-yi45-p0-pi45-r0-ri30.7"], name="face-yp90-yi45-p0-pi45-r0-ri30.7")
        image = np.asarray(Image.open(os.path.join(support.models_dir(), "scenes", "square.pgm")))
        s = scores(read("pattern", record), record, image)
        self.assertEqual(float(s.a.max()), -1024.0 * 80)


class ProfileTest(unittest.TestCase):
    def test_the_pattern_models_and_a_side_view_that_fires_on_the_profile_scene_alone(self):
        import detection

        m = manifest("profile")
        firing = {n: dict(r, name=n) for n, r in m["models"].items() if r["behaviour"] == "pattern"}
        self.assertEqual(sorted(firing), sorted(n for n, *_ in detection.PROFILE_FIRES))
        pattern = manifest("pattern")["models"]
        side = "face-yp90-yi45-p0-pi45-r0-ri30.7"
        for name, record in firing.items():
            if name != side:
                # The pattern preset's own models, cell for cell.
                self.assertEqual(read("profile", record).tables, read("pattern", dict(pattern[name], name=name)).tables)
            model = read("profile", record)
            x, y = record["window_position"]
            own = record["scene"]
            for scene_name in ("square", "profile", "blank", "checker"):
                with self.subTest(model=name, scene=scene_name):
                    image = np.asarray(Image.open(os.path.join(support.models_dir(), "scenes", scene_name + ".pgm")))
                    s = scores(model, record, image)
                    fired = [(int(c) + s.x0, int(r) + s.y0) for r, c in np.argwhere(s.a > record["cared_cells"] - 1025)]
                    self.assertEqual(fired, [(x // 4, y // 4)] if scene_name == own else [])
        self.assertEqual(firing[side]["scene"], "profile")


class BenchTest(unittest.TestCase):
    def test_bench_models_have_trained_cascade_sizes_and_read_back(self):
        # The bench preset is large; three models of the three window kinds stand for it.
        names = ["face-y0-yi60-p0-pi45-r0-ri30.3", "head-yp45-yi45-p0-pi45-r0-ri30.5",
                 "nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2"]
        with tempfile.TemporaryDirectory() as tmp:
            args = [sys.executable, os.path.join(support.PACKAGE, "facegen.py"), "detection", "--default", "bench",
                    "--out", tmp]
            for n in names:
                args += ["--only", n]
            subprocess.run(args, check=True)
            with open(os.path.join(tmp, "manifest.json")) as f:
                m = json.load(f)
            self.assertEqual(m["order"], names)
            for name, record in m["models"].items():
                entry = catalogue.BY_OBJECT_NAME[name]
                model = reader.read_full_model(os.path.join(tmp, record["folder"], "full_model.bin"))
                self.assertEqual(plans.describe(model), record["stages"])
                self.assertEqual(reader.problems(model, entry), [])
                self.assertEqual(stage_values(model)[0], [1.0])
                for s, tables in enumerate(model.tables[1:], start=2):
                    with self.subTest(model=name, stage=s):
                        dims = [(t.x_hi - t.x_lo + 1, t.y_hi - t.y_lo + 1) for t in tables]
                        self.assertTrue(all(2 <= w <= 4 and 2 <= h <= 4 for w, h in dims), dims)
                        self.assertTrue(40 <= sum(w * h for w, h in dims) <= 80, dims)
                        w_t, h_t = entry.stage1_grid
                        self.assertTrue(all(t.x_hi < w_t and t.y_hi < h_t for t in tables))
                        self.assertGreater(len({f.quantizer_type for f in model.features[s - 1]}), 1)


class DeterminismTest(unittest.TestCase):
    def test_same_seed_same_bytes(self):
        with tempfile.TemporaryDirectory() as tmp:
            for preset in ("probe", "pattern"):
                subprocess.run([sys.executable, os.path.join(support.PACKAGE, "facegen.py"), "preset", preset,
                                "--out", os.path.join(tmp, preset)], check=True)
                self.assertEqual(support.tree_digests(os.path.join(tmp, preset)),
                                 support.tree_digests(os.path.join(support.models_dir(), preset)), preset)
            # Another seed gives other parameters.
            one = catalogue.ENTRIES[0].object_name
            for seed in ("0", "5"):
                subprocess.run([sys.executable, os.path.join(support.PACKAGE, "facegen.py"), "detection",
                                "--default", "probe", "--only", one, "--seed", seed,
                                "--out", os.path.join(tmp, "seed" + seed)], check=True)
            self.assertNotEqual(support.tree_digests(os.path.join(tmp, "seed0", "detection")),
                                support.tree_digests(os.path.join(tmp, "seed5", "detection")))
            self.assertEqual(support.tree_digests(os.path.join(tmp, "seed0", "detection")),
                             {k: v for k, v in support.tree_digests(os.path.join(tmp, "probe", "detection")).items()
                              if one in k})


if __name__ == "__main__":
    unittest.main()
