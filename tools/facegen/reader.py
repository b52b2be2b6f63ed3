"""Reader of both detection model layouts, written from their reading algorithms.

It reads into the plain records of records.py and keeps every read inside the file: a count, range or
offset that points past the end, or that would size an allocation beyond what the file can hold, is
rejected with ReadError instead of being trusted. `problems` lists what a well-formed file may still
hold that the detection search cannot evaluate safely.
"""

import os
import struct

from records import (NODE_CODE, NODE_LEAF, NODE_THRESHOLD, NO_THRESHOLD, QUANTIZER_PROJECTED,
                     QUANTIZER_SCALAR, QUANTIZER_TREE, Coef, Feature, Matrix, Model, Node, Table)

MAGIC = 7837621
# Trees nested deeper than this are refused: a trained tree is a few levels deep.
MAX_TREE_DEPTH = 1000

# Kinds of failure, named after the library's error codes for them.
UNIMPLEMENTED = "ERR_UNIMPLEMENTED"
FILE_NOT_FOUND = "ERR_FILE_NOT_FOUND"
IO_ERROR = "ERR_IO_ERROR"
READ_ERROR = "ERR_READ_ERROR"


class ReadError(Exception):
    def __init__(self, kind, message):
        super().__init__("%s: %s" % (kind, message))
        self.kind = kind
        self.message = message


class _Cursor:
    def __init__(self, data, short_kind, short_message):
        self.data = data
        self.pos = 0
        self.short_kind = short_kind
        self.short_message = short_message

    def take(self, fmt):
        size = struct.calcsize("<" + fmt)
        if self.pos + size > len(self.data):
            raise ReadError(self.short_kind, self.short_message)
        value = struct.unpack_from("<" + fmt, self.data, self.pos)
        self.pos += size
        return value if len(value) > 1 else value[0]

    def i32(self):
        return self.take("i")

    def u8(self):
        return self.take("B")

    def remaining(self):
        return len(self.data) - self.pos


def _read_file(path, missing_kind, missing_message):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        raise ReadError(missing_kind, missing_message + path) from None


# ---------------------------------------------------------------- current layout


def read_full_model(path):
    data = _read_file(path, FILE_NOT_FOUND, "could not open ")
    return parse_full_model(data)


