"""Corrupt copies of valid model folders, one models folder per case.

Each case folder holds the 87 detection model folders; every model but the case's own is a link into
the valid `always` tree (a whole family folder when the case's model is in another family), and the case's model holds its valid source files changed exactly where the
case says. The corrupt bytes are written on purpose, past the writers' checks; the manifest names each
case, the fields it changes and the outcome the loader must give.
"""

import os
import shutil
import struct

import catalogue
import detection
import plans
import writers
from records import QUANTIZER_TREE

CASE_MODEL = "face-y0-yi60-p0-pi45-r0-ri30.3"
GROUP3_FIFTH = catalogue.head_group()[4]

VALID_DIR = "valid"
SOURCE_DIR = "sources"

LOADS_FULL = "loads_full"
LOADS_LEGACY = "loads_legacy"
FAILS = "fails"


def _le32(v):
    return struct.pack("<i", v)


class _Source:
    """The valid files of one source model, with the spans of their fields."""

    def __init__(self, name, model):
        self.name = name
        self.model = model
        self.full, self.full_spans = writers.write_full_model(model)
        (self.features, self.feature_spans), (self.tables, self.table_spans) = writers.write_legacy_pair(model)

    def file(self, which):
        return {writers.FULL_MODEL_FILE: (self.full, self.full_spans),
                writers.FEATURES_FILE: (self.features, self.feature_spans),
                writers.LOG_LIKELIHOOD_FILE: (self.tables, self.table_spans)}[which]


def _span(spans, name):
    for n, o, z in spans:
        if n == name:
            return o, z
    raise KeyError(name)


def _first_tree_feature(model, stage=1):
    for j, f in enumerate(model.features[stage]):
        if f.quantizer_type == QUANTIZER_TREE:
            return j, f
    raise KeyError("no tree feature")


def _feature_with(model, kind, n, stage=1):
    for j, f in enumerate(model.features[stage]):
        if f.quantizer_type == kind and len(f.coefficients) == n:
            return j
    raise KeyError((kind, n))


class _Case:
    def __init__(self, name, description, outcome, error=None, model=CASE_MODEL):
        self.name = name
        self.description = description
        self.outcome = outcome
        self.error = error
        self.model = model
        self.files = {}  # file name -> bytes, or None for a valid copy of the source
        self.changes = {}  # file name -> description of the change
        self.source = None
        self.folder_state = "present"


def _patch(source, which, edits):
    """edits: list of (field name, new int32 or bytes, optional (delta offset, fmt))."""
    data, spans = source.file(which)
    out = bytearray(data)
    fields = []
    for edit in edits:
        name, value = edit[0], edit[1]
        offset, size = _span(spans, name)
        if len(edit) > 2:
            delta, fmt = edit[2]
            offset += delta
            size = struct.calcsize("<" + fmt)
            packed = struct.pack("<" + fmt, value)
        elif size == 1:
            packed = struct.pack("<B", value)
        elif size == 2:
            packed = struct.pack("<H", value)
        else:
            packed = struct.pack("<i", value)
        fields.append({"field": name, "offset": offset, "size": size, "old": data[offset:offset + size].hex(),
                       "new": packed.hex()})
        out[offset:offset + size] = packed
    return bytes(out), {"kind": "patched", "fields": fields}


def _cut(source, which, length):
    data, _ = source.file(which)
    return data[:length], {"kind": "truncated", "length": length, "source_length": len(data)}


def _raw_tree_bytes(depth=None, wide=False):
    """Older-layout node trees that no writer may produce: a chain of `depth` code nodes, or a tree in
    which a node's first child lies more than 65535 entries after it."""
    out = bytearray()

    def node(kind_leaf, children_codes=None, value=0, rank=1):
        out.extend(struct.pack("<HBBB", value, rank, 0, kind_leaf))
        if children_codes is not None:
            out.append(len(children_codes))
            out.extend(c + 1 for c in children_codes)

    if depth is not None:
        for _ in range(depth):
            node(0, [0])
        node(1)
        return bytes(out)
    # Root with children A and B; A's subtree holds 65535 nodes, all appended before B's children,
    # so B's first child lies 65536 entries after B.
    node(0, [0, 1])
    node(0, list(range(255)))  # A
    for i in range(255):
        node(0, list(range(255)))
        for k in range(255):
            if i == 0 and k == 0:
                node(0, list(range(255)))
                for _ in range(255):
                    node(1)
            else:
                node(1)
    node(0, [0])  # B
    node(1)
    return bytes(out)


def _splice_tree(source, j, tree):
    """features.bin of `source` with the tree of stage 2 feature j replaced."""
    data, spans = source.file(writers.FEATURES_FILE)
    p = "s1.f%d" % j
    start = _span(spans, p + ".tree_lead_byte")[0] + 1
    end = _span(spans, p + ".normalize")[0]
    return data[:start] + tree + data[end:], {"kind": "spliced", "start": start, "end": end,
                                              "replacement_length": len(tree)}


