"""Recognition model files, written and read from their byte tables, apart from the library's writer.

  full_model.bin              int32 magic 8377166, int32 data offset (8 + table length), the table
                              (stage count; per stage its feature count and 194-byte feature entries),
                              then the data block that the table's (count, offset) references point into
  feature_log_likelihood.bin  the older sequential form: 1-based indices, scale before offset, trees as
                              pre-order node streams

A model is a list of stages, a stage a list of Feature records. A feature's tree is kept nested
(`leaf`, `unused`, `branch`, `split` tuples below); `layout` gives the flat node array in the order the
older reader rebuilds it (a node's children appended after the whole list so far, pre-order), which is
also the order written to full_model.bin, so that both files hold the same nodes.

Every real is kept as a Python float that is exactly a float32 (`f32`), so the records, the files and
the JSON sidecar (reals as bit patterns) agree bit for bit.
"""

import struct
from dataclasses import dataclass, field

MAGIC = 8377166
FULL_MODEL_FILE = "full_model.bin"
FALLBACK_FILE = "feature_log_likelihood.bin"
FEATURE_ENTRY = 194
SIDE_ENTRY = 84

LEAF, BRANCH, SPLIT, UNUSED = 0, 1, 2, 3


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def f32_bits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]


# ---- trees: ("leaf", code) | ("unused",) | ("branch", code, [(index, child), ...])
#             | ("split", threshold, code, (below, at_or_above))


def leaf(code):
    return ("leaf", code)


def branch(code, children):
    return ("branch", code, list(children))


def split(threshold, code, below, above):
    return ("split", threshold, code, (below, above))


def layout(tree):
    """The flat node list [type, index, cnt, code, ofst] of a nested tree."""
    nodes = [[LEAF, 0, 0, 0, 0]]

    def place(pos, t):
        kind = t[0]
        if kind == "leaf":
            nodes[pos][0], nodes[pos][3] = LEAF, t[1]
        elif kind == "unused":
            nodes[pos][0] = UNUSED
        elif kind == "branch":
            children = t[2]
            first = len(nodes)
            nodes[pos][0:5] = [BRANCH, nodes[pos][1], len(children), t[1], first - pos]
            for index, _ in children:
                nodes.append([LEAF, index, 0, 0, 0])
            for j, (_, child) in enumerate(children):
                place(first + j, child)
        elif kind == "split":
            first = len(nodes)
            nodes[pos][0:5] = [SPLIT, nodes[pos][1], t[1], t[2], first - pos]
            nodes.append([LEAF, 0, 0, 0, 0])
            nodes.append([LEAF, 0, 0, 0, 0])
            place(first, t[3][0])
            place(first + 1, t[3][1])
        else:
            raise ValueError("unknown node %r" % (kind,))

    place(0, tree)
    return nodes


def node_bytes(nodes):
    out = bytearray()
    for n in nodes:
        out += struct.pack("<BBBBHH", n[0] | (n[5] << 2 if len(n) > 5 else 0), n[1], n[2], 0, n[3], n[4])
    return bytes(out)


def parse_nodes(data):
    """[type, index, cnt, code, ofst] of each 8-byte node (the reserved bits and byte dropped)."""
    return [[b0 & 3, index, cnt, code, ofst]
            for b0, index, cnt, _, code, ofst in struct.iter_unpack("<BBBBHH", data)]


def walk(nodes, magnitude, ordering):
    """The code a tree gives a pair sequence: the quantizer's walk, from the nodes alone."""
    p, i = 0, 0
    while True:
        kind, _, cnt, code, ofst = nodes[p][:5]
        if kind == BRANCH:
            if cnt == 0:
                return code
            symbol = ordering[i]
            for c in range(p + ofst, p + ofst + cnt):
                if nodes[c][1] == symbol:
                    p, i = c, i + 1
                    break
            else:
                return code
        elif kind == SPLIT:
            p = p + ofst + (0 if magnitude[i - 1] < cnt else 1)
        else:
            return code


