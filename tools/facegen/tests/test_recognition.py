"""The recognition side of the generator: the families give the codes their description promises, the
tree layout is the older reader's order, and the reference cascade follows the stated float32 steps."""

import random
import struct
import unittest

import numpy as np

import support  # noqa: F401  (puts the package on the path)
import recognition
import recognition_catalogue as cat
import recognition_files as rf
import recognition_reference as ref


def template(rng, shape, stages):
    symbols = recognition.alphabet(shape["components"])
    out = []
    for count in stages:
        out.append((bytes(rng.choice(symbols) for _ in range(count * shape["ordering_codes"])),
                    bytes(rng.randrange(256) for _ in range(count * shape["magnitude_codes"]))))
    return out


class Families(unittest.TestCase):
    def test_lookup_walk_gives_the_table(self):
        model = {"name": cat.NAMES[1], "family": "lookup", "code_offset": 7}
        stages = recognition.build_stages(model, 3)
        symbols = recognition.alphabet(4)
        f = stages[0][0]
        nodes = f.nodes()
        table = {}
        for a in symbols:
            for b in symbols:
                table[a, b] = rf.walk(nodes, [0, 0], [a, (b + 7) % 256])
        self.assertEqual(len(set(table.values())) > 1, True)
        # The code depends on the symbols only through the table: the second pair never matters.
        for (a, b), code in table.items():
            self.assertEqual(rf.walk(nodes, [0, 0, 9, 9], [a, (b + 7) % 256, 1, 2]), code)

    def test_equality_family(self):
        model = {"name": cat.NAMES[2], "family": "lookup", "equality": True}
        f = recognition.build_stages(model, 0)[1][0]
        off = f.sides[0].code_offset
        for a in recognition.alphabet(4):
            for b in recognition.alphabet(4):
                self.assertEqual(rf.walk(f.nodes(), [0, 0], [a, (b + off) % 256]), 1 if a == b else 0)

    def test_unmatched_symbols_answer_the_branch_code(self):
        table = [[10 * a + b for b in range(4)] for a in range(4)]
        tree = recognition.lookup_tree(table, [1, 2, 3, 4], 0, None, drop=(3,))
        nodes = rf.layout(tree)
        self.assertEqual(rf.walk(nodes, [0, 0], [3, 1]), 0xFFFF)  # the root's code
        self.assertEqual(rf.walk(nodes, [0, 0], [1, 2]), 1)
        self.assertEqual(rf.walk(nodes, [0, 0], [1, 3]), (table[0][0] + 0x100) & 0xFFFF)

    def test_splits_on_either_magnitude(self):
        table = [[5, 6], [7, 8]]
        first = rf.layout(recognition.lookup_tree(table, [1, 2], 0, None, split_first=100))
        self.assertEqual(rf.walk(first, [99, 0], [2, 1]), 7)
        self.assertEqual(rf.walk(first, [100, 0], [2, 1]), 8)
        second = rf.layout(recognition.lookup_tree(table, [1, 2], 0, None, split_second=100))
        self.assertEqual(rf.walk(second, [0, 99], [1, 2]), 6)
        self.assertEqual(rf.walk(second, [0, 100], [1, 2]), 7)


class Layout(unittest.TestCase):
    def test_children_follow_the_whole_list(self):
        tree = rf.branch(1, [(5, rf.branch(2, [(6, rf.leaf(3))])), (7, rf.leaf(4))])
        self.assertEqual(rf.layout(tree), [[1, 0, 2, 1, 1], [1, 5, 1, 2, 2], [0, 7, 0, 4, 0], [0, 6, 0, 3, 0]])

    def test_stream_bytes(self):
        tree = rf.branch(0x1234, [(9, ("unused",)), (8, rf.split(50, 7, rf.leaf(1), rf.leaf(2)))])
        self.assertEqual(rf.fallback_stream(tree).hex(),
                         "01" "02a53412" "0908" "03" "02" "5a32" "0700" "00" "0100" "00" "0200")


class Cascade(unittest.TestCase):
    def test_constant_family_is_a_closed_form(self):
        name = cat.NAMES[1]
        model = {"name": name, "family": "constant"}
        stages = recognition.build_stages(model, 1)
        row = cat.row(name)
        shape = recognition.SIZES["small"]
        rng = random.Random(2)
        rows = [template(rng, shape, shape["features"]) for _ in range(3)]
        cols = [template(rng, shape, shape["features"]) for _ in range(4)]
        m = {"stages": stages, "weights": list(row[7]) + ["1.0"], "thresholds": list(row[6]) + ["-1e8"],
             "score_scale": row[4], "score_offset": row[5], "rejected_score": "-1.5"}
        scores = ref.cascade(m, rows, cols, early_exit=False)
        total = np.float32(0)
        for i, stage in enumerate(stages):
            for f in stage:
                total = np.float32(total + np.float32(np.float32(np.float32(f.tree[1]) * np.float32(f.scale)) +
                                                      np.float32(f.offset)))
            total = np.float32(total * np.float32(m["weights"][i]))
        expected = np.float32(np.float32(row[4]) * total) - np.float32(row[5])
        self.assertTrue((scores == expected).all(), (scores, expected))
        upper = ref.cascade(m, rows, cols, upper_triangle_only=True, early_exit=False)
        for y in range(3):
            for x in range(4):
                self.assertEqual(upper[y, x], expected if x > y else 0.0)

    def test_rejection_in_stage_zero(self):
        stages = [[rf.Feature(tree=rf.leaf(0), scale=1.0, offset=-5.0)] for _ in range(3)]
        for stage in stages:
            stage[0].sides[0].num_ordering_codes = 1
        m = {"stages": stages, "weights": ["1.0"] * 3, "thresholds": ["-2.25", "-2.64", "-1e8"],
             "score_scale": "1.0", "score_offset": "0.0", "rejected_score": "-1.5"}
        t = [(b"\x01", b""), (b"\x01", b""), (b"\x01", b"")]
        # Stage 0: 0 >= -2.25, so the feature adds -5; stage 1 rejects before its feature.
        self.assertEqual(ref.cascade(m, [t], [t])[0, 0], np.float32(-1.5))
        self.assertEqual(ref.cascade(m, [t], [t], early_exit=False)[0, 0], np.float32(-15.0))


class Damaged(unittest.TestCase):
    def test_every_case_changes_its_file(self):
        stages = recognition._damaged_base()
        main, fallback = rf.write_full_model(stages), rf.write_fallback(stages)
        self.assertEqual(struct.unpack_from("<i", main, 0)[0], rf.MAGIC)
        for case, m, f, *_ in recognition.damaged_cases():
            if case == "fallback_only":
                self.assertEqual(f, fallback)
                continue
            self.assertTrue(m != main if m is not None else f != fallback, case)


if __name__ == "__main__":
    unittest.main()
