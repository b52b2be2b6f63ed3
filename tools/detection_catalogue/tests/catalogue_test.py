"""The face library's catalogue registries, read from detection_catalogue_dump with Python's json.

The registration order is typed here from the catalogue's tables: 15 face detectors, 15 head detectors
(each family in ascending byte order of name), then the landmark parts with their yaws, each yaw in the
rolls r0, rn7, rp7. The dump also runs as the process that loads the catalogue, looks every record up and
exits: under the sanitizer build its exit is checked for leaks.

Usage: catalogue_test.py PATH_TO_detection_catalogue_dump
"""

import json
import os
import subprocess
import sys
import unittest

DUMP = None

FACE = [
    ("face-y0-yi60-p0-pi45-r0-ri30", "3"), ("face-y0-yi60-p0-pi45-rn30-ri30", "4"),
    ("face-y0-yi60-p0-pi45-rp30-ri30", "4"), ("face-yn45-yi45-p0-pi45-r0-ri30", "3"),
    ("face-yn45-yi45-p0-pi45-rn30-ri30", "4"), ("face-yn45-yi45-p0-pi45-rp30-ri30", "4"),
    ("face-yn90-yi45-p0-pi45-r0-ri30", "6"), ("face-yn90-yi45-p0-pi45-rn30-ri30", "4"),
    ("face-yn90-yi45-p0-pi45-rp30-ri30", "4"), ("face-yp45-yi45-p0-pi45-r0-ri30", "4"),
    ("face-yp45-yi45-p0-pi45-rn30-ri30", "3"), ("face-yp45-yi45-p0-pi45-rp30-ri30", "3"),
    ("face-yp90-yi45-p0-pi45-r0-ri30", "7"), ("face-yp90-yi45-p0-pi45-rn30-ri30", "5"),
    ("face-yp90-yi45-p0-pi45-rp30-ri30", "5"),
]

LANDMARK_PARTS = [
    ("eye_nose", ["yn90", "yp90"]),
    ("left_eye", ["y0", "yn45", "yn90", "yp45"]),
    ("left_lower_cheek", ["yn90"]),
    ("left_upper_cheek", ["yn90"]),
    ("nose_base", ["y0", "yn45", "yp45"]),
    ("nose_bridge", ["yn90", "yp90"]),
    ("right_eye", ["y0", "yn45", "yp45", "yp90"]),
    ("right_lower_cheek", ["yp90"]),
    ("right_upper_cheek", ["yp90"]),
]


def expected_order():
    order = [(n, v, "yaw_roll_face_detectors.2") for n, v in FACE]
    for yaw in ("y0", "yn45", "yn90", "yp45", "yp90"):
        for roll in ("r0", "rn30", "rp30"):
            version = "4a" if (yaw, roll) == ("y0", "r0") else "5"
            order.append(("head-%s-yi45-p0-pi45-%s-ri30" % (yaw, roll), version, "yaw_roll_face_detectors.3"))
    for part, yaws in LANDMARK_PARTS:
        for yaw in yaws:
            for roll in ("r0", "rn7", "rp7"):
                order.append(("%s-%s-yi45-p0-pi45-%s-ri20" % (part, yaw, roll), "2d_n2",
                              "multi_pose_face_landmark_detectors.3"))
    return order


class CatalogueDump(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        env = dict(os.environ)
        # The sanitizer build's leak check runs at exit, after the catalogue's teardown.
        env["ASAN_OPTIONS"] = "detect_leaks=1:" + env.get("ASAN_OPTIONS", "")
        result = subprocess.run([DUMP], capture_output=True, text=True, env=env, timeout=60)
        cls.returncode = result.returncode
        cls.stderr = result.stderr
        cls.doc = json.loads(result.stdout) if result.returncode == 0 else None

    def test_exits_cleanly(self):
        self.assertEqual(self.returncode, 0, self.stderr)
        self.assertNotIn("LeakSanitizer", self.stderr)
        self.assertNotIn("ERROR", self.stderr)

    def test_detection_registry(self):
        reg = self.doc["detection_registry"]
        self.assertEqual((reg["count"], reg["capacity"]), (87, 128))
        records = reg["records"]
        self.assertEqual(len(records), 87)
        got = [(r["name"], r["version"], r["family"]) for r in records]
        self.assertEqual(got, expected_order())
        spots = {0: ("face-y0-yi60-p0-pi45-r0-ri30", "3"), 14: ("face-yp90-yi45-p0-pi45-rp30-ri30", "5"),
                 15: ("head-y0-yi45-p0-pi45-r0-ri30", "4a"),
                 86: ("right_upper_cheek-yp90-yi45-p0-pi45-rp7-ri20", "2d_n2")}
        for index, key in spots.items():
            self.assertEqual((records[index]["name"], records[index]["version"]), key, "index %d" % index)
        # Within each family the names ascend byte by byte.
        for family in ("yaw_roll_face_detectors.2", "yaw_roll_face_detectors.3",
                       "multi_pose_face_landmark_detectors.3"):
            names = [r["name"].encode() for r in records if r["family"] == family]
            self.assertEqual(names, sorted(names), family)

    def test_record_fields(self):
        for r in self.doc["detection_registry"]["records"]:
            landmark = r["family"].startswith("multi_pose")
            self.assertEqual((r["initial_lpf_name"], r["down_lpf_name"]), ("VARIANCE_0_5", "VARIANCE_1_0"))
            self.assertEqual(r["max_unnormalized_sampling_name"],
                             "full_overcomplete" if landmark else "l2_overcomplete", r["name"])
            self.assertEqual(r["max_normalized_sampling_name"], "critical_sampling")
            stages = r["stages"]
            self.assertEqual([s["number"] for s in stages], list(range(1, (4 if landmark else 5) + 1)))
            for s in stages:
                self.assertEqual(s["region"], r["window"])
                self.assertEqual((s["color_name"], s["wavelet_name"]), ("GRAY", "SYMMETRIC_4_4"))
                self.assertIn(s["lighting_correction_name"], ["no_correction", "global_correction_1",
                                                              "global_correction_2", "global_correction_3",
                                                              "global_correction_4"])
            self.assertEqual(stages[-1]["ll_scale"], 1)
            # Floats are printed in the shortest form that reads back as the same float32.
            self.assertEqual(r["confidence_scale"] > 0, True)
        row_13 = next(r for r in self.doc["detection_registry"]["records"]
                      if r["name"] == "left_eye-yn90-yi45-p0-pi45-r0-ri20")
        self.assertEqual(row_13["stages"][2]["ll_threshold"], 0.00749999)

    def test_pose_registry(self):
        reg = self.doc["pose_registry"]
        self.assertEqual(reg["count"], 2)
        got = [(r["name"], r["version"], r["family"]) for r in reg["records"]]
        self.assertEqual(got, [("pose-y-r", "4", "yaw_roll_face_detectors.2"),
                               ("pose-y-r", "5", "yaw_roll_face_detectors.3")])
        keys = {(r["name"], r["version"]) for r in self.doc["detection_registry"]["records"]}
        for pose in reg["records"]:
            names = [(d["name"], d["version"]) for d in pose["detector_names"]]
            self.assertEqual(len(names), 15)
            for key in names:
                self.assertIn(key, keys)
            for table in ("average_overlap_ratio", "positional_offsets", "scale_offsets"):
                m = pose[table]
                self.assertEqual((m["x_start"], m["x_end"], m["y_start"], m["y_end"]), (0, 14, 0, 14), table)
                self.assertEqual(len(m["rows"]), 15)


if __name__ == "__main__":
    DUMP = sys.argv.pop(1)
    unittest.main()