def fallback_stream(tree, type_bits=None):
    """The older form's pre-order node stream. type_bits maps a node kind to the byte written for it
    (only the low two bits are the type)."""
    tb = {"leaf": LEAF, "unused": UNUSED, "branch": BRANCH, "split": SPLIT}
    if type_bits:
        tb.update(type_bits)
    out = bytearray()

    def emit(t):
        kind = t[0]
        out.append(tb[kind])
        if kind == "leaf":
            out.extend(struct.pack("<H", t[1]))
        elif kind == "branch":
            out.extend(struct.pack("<BBH", len(t[2]), 0xA5, t[1]))
            out.extend(bytes(index for index, _ in t[2]))
            for _, child in t[2]:
                emit(child)
        elif kind == "split":
            out.extend(struct.pack("<BBH", 0x5A, t[1], t[2]))
            emit(t[3][0])
            emit(t[3][1])

    emit(tree)
    return bytes(out)


# ---- records


@dataclass
class Matrix:
    """Reals over columns x0..x1 and rows y0..y1 (inclusive); rows[y - y0][x - x0]."""
    x0: int = 0
    y0: int = 0
    x1: int = -2
    y1: int = -2
    rows: list = field(default_factory=list)

    def width(self):
        return self.x1 - self.x0 + 1

    def height(self):
        return self.y1 - self.y0 + 1


@dataclass
class Side:
    coefficient_indices: list = field(default_factory=list)  # 0-based
    gain_indices: list = field(default_factory=list)  # 0-based
    code_offset: int = 0
    means: list = field(default_factory=list)
    scales: list = field(default_factory=list)
    projection: Matrix = field(default_factory=Matrix)
    magnitude_offsets: list = field(default_factory=list)
    magnitude_scales: list = field(default_factory=list)
    magnitude_aux: int = 0
    num_ordering_codes: int = 0
    num_magnitude_codes: int = 0


@dataclass
class Feature:
    tree: tuple
    aux_a: int = 0
    aux_b: int = 0
    normalized: bool = False
    projected: bool = False
    offset: float = 0.0
    scale: float = 1.0
    sides: list = field(default_factory=lambda: [Side(), Side()])
    # Nodes written to full_model.bin instead of layout(tree) (damaged copies); [type, index, cnt, code,
    # ofst] or with a sixth entry, the reserved bits of byte 0.
    nodes_override: list = None
    # Node type bytes of the older form, by kind (only the low two bits count).
    type_bits: dict = None

    def nodes(self):
        return self.nodes_override if self.nodes_override is not None else layout(self.tree)


# ---- full_model.bin


class _Out:
    def __init__(self):
        self.data = bytearray()

    def i32(self, v):
        self.data += struct.pack("<i", v)

    def u8(self, v):
        self.data += struct.pack("<B", v)

    def f32(self, v):
        self.data += struct.pack("<f", v)


