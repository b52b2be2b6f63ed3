"""Writers of the two detection model file layouts, from their byte tables.

Both writers check that the layout can hold what they are given (counts, 16-bit and 8-bit fields, the
quantizer types) and refuse instead of wrapping a value. Each returns the file bytes together with the
spans of the fields it wrote, so that a corrupt copy can change exactly one named field.
"""

import struct

from records import (NODE_CODE, NODE_LEAF, NODE_THRESHOLD, QUANTIZER_PROJECTED, QUANTIZER_SCALAR,
                     QUANTIZER_TREE, QUANTIZER_TYPES)

FULL_MODEL_MAGIC = 7837621
INT32_MAX = 2**31 - 1

FULL_MODEL_FILE = "full_model.bin"
FEATURES_FILE = "features.bin"
LOG_LIKELIHOOD_FILE = "log_likelihood.bin"

# Fields of the older layout that no reader carries; written with fixed values that are easy to spot.
LEGACY_EXTRA_VALUE = 0x44
LEGACY_EXTRA_LIST_A = (0x11, 0x22)
LEGACY_EXTRA_LIST_B = (0x33,)
LEGACY_EXTRA_PAIR = (0x55, 0x66)
LEGACY_EXTRA_FLAGS = (1, 0, 1)
LEGACY_TREE_LEAD_BYTE = 0xEE
# The older coefficient block keeps level and level_pad in the low byte of an int32; the high bytes
# carry these offsets so that a reader taking the whole word shows up.
LEGACY_LEVEL_HIGH = 0x100
LEGACY_LEVEL_PAD_HIGH = -0x100


class LayoutError(ValueError):
    """The value cannot be stored in the layout."""


class Buffer:
    """A byte buffer that remembers where each named field went."""

    def __init__(self):
        self.data = bytearray()
        self.spans = []  # (name, offset, size)

    def put(self, fmt, value, name=None):
        try:
            packed = struct.pack("<" + fmt, value)
        except struct.error as e:
            raise LayoutError("%s: %r does not fit %s" % (name or "field", value, fmt)) from e
        if name is not None:
            self.spans.append((name, len(self.data), len(packed)))
        self.data += packed

    def i32(self, value, name=None):
        self.put("i", value, name)

    def u8(self, value, name=None):
        self.put("B", value, name)

    def f32(self, value, name=None):
        self.put("f", value, name)

    def f32s(self, values):
        self.data += struct.pack("<%df" % len(values), *values)


def _count(n, what):
    if n > INT32_MAX:
        raise LayoutError("%s: count %d is beyond a 32-bit count" % (what, n))
    return n


# ---------------------------------------------------------------- current layout


