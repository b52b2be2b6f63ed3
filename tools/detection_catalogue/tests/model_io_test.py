"""The face library's reader of full_model.bin against the model generator's own reader.

detection_model_dump reads files with the library and prints them in the generator's dump form; the
generator's reader.py (written from the file layout apart from the library) reads the same files. Over
every model of the generated presets, the golden files and the corrupt cases, the two must agree: the
same records and table values (floats compared as float32), or both refusing the file with the same
kind of error.

Usage: model_io_test.py PATH_TO_detection_model_dump   (FACEGEN_MODELS names the generated folders)
"""

import dataclasses
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FACEGEN = os.path.join(HERE, "..", "..", "facegen")
sys.path.insert(0, FACEGEN)
sys.path.insert(0, os.path.join(FACEGEN, "tests"))

import reader  # noqa: E402
import support  # noqa: E402

DUMP = None
FULL = "full_model.bin"
FEATURES = "features.bin"


def f32(v):
    return struct.unpack("<f", struct.pack("<f", v))[0]


def normalise(value):
    """Floats as float32, tuples as lists, so that both readers' values compare equal."""
    if isinstance(value, float):
        return f32(value)
    if isinstance(value, (list, tuple)):
        return [normalise(v) for v in value]
    if isinstance(value, dict):
        return {k: normalise(v) for k, v in value.items()}
    return value


def library_read(paths):
    out = subprocess.run([DUMP] + paths, capture_output=True, text=True, timeout=300)
    if out.returncode != 0:
        raise AssertionError("detection_model_dump failed (%d): %s" % (out.returncode, out.stderr))
    return json.loads(out.stdout)


def generator_read(path):
    legacy = path.endswith(FEATURES)
    try:
        if legacy:
            model = reader.read_legacy_model(path, os.path.join(os.path.dirname(path), "log_likelihood.bin"))
        else:
            model = reader.read_full_model(path)
    except reader.ReadError as e:
        return {"error": e.kind, "message": str(e)}
    return {"layout": "legacy" if legacy else "full",
            "features": [[dataclasses.asdict(f) for f in s] for s in model.features],
            "tables": [[dataclasses.asdict(t) for t in s] for s in model.tables]}


def model_files(root, name=FULL):
    out = []
    for dirpath, _, filenames in os.walk(root):
        if name in filenames:
            out.append(os.path.join(dirpath, name))
    return sorted(out)


