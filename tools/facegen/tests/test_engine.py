"""The engine preset's folder and the photo command: what the engine's tests rely on without the face
library (the library's side is engine_check.py, ctest facegen_engine_check)."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from PIL import Image, ImageOps

import support

import engine  # noqa: E402
import photo  # noqa: E402
import reader  # noqa: E402


class EnginePreset(unittest.TestCase):
    def setUp(self):
        self.out = os.path.join(support.models_dir(), "engine")
        with open(os.path.join(self.out, "manifest.json")) as f:
            self.manifest = json.load(f)

    def test_folder_is_complete_and_only_the_drawing_models_fire(self):
        models = self.manifest["models"]
        self.assertEqual(len(models), 87)
        firing = sorted(n for n, m in models.items() if m["behaviour"] == "engine")
        self.assertEqual(firing, sorted(engine.FIRING))
        self.assertTrue(all(m["behaviour"] == "never" for n, m in models.items() if n not in engine.FIRING))
        recognizer = os.path.join(self.out, "recognition", engine.FRONTAL_RECOGNIZER)
        self.assertTrue(os.path.isfile(os.path.join(recognizer, "facegen.json")))
        for name in firing:
            model, _ = reader.read_model_folder(os.path.join(self.out, models[name]["folder"]))
            self.assertEqual(reader.problems(model), [], name)

    def test_manifest_records_identities_geometry_and_scores(self):
        e = self.manifest["engine"]
        self.assertEqual(e["identities"], engine.IDENTITIES)
        self.assertEqual(len(e["drawing"]["identity_rects"]), engine.IDENTITIES)
        self.assertAlmostEqual(e["scores"]["equal"], 9.976, places=2)
        self.assertLess(e["scores"]["unequal"], -1.4)


class Photo(unittest.TestCase):
    def test_orientation_and_sidecar(self):
        faces = [(1, 60.0, 70.0, 2.0), (2, 170.0, 60.0, 2.0)]
        upright = photo.render(240, 160, faces, seed=3)
        with tempfile.TemporaryDirectory() as d:
            for orientation in (1, 3, 6, 8):
                path = os.path.join(d, "p%d.jpg" % orientation)
                sidecar = photo.write(path, 240, 160, faces, fmt="jpeg", orientation=orientation, seed=3,
                                      quality=100)
                stored = np.asarray(Image.open(path).convert("L"), dtype=np.int16)
                shown = np.asarray(ImageOps.exif_transpose(Image.open(path)).convert("L"), dtype=np.int16)
                # JPEG at quality 100: within a few levels of the upright picture once the tag is applied.
                self.assertEqual(shown.shape, upright.shape, orientation)
                self.assertLess(np.abs(shown - upright).mean(), 2.0, orientation)
                self.assertEqual([sidecar["file"]["width"], sidecar["file"]["height"]],
                                 [stored.shape[1], stored.shape[0]])
                for face in sidecar["faces"]:
                    for key in ("left_eye", "right_eye"):
                        x, y = face["file"][key]
                        self.assertLess(stored[int(round(y)), int(round(x))], 60, (orientation, key))
                        ux, uy = face["upright"][key]
                        self.assertLess(upright[int(round(uy)), int(round(ux))], 60, (orientation, key))

    def test_command_line_writes_the_same_bytes_twice(self):
        with tempfile.TemporaryDirectory() as d:
            outs = []
            for n in range(2):
                path = os.path.join(d, "p%d.png" % n)
                subprocess.run([sys.executable, os.path.join(support.PACKAGE, "facegen.py"), "photo", "--out", path,
                                "--size", "200x150", "--face", "0@100,75,2", "--format", "png"], check=True)
                with open(path, "rb") as f:
                    outs.append(f.read())
            self.assertEqual(outs[0], outs[1])
            r = subprocess.run([sys.executable, os.path.join(support.PACKAGE, "facegen.py"), "photo", "--out",
                                os.path.join(d, "bad.png"), "--size", "200x150", "--face", "0@1,2",
                                "--format", "png"], capture_output=True, text=True)
            self.assertEqual(r.returncode, 2)
            self.assertIn("ID@X,Y,SCALE", r.stderr)


if __name__ == "__main__":
    unittest.main()
