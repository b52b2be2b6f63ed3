"""Each corrupt file differs from its valid source only where its case says, and the reader either
rejects it or reads what the manifest says, without crashing."""

import json
import os
import unittest

import support
import catalogue
import reader


def load():
    root = os.path.join(support.models_dir(), "corrupt")
    with open(os.path.join(root, "manifest.json")) as f:
        return root, json.load(f)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


class CorruptTest(unittest.TestCase):
    def test_files_differ_from_their_source_only_where_the_case_says(self):
        root, m = load()
        for name, case in m["cases"].items():
            folder = os.path.join(root, case["folder"])
            for file in case["files"]:
                with self.subTest(case=name, file=file):
                    got = read_bytes(os.path.join(folder, file))
                    change = case["changes"].get(file)
                    if change is None or change["kind"] in ("rewritten", "other_model"):
                        if change is None:
                            self.assertEqual(got, read_bytes(os.path.join(root, "sources", case["source"], file)))
                        continue
                    src = read_bytes(os.path.join(root, "sources", case["source"], file))
                    kind = change["kind"]
                    if kind == "truncated":
                        self.assertEqual(got, src[:change["length"]])
                        self.assertLess(change["length"], len(src))
                        continue
                    if kind == "spliced":
                        start, end = change["start"], change["end"]
                        self.assertEqual(got[:start], src[:start])
                        self.assertEqual(got[len(got) - (len(src) - end):], src[end:])
                        self.assertEqual(len(got) - start - (len(src) - end), change["replacement_length"])
                        continue
                    if kind == "truncated_and_patched":
                        src = src[:change["length"]]
                    self.assertEqual(len(got), len(src))
                    allowed = set()
                    for field in change["fields"]:
                        span = range(field["offset"], field["offset"] + field["size"])
                        allowed.update(span)
                        self.assertEqual(got[span.start:span.stop].hex(), field["new"], field)
                        self.assertEqual(src[span.start:span.stop].hex(), field["old"], field)
                    differing = {i for i in range(len(got)) if got[i] != src[i]}
                    self.assertTrue(differing, "the case changes nothing")
                    self.assertLessEqual(differing, allowed)

    def test_reader_rejects_or_reads_what_the_manifest_says(self):
        root, m = load()
        outcomes = set()
        for name, case in m["cases"].items():
            with self.subTest(case=name):
                folder = os.path.join(root, case["folder"])
                self.assertTrue(case["corrupt_on_purpose"])
                try:
                    model, layout = reader.read_model_folder(folder)
                except reader.ReadError as e:
                    got = "fails"
                    if case["error"] and case["error"].startswith("ERR_READ_ERROR: could not open"):
                        self.assertEqual(e.kind, reader.READ_ERROR)
                        self.assertIn("features.bin", e.message)
                else:
                    problems = reader.problems(model, catalogue.BY_OBJECT_NAME[case["model"]])
                    got = "fails" if problems else "loads_" + layout
                self.assertEqual(got, case["outcome"])
                outcomes.add(got)
        self.assertEqual(outcomes, {"fails", "loads_legacy", "loads_full"})

    def test_other_models_are_the_valid_ones(self):
        root, m = load()
        for name in ("full_bad_magic", "folder_group3_fifth_missing"):
            case = m["cases"][name]
            for e in catalogue.ENTRIES:
                folder = catalogue.model_dir(os.path.join(root, case["models_folder"]), e)
                if e.object_name == case["model"]:
                    self.assertEqual(os.path.exists(folder), case["folder_state"] != "missing")
                    continue
                self.assertEqual(os.path.realpath(folder),
                                 os.path.realpath(catalogue.model_dir(os.path.join(root, m["valid"]), e)))
        self.assertEqual(m["cases"]["folder_group3_fifth_missing"]["model"], catalogue.head_group()[4])


if __name__ == "__main__":
    unittest.main()
