"""The writers reproduce the hand-written golden files byte for byte, and the reader reads them back."""

import unittest

import support
import reader
import writers
from records import (BAND_HH, BAND_HL, BAND_LH, BAND_LL, NODE_LEAF, NODE_THRESHOLD, Coef, Feature, Matrix,
                     Model, Node, Table)


def three_kinds():
    """One stage with a scalar, a projected and a tree feature, as the golden tables describe it."""
    f0 = Feature(feature_id=7, quantizer_type=0, x_offset=1, y_offset=2, coefficient=Coef(2, BAND_LL, 0, 0),
                 weights=[1.0, 0.5], coefficients=[Coef(1, BAND_LH, 3, 4), Coef(2, BAND_LL, 1, 1)],
                 scalar_parameters=[5], scalar_thresholds=[[0.25], [-0.25, 0.75]])
    f1 = Feature(feature_id=8, quantizer_type=1, coefficient=Coef(2, BAND_LL, 0, 0), weights=[1.0, 2.0],
                 coefficients=[Coef(2, BAND_HH, 1, 2), Coef(2, BAND_HL, 2, 1)], projected_parameters=[3],
                 projected_thresholds=[[0.5], [1.5, 2.5]], projections=[[1.0, -1.0]])
    f2 = Feature(feature_id=9, quantizer_type=6, coefficient=Coef(2, BAND_LL, 0, 0), weights=[1.0, 1.0],
                 coefficients=[Coef(1, BAND_HH, 0, 0), Coef(2, BAND_LL, 1, 1)], normalize=1, project=1,
                 tree_flag_1=0, tree_flag_2=1, tree_value_1=0, tree_value_2=2,
                 projection=Matrix(0, 0, 1, 1, [[1.0, 0.0], [0.0, 1.0]]), means=[0.0, 0.5], scales=[1.0, 2.0],
                 tree_nodes=[Node(code=0, type=NODE_THRESHOLD, rank=0, child_count=2, value=0, child_offset=1,
                                  threshold=1.0),
                             Node(type=NODE_LEAF, value=1), Node(type=NODE_LEAF, value=2)])
    tables = [Table(0, 0, 0, 0, 1, 2, [[[1.0, 2.0]]]), Table(0, 0, 0, 0, 0, 1, [[[-2.0, 4.0]]]),
              Table(0, 0, 0, 0, 0, 2, [[[0.0, 1.0, 2.0]]])]
    return Model(features=[[f0, f1, f2]], tables=[tables])


CASES = (
    ("empty", Model()),
    ("three_kinds", three_kinds()),
)


class GoldenTest(unittest.TestCase):
    def test_writers_reproduce_golden_bytes(self):
        for name, model in CASES:
            full, _ = writers.write_full_model(model)
            (features, _), (tables, _) = writers.write_legacy_pair(model)
            for suffix, got in (("full_model", full), ("features", features), ("log_likelihood", tables)):
                with self.subTest(golden=name + "_" + suffix):
                    want = support.golden(name + "_" + suffix)
                    first = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), None)
                    self.assertEqual(got, want, "first difference at byte %s; lengths %d (written) and %d (golden)"
                                     % (first, len(got), len(want)))

    def test_empty_model_is_magic_offset_and_zero(self):
        self.assertEqual(support.golden("empty_full_model"), bytes.fromhex("b5977700" "0c000000" "00000000"))

    def test_reader_reads_golden_files_back(self):
        for name, model in CASES:
            with self.subTest(golden=name):
                self.assertEqual(reader.parse_full_model(support.golden(name + "_full_model")), model)
                legacy = Model(features=reader.parse_features(support.golden(name + "_features")),
                               tables=reader.parse_log_likelihood(support.golden(name + "_log_likelihood")))
                self.assertEqual(legacy, model)


if __name__ == "__main__":
    unittest.main()