def parse_full_model(data):
    cur = _Cursor(data, IO_ERROR, "header ends before its last field")
    if cur.i32() != MAGIC:
        raise ReadError(IO_ERROR, "wrong magic")
    data_offset = cur.i32()
    if data_offset < 0 or data_offset > len(data):
        raise ReadError(IO_ERROR, "data section starts outside the file")

    def block(count, width, offset, what):
        start = data_offset + offset
        if offset < 0 or start + count * width > len(data):
            raise ReadError(IO_ERROR, "%s of %d elements at %d ends past the file" % (what, count, offset))
        if offset % 4:
            raise ReadError(IO_ERROR, "%s at offset %d is not aligned to 4 bytes" % (what, offset))
        return start

    def array(fmt, what):
        count, offset = cur.i32(), cur.i32()
        if count < 1:
            return []
        width = struct.calcsize("<" + fmt)
        start = block(count, width, offset, what)
        return [struct.unpack_from("<" + fmt, data, start + k * width) for k in range(count)]

    def floats(what):
        return [v[0] for v in array("f", what)]

    def ints(what):
        return [v[0] for v in array("i", what)]

    def coef_of(t):
        return Coef(level=t[0], level_pad=t[1], band=t[2], x=t[3], y=t[4])

    def count(what):
        # A count says how many records follow in the header; each takes at least four bytes.
        n = cur.i32()
        if n > cur.remaining() // 4:
            raise ReadError(IO_ERROR, "%s count %d is beyond what the file holds" % (what, n))
        return n

    def table():
        c0, r0, c1, r1, lo, hi = (cur.i32() for _ in range(6))
        if c1 < c0 - 1 or r1 < r0 - 1 or hi < lo - 1:
            raise ReadError(IO_ERROR, "table range is negative")
        w, h = c1 - c0 + 1, r1 - r0 + 1
        if w * h > cur.remaining() // 4:
            raise ReadError(IO_ERROR, "table of %d x %d cells is beyond what the file holds" % (w, h))
        n = hi - lo + 1
        cells = []
        for _ in range(h):
            row = []
            for _ in range(w):
                start = block(n, 4, cur.i32(), "table cell")
                row.append(list(struct.unpack_from("<%df" % n, data, start)))
            cells.append(row)
        return Table(x_lo=c0, y_lo=r0, x_hi=c1, y_hi=r1, q_lo=lo, q_hi=hi, cells=cells)

    model = Model()
    for _ in range(max(0, count("stage"))):
        features, tables = [], []
        for _ in range(max(0, count("feature"))):
            tables.append(table())
            f = Feature(feature_id=cur.i32(), quantizer_type=cur.i32())
            if f.quantizer_type not in (QUANTIZER_SCALAR, QUANTIZER_PROJECTED, QUANTIZER_TREE):
                raise ReadError(UNIMPLEMENTED, "quantizer type %d" % f.quantizer_type)
            f.x_offset, f.y_offset = cur.take("ii")
            f.coefficient = coef_of(cur.take("hhiii"))
            f.weights = floats("weights")
            f.coefficients = [coef_of(t) for t in array("hhiii", "coefficients")]
            if f.quantizer_type == QUANTIZER_SCALAR:
                f.scalar_parameters = ints("scalar parameters")
                f.scalar_thresholds = [floats("thresholds") for _ in f.coefficients]
            elif f.quantizer_type == QUANTIZER_PROJECTED:
                f.projected_parameters = ints("projected parameters")
                f.projected_thresholds = [floats("thresholds") for _ in range(max(0, count("threshold list")))]
                f.projections = [floats("projection") for _ in range(max(0, count("projection")))]
            else:
                f.normalize, f.project, f.tree_flag_1, f.tree_flag_2 = cur.take("BBBB")
                f.tree_value_1, f.tree_value_2 = cur.take("ii")
                c0, r0, c1, r1, offset = (cur.i32() for _ in range(5))
                if c1 < c0 - 1 or r1 < r0 - 1:
                    raise ReadError(IO_ERROR, "projection range is negative")
                w, h = c1 - c0 + 1, r1 - r0 + 1
                rows = []
                if w > 0 and h > 0:
                    start = block(w * h, 4, offset, "projection")
                    rows = [list(struct.unpack_from("<%df" % w, data, start + 4 * w * r)) for r in range(h)]
                f.projection = Matrix(c0, r0, c1, r1, rows)
                f.means = floats("means")
                f.scales = floats("scales")
                f.tree_nodes = [Node(*t) for t in array("BBBBHHf", "tree nodes")]
            features.append(f)
        model.features.append(features)
        model.tables.append(tables)
    return model


# ---------------------------------------------------------------- older layout

_SHORT = "error reading from file"


def read_features_file(path):
    data = _read_file(path, READ_ERROR, "could not open file for reading: ")
    return parse_features(data)