def write_full_model(stages):
    table, data = _Out(), _Out()

    def array(fmt, values):
        table.i32(len(values))
        table.i32(len(data.data))
        for v in values:
            data.data += struct.pack("<" + fmt, v)

    def matrix(m):
        for v in (m.x0, m.y0, m.x1, m.y1):
            table.i32(v)
        table.i32(len(data.data))
        if m.width() > 0 and m.height() > 0:
            for row in m.rows:
                for v in row:
                    data.f32(v)

    def side(s):
        table.i32(s.code_offset)
        table.i32(s.num_ordering_codes)
        table.i32(s.num_magnitude_codes)
        array("f", s.means)
        array("f", s.scales)
        matrix(s.projection)
        array("i", s.coefficient_indices)
        array("i", s.gain_indices)
        array("f", s.magnitude_offsets)
        array("f", s.magnitude_scales)
        table.i32(s.magnitude_aux)

    table.i32(len(stages))
    for stage in stages:
        table.i32(len(stage))
        for f in stage:
            table.i32(f.aux_a)
            table.i32(f.aux_b)
            table.u8(1 if f.normalized else 0)
            table.u8(1 if f.projected else 0)
            table.f32(f.offset)
            table.f32(f.scale)
            side(f.sides[0])
            side(f.sides[1])
            nodes = node_bytes(f.nodes())
            table.i32(len(nodes) // 8)
            table.i32(len(data.data))
            data.data += nodes
    head = struct.pack("<ii", MAGIC, 8 + len(table.data))
    return head + bytes(table.data) + bytes(data.data)


def write_fallback(stages, first_stage=1):
    out = _Out()
    out.i32(first_stage)
    out.i32(first_stage + len(stages) - 1)

    def counted(fmt, values):
        out.i32(len(values))
        for v in values:
            out.data += struct.pack("<" + fmt, v)

    def projection(m):
        for v in (m.y0 + 1, m.y1 + 1, m.x0 + 1, m.x1 + 1):
            out.i32(v)
        for row in m.rows:
            for v in row:
                out.f32(v)

    for stage in stages:
        out.i32(len(stage))
        for f in stage:
            s0, s1 = f.sides
            out.i32(0x1D1D)  # read and ignored
            out.i32(f.aux_a)
            out.i32(f.aux_b)
            counted("i", [v + 1 for v in s0.coefficient_indices])
            counted("i", [v + 1 for v in s0.gain_indices[:len(s0.coefficient_indices)]] +
                    s0.gain_indices[len(s0.coefficient_indices):])
            counted("i", [v + 1 for v in s1.coefficient_indices])
            counted("i", [v + 1 for v in s1.gain_indices[:len(s1.coefficient_indices)]] +
                    s1.gain_indices[len(s1.coefficient_indices):])
            out.i32(s0.code_offset)
            out.i32(s1.code_offset)
            out.u8(1 if f.normalized else 0)
            if f.normalized:
                for s in (s0, s1):
                    out.i32(1)
                    out.i32(len(s.means))
                    for v in s.means:
                        out.f32(v)
                    for v in s.scales:
                        out.f32(v)
            out.u8(1 if f.projected else 0)
            if f.projected:
                projection(s0.projection)
                projection(s1.projection)
            out.f32(f.scale)
            out.f32(f.offset)
            out.data += fallback_stream(f.tree, f.type_bits)
            for s in (s0, s1):
                counted("f", s.magnitude_offsets)
                counted("f", s.magnitude_scales)
                out.u8(s.magnitude_aux)
            out.i32(s0.num_ordering_codes)
            out.i32(s1.num_ordering_codes)
            out.i32(s0.num_magnitude_codes)
            out.i32(s1.num_magnitude_codes)
    return bytes(out.data)


# ---- sidecar: every field as written, reals as float32 bit patterns


def side_json(s):
    m = s.projection
    return {
        "coefficient_indices": list(s.coefficient_indices),
        "gain_indices": list(s.gain_indices),
        "code_offset": s.code_offset,
        "means": [f32_bits(v) for v in s.means],
        "scales": [f32_bits(v) for v in s.scales],
        "projection": {"x_start": m.x0, "y_start": m.y0, "x_end": m.x1, "y_end": m.y1,
                       "rows": [[f32_bits(v) for v in row] for row in m.rows]
                       if m.width() > 0 and m.height() > 0 else []},
        "magnitude_offsets": [f32_bits(v) for v in s.magnitude_offsets],
        "magnitude_scales": [f32_bits(v) for v in s.magnitude_scales],
        "magnitude_aux": s.magnitude_aux,
        "num_ordering_codes": s.num_ordering_codes,
        "num_magnitude_codes": s.num_magnitude_codes,
    }


def feature_json(f):
    return {
        "aux_a": f.aux_a, "aux_b": f.aux_b, "normalized": int(f.normalized), "projected": int(f.projected),
        "offset": f32_bits(f.offset), "scale": f32_bits(f.scale),
        "sides": [side_json(f.sides[0]), side_json(f.sides[1])],
        "nodes": [list(n[:5]) for n in f.nodes()],
    }


def stages_json(stages):
    return [[feature_json(f) for f in stage] for stage in stages]