class ReadersAgree(unittest.TestCase):
    def compare(self, paths):
        self.assertTrue(paths)
        results = library_read(paths)
        self.assertEqual(len(results), len(paths))
        for path, got in zip(paths, results):
            expected = generator_read(path)
            with self.subTest(path=os.path.relpath(path, support.models_dir())):
                if "error" in expected or "error" in got:
                    self.assertEqual(got.get("error"), expected.get("error"),
                                     "library: %s; generator: %s" % (got.get("message"), expected.get("message")))
                else:
                    self.assertEqual(normalise(got), normalise(expected))

    def test_presets(self):
        # Every third model of each preset keeps the test short; every probe model holds every feature
        # shape, and every family is among the chosen ones.
        for preset, step in (("probe", 3), ("never", 3), ("always", 3), ("pattern", 3), ("mixed", 3)):
            with self.subTest(preset=preset):
                paths = model_files(os.path.join(support.models_dir(), preset))
                self.assertEqual(len(paths), 87, preset)
                self.compare(paths[::step])

    def test_older_pairs(self):
        paths = model_files(os.path.join(support.models_dir(), "legacy"), FEATURES)
        self.assertEqual(len(paths), 87)
        self.compare(paths[::2])

    def test_flatten_gives_the_generators_current_file(self):
        # The legacy preset is the always preset in the older layout: flattening each older pair with the
        # library's writer must give the generator's full_model.bin of the same model, byte for byte.
        root = support.models_dir()
        with tempfile.TemporaryDirectory() as tmp:
            # Every third model keeps the test short; each family is among them.
            for path in model_files(os.path.join(root, "legacy"), FEATURES)[::3]:
                rel = os.path.relpath(os.path.dirname(path), os.path.join(root, "legacy"))
                out = os.path.join(tmp, "flat.bin")
                result = subprocess.run([DUMP, "--flatten", path, out], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out, "rb") as f, open(os.path.join(root, "always", rel, FULL), "rb") as g:
                    self.assertEqual(f.read(), g.read(), rel)

    def test_corrupt_older_pairs(self):
        root = os.path.join(support.models_dir(), "corrupt")
        with open(os.path.join(root, "manifest.json")) as f:
            cases = json.load(f)["cases"]
        chosen = [(name, case) for name, case in sorted(cases.items()) if name.startswith("legacy_")]
        self.assertTrue(chosen)
        paths = [os.path.join(root, case["folder"], FEATURES) for _, case in chosen]
        for (name, case), got in zip(chosen, library_read(paths)):
            with self.subTest(case=name):
                error = case["error"] or ""
                if name == "legacy_fewer_table_stages":
                    # The readers do not compare the two files; the model refuses the missing stage.
                    self.assertNotIn("error", got)
                    self.assertLess(len(got["tables"]), len(got["features"]))
                    continue
                self.assertIn("error", got, "%s was read" % name)
                if error.startswith("ERR_UNIMPLEMENTED in "):
                    function = error.split(" in ")[1]
                    self.assertEqual(got["error"], "ERR_UNIMPLEMENTED", got["message"])
                    self.assertIn("in function %s()" % function, got["message"])
                else:
                    self.assertEqual(got["error"], "ERR_READ_ERROR", got["message"])
                if error == "ERR_READ_ERROR":
                    self.assertIn("error reading from file", got["message"])

    def test_corrupt_models_load_as_the_manifest_says(self):
        root = os.path.join(support.models_dir(), "corrupt")
        with open(os.path.join(root, "manifest.json")) as f:
            cases = json.load(f)["cases"]
        chosen = [(name, case) for name, case in sorted(cases.items())
                  if name != "folder_group3_fifth_missing"]  # a group case: the manager's test loads the group
        arguments = []
        for _, case in chosen:
            arguments += [os.path.join(root, case["models_folder"]), case["model"]]
        out = subprocess.run([DUMP, "--load"] + arguments, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        results = json.loads(out.stdout)
        self.assertEqual(len(results), len(chosen))
        for (name, case), got in zip(chosen, results):
            with self.subTest(case=name):
                outcome = case["outcome"]
                if outcome == "loads_full":
                    self.assertEqual(got.get("loaded"), "full", got)
                elif outcome == "loads_legacy":
                    self.assertEqual(got.get("loaded"), "legacy", got)
                else:
                    self.assertIn("error", got, got)
                    error = case["error"] or ""
                    folder = os.path.join(root, case["folder"])
                    if error.startswith("ERR_READ_ERROR: could not open file for reading: "):
                        self.assertEqual(got["error"], "ERR_READ_ERROR")
                        self.assertIn("could not open file for reading: " + folder + "/features.bin", got["message"])
                    elif error.startswith("ERR_UNIMPLEMENTED in "):
                        self.assertEqual(got["error"], "ERR_UNIMPLEMENTED")
                        self.assertIn("in function %s()" % error.split(" in ")[1], got["message"])
                    elif error == "ERR_READ_ERROR":
                        self.assertEqual(got["error"], "ERR_READ_ERROR", got["message"])
                    elif error.startswith("rejected"):
                        self.assertEqual(got["error"], "ERR_IO_ERROR", got["message"])
                        self.assertIn(folder, got["message"])
                    else:
                        self.assertIn(got["error"], ("ERR_READ_ERROR", "ERR_IO_ERROR"), got["message"])

    def test_mixed_folders_load_the_current_file(self):
        root = os.path.join(support.models_dir(), "mixed")
        with open(os.path.join(root, "manifest.json")) as f:
            order = json.load(f)["order"]
        arguments = []
        for name in order:
            arguments += [root, name]
        out = subprocess.run([DUMP, "--load"] + arguments, capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        for got in json.loads(out.stdout):
            self.assertEqual(got.get("loaded"), "full", got)

    def test_golden_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name in ("empty_full_model", "three_kinds_full_model"):
                path = os.path.join(tmp, name + ".bin")
                with open(path, "wb") as f:
                    f.write(support.golden(name))
                paths.append(path)
            self.compare(paths)
            empty = library_read(paths[:1])[0]
            self.assertEqual((empty["features"], empty["tables"]), ([], []))
            # The same models in the older layout read alike and flatten to the golden current files.
            for name in ("empty", "three_kinds"):
                folder = os.path.join(tmp, name)
                os.mkdir(folder)
                for part in ("features", "log_likelihood"):
                    with open(os.path.join(folder, part + ".bin"), "wb") as f:
                        f.write(support.golden(name + "_" + part))
                features = os.path.join(folder, FEATURES)
                self.compare([features])
                out = os.path.join(folder, "flat.bin")
                result = subprocess.run([DUMP, "--flatten", features, out], capture_output=True, text=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), support.golden(name + "_full_model"), name)

    def test_corrupt_cases(self):
        root = os.path.join(support.models_dir(), "corrupt")
        with open(os.path.join(root, "manifest.json")) as f:
            cases = json.load(f)["cases"]
        paths = []
        for case in cases.values():
            path = os.path.join(root, case["folder"], FULL)
            if os.path.isfile(path):
                paths.append(path)
        self.compare(sorted(set(paths)))


if __name__ == "__main__":
    DUMP = sys.argv.pop(1)
    unittest.main()