def write_full_model(model):
    """Bytes of full_model.bin and the spans of its fields (file offsets)."""
    h = Buffer()
    d = Buffer()

    def array_ref(elements, put_element, name):
        h.i32(_count(len(elements), name), name + ".count")
        h.i32(len(d.data), name + ".offset")
        start = len(d.data)
        for e in elements:
            put_element(e)
        d.spans.append((name + ".data", start, len(d.data) - start))

    def floats(values, name):
        h.i32(_count(len(values), name), name + ".count")
        h.i32(len(d.data), name + ".offset")
        d.spans.append((name + ".data", len(d.data), 4 * len(values)))
        d.f32s(values)

    def ints(values, name):
        array_ref(values, d.i32, name)

    def coef_bytes(buf, c, name=None):
        buf.put("h", c.level, name and name + ".level")
        buf.put("h", c.level_pad, name and name + ".level_pad")
        buf.i32(c.band, name and name + ".band")
        buf.i32(c.x, name and name + ".x")
        buf.i32(c.y, name and name + ".y")

    def node_bytes(n):
        d.u8(n.code)
        d.u8(n.type)
        d.u8(n.rank)
        d.u8(n.child_count)
        d.put("H", n.value)
        d.put("H", n.child_offset)
        d.f32(n.threshold)

    stages = model.features
    if len(model.tables) != len(stages):
        raise LayoutError("features and tables have different stage counts")
    h.i32(_count(len(stages), "stages"), "stage_count")
    for s, features in enumerate(stages):
        tables = model.tables[s]
        if len(tables) != len(features):
            raise LayoutError("stage %d: %d features but %d tables" % (s, len(features), len(tables)))
        h.i32(_count(len(features), "features"), "s%d.feature_count" % s)
        for j, f in enumerate(features):
            p = "s%d.f%d" % (s, j)
            t = tables[j]
            h.i32(t.x_lo, p + ".table.c0")
            h.i32(t.y_lo, p + ".table.r0")
            h.i32(t.x_hi, p + ".table.c1")
            h.i32(t.y_hi, p + ".table.r1")
            h.i32(t.q_lo, p + ".table.q_lo")
            h.i32(t.q_hi, p + ".table.q_hi")
            for y, row in enumerate(t.cells):
                for x, cell in enumerate(row):
                    if len(cell) != t.q_hi - t.q_lo + 1:
                        raise LayoutError("%s: cell (%d, %d) does not cover the table's range" % (p, x, y))
                    h.i32(len(d.data), "%s.table.cell%d_%d" % (p, x, y))
                    start = len(d.data)
                    d.f32s(cell)
                    d.spans.append(("%s.table.cell%d_%d.data" % (p, x, y), start, len(d.data) - start))
            h.i32(f.feature_id, p + ".feature_id")
            if f.quantizer_type not in QUANTIZER_TYPES:
                raise LayoutError("%s: quantizer type %d" % (p, f.quantizer_type))
            h.i32(f.quantizer_type, p + ".quantizer_type")
            h.i32(f.x_offset, p + ".x_offset")
            h.i32(f.y_offset, p + ".y_offset")
            coef_bytes(h, f.coefficient, p + ".coefficient")
            floats(f.weights, p + ".weights")
            array_ref(f.coefficients, lambda c: coef_bytes(d, c), p + ".coefficients")
            if f.quantizer_type == QUANTIZER_SCALAR:
                ints(f.scalar_parameters, p + ".scalar_parameters")
                # The reader takes one threshold list per coefficient; the count is not stored.
                if len(f.scalar_thresholds) != len(f.coefficients):
                    raise LayoutError("%s: %d threshold lists for %d coefficients"
                                      % (p, len(f.scalar_thresholds), len(f.coefficients)))
                for k, lst in enumerate(f.scalar_thresholds):
                    floats(lst, "%s.scalar_thresholds%d" % (p, k))
            elif f.quantizer_type == QUANTIZER_PROJECTED:
                ints(f.projected_parameters, p + ".projected_parameters")
                h.i32(_count(len(f.projected_thresholds), p), p + ".threshold_list_count")
                for k, lst in enumerate(f.projected_thresholds):
                    floats(lst, "%s.projected_thresholds%d" % (p, k))
                h.i32(_count(len(f.projections), p), p + ".projection_count")
                for k, lst in enumerate(f.projections):
                    floats(lst, "%s.projections%d" % (p, k))
            else:
                h.u8(f.normalize, p + ".normalize")
                h.u8(f.project, p + ".project")
                h.u8(f.tree_flag_1, p + ".tree_flag_1")
                h.u8(f.tree_flag_2, p + ".tree_flag_2")
                h.i32(f.tree_value_1, p + ".tree_value_1")
                h.i32(f.tree_value_2, p + ".tree_value_2")
                m = f.projection
                h.i32(m.c0, p + ".projection.c0")
                h.i32(m.r0, p + ".projection.r0")
                h.i32(m.c1, p + ".projection.c1")
                h.i32(m.r1, p + ".projection.r1")
                h.i32(len(d.data), p + ".projection.offset")
                for row in m.rows:
                    if len(row) != m.c1 - m.c0 + 1:
                        raise LayoutError("%s: projection row of %d values" % (p, len(row)))
                    for v in row:
                        d.f32(v)
                if len(m.rows) != max(0, m.r1 - m.r0 + 1):
                    raise LayoutError("%s: projection of %d rows" % (p, len(m.rows)))
                floats(f.means, p + ".means")
                floats(f.scales, p + ".scales")
                array_ref(f.tree_nodes, node_bytes, p + ".tree_nodes")
    data_offset = 8 + len(h.data)
    out = Buffer()
    out.i32(FULL_MODEL_MAGIC, "magic")
    out.i32(data_offset, "data_offset")
    spans = list(out.spans)
    spans += [(n, o + 8, z) for n, o, z in h.spans]
    spans += [(n, o + data_offset, z) for n, o, z in d.spans]
    return bytes(out.data + h.data + d.data), spans


