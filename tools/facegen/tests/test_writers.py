"""The writers refuse what a layout cannot hold instead of wrapping it."""

import unittest

import support  # noqa: F401
import plans
import catalogue
import writers
from records import NODE_CODE, NODE_LEAF, Node, NestedNode, flatten_tree


class Huge(list):
    """A list that claims more elements than a 32-bit count can say."""

    def __len__(self):
        return 2**31


def tree_feature():
    entry = catalogue.BY_OBJECT_NAME["face-y0-yi60-p0-pi45-r0-ri30.3"]
    model, _ = plans.probe(entry, 1)
    j = next(j for j, f in enumerate(model.features[1]) if f.quantizer_type == 6)
    return model, model.features[1][j]


class WriterRefusalTest(unittest.TestCase):
    def test_refusals(self):
        def huge_weights(m, f):
            f.weights = Huge()

        def child_distance(m, f):
            f.tree_nodes[0].child_offset = 65536

        def rank_byte(m, f):
            f.tree_nodes[0].rank = 255

        def quantizer_type(m, f):
            f.quantizer_type = 2

        def flag_2(m, f):
            f.tree_flag_2 = 0

        def band(m, f):
            f.coefficients[0].band = 4

        def lists(m, f):
            m.features[0][0].scalar_thresholds.append([1.0])

        def short_cell(m, f):
            m.tables[0][0].cells[0][0] = m.tables[0][0].cells[0][0][:-1]

        cases = (
            ("count beyond 2^31 - 1", huge_weights, ("full", "legacy")),
            ("child distance beyond 16 bits", child_distance, ("legacy",)),
            ("rank stored plus one beyond a byte", rank_byte, ("legacy",)),
            ("quantizer type 2", quantizer_type, ("full", "legacy")),
            ("tree_flag_2 the older reader cannot give", flag_2, ("legacy",)),
            ("band without an orientation", band, ("legacy",)),
            ("threshold lists not one per coefficient", lists, ("full",)),
            ("cell shorter than the table's range", short_cell, ("full", "legacy")),
        )
        for name, change, layouts in cases:
            for layout in layouts:
                with self.subTest(case=name, layout=layout):
                    model, f = tree_feature()
                    change(model, f)
                    write = writers.write_full_model if layout == "full" else writers.write_legacy_pair
                    with self.assertRaises(writers.LayoutError):
                        write(model)

    def test_flatten_tree_appends_children_with_their_parent(self):
        # A root with two code-node children, each with one leaf: both children sit at 1 and 2, the
        # first child's leaf at 3 and the second's at 4, as the older reader appends them.
        leaf = lambda v: NestedNode(NODE_LEAF, value=v)
        root = NestedNode(NODE_CODE, value=9, children=[(4, NestedNode(NODE_CODE, value=5, children=[(1, leaf(1))])),
                                                      (6, NestedNode(NODE_CODE, value=7, children=[(2, leaf(2))]))])
        got = [(n.code, n.type, n.child_count, n.child_offset, n.value) for n in flatten_tree(root)]
        self.assertEqual(got, [(0, 1, 2, 1, 9), (4, 1, 1, 2, 5), (6, 1, 1, 2, 7), (1, 0, 0, 0, 1), (2, 0, 0, 0, 2)])
        self.assertEqual(flatten_tree(leaf(3)), [Node(type=NODE_LEAF, value=3)])


if __name__ == "__main__":
    unittest.main()
