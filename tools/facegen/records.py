"""Plain records of a detection model, shared by the writers, the reader and the stage plans.

A model is a list of stages; stage s holds its features and, parallel to them, one log-likelihood table
per feature. Trees are kept as the flat node array the readers build (root at index 0, the children of
a node consecutive, appended when their parent is read).
"""

from dataclasses import dataclass, field

QUANTIZER_SCALAR = 0
QUANTIZER_PROJECTED = 1
QUANTIZER_TREE = 6
QUANTIZER_TYPES = (QUANTIZER_SCALAR, QUANTIZER_PROJECTED, QUANTIZER_TREE)

NODE_LEAF = 0
NODE_CODE = 1
NODE_THRESHOLD = 2

# What the older reader gives a node that is not a threshold node.
NO_THRESHOLD = -1000000.0

# Wavelet bands of a level, in the order of the level's four matrices.
BAND_HH, BAND_HL, BAND_LH, BAND_LL = 0, 1, 2, 3


@dataclass
class Coef:
    level: int
    band: int
    x: int
    y: int
    level_pad: int = 0


@dataclass
class Node:
    code: int = 0
    type: int = NODE_LEAF
    rank: int = 0
    child_count: int = 0
    value: int = 0
    child_offset: int = 0
    threshold: float = NO_THRESHOLD


@dataclass
class Matrix:
    """Float matrix over columns c0..c1 and rows r0..r1; rows[r - r0][c - c0]."""
    c0: int = 0
    r0: int = 0
    c1: int = -2
    r1: int = -2
    rows: list = field(default_factory=list)


@dataclass
class Table:
    """Log-likelihood table: cells[y - y_lo][x - x_lo] is the list of values for q_lo..q_hi."""
    x_lo: int
    y_lo: int
    x_hi: int
    y_hi: int
    q_lo: int
    q_hi: int
    cells: list


@dataclass
class Feature:
    feature_id: int
    quantizer_type: int
    x_offset: int = 0
    y_offset: int = 0
    coefficient: Coef = field(default_factory=lambda: Coef(2, BAND_LL, 0, 0))
    weights: list = field(default_factory=list)
    coefficients: list = field(default_factory=list)
    scalar_thresholds: list = field(default_factory=list)
    scalar_parameters: list = field(default_factory=list)
    projected_thresholds: list = field(default_factory=list)
    projections: list = field(default_factory=list)
    projected_parameters: list = field(default_factory=list)
    tree_nodes: list = field(default_factory=list)
    normalize: int = 0
    means: list = field(default_factory=list)
    scales: list = field(default_factory=list)
    project: int = 0
    projection: Matrix = field(default_factory=Matrix)
    tree_flag_1: int = 0
    tree_flag_2: int = 0
    tree_value_1: int = 0
    tree_value_2: int = 0


@dataclass
class Model:
    features: list = field(default_factory=list)  # per stage: list of Feature
    tables: list = field(default_factory=list)  # per stage: list of Table


@dataclass
class NestedNode:
    """A tree node with its children, the form plans build trees in before flattening."""
    type: int
    value: int = 0
    rank: int = 0
    threshold: float = NO_THRESHOLD
    children: list = field(default_factory=list)  # list of (code, NestedNode); threshold nodes have two


def flatten_tree(root):
    """The flat node array in the order the older reader appends nodes: a node's children are appended
    together when the node is read, then each child's subtree is read in turn."""
    nodes = [Node()]
    nested_nodes = [root]

    def read(i):
        nested = nested_nodes[i]
        node = nodes[i]
        node.type = nested.type
        node.value = nested.value
        node.rank = nested.rank
        node.threshold = nested.threshold if nested.type == NODE_THRESHOLD else NO_THRESHOLD
        if nested.type == NODE_LEAF:
            node.child_count = 0
            node.child_offset = 0
            return
        node.child_count = len(nested.children)
        node.child_offset = len(nodes) - i
        for child in nested.children:
            code, child_nested = child
            nodes.append(Node(code=code))
            nested_nodes.append(child_nested)
        for k in range(len(nested.children)):
            read(i + node.child_offset + k)

    read(0)
    return nodes
