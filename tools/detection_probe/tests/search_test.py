"""The probe's search output against references written apart in Python: each model's arbitrated list
equals tools/detection_ref/arbitrate.py applied to the probe's raw list of that model; the faces equal
tools/detection_ref/pose.py applied to the arbitrated lists (preset "probe" on a small random image, where
every detection has its own confidence, and preset "pattern"); with preset "always" every raw list equals
the prediction of tools/detection_ref/pyramid_rects.py; the JSON does not depend on the thread count.

Runs on the generator's presets (FACEGEN_MODELS): "pattern" on its square scene and on grey versions of
three natural images (python3-skimage's camera, astronaut and coffee), and "always" on a small random
image, plain and with the coarse-to-fine pass. DETECTION_PROBE names the probe.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "detection_ref"))
import arbitrate  # noqa: E402
import pose  # noqa: E402
import octave  # noqa: E402
import pyramid_rects  # noqa: E402

MODELS = os.environ.get("FACEGEN_MODELS", "")
PROBE = os.environ.get("DETECTION_PROBE", "")


def write_pgm(path, array):
    Image.fromarray(array.astype(np.uint8), mode="L").save(path)


def run_probe(preset, image, *options):
    out = subprocess.run([PROBE, os.path.join(MODELS, preset), image] + list(options), check=True,
                         stdout=subprocess.PIPE).stdout
    return out


def close(a, b, rel=1e-5):
    return abs(a - b) <= rel * max(1.0, abs(a), abs(b))


@unittest.skipUnless(MODELS and PROBE, "FACEGEN_MODELS and DETECTION_PROBE are needed")
class ProbeSearch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.square = os.path.join(MODELS, "scenes", "square.pgm")
        rng = np.random.default_rng(45)
        cls.random = os.path.join(cls.tmp.name, "random.pgm")
        write_pgm(cls.random, rng.integers(0, 256, size=(40, 48)))
        cls.small = os.path.join(cls.tmp.name, "small.pgm")
        write_pgm(cls.small, rng.integers(0, 256, size=(40, 44)))
        cls.natural = []
        try:
            from skimage import color, data
            for name in ("camera", "astronaut", "coffee"):
                a = getattr(data, name)()
                if a.ndim == 3:
                    a = color.rgb2gray(a) * 255.0 + 0.5
                path = os.path.join(cls.tmp.name, name + ".pgm")
                Image.fromarray(np.asarray(a).astype(np.uint8), mode="L").resize((96, 72)).save(path)
                cls.natural.append(path)
        except ImportError:
            pass

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def runs(self):
        yield "pattern", self.square, []
        for path in self.natural:
            yield "pattern", path, []
        yield "always", self.random, []
        yield "always", self.random, ["--c2f", "--c2f-radius", "2"]

    def check_arbitration(self, result, what):
        for name, info, raw, got in zip(result["models"], result["model_info"], result["raw"], result["arbitrated"]):
            hits = [arbitrate.Hit(d["x"], d["y"], d["log_likelihood"], d["scale_factor"], str(i))
                    for i, d in enumerate(raw)]
            with np.errstate(all="ignore"):
                expected = arbitrate.arbitrate(hits, info["window"][0], info["window"][1],
                                               arbitrate.f32(info["confidence_offset"]))
            self.assertEqual(len(got), len(expected), "%s, %s: %d arbitrated detections, the reference has %d"
                             % (what, name, len(got), len(expected)))
            key = lambda t: (round(t[2], 4), round(t[0], 3), round(t[1], 3))
            mine = sorted(((d["x"], d["y"], d["scale_factor"]) for d in got), key=key)
            theirs = sorted(((float(h.x), float(h.y), float(h.scale)) for h in expected), key=key)
            for m, t in zip(mine, theirs):
                self.assertTrue(all(close(a, b) for a, b in zip(m, t)),
                                "%s, %s: got (x, y, scale) %s, the reference has %s" % (what, name, m, t))

    def test_arbitrated_lists_match_the_reference(self):
        fired = 0
        for preset, image, options in self.runs():
            what = "%s on %s %s" % (preset, os.path.basename(image), " ".join(options))
            result = json.loads(run_probe(preset, image, *options))
            self.assertEqual(len(result["raw"]), 15, what)
            fired += sum(len(r) for r in result["raw"])
            self.check_arbitration(result, what)
        self.assertGreater(fired, 0, "some runs must fire")

    def test_faces_match_the_pose_reference(self):
        # Preset "probe" gives every detection its own confidence, so the confidence order is defined.
        runs = [("probe", self.small, []), ("pattern", self.square, [])] + [("pattern", p, []) for p in self.natural]
        compared = 0
        for preset, image, options in runs:
            what = "%s on %s" % (preset, os.path.basename(image))
            result = json.loads(run_probe(preset, image, *options))
            expected = pose.faces_from_probe(result, pose.f32(-1.0))
            got = result["faces"]
            self.assertEqual(len(got), len(expected), "%s: %d faces, the reference has %d" % (what, len(got),
                                                                                            len(expected)))
            for n, (g, e) in enumerate(zip(got, expected)):
                for entry, (gd, ed) in enumerate([(g["detection"], e["detection"])] +
                                                 list(zip(g["detection_by_yaw"], e["detection_by_yaw"]))):
                    for key in ("x", "y", "scale_factor", "confidence", "log_likelihood", "yaw", "roll"):
                        self.assertTrue(close(gd[key], float(ed[key])),
                                        "%s, face %d, entry %d: %s is %r, the reference has %r"
                                        % (what, n, entry, key, gd[key], float(ed[key])))
                    for key in ("width", "height", "model_category"):
                        self.assertEqual(gd[key], ed[key], "%s, face %d, entry %d: %s" % (what, n, entry, key))
                compared += 1
        self.assertGreater(compared, 3, "the runs must give faces to compare")

    def test_always_raw_lists_follow_the_level_structure(self):
        # Preset "always": every position passes every stage, so each raw list follows from the level
        # rectangles, the first stage's scan rectangle, the refinement order and the constant stage sums.
        manifest = json.load(open(os.path.join(MODELS, "always", "manifest.json")))
        h, w = np.asarray(Image.open(self.random)).shape
        for options in ([], ["--min-level", "-2"]):
            result = json.loads(run_probe("always", self.random, *options))
            infos = result["model_info"]
            max_window = (max(i["window"][0] for i in infos), max(i["window"][1] for i in infos))
            for name, info, raw in zip(result["models"], infos, result["raw"]):
                what = "%s %s" % (name, " ".join(options))
                expected = pyramid_rects.always_raw(info, manifest["models"][name]["stage_sums"], w, h,
                                                    result["first_level"], result["last_level"], 4, max_window)
                self.assertEqual(len(raw), len(expected), "%s: %d raw detections, predicted %d"
                                 % (what, len(raw), len(expected)))
                for n, (d, e) in enumerate(zip(raw, expected)):
                    got = (d["x"], d["y"], d["scale_factor"], d["confidence"])
                    self.assertTrue(all(close(a, float(b)) for a, b in zip(got, e)),
                                    "%s: detection %d is %s, predicted %s" % (what, n, got, tuple(map(float, e))))

    def test_coarse_to_fine_searches_exactly_the_merged_squares(self):
        # Preset "always" with the coarse-to-fine pass: the squares come from the Python arbitrator's merge
        # of the roll-zero models' raw lists; every other model's raw list must be exactly its search inside
        # those squares, as tools/detection_ref/pyramid_rects.py predicts it.
        manifest = json.load(open(os.path.join(MODELS, "always", "manifest.json")))
        h, w = np.asarray(Image.open(self.random)).shape
        for radius in (2, 8):
            result = json.loads(run_probe("always", self.random, "--c2f", "--c2f-radius", str(radius)))
            infos = result["model_info"]
            max_window = (max(i["window"][0] for i in infos), max(i["window"][1] for i in infos))
            merged = []
            for info, raw in zip(infos, result["raw"]):
                if not info["coarse"]:
                    continue
                hits = [arbitrate.Hit(d["x"], d["y"], d["log_likelihood"], d["scale_factor"], "") for d in raw]
                with np.errstate(all="ignore"):
                    merged += [(h_.x, h_.y, h_.scale) for h_ in arbitrate.merge_detections(
                        hits, info["window"][0], info["window"][1], arbitrate.f32(info["confidence_offset"]))]
            squares = pyramid_rects.refinement_squares(merged, result["first_level"], result["last_level"], 1,
                                                       radius, 4)
            self.assertTrue(any(squares.values()), "the coarse models must give squares")
            for name, info, raw in zip(result["models"], infos, result["raw"]):
                if info["coarse"]:
                    continue
                what = "%s, radius %d" % (name, radius)
                expected = pyramid_rects.always_raw_in_squares(
                    info, manifest["models"][name]["stage_sums"], w, h, result["first_level"],
                    result["last_level"], 4, max_window, squares)
                self.assertEqual(len(raw), len(expected), "%s: %d raw detections, predicted %d"
                                 % (what, len(raw), len(expected)))
                for n, (d, e) in enumerate(zip(raw, expected)):
                    got = (d["x"], d["y"], d["scale_factor"], d["confidence"])
                    self.assertTrue(all(close(a, float(b)) for a, b in zip(got, e)),
                                    "%s: detection %d is %s, predicted %s" % (what, n, got, tuple(map(float, e))))

    def test_octave_pyramid_levels_match_numpy(self):
        # One level per octave: level 0 is the image correlated with the model's 5-tap low-pass row (a
        # valid correlation inside, the input copied on the two-pixel border), every further level the
        # halving of the one before; each is enlarged to its matrix by repeating the edge (np.pad "edge").
        rng = np.random.default_rng(7)
        image = rng.integers(0, 256, size=(71, 97)).astype(np.uint8)
        path = os.path.join(self.tmp.name, "levels.pgm")
        write_pgm(path, image)
        result = json.loads(run_probe("pattern", path, "--lpo", "1", "--dump-levels"))
        infos = result["model_info"]
        max_window = (max(i["window"][0] for i in infos), max(i["window"][1] for i in infos))
        expected = octave.levels(image, result["first_level"], result["last_level"], max_window,
                                 infos[0]["initial_lpf"], infos[0]["down_lpf"])
        self.assertEqual([d["level"] for d in result["levels"]], sorted(expected))
        for level in result["levels"]:
            k = level["level"]
            array, rect, _ = expected[k]
            self.assertEqual(tuple(level["rect"]), rect, "level %d: matrix rectangle" % k)
            got = np.array(level["values"], np.float32).reshape(rect[3], rect[2])
            worst = float(np.max(np.abs(got - array)))
            self.assertLessEqual(worst, 1e-4, "level %d differs from numpy by %g" % (k, worst))
        # Level 0 inside: the valid correlation with the separable 5 x 5 kernel.
        taps = np.asarray(octave.reftransform.FILTER_5_KERNELS[infos[0]["initial_lpf"]], np.float64)
        kernel = np.outer(taps, taps)
        windows = np.lib.stride_tricks.sliding_window_view(image.astype(np.float64), (5, 5))
        valid = np.einsum("ijkl,kl->ij", windows, kernel)
        level0 = result["levels"][[d["level"] for d in result["levels"]].index(0)]
        x0, y0, w, h = level0["rect"]
        got = np.array(level0["values"], np.float32).reshape(h, w)
        inside = got[2 - y0:2 - y0 + valid.shape[0], 2 - x0:2 - x0 + valid.shape[1]]
        self.assertLessEqual(float(np.max(np.abs(inside - valid))), 1e-4, "level 0 inside the image border")

    def test_octave_pyramid_cascade_matches_the_prediction(self):
        # One level per octave makes every level a filtering and a halving, which tools/detection_ref/
        # octave.py reproduces step by step. The frontal pattern model alone; scenes: the square scene at
        # two sizes (it fires at level 0, then level 1) and bright squares of sides 40, 80 and 160, one cut
        # by the border and one pair overlapping (it must stay silent there).
        manifest = json.load(open(os.path.join(MODELS, "pattern", "manifest.json")))

        def scene(squares):
            a = np.full((240, 320), 128, np.uint8)
            for x, y, side in squares:
                a[max(y, 0):y + side, max(x, 0):x + side] = 224
            return a

        images = [("square", np.asarray(Image.open(self.square))),
                  ("square x2", np.asarray(Image.open(os.path.join(MODELS, "scenes", "square_scale2.pgm")))),
                  ("three squares", scene([(20, 30, 40), (100, 60, 80), (250, 150, 160)])),
                  ("cut and overlapping", scene([(60, 60, 80), (100, 90, 40), (-20, 180, 40)]))]
        fired = 0
        for what, image in images:
            path = os.path.join(self.tmp.name, "octave.pgm")
            write_pgm(path, image)
            result = json.loads(run_probe("pattern", path, "--lpo", "1", "--enable", "7"))
            info = dict(result["model_info"][0], max_window=tuple(result["model_info"][0]["window"]))
            expected, margin = octave.predict(image, result["first_level"], result["last_level"], info,
                                              manifest["models"][result["models"][0]])
            # Float32 sums may differ in the last bits (about 1e-7 relative); no code value lies that close
            # to a quantizer threshold, so no code can change.
            self.assertGreater(margin, 1e-5, "%s: a code value lies %g (relative) from a threshold" % (what, margin))
            # The generator's thresholds leave some cells of these scenes about 1e-4 from a threshold; none
            # of them decides a window: with every code value within 1e-3 (relative) of a threshold free to
            # fall on either side, every window still fires or stays silent as predicted.
            undecided = octave.undecided_windows(image, result["first_level"], result["last_level"], info,
                                                 manifest["models"][result["models"][0]], 1e-3)
            self.assertEqual(undecided, [], "%s: windows whose firing hangs on a code value within 1e-3 of a "
                             "threshold (level, x, y)" % what)
            raw = result["raw"][0]
            self.assertEqual(len(raw), len(expected), "%s: %d raw detections, predicted %d"
                             % (what, len(raw), len(expected)))
            for n, (d, e) in enumerate(zip(raw, expected)):
                got = (d["x"], d["y"], d["scale_factor"], d["confidence"])
                self.assertTrue(all(close(a, float(b)) for a, b in zip(got, e)),
                                "%s: detection %d is %s, predicted %s" % (what, n, got, tuple(map(float, e))))
            fired += len(raw)
        self.assertGreater(fired, 0)

    def test_thread_count_does_not_change_the_output(self):
        for preset, image, options, counts in (("pattern", self.square, [], (0, 1, 2, 8)),
                                               ("always", self.random, ["--c2f"], (0, 8))):
            outputs = [run_probe(preset, image, "--threads", str(n), *options) for n in counts]
            for n, out in zip(counts[1:], outputs[1:]):
                self.assertEqual(out, outputs[0], "%s: %d threads changed the JSON" % (preset, n))

    def test_pattern_face_and_thumbnail(self):
        result = json.loads(run_probe("pattern", self.square, "--thumbnails"))
        self.assertEqual(len(result["faces"]), 1)
        face = result["faces"][0]
        self.assertAlmostEqual(face["detection"]["x"], 63.5, places=3)
        self.assertAlmostEqual(face["detection"]["y"], 59.5, places=3)
        self.assertGreater(face["thumbnail_bytes"], 0)
        import io
        thumbnail = Image.open(io.BytesIO(bytes.fromhex(face["thumbnail"])))
        self.assertEqual(thumbnail.format, "JPEG")
        self.assertEqual(thumbnail.size, (48, 60))
        self.assertEqual(thumbnail.mode, "L")


if __name__ == "__main__":
    unittest.main()
