"""The command line: sub-commands write only below --out, and bad arguments fail with a message."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import support

FACEGEN = os.path.join(support.PACKAGE, "facegen.py")
HEAD = "head-y0-yi45-p0-pi45-r0-ri30.4a"
EYE = "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2"


def run(*args):
    return subprocess.run([sys.executable, FACEGEN, *args], capture_output=True, text=True)


class CommandLineTest(unittest.TestCase):
    def test_detection_writes_the_named_folders_and_their_manifest(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "models")
            r = run("detection", "--out", out, "--only", HEAD, "--only", EYE, "--fire", HEAD + "=square@48,40",
                    "--always", EYE, "--layout", "both", "--seed", "3")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(os.path.join(out, "manifest.json")) as f:
                m = json.load(f)
            self.assertEqual(m["order"], [HEAD, EYE])
            self.assertEqual((m["models"][HEAD]["behaviour"], m["models"][EYE]["behaviour"]), ("pattern", "always"))
            self.assertEqual(m["models"][HEAD]["scene_file"], "scenes/square.pgm")
            files = sorted(os.path.relpath(os.path.join(d, f), out) for d, _, fs in os.walk(out) for f in fs)
            folder = "detection/yaw_roll_face_detectors.3/" + HEAD
            self.assertIn(folder + "/full_model.bin", files)
            self.assertIn(folder + "/features.bin", files)
            self.assertIn(folder + "/log_likelihood.bin", files)
            self.assertEqual(len([f for f in files if f.startswith("detection/")]), 6)
            dump = run("dump", os.path.join(out, folder))
            self.assertEqual(dump.returncode, 0, dump.stderr)
            d = json.loads(dump.stdout)
            self.assertEqual((d["layout"], len(d["features"]), d["problems"]), ("full", 5, []))
            self.assertEqual(len(d["tables"][0][0]["cells"]), 10)

    def test_bad_arguments_fail_with_a_message(self):
        with tempfile.TemporaryDirectory() as tmp:
            for args in (("detection", "--out", tmp, "--fire", "nonsense"),
                         ("detection", "--out", tmp, "--fire", HEAD + "=../etc@0,0"),
                         ("detection", "--out", tmp, "--fire", HEAD + "=nowhere@0,0"),
                         ("detection", "--out", tmp, "--fire", HEAD + "=square@2,0"),
                         ("detection", "--out", tmp, "--only", "face-y0.9"),
                         ("detection", "--out", tmp, "--fire", HEAD + "=blank@48,40"),
                         ("detection", "--out", tmp, "--fire", HEAD + "=square@400,40"),
                         ("dump", os.path.join(tmp, "nothing.bin"))):
                with self.subTest(args=args):
                    r = run(*args)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertTrue(r.stderr.strip(), "no message")
                    self.assertNotIn("Traceback", r.stderr)
            self.assertEqual(os.listdir(tmp), [])


if __name__ == "__main__":
    unittest.main()