def parse_features(data):
    cur = _Cursor(data, READ_ERROR, _SHORT)

    def count(what, least_bytes):
        n = cur.i32()
        if n < 0:
            raise ReadError(IO_ERROR, "negative %s count %d" % (what, n))
        if n * least_bytes > cur.remaining():
            raise ReadError(READ_ERROR, _SHORT)
        return n

    def int_list(what):
        return [cur.i32() for _ in range(count(what, 4))]

    def float_lists(what):
        return [[cur.take("f") for _ in range(count(what, 4))] for _ in range(count(what, 4))]

    def coef():
        level = cur.i32() & 0xFF
        orientation = cur.u8()
        if orientation > 3:
            raise ReadError(UNIMPLEMENTED, "orientation %d" % orientation)
        y = cur.i32()
        x = cur.i32()
        pad = cur.i32() & 0xFF
        return Coef(level=level, band=3 - orientation, x=x, y=y, level_pad=pad)

    def tree():
        nodes = [Node()]
        stack = [(0, 1)]
        while stack:
            i, depth = stack.pop()
            if depth > MAX_TREE_DEPTH:
                raise ReadError(IO_ERROR, "tree nested deeper than %d" % MAX_TREE_DEPTH)
            n = nodes[i]
            n.value = cur.take("H")
            n.rank = (cur.u8() - 1) % 256
            kind = cur.u8()
            leaf = cur.u8()
            if leaf:
                n.type = NODE_LEAF
            elif kind == 0:
                n.type = NODE_CODE
            elif kind == 1:
                n.type = NODE_THRESHOLD
            else:
                raise ReadError(UNIMPLEMENTED, "node kind %d" % kind)
            n.threshold = cur.take("f") if n.type == NODE_THRESHOLD else NO_THRESHOLD
            if n.type == NODE_LEAF:
                continue
            c = cur.u8()
            n.child_count = c
            n.child_offset = len(nodes) - i
            if n.child_offset > 65535:
                raise ReadError(IO_ERROR, "child distance %d beyond 16 bits" % n.child_offset)
            for _ in range(c):
                nodes.append(Node(code=(cur.u8() - 1) % 256))
            # Pre-order: the first child's subtree is read before the second child.
            stack.extend((k, depth + 1) for k in range(i + n.child_offset + c - 1, i + n.child_offset - 1, -1))
        return nodes

    def feature():
        f = Feature(feature_id=cur.i32(), quantizer_type=0)
        int_list("extra list")
        int_list("extra list")
        cur.i32()
        f.quantizer_type = cur.u8()
        if f.quantizer_type == QUANTIZER_SCALAR:
            f.scalar_thresholds = float_lists("threshold")
            f.scalar_parameters = int_list("parameter")
        elif f.quantizer_type == QUANTIZER_PROJECTED:
            f.projected_thresholds = float_lists("threshold")
            f.projected_parameters = int_list("parameter")
            f.projections = float_lists("projection")
        elif f.quantizer_type == QUANTIZER_TREE:
            cur.u8()
            f.tree_nodes = tree()
            f.normalize = cur.u8()
            if f.normalize:
                m = count("mean", 8)
                f.means = [cur.take("f") for _ in range(m)]
                f.scales = [cur.take("f") for _ in range(m)]
            f.project = cur.u8()
            if f.project:
                h = count("projection row", 0)
                w = count("projection column", 0)
                if h * w * 4 > cur.remaining():
                    raise ReadError(READ_ERROR, _SHORT)
                f.projection = Matrix(0, 0, w - 1, h - 1, [[cur.take("f") for _ in range(w)] for _ in range(h)])
                f.tree_value_2 = w
            f.tree_flag_1 = cur.u8()
            f.tree_value_1 = cur.i32()
            f.tree_flag_2 = 1 if f.tree_value_1 >= 0 else 0
        else:
            raise ReadError(UNIMPLEMENTED, "quantizer type %d" % f.quantizer_type)
        cur.take("ii")
        f.coefficient = coef()
        f.y_offset = cur.i32()
        f.x_offset = cur.i32()
        n = count("flag", 1)
        cur.take("%dB" % n) if n else None
        f.weights = [cur.take("f") for _ in range(count("weight", 4))]
        f.coefficients = [coef() for _ in range(count("coefficient", 17))]
        return f

    stages = []
    for _ in range(count("stage", 4)):
        stages.append([feature() for _ in range(count("feature", 4))])
    return stages


def read_log_likelihood_file(path):
    data = _read_file(path, READ_ERROR, "could not open file for reading: ")
    return parse_log_likelihood(data)


