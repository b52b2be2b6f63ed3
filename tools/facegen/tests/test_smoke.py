"""The smoke run on real pictures: only that the chain (toy models, detection_probe, OpenCV's Haar cascade)
runs end to end and prints well-formed lines. Detection quality is reported, never asserted."""

import json
import math
import os
import subprocess
import sys
import unittest

import support
import smoke

PROBE = os.environ.get("DETECTION_PROBE", "")
KEYS = {"image", "size", "found", "haar", "found_best_iou", "haar_best_iou"}


class OverlapTest(unittest.TestCase):
    def test_intersection_over_union(self):
        cases = [  # (a, b, expected)
            ([0, 0, 10, 10], [0, 0, 10, 10], 1.0),
            ([0, 0, 10, 10], [10, 0, 10, 10], 0.0),  # touching edges share no area
            ([0, 0, 10, 10], [5, 0, 10, 10], 50.0 / 150.0),
            ([0, 0, 10, 10], [2, 2, 4, 4], 16.0 / 100.0),  # one inside the other
            ([-5, -5, 10, 10], [0, 0, 10, 10], 25.0 / 175.0),  # found boxes may start left of the picture
        ]
        for a, b, expected in cases:
            with self.subTest(a=a, b=b):
                self.assertAlmostEqual(smoke.iou(a, b), expected, places=9)
                self.assertAlmostEqual(smoke.iou(b, a), expected, places=9)
        self.assertEqual(smoke.best([[0, 0, 1, 1]], []), [0.0])


@unittest.skipUnless(PROBE, "DETECTION_PROBE is needed")
class SmokeRunTest(unittest.TestCase):
    def test_the_chain_runs_and_prints_one_well_formed_line_per_picture(self):
        r = subprocess.run([sys.executable, os.path.join(support.PACKAGE, "smoke.py"), "--probe", PROBE],
                           capture_output=True, text=True)
        if r.returncode == smoke.SKIP:
            self.skipTest(r.stderr.strip())
        self.assertEqual(r.returncode, 0, r.stderr)
        sys.stdout.write(r.stdout)
        lines = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual([d["image"] for d in lines], ["astronaut", "camera", "lfw_sheet"])
        for d in lines:
            with self.subTest(image=d["image"]):
                self.assertEqual(set(d), KEYS)
                self.assertTrue(all(isinstance(v, int) and v > 0 for v in d["size"]), d["size"])
                for key in ("found", "haar"):
                    for box in d[key]:
                        self.assertEqual(len(box), 4, box)
                        self.assertTrue(all(math.isfinite(v) for v in box), box)
                        self.assertGreater(box[2], 0, box)
                        self.assertGreater(box[3], 0, box)
                for key, boxes in (("found_best_iou", "found"), ("haar_best_iou", "haar")):
                    self.assertEqual(len(d[key]), len(d[boxes]), key)
                    self.assertTrue(all(0.0 <= v <= 1.0 for v in d[key]), d[key])


if __name__ == "__main__":
    unittest.main()
