"""The generator's name table against the face library's catalogue registry.

detection_catalogue_dump (a program linked with the library) prints the registry; the manifest of the
`always` preset states what the generator laid out. Object name, family, window and the stage samplings
(number, sampling, normalised, normalisation) must agree for all 87 models, in registry order. The
program's path comes from FACEGEN_CATALOGUE_DUMP; without it the test is skipped.
"""

import json
import os
import subprocess
import unittest

import support


class RegistryTest(unittest.TestCase):
    def setUp(self):
        dump = os.environ.get("FACEGEN_CATALOGUE_DUMP")
        if not dump or not os.path.exists(dump):
            self.skipTest("FACEGEN_CATALOGUE_DUMP does not name the built detection_catalogue_dump")
        result = subprocess.run([dump], capture_output=True, text=True, check=True, timeout=60)
        self.records = json.loads(result.stdout)["detection_registry"]["records"]
        with open(os.path.join(support.models_dir(), "always", "manifest.json")) as f:
            self.manifest = json.load(f)

    def test_manifest_agrees_with_the_library_registry(self):
        library_order = [r["name"] + "." + r["version"] for r in self.records]
        self.assertEqual(self.manifest["order"], library_order)
        for r in self.records:
            key = r["name"] + "." + r["version"]
            with self.subTest(model=key):
                m = self.manifest["models"][key]
                self.assertEqual(m["family"], r["family"])
                self.assertEqual(m["window"], [r["window"]["width"], r["window"]["height"]])
                self.assertEqual(m["stage_count"], len(r["stages"]))
                library_stages = [[s["number"], s["sampling"], s["normalized"], s["normalization"]]
                                  for s in r["stages"]]
                self.assertEqual(m["stage_samplings"], library_stages)


if __name__ == "__main__":
    unittest.main()