# ---------------------------------------------------------------- older layout


def _legacy_tree(buf, nodes, i, name):
    n = nodes[i]
    buf.put("H", n.value, "%s.node%d.value" % (name, i))
    buf.u8(n.rank + 1, "%s.node%d.rank" % (name, i))
    if n.type == NODE_LEAF:
        kind, leaf = 0, 1
    elif n.type == NODE_CODE:
        kind, leaf = 0, 0
    elif n.type == NODE_THRESHOLD:
        kind, leaf = 1, 0
    else:
        raise LayoutError("%s: node type %d" % (name, n.type))
    buf.u8(kind, "%s.node%d.kind" % (name, i))
    buf.u8(leaf, "%s.node%d.leaf" % (name, i))
    if n.type == NODE_LEAF:
        return
    if n.type == NODE_THRESHOLD:
        buf.f32(n.threshold, "%s.node%d.threshold" % (name, i))
    buf.u8(n.child_count, "%s.node%d.child_count" % (name, i))
    first = i + n.child_offset
    for k in range(n.child_count):
        buf.u8(nodes[first + k].code + 1, "%s.node%d.code" % (name, first + k))
    for k in range(n.child_count):
        _legacy_tree(buf, nodes, first + k, name)


def _legacy_coef(buf, c, name):
    if not 0 <= c.band <= 3:
        raise LayoutError("%s: band %d has no orientation" % (name, c.band))
    if not 0 <= c.level <= 255 or not 0 <= c.level_pad <= 255:
        raise LayoutError("%s: level %d / level_pad %d beyond a byte" % (name, c.level, c.level_pad))
    buf.i32(c.level + LEGACY_LEVEL_HIGH, name + ".level")
    buf.u8(3 - c.band, name + ".orientation")
    buf.i32(c.y, name + ".y")
    buf.i32(c.x, name + ".x")
    buf.i32(c.level_pad + LEGACY_LEVEL_PAD_HIGH, name + ".level_pad")


def _legacy_lists(buf, lists, name):
    buf.i32(_count(len(lists), name), name + ".count")
    for k, lst in enumerate(lists):
        buf.i32(_count(len(lst), name), "%s%d.count" % (name, k))
        for v in lst:
            buf.f32(v)


def _check_legacy_tree(f, p):
    """The older tree form stores rank and codes plus one in a byte and child distances in 16 bits."""
    for i, n in enumerate(f.tree_nodes):
        if n.rank > 254 or n.code > 254:
            raise LayoutError("%s: node %d rank %d / code %d beyond the stored byte" % (p, i, n.rank, n.code))
        if n.child_offset > 65535 or n.value > 65535:
            raise LayoutError("%s: node %d child distance %d beyond 16 bits" % (p, i, n.child_offset))