def parse_log_likelihood(data):
    cur = _Cursor(data, READ_ERROR, _SHORT)
    stages = []
    for _ in range(max(0, cur.i32())):
        tables = []
        for _ in range(max(0, cur.i32())):
            y_lo, x_lo, q_lo, y_hi, x_hi, q_hi = cur.take("6i")
            if y_hi < y_lo - 1 or x_hi < x_lo - 1 or q_hi < q_lo - 1:
                raise ReadError(IO_ERROR, "table range is negative")
            w, h, n = x_hi - x_lo + 1, y_hi - y_lo + 1, q_hi - q_lo + 1
            if w * h * n * 4 > cur.remaining():
                raise ReadError(READ_ERROR, _SHORT)
            cells = [[list(cur.take("%df" % n)) if n > 1 else ([cur.take("f")] if n == 1 else [])
                      for _ in range(w)] for _ in range(h)]
            tables.append(Table(x_lo=x_lo, y_lo=y_lo, x_hi=x_hi, y_hi=y_hi, q_lo=q_lo, q_hi=q_hi, cells=cells))
        stages.append(tables)
    return stages


def read_legacy_model(features_path, log_likelihood_path):
    return Model(features=read_features_file(features_path), tables=read_log_likelihood_file(log_likelihood_path))


def read_model_folder(folder):
    """What the loader does with a model folder: the current file, else the older pair."""
    try:
        return read_full_model(os.path.join(folder, "full_model.bin")), "full"
    except ReadError:
        pass
    return read_legacy_model(os.path.join(folder, "features.bin"), os.path.join(folder, "log_likelihood.bin")), "legacy"


# ---------------------------------------------------------------- what the search can evaluate

FIRST_STAGE_WIDTHS = (4, 5, 6, 7, 8)
FIRST_STAGE_HEIGHTS = (5, 6, 8, 9, 10)


def _codes(f):
    """The quantized values a feature's quantizer can produce, as a range, or None when unknown."""
    if f.quantizer_type == QUANTIZER_SCALAR:
        return (1, 1 + len(f.scalar_thresholds[0])) if f.scalar_thresholds else None
    if f.quantizer_type == QUANTIZER_PROJECTED:
        radix = 1
        top = 1
        for lst in f.projected_thresholds:
            top += radix * len(lst)
            radix *= len(lst) + 1
        return (1, top)
    values = [n.value for n in f.tree_nodes]
    return (min(values), max(values)) if values else None


def problems(model, entry=None):
    """What keeps the search from evaluating this model safely; an empty list when nothing does."""
    out = []
    if entry is not None and len(model.features) < len(entry.stages):
        out.append("%d stages in the file, %d in the catalogue" % (len(model.features), len(entry.stages)))
    for s, features in enumerate(model.features):
        for j, f in enumerate(features):
            p = "stage %d feature %d" % (s + 1, j)
            t = model.tables[s][j] if s < len(model.tables) and j < len(model.tables[s]) else None
            if t is None:
                out.append(p + ": no table")
                continue
            if len(f.weights) < len(f.coefficients):
                out.append(p + ": fewer weights than coefficients")
            for c in f.coefficients:
                if c.level not in (1, 2) or not 0 <= c.band <= 3:
                    out.append(p + ": level %d band %d" % (c.level, c.band))
            codes = _codes(f)
            if codes is None or codes[0] < t.q_lo or codes[1] > t.q_hi:
                out.append(p + ": table range %d..%d does not cover the codes %s" % (t.q_lo, t.q_hi, codes))
            if f.quantizer_type == QUANTIZER_TREE:
                n = len(f.coefficients)
                for i, node in enumerate(f.tree_nodes):
                    if node.type == NODE_LEAF:
                        continue
                    if node.rank >= n:
                        out.append(p + ": node %d rank %d of %d" % (i, node.rank, n))
                    if node.child_offset == 0:
                        out.append(p + ": node %d child_offset 0" % i)
                    count = 2 if node.type == NODE_THRESHOLD else node.child_count
                    if i + node.child_offset + count > len(f.tree_nodes):
                        out.append(p + ": node %d children beyond the node list" % i)
            if s == 0 and j == 0:
                w, h = t.x_hi - t.x_lo + 1, t.y_hi - t.y_lo + 1
                if w not in FIRST_STAGE_WIDTHS or h not in FIRST_STAGE_HEIGHTS or t.x_lo or t.y_lo:
                    out.append(p + ": first-stage grid %d x %d" % (w, h))
    return out