def cases(always_src, probe_src):
    """Every case, with its files built."""
    out = []
    a, p = always_src, probe_src
    full, feat, llh = writers.FULL_MODEL_FILE, writers.FEATURES_FILE, writers.LOG_LIKELIHOOD_FILE
    data_offset = struct.unpack_from("<i", a.full, 4)[0]

    # Current layout; each case once with a valid older pair (which the loader falls back to) and once
    # without one (the loader fails opening features.bin).
    current = [
        ("bad_magic", "magic is not 7837621", lambda: _patch(a, full, [("magic", 0x12345678)])),
        ("shorter_than_12", "file of 11 bytes", lambda: _cut(a, full, 11)),
        ("data_offset_negative", "data_offset -8", lambda: _patch(a, full, [("data_offset", -8)])),
        ("data_offset_beyond", "data_offset beyond the end of the file",
         lambda: _patch(a, full, [("data_offset", len(a.full) + 4)])),
        ("array_past_end", "the weights of stage 1 end past the file",
         lambda: _patch(a, full, [("s0.f0.weights.offset", len(a.full) - data_offset)])),
        ("count_in_200_bytes", "a 200-byte file whose first stage holds 2^31 - 1 features",
         lambda: _combine(_cut(a, full, 200), [(_span(a.full_spans, "s0.feature_count")[0], 2**31 - 1)])),
        ("table_c1_below_c0", "stage 1 table: last column -2, first column 0",
         lambda: _patch(a, full, [("s0.f0.table.c1", -2)])),
        ("table_cells_overflow", "stage 1 table: 65537 x 65537 cells, beyond 32 bits",
         lambda: _patch(a, full, [("s0.f0.table.c1", 65536), ("s0.f0.table.r1", 65536)])),
        ("q_hi_below_q_lo", "stage 1 table: value range 1 .. -1",
         lambda: _patch(a, full, [("s0.f0.table.q_hi", -1)])),
        ("unaligned_offset", "the first cell of stage 1 starts 2 bytes late",
         lambda: _patch(a, full, [("s0.f0.table.cell0_0", 2)])),
        ("quantizer_type_2", "stage 1 feature of quantizer type 2",
         lambda: _patch(a, full, [("s0.f0.quantizer_type", 2)])),
    ]
    for cut in range(10, data_offset, 10):
        current.append(("header_cut_%d" % cut, "file cut at byte %d, inside the header" % cut,
                        lambda cut=cut: _cut(a, full, cut)))
    for name, text, make in current:
        for with_pair in (True, False):
            c = _Case(("full_%s" if with_pair else "full_%s_no_legacy") % name,
                      text + (" (valid older pair beside it)" if with_pair else " (no older pair)"),
                      LOADS_LEGACY if with_pair else FAILS,
                      None if with_pair else "ERR_READ_ERROR: could not open file for reading: <folder>/features.bin")
            c.source = a
            c.files[full], c.changes[full] = make()
            if with_pair:
                c.files[feat] = None
                c.files[llh] = None
            out.append(c)

    # Older layout only: the load fails.
    tj, tree_f = _first_tree_feature(p.model)
    tp = "s1.f%d" % tj
    legacy = [
        ("features_cut_4", "features.bin cut after 4 bytes", "ERR_READ_ERROR", feat, lambda: _cut(a, feat, 4)),
        ("features_cut_half", "features.bin cut at half its length", "ERR_READ_ERROR", feat,
         lambda: _cut(a, feat, len(a.features) // 2)),
        ("features_cut_last_float", "features.bin cut inside its last float", "ERR_READ_ERROR", feat,
         lambda: _cut(a, feat, len(a.features) - 2)),
        ("log_likelihood_cut_4", "log_likelihood.bin cut after 4 bytes", "ERR_READ_ERROR", llh,
         lambda: _cut(a, llh, 4)),
        ("log_likelihood_cut_half", "log_likelihood.bin cut at half its length", "ERR_READ_ERROR", llh,
         lambda: _cut(a, llh, len(a.tables) // 2)),
        ("log_likelihood_cut_last_float", "log_likelihood.bin cut inside its last float", "ERR_READ_ERROR", llh,
         lambda: _cut(a, llh, len(a.tables) - 1)),
        ("negative_stage_count", "stage count -1", "malformed", feat,
         lambda: _patch(a, feat, [("stage_count", -1)])),
        ("negative_feature_count", "stage 1 feature count -1", "malformed", feat,
         lambda: _patch(a, feat, [("s0.feature_count", -1)])),
        ("negative_list_count", "stage 1 threshold list of count -1", "malformed", feat,
         lambda: _patch(a, feat, [("s0.f0.scalar_thresholds0.count", -1)])),
        ("negative_coefficient_count", "stage 1 coefficient count -1", "malformed", feat,
         lambda: _patch(a, feat, [("s0.f0.coefficients.count", -1)])),
        ("negative_mean_count", "tree feature with mean count M = -1", "malformed", feat,
         lambda: _patch(p, feat, [(tp + ".means.count", -1)])),
        ("negative_projection_rows", "tree feature with projection rows H = -1", "malformed", feat,
         lambda: _patch(p, feat, [(tp + ".projection.rows", -1)])),
        ("negative_projection_columns", "tree feature with projection columns W = -1", "malformed", feat,
         lambda: _patch(p, feat, [(tp + ".projection.columns", -1)])),
        ("table_y_range_negative", "stage 1 table rows y_hi = y_lo - 2", "malformed", llh,
         lambda: _patch(a, llh, [("s0.t0.y_hi", -2)])),
        ("table_x_range_negative", "stage 1 table columns x_hi = x_lo - 2", "malformed", llh,
         lambda: _patch(a, llh, [("s0.t0.x_hi", -2)])),
        ("table_q_range_negative", "stage 1 table values q_hi = q_lo - 2", "malformed", llh,
         lambda: _patch(a, llh, [("s0.t0.q_hi", -1)])),
        ("orientation_4", "coefficient orientation byte 4", "ERR_UNIMPLEMENTED in read_wavelet_coef", feat,
         lambda: _patch(a, feat, [("s0.f0.coefficients0.orientation", 4)])),
    ]
    for t in (2, 3, 4, 5):
        legacy.append(("type_byte_%d" % t, "quantizer type byte %d" % t, "ERR_UNIMPLEMENTED in read_next_feature",
                       feat, lambda t=t: _patch(a, feat, [("s0.f0.quantizer_type", t)])))
    legacy += [
        ("node_kind_2", "tree node with leaf byte 0 and kind byte 2", "ERR_UNIMPLEMENTED in read_it2_node", feat,
         lambda: _patch(p, feat, [(tp + ".tree.node0.kind", 2)])),
        ("child_distance_65536", "tree whose child distance is 65536, beyond 16 bits", "malformed", feat,
         lambda: _splice_tree(p, tj, _raw_tree_bytes(wide=True))),
        ("tree_depth_100000", "degenerate tree nested 100000 deep", "malformed", feat,
         lambda: _splice_tree(p, tj, _raw_tree_bytes(depth=100000))),
        ("fewer_table_stages", "log_likelihood.bin with 4 stages, features.bin with 5", "malformed", llh,
         lambda: _patch(a, llh, [("stage_count", 4)])),
    ]
    for name, text, error, which, make in legacy:
        c = _Case("legacy_" + name, text, FAILS, error)
        c.source = p if "tree" in text or "projection" in text or "mean" in text else a
        c.files[which], c.changes[which] = make()
        other = llh if which == feat else feat
        c.files[other] = None
        out.append(c)

    # Valid bytes whose values the search cannot evaluate safely: the load fails.
    k3 = _feature_with(p.model, 1, 3)
    root = _span(p.full_spans, tp + ".tree_nodes.data")[0]
    coef0 = _span(a.full_spans, "s0.f0.coefficients.data")[0]
    semantic = [
        ("table_range_short", "stage 1 table values 1 .. 12, codes reach 13", a,
         [("s0.f0.table.q_hi", 12)]),
        ("tree_child_beyond", "root of a tree whose children lie beyond the node list", p,
         [(tp + ".tree_nodes.data", 200, (6, "H"))]),
        ("tree_child_offset_0", "code node with child_offset 0", p,
         [(tp + ".tree_nodes.data", 0, (6, "H"))]),
        ("tree_rank_n", "code node testing rank n", p,
         [(tp + ".tree_nodes.data", len(tree_f.coefficients), (2, "B"))]),
        ("band_4", "stage 1 coefficient band 4", a, [("s0.f0.coefficients.data", 4, (4, "i"))]),
        ("level_3", "stage 1 coefficient level 3", a, [("s0.f0.coefficients.data", 3, (0, "h"))]),
        ("fewer_weights", "projected feature of 3 coefficients with 2 weights", p,
         [("s1.f%d.weights.count" % k3, 2)]),
        ("fewer_stages", "4 stages in the file, 5 in the catalogue", a, [("stage_count", 4)]),
    ]
    del root, coef0
    for name, text, src, edits in semantic:
        c = _Case("semantic_" + name, text, FAILS, "rejected: the search cannot evaluate it")
        c.source = src
        c.files[full], c.changes[full] = _patch(src, full, edits)
        out.append(c)
    for name, text, w, h in (("grid_9_wide", "first-stage grid 9 x 8", 9, 8),
                             ("grid_7_high", "first-stage grid 6 x 7", 6, 7)):
        model = plans.always(catalogue.BY_OBJECT_NAME[CASE_MODEL])[0]
        model.tables[0] = [plans._uniform_table(w, h, plans.ALWAYS_STAGE1_VALUE)]
        c = _Case("semantic_" + name, text, FAILS, "rejected: the search cannot evaluate it")
        c.source = a
        c.files[full] = writers.write_full_model(model)[0]
        c.changes[full] = {"kind": "rewritten", "stage1_grid": [w, h]}
        out.append(c)

    # Folder cases.
    c = _Case("folder_mixed", "valid full_model.bin (always) beside a valid older pair (never): the current file wins",
              LOADS_FULL)
    never_src = _Source("never", plans.never(catalogue.BY_OBJECT_NAME[CASE_MODEL])[0])
    c.source = a
    c.files[full] = None
    c.files[feat] = never_src.features
    c.files[llh] = never_src.tables
    c.changes[feat] = c.changes[llh] = {"kind": "other_model", "behaviour": "never"}
    out.append(c)
    c = _Case("folder_missing", "the model's folder does not exist", FAILS,
              "ERR_READ_ERROR: could not open file for reading: <folder>/features.bin")
    c.folder_state = "missing"
    out.append(c)
    c = _Case("folder_empty", "the model's folder is empty", FAILS,
              "ERR_READ_ERROR: could not open file for reading: <folder>/features.bin")
    c.folder_state = "empty"
    out.append(c)
    c = _Case("folder_group3_fifth_missing", "the fifth head model of group 3 is missing: loading group 3 fails",
              FAILS, "ERR_READ_ERROR: could not open file for reading: <folder>/features.bin", model=GROUP3_FIFTH)
    c.folder_state = "missing"
    out.append(c)
    return out


def _combine(cut, patches):
    data, change = cut
    data = bytearray(data)
    change["fields"] = []
    for offset, value in patches:
        change["fields"].append({"offset": offset, "size": 4, "old": data[offset:offset + 4].hex(),
                                 "new": _le32(value).hex()})
        data[offset:offset + 4] = _le32(value)
    change["kind"] = "truncated_and_patched"
    return bytes(data), change


def generate(out):
    """Writes out/valid (the always tree), out/sources, one folder per case and out/manifest.json."""
    entry = catalogue.BY_OBJECT_NAME[CASE_MODEL]
    always_src = _Source("always", plans.always(entry)[0])
    probe_src = _Source("probe", plans.probe(entry, detection.model_seed(0, catalogue.ENTRIES.index(entry)))[0])
    valid = os.path.join(out, VALID_DIR)
    detection.generate(valid, default="always", preset="always")
    for src in (always_src, probe_src):
        folder = os.path.join(out, SOURCE_DIR, src.name)
        os.makedirs(folder, exist_ok=True)
        for name in (writers.FULL_MODEL_FILE, writers.FEATURES_FILE, writers.LOG_LIKELIHOOD_FILE):
            detection._write(os.path.join(folder, name), src.file(name)[0])
    manifest = {"case_model": CASE_MODEL, "valid": VALID_DIR, "cases": {}}
    for c in cases(always_src, probe_src):
        root = os.path.join(out, c.name)
        if os.path.exists(root):
            shutil.rmtree(root)
        case_entry = catalogue.BY_OBJECT_NAME[c.model]
        for e in catalogue.ENTRIES:
            folder = catalogue.model_dir(root, e)
            family = os.path.dirname(folder)
            if e.family != case_entry.family:
                # A family without the case's model is the valid one as a whole.
                if not os.path.lexists(family):
                    os.makedirs(os.path.dirname(family), exist_ok=True)
                    os.symlink(os.path.relpath(os.path.dirname(catalogue.model_dir(valid, e)),
                                               os.path.dirname(family)), family)
                continue
            os.makedirs(family, exist_ok=True)
            if e.object_name != c.model:
                os.symlink(os.path.relpath(catalogue.model_dir(valid, e), family), folder)
        folder = catalogue.model_dir(root, case_entry)
        if c.folder_state != "missing":
            os.makedirs(folder)
        for name, data in sorted(c.files.items()):
            if data is None:
                data = c.source.file(name)[0]
            detection._write(os.path.join(folder, name), data)
        manifest["cases"][c.name] = {
            "description": c.description,
            "model": c.model,
            "models_folder": c.name,
            "folder": os.path.relpath(folder, out),
            "folder_state": c.folder_state,
            "source": c.source.name if c.source else None,
            "files": sorted(c.files),
            "changes": c.changes,
            "outcome": c.outcome,
            "error": c.error,
            "corrupt_on_purpose": True,
        }
    detection.write_manifest(out, manifest)
    return manifest
