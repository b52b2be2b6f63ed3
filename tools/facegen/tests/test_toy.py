"""The toy frontal models: trained from the face set of python3-skimage when it is on the machine.
Their held-out result is reported, and asserted only as faces scoring above the threshold more often
than non-faces."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import support
import catalogue
import reader
import toy

try:
    FACES, NON_FACES = toy.lfw_subset()
except toy.ToyError as e:
    FACES = NON_FACES = None
    MISSING = str(e)

FACEGEN = os.path.join(support.PACKAGE, "facegen.py")


@unittest.skipIf(FACES is None, "python3-skimage's face set is not on this machine")
class ToyTest(unittest.TestCase):
    def test_held_out_faces_score_above_the_threshold_more_often_than_non_faces(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, FACEGEN, "toy", "--out", tmp], check=True)
            with open(os.path.join(tmp, "manifest.json")) as f:
                m = json.load(f)
            self.assertEqual(sorted(n for n, r in m["models"].items() if r["behaviour"] == "toy"),
                             sorted((toy.FACE, toy.HEAD)))
            self.assertEqual(sum(r["behaviour"] == "never" for r in m["models"].values()), 85)
            for name in (toy.FACE, toy.HEAD):
                entry = catalogue.BY_OBJECT_NAME[name]
                model = reader.read_full_model(os.path.join(tmp, m["models"][name]["folder"], "full_model.bin"))
                self.assertEqual(reader.problems(model, entry), [])
                thresholds = model.features[0][0].scalar_thresholds[0]
                tables = model.tables[0][0].cells
                threshold = toy.STAGE1_THRESHOLDS[name]
                faces = sum(toy.score(entry, thresholds, tables, img) > threshold for img in FACES[toy.TRAIN:])
                others = sum(toy.score(entry, thresholds, tables, img) > threshold for img in NON_FACES[toy.TRAIN:])
                print("%s: %d of %d held-out faces and %d of %d non-faces above %g"
                      % (name, faces, len(FACES) - toy.TRAIN, others, len(NON_FACES) - toy.TRAIN, threshold))
                self.assertGreater(faces, others)



class ToyWithoutDataTest(unittest.TestCase):
    def test_without_the_face_set_the_command_says_so(self):
        with tempfile.TemporaryDirectory() as tmp:
            shadow = os.path.join(tmp, "skimage")
            os.makedirs(shadow)
            with open(os.path.join(shadow, "__init__.py"), "w") as f:
                f.write("raise ImportError('no face set here')\n")
            env = dict(os.environ, PYTHONPATH=tmp)
            r = subprocess.run([sys.executable, FACEGEN, "toy", "--out", os.path.join(tmp, "out")],
                               capture_output=True, text=True, env=env)
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("python3-skimage", r.stderr)
            self.assertFalse(os.path.exists(os.path.join(tmp, "out")))


if __name__ == "__main__":
    unittest.main()