def write_features_file(model):
    b = Buffer()
    b.i32(_count(len(model.features), "stages"), "stage_count")
    for s, features in enumerate(model.features):
        b.i32(_count(len(features), "features"), "s%d.feature_count" % s)
        for j, f in enumerate(features):
            p = "s%d.f%d" % (s, j)
            b.i32(f.feature_id, p + ".feature_id")
            for name, lst in (("extra_list_a", LEGACY_EXTRA_LIST_A), ("extra_list_b", LEGACY_EXTRA_LIST_B)):
                b.i32(len(lst), "%s.%s.count" % (p, name))
                for v in lst:
                    b.i32(v)
            b.i32(LEGACY_EXTRA_VALUE, p + ".extra_value")
            if f.quantizer_type not in QUANTIZER_TYPES:
                raise LayoutError("%s: quantizer type %d" % (p, f.quantizer_type))
            b.u8(f.quantizer_type, p + ".quantizer_type")
            if f.quantizer_type == QUANTIZER_SCALAR:
                _legacy_lists(b, f.scalar_thresholds, p + ".scalar_thresholds")
                b.i32(_count(len(f.scalar_parameters), p), p + ".scalar_parameters.count")
                for v in f.scalar_parameters:
                    b.i32(v)
            elif f.quantizer_type == QUANTIZER_PROJECTED:
                _legacy_lists(b, f.projected_thresholds, p + ".projected_thresholds")
                b.i32(_count(len(f.projected_parameters), p), p + ".projected_parameters.count")
                for v in f.projected_parameters:
                    b.i32(v)
                _legacy_lists(b, f.projections, p + ".projections")
            else:
                _check_legacy_tree(f, p)
                b.u8(LEGACY_TREE_LEAD_BYTE, p + ".tree_lead_byte")
                if f.tree_nodes:
                    _legacy_tree(b, f.tree_nodes, 0, p + ".tree")
                else:
                    raise LayoutError("%s: a tree needs a root" % p)
                b.u8(f.normalize, p + ".normalize")
                if f.normalize:
                    if len(f.means) != len(f.scales):
                        raise LayoutError("%s: %d means but %d scales" % (p, len(f.means), len(f.scales)))
                    b.i32(_count(len(f.means), p), p + ".means.count")
                    for v in f.means:
                        b.f32(v)
                    for v in f.scales:
                        b.f32(v)
                b.u8(f.project, p + ".project")
                if f.project:
                    m = f.projection
                    if m.c0 != 0 or m.r0 != 0:
                        raise LayoutError("%s: the older layout keeps projections from row and column 0" % p)
                    b.i32(m.r1 + 1, p + ".projection.rows")
                    b.i32(m.c1 + 1, p + ".projection.columns")
                    for row in m.rows:
                        for v in row:
                            b.f32(v)
                # The older reader derives tree_flag_2 and tree_value_2; other values have no form here.
                if f.tree_flag_2 != (1 if f.tree_value_1 >= 0 else 0):
                    raise LayoutError("%s: tree_flag_2 %d does not follow tree_value_1 %d"
                                      % (p, f.tree_flag_2, f.tree_value_1))
                if f.tree_value_2 != (f.projection.c1 + 1 if f.project else 0):
                    raise LayoutError("%s: tree_value_2 %d is not the projection width" % (p, f.tree_value_2))
                b.u8(f.tree_flag_1, p + ".tree_flag_1")
                b.i32(f.tree_value_1, p + ".tree_value_1")
            b.i32(LEGACY_EXTRA_PAIR[0], p + ".extra_pair.first")
            b.i32(LEGACY_EXTRA_PAIR[1], p + ".extra_pair.second")
            _legacy_coef(b, f.coefficient, p + ".coefficient")
            b.i32(f.y_offset, p + ".y_offset")
            b.i32(f.x_offset, p + ".x_offset")
            b.i32(len(LEGACY_EXTRA_FLAGS), p + ".extra_flags.count")
            for v in LEGACY_EXTRA_FLAGS:
                b.u8(v)
            b.i32(_count(len(f.weights), p), p + ".weights.count")
            for k, v in enumerate(f.weights):
                b.f32(v, "%s.weights%d" % (p, k))
            b.i32(_count(len(f.coefficients), p), p + ".coefficients.count")
            for k, c in enumerate(f.coefficients):
                _legacy_coef(b, c, "%s.coefficients%d" % (p, k))
    return bytes(b.data), b.spans


def write_log_likelihood_file(model):
    b = Buffer()
    b.i32(_count(len(model.tables), "stages"), "stage_count")
    for s, tables in enumerate(model.tables):
        b.i32(_count(len(tables), "tables"), "s%d.table_count" % s)
        for j, t in enumerate(tables):
            p = "s%d.t%d" % (s, j)
            b.i32(t.y_lo, p + ".y_lo")
            b.i32(t.x_lo, p + ".x_lo")
            b.i32(t.q_lo, p + ".q_lo")
            b.i32(t.y_hi, p + ".y_hi")
            b.i32(t.x_hi, p + ".x_hi")
            b.i32(t.q_hi, p + ".q_hi")
            start = len(b.data)
            for y, row in enumerate(t.cells):
                for x, cell in enumerate(row):
                    if len(cell) != t.q_hi - t.q_lo + 1:
                        raise LayoutError("%s: cell (%d, %d) does not cover the table's range" % (p, x, y))
                    b.f32s(cell)
            b.spans.append((p + ".values", start, len(b.data) - start))
    return bytes(b.data), b.spans


def write_legacy_pair(model):
    """(features.bin bytes, spans), (log_likelihood.bin bytes, spans)."""
    if len(model.tables) != len(model.features):
        raise LayoutError("features and tables have different stage counts")
    return write_features_file(model), write_log_likelihood_file(model)
