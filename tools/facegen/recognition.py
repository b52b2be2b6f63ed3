"""Recognition model folders with known behaviour, for the face library's tests and benchmarks.

A description (JSON) names models and what they hold:

  {"seed": 1,
   "models": [{"name": "face.face.y0-y0-22-b-N", "family": "lookup", "size": "small",
               "files": "both", ...family options...}]}

writes `<out>/recognition/<name>/full_model.bin` and/or `feature_log_likelihood.bin` ("files": "full",
"fallback" or "both"), three stages each, and beside them `facegen.json`: every field written (reals as
float32 bit patterns), the catalogue constants of the name, and the description.

Families (any of the nine names):
  constant   every tree a single leaf; option "codes" (per stage, per feature), else random codes
  lookup     each tree branches on the first template's symbol a, then on the second's b + code_offset,
             leaf code T[a][b]; options "tables" (per stage, per feature, rows by the alphabet's order),
             "equality" (T = 1 when a = b, else 0), "splits" (some features split on either template's
             magnitude), "unmatched" (some features leave symbols without a child, so the branch's own
             code answers), "code_offset"
  pattern    stages 1 and 2 single leaves; stage 3 one feature over level 3's LL coefficients of K cells
             of the aligned face ("cells", default PATTERN_CELLS), so that a photo with a bright block in
             one cell gives that cell's index + 1 as top symbol (patterns command); equal top symbols score
             1.0 in stage 3, unequal -1.0 (option "pattern_weight" W: W and -W)
  random     random valid trees over all of a feature's symbols and magnitudes (branches with unmatched
             symbols, splits on both templates' magnitudes, unused nodes, codes up to 65535)
Sizes: "small" (2 to 3 features per stage, 2 ordering and 1 magnitude code, 4 components, 6 products)
and "full-size" (60 features per stage, 4 ordering and 2 magnitude codes, 12 components, 45 products).
Options "features" (per stage), "ordering_codes", "magnitude_codes", "components", "products" override
the size.

Damaged copies (`damaged`): one models folder per case below <out>/<case>, listed in <out>/damaged.txt
as "<case> <file> <format> <error code>".

Test support commands (python3 recognition.py ...):
  describe DESC.json OUT       write the folders of a description
  damaged OUT                  write the damaged copies
  trees OUT SEED COUNT         random valid trees and pair cases with the codes the walk gives
  compare SIDECAR DUMP MODE    a library dump of a read model against the sidecar (MODE full|fallback)
  catalogue DUMP               the library's catalogue dump against numpy.float32 of the printed values
  template DATA EXPECTED       a template dictionary in "DATA" form against the expected fields
  cascade SIDECAR OUT SEED ROWS COLUMNS EARLY UPPER REJECT
                               random templates, thresholds and the reference scores of a block
  patterns MODELS OUT          pattern photos and the top symbols and scores they give (pattern family)
  plans OUT                    the templates a face gets per yaw and extractor type (from the catalogue)
  quantize OUT SEED COUNT      random projected components and the reference's symbols and magnitudes
  similarity MODELS OUT SEED QUERY TARGET SELF EARLY
                               random galleries over the nine models and the recognizer's reference scores
"""

import json
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import recognition_catalogue as cat  # noqa: E402
import recognition_files as rf  # noqa: E402

SIZES = {
    "small": {"features": [3, 2, 2], "ordering_codes": 2, "magnitude_codes": 1, "components": 4, "products": 6},
    "full-size": {"features": [60, 60, 60], "ordering_codes": 4, "magnitude_codes": 2, "components": 12,
                  "products": 45},
}


class DescriptionError(ValueError):
    """The description asks for something the families cannot make."""


def alphabet(components):
    """The ordering symbols a feature of d components can give: 1..d and 2d + 1..3d."""
    d = components
    return list(range(1, d + 1)) + list(range(2 * d + 1, 3 * d + 1))


def _reals(rng, n, lo=-2.0, hi=2.0):
    return [rf.f32(rng.uniform(lo, hi)) for _ in range(n)]


def _side(rng, p, shape, normalized, code_offset):
    d = shape["components"]
    return rf.Side(
        coefficient_indices=[rng.randrange(cat.COEFFICIENTS_PER_STAGE) for _ in range(p)],
        gain_indices=[rng.randrange(cat.GAINS_PER_STAGE) for _ in range(p)],
        code_offset=code_offset,
        means=_reals(rng, p) if normalized else [],
        scales=_reals(rng, p, 0.5, 2.0) if normalized else [],
        projection=rf.Matrix(0, 0, p - 1, d - 1, [_reals(rng, p) for _ in range(d)]),
        magnitude_offsets=_reals(rng, shape["magnitude_codes"], 0.0, 1.0),
        magnitude_scales=_reals(rng, shape["magnitude_codes"], 10.0, 100.0),
        magnitude_aux=rng.randrange(256),
        num_ordering_codes=shape["ordering_codes"],
        num_magnitude_codes=shape["magnitude_codes"])


def _feature(rng, shape, tree, code_offset):
    normalized = rng.random() < 0.5
    p = shape["products"]
    return rf.Feature(
        tree=tree,
        aux_a=rng.randrange(-2**31, 2**31), aux_b=rng.randrange(-2**31, 2**31),
        normalized=normalized, projected=True,
        offset=rf.f32(rng.uniform(-1.0, 1.0)), scale=rf.f32(rng.uniform(0.001, 0.5)),
        sides=[_side(rng, p, shape, normalized, code_offset), _side(rng, p, shape, normalized, rng.randrange(64))])


def lookup_tree(table, symbols, code_offset, rng=None, split_first=None, split_second=None, drop=(),
                miss_code=None):
    """Branch on the first template's symbol a, then on b + code_offset, leaf T[a][b]. split_first and
    split_second are thresholds of splits on the first and the second template's magnitude (the branch
    on b, or the leaf, is then repeated under both sides, the upper side's codes one higher); drop lists
    symbols left without a child at both branches; miss_code, when given, is what a branch answers for a
    symbol without a child."""
    root_code = miss_code if miss_code is not None else 0xFFFF if rng is None else rng.randrange(65536)
    kept = [s for s in symbols if s not in drop]

    def second(ai, bump):
        children = []
        for bi, b in enumerate(symbols):
            if b in drop:
                continue
            code = (table[ai][bi] + bump) & 0xFFFF
            if split_second is None:
                child = rf.leaf(code)
            else:
                child = rf.split(split_second, code, rf.leaf(code), rf.leaf((code + 1) & 0xFFFF))
            children.append(((b + code_offset) % 256, child))
        miss = miss_code if miss_code is not None else (table[ai][0] + 0x100 + bump) & 0xFFFF
        return rf.branch(miss, children)

    children = []
    for ai, a in enumerate(symbols):
        if a not in kept:
            continue
        if split_first is None:
            children.append((a, second(ai, 0)))
        else:
            children.append((a, rf.split(split_first, 0, second(ai, 0), second(ai, 1))))
    return rf.branch(root_code, children)


def _shape(model):
    size = model.get("size", "small")
    if size not in SIZES:
        raise DescriptionError("unknown size %r" % size)
    shape = dict(SIZES[size])
    for key in shape:
        if key in model:
            shape[key] = model[key]
    if len(shape["features"]) != cat.NUM_STAGES and not model.get("stage_count_override"):
        raise DescriptionError("%s: three stages are needed" % model["name"])
    if not 1 <= shape["magnitude_codes"] <= shape["ordering_codes"] <= shape["components"] <= 12:
        raise DescriptionError("%s: codes and components out of range" % model["name"])
    return shape


def build_stages(model, seed):
    """The stage list of one described model."""
    family = model.get("family", "constant")
    shape = _shape(model)
    rng = random.Random("%s/%s/%d" % (model["name"], family, seed))
    symbols = alphabet(shape["components"])
    n = len(symbols)
    stages = []
    for s, count in enumerate(shape["features"]):
        stage = []
        for f in range(count):
            code_offset = model.get("code_offset", rng.randrange(64))
            if family == "constant":
                codes = model.get("codes")
                code = codes[s][f] if codes else rng.randrange(65536)
                tree = rf.leaf(code)
            elif family == "lookup":
                if model.get("tables"):
                    table = model["tables"][s][f]
                elif model.get("equality"):
                    table = [[1 if a == b else 0 for b in range(n)] for a in range(n)]
                else:
                    table = [[rng.randrange(1000) for _ in range(n)] for _ in range(n)]
                split_first = split_second = None
                drop = ()
                if model.get("splits") and f % 3 == 1:
                    split_first = rng.randrange(256)
                if model.get("splits") and f % 3 == 2:
                    split_second = rng.randrange(256)
                if model.get("unmatched") and f % 2 == 1:
                    drop = tuple(rng.sample(symbols, max(1, n // 4)))
                tree = lookup_tree(table, symbols, code_offset, rng, split_first, split_second, drop,
                                   0 if model.get("equality") else None)
            elif family == "pattern":
                if s == 2 and f == 0:
                    stage.append(_pattern_feature(model))
                    continue
                tree = rf.leaf(model.get("stage_code", 100 + 10 * s + f))
            elif family == "random":
                tree = random_tree(rng, shape["ordering_codes"], shape["magnitude_codes"], symbols, 400,
                                   [(b + code_offset) % 256 for b in symbols])
            else:
                raise DescriptionError("unknown family %r" % family)
            feature = _feature(rng, shape, tree, code_offset)
            if family == "random":
                feature.offset = rf.f32(-feature.scale * 32768.0)
            if family == "pattern":
                # Small constant stages, so that the final scores stay well below the recognizer's cap.
                feature.scale, feature.offset = rf.f32(0.01), 0.0
            if family == "lookup" and not model.get("tables") and not model.get("equality"):
                # Random tables are centred, so that sums fall as well as rise along a stage.
                feature.offset = rf.f32(-feature.scale * 500.0 + rng.uniform(-1.0, 1.0))
            stage.append(feature)
        stages.append(stage)
    return stages


# LL coefficients of the third wavelet level that the pattern family's stage-3 feature reads: (x, y) in
# the level's grid over the feature region (5 x 6 for the catalogue's 40 x 48 region). Each covers about
# 8 x 8 values of the normalized image.
PATTERN_CELLS = [(0, 0), (4, 0), (0, 5), (4, 5), (2, 2), (2, 4)]
# Position of level 3's LL band in the stage's coefficient list: after 3 x 480 level-1 and 3 x 120 level-2
# values.
LEVEL3_LL_START = 3 * 20 * 24 + 3 * 10 * 12
LEVEL3_WIDTH = 5


def _pattern_feature(model):
    """Stage 3's one feature: the LL coefficients of the K pattern cells times the first gain, projected
    by the identity, so the top ordering symbol is the brightest cell's index + 1; the tree scores 1.0
    when the two templates' top symbols are equal and -1.0 when not."""
    cells = [tuple(c) for c in model.get("cells", PATTERN_CELLS)]
    k = len(cells)
    indices = [LEVEL3_LL_START + y * LEVEL3_WIDTH + x for x, y in cells]
    symbols = alphabet(k)
    table = [[1 if a == b else 0 for b in range(len(symbols))] for a in range(len(symbols))]
    identity = [[1.0 if r == c else 0.0 for c in range(k)] for r in range(k)]

    def side():
        return rf.Side(coefficient_indices=list(indices), gain_indices=[0] * k, code_offset=0,
                       projection=rf.Matrix(0, 0, k - 1, k - 1, [row[:] for row in identity]),
                       magnitude_offsets=[0.0], magnitude_scales=[1.0], num_ordering_codes=2,
                       num_magnitude_codes=1)

    # The tree's codes are 1 (equal) and 0: the feature gives +weight and -weight.
    weight = float(model.get("pattern_weight", 1.0))
    return rf.Feature(tree=lookup_tree(table, symbols, 0, None, miss_code=0), normalized=False, projected=True,
                      offset=rf.f32(-weight), scale=rf.f32(2.0 * weight), sides=[side(), side()])


def pattern_photo(model_cells, cell, size=256, background=60.0, bright=250.0, shift=60.0):
    """A photo in which a face's landmarks sit where the stage-3 alignment maps the image onto the
    normalized image unscaled and unturned (normalized point q shows photo point q + shift), with a
    bright 8 x 8 block over the LL cell given. Returns (image rows, landmarks (left eye, right eye, nose))."""
    import numpy as np

    ref = [tuple(float(v) for v in p) for p in cat.COMMON_BLOCK["reference_points"]]
    factor = float(cat.STAGE_BLOCKS[2]["scale_factor"])
    offset_y = float(cat.STAGE_BLOCKS[2]["offset_y"])
    mx = sum(p[0] for p in ref) / 3.0 * factor
    my = sum(p[1] for p in ref) / 3.0 * factor
    # centre = mean(landmarks) + (0, offset_y); the target centre of the alignment window is (19.5, 23.5).
    dx = 19.5 + shift - mx
    dy = 23.5 + shift - offset_y - my
    landmarks = [(p[0] * factor + dx, p[1] * factor + dy) for p in ref]
    image = np.full((size, size), background, dtype=np.float32)
    x3, y3 = model_cells[cell]
    x0, y0 = int(round(8 * x3 + shift)), int(round(8 * y3 + shift))
    image[y0:y0 + 8, x0:x0 + 8] = bright
    return image, landmarks


def transformed(image, landmarks, angle, scale, move):
    """The photo turned by angle degrees and scaled about its centre, then moved, with its landmarks."""
    import numpy as np
    from scipy import ndimage

    h, w = image.shape
    c = np.array([(h - 1) / 2.0, (w - 1) / 2.0])
    t = np.radians(angle)
    # Output (row, col) samples the input at R^-1 (out - c - move) / scale + c.
    rot = np.array([[np.cos(t), -np.sin(t)], [np.sin(t), np.cos(t)]])
    inv = np.linalg.inv(rot * scale)
    m = np.array([move[1], move[0]])
    out = ndimage.affine_transform(image, inv, offset=c - inv @ (c + m), order=1, mode="constant", cval=60.0)
    points = []
    for x, y in landmarks:
        p = rot @ (np.array([y, x]) - c) * scale + c + m
        points.append((float(p[1]), float(p[0])))
    return out.astype(np.float32), points


def write_pattern_cases(models_dir, out):
    """Pattern photos for the pattern model in models_dir: for each cell and a few turns, scales and moves,
    a raw float32 image (<out>/<n>.raw, rows of 256) and a line "photo <n> <size> <cell> <expected top
    symbol> <landmark x y ...>"; then "score equal <bits>" and "score unequal <bits>": the frontal
    pattern model's scores of two faces whose top symbols are equal or not (early exit off)."""
    import numpy as np
    import recognition_reference as ref

    name = MULTI_POSE_ORDER[0]
    with open(os.path.join(models_dir, "recognition", name, "facegen.json")) as f:
        sidecar = json.load(f)
    cells = [tuple(c) for c in sidecar["description"].get("cells", PATTERN_CELLS)]
    os.makedirs(out, exist_ok=True)
    lines = []
    n = 0
    for cell in range(len(cells)):
        for angle, scale, move in ((0.0, 1.0, (0, 0)), (20.0, 1.0, (5, -3)), (-30.0, 1.5, (-4, 6)),
                                   (10.0, 0.5, (0, 0)), (0.0, 2.0, (0, 0))):
            image, landmarks = pattern_photo(cells, cell)
            if (angle, scale, move) != (0.0, 1.0, (0, 0)):
                size = int(256 * max(1.0, scale))
                big = np.full((size, size), 60.0, dtype=np.float32)
                o = (size - 256) // 2
                big[o:o + 256, o:o + 256] = image
                landmarks = [(x + o, y + o) for x, y in landmarks]
                image, landmarks = transformed(big, landmarks, angle, scale, move)
            image.astype("<f4").tofile(os.path.join(out, "%d.raw" % n))
            lines.append("photo %d %d %d %d %s\n" % (n, image.shape[0], cell, cell + 1,
                                                    " ".join("%r %r" % (x, y) for x, y in landmarks)))
            n += 1
    model = _model_from_sidecar(sidecar)
    model["thresholds"] = [np.float32(-1e30)] * 3
    k_per_stage = [sum(f["sides"][0]["num_ordering_codes"] for f in st) for st in sidecar["stages"]]
    m_per_stage = [sum(f["sides"][0]["num_magnitude_codes"] for f in st) for st in sidecar["stages"]]

    def template(top):
        return [(bytes([top] + [1] * (k - 1)), bytes(m)) for k, m in zip(k_per_stage, m_per_stage)]

    for kind, b in (("equal", 1), ("unequal", 2)):
        score = ref.cascade(model, [template(1)], [template(b)], early_exit=False)[0, 0]
        lines.append("score %s %d\n" % (kind, int(np.array([score], dtype=np.float32).view(np.uint32)[0])))
    with open(os.path.join(out, "photos.txt"), "w") as f:
        f.writelines(lines)


def catalogue_json(name):
    r = cat.row(name)
    return {"name": name, "yaw_categories": list(r[1]), "reflected": list(r[2]), "is_symmetric": r[3],
            "score_scale": r[4], "score_offset": r[5], "thresholds": list(r[6]) + [cat.LAST_THRESHOLD],
            "weights": list(r[7]) + [cat.LAST_WEIGHT], "rejected_score": cat.REJECTED_SCORE}


def write_model(out, name, stages, files, extra=None):
    folder = os.path.join(out, "recognition", name)
    os.makedirs(folder, exist_ok=True)
    sidecar = {"name": name, "files": files, "catalogue": catalogue_json(name), "stages": rf.stages_json(stages)}
    if files in ("full", "both"):
        data = rf.write_full_model(stages)
        sidecar["data_offset"] = struct.unpack_from("<i", data, 4)[0]
        with open(os.path.join(folder, rf.FULL_MODEL_FILE), "wb") as f:
            f.write(data)
    if files in ("fallback", "both"):
        with open(os.path.join(folder, rf.FALLBACK_FILE), "wb") as f:
            f.write(rf.write_fallback(stages))
    if extra:
        sidecar.update(extra)
    with open(os.path.join(folder, "facegen.json"), "w") as f:
        json.dump(sidecar, f, separators=(",", ":"))
    return folder


def generate(description, out):
    seed = description.get("seed", 0)
    for model in description["models"]:
        if model["name"] not in cat.NAMES:
            raise DescriptionError("%r is not a catalogue name" % model["name"])
        files = model.get("files", "both")
        if files not in ("full", "fallback", "both"):
            raise DescriptionError("files: %r" % files)
        write_model(out, model["name"], build_stages(model, seed), files, {"description": model})


# ---- damaged copies


def _damaged_base():
    """A small lookup model with splits and unmatched symbols: the source of every damaged copy."""
    model = {"name": cat.NAMES[0], "family": "lookup", "size": "small", "splits": True, "unmatched": True}
    return build_stages(model, 0)


def _patch(data, offset, fmt, value):
    out = bytearray(data)
    struct.pack_into("<" + fmt, out, offset, value)
    return bytes(out)


def _deep_chain(depth):
    """A branch, then a chain of depth splits (each below side continuing, above side a leaf)."""
    t = rf.leaf(1)
    for _ in range(depth):
        t = rf.split(128, 0, t, rf.leaf(2))
    return rf.branch(0, [(s, t) for s in alphabet(4)])


# Offsets in full_model.bin of the first feature's fields (the table starts at 8: stage count, feature
# count, then the entry at 16; side 0 at 34, side 1 at 118, the tree reference at 202).
MAIN_DATA_OFFSET = 4
MAIN_STAGE_COUNT = 8
MAIN_FEATURE_COUNT = 12
MAIN_SIDE0 = 34
MAIN_ORDERING_CODES = MAIN_SIDE0 + 4
MAIN_MEANS = MAIN_SIDE0 + 12
MAIN_PROJECTION = MAIN_SIDE0 + 28
MAIN_COEFFICIENTS = MAIN_SIDE0 + 48
MAIN_TREE = 202
FALLBACK_FIRST_COUNT = 24  # coefficient_indices count of side 0 of the first feature


def damaged_cases():
    """(case, main bytes or None, fallback bytes or None, file, format, reader error, model error)."""
    stages = _damaged_base()
    main = rf.write_full_model(stages)
    fallback = rf.write_fallback(stages)
    n = len(main)
    cases = []

    def main_case(name, data):
        cases.append((name, data, fallback, rf.FULL_MODEL_FILE, "main", 5, 0))

    def with_tree(nodes=None, tree=None):
        changed = _damaged_base()
        if nodes is not None:
            changed[0][0].nodes_override = nodes
        if tree is not None:
            changed[0][0].nodes_override = rf.layout(tree)
        return rf.write_full_model(changed)

    main_case("wrong_magic", _patch(main, 0, "i", 0x007FD34F))
    main_case("main_cut_short", main[:n // 2])
    main_case("stage_count_past_end", _patch(main, MAIN_STAGE_COUNT, "i", 0x7FFFFFFF))
    main_case("negative_stage_count", _patch(main, MAIN_STAGE_COUNT, "i", -1))
    main_case("negative_feature_count", _patch(main, MAIN_FEATURE_COUNT, "i", -1))
    main_case("feature_count_past_end", _patch(main, MAIN_FEATURE_COUNT, "i", 1000))
    main_case("negative_array_count", _patch(main, MAIN_MEANS, "i", -1))
    main_case("array_count_past_end", _patch(main, MAIN_COEFFICIENTS, "i", n))
    main_case("array_offset_past_end", _patch(main, MAIN_COEFFICIENTS + 4, "i", n))
    main_case("negative_array_offset", _patch(main, MAIN_COEFFICIENTS + 4, "i", -4))
    main_case("tree_count_past_end", _patch(main, MAIN_TREE, "i", n))
    main_case("matrix_bound_past_end", _patch(main, MAIN_PROJECTION + 12, "i", 100000))
    main_case("negative_matrix_size", _patch(main, MAIN_PROJECTION + 12, "i", -5))
    main_case("negative_data_offset", _patch(main, MAIN_DATA_OFFSET, "i", -1))
    main_case("data_offset_past_end", _patch(main, MAIN_DATA_OFFSET, "i", n + 1))
    main_case("children_past_nodes", with_tree(nodes=[[1, 0, 3, 5, 1], [0, 1, 0, 7, 0], [0, 2, 0, 8, 0]]))
    main_case("child_before_parent", with_tree(nodes=[[1, 0, 1, 5, 0], [0, 1, 0, 7, 0]]))
    main_case("split_before_symbol", with_tree(nodes=[[2, 0, 10, 0, 1], [0, 0, 0, 1, 0], [0, 0, 0, 2, 0]]))
    main_case("code_count_above_16", _patch(main, MAIN_ORDERING_CODES, "i", 17))
    main_case("path_beyond_bound", with_tree(tree=_deep_chain(300)))
    main_case("branch_past_symbols",
              with_tree(tree=rf.branch(0, [(1, rf.branch(0, [(2, rf.branch(0, [(3, rf.branch(
                  0, [(4, rf.branch(0, [(5, rf.leaf(9))]))]))]))]))])))

    def fallback_case(name, data, reader_error=6, model_error=6):
        cases.append((name, None, data, rf.FALLBACK_FILE, "fallback", reader_error, model_error))

    fallback_case("fallback_cut_short", fallback[:len(fallback) // 2])
    short = _damaged_base()
    short[0][0].sides[0].gain_indices = short[0][0].sides[0].gain_indices[:-1]
    fallback_case("gain_indices_short", rf.write_fallback(short))
    fallback_case("fallback_negative_count", _patch(fallback, FALLBACK_FIRST_COUNT, "i", -1))
    fallback_case("fallback_count_past_end", _patch(fallback, FALLBACK_FIRST_COUNT, "i", 1 << 24))
    deep = _damaged_base()
    deep[0][0].tree = _deep_chain(300)
    fallback_case("fallback_stream_too_deep", rf.write_fallback(deep))
    wide = _damaged_base()
    wide[0][0].sides[0].num_magnitude_codes = 17
    fallback_case("fallback_code_count_above_16", rf.write_fallback(wide))
    fallback_case("stage_count_mismatch", rf.write_fallback(stages[:2]), reader_error=0, model_error=5)
    fallback_case("fallback_only", fallback, reader_error=0, model_error=0)
    cases.append(("main_stage_count_mismatch", rf.write_full_model(stages[:2]), fallback, rf.FULL_MODEL_FILE,
                  "main", 0, 0))

    # Features that the files can hold but extraction cannot use: the main file is refused by the model
    # (which falls back to the good older file), the older file alone ends the model with ERR_IO_ERROR.
    def data_case(name, change):
        changed = _damaged_base()
        change(changed[1][0])
        cases.append((name, rf.write_full_model(changed), fallback, rf.FULL_MODEL_FILE, "main", 0, 0))
        cases.append((name + "_fallback", None, rf.write_fallback(changed), rf.FALLBACK_FILE, "fallback", 0, 5))

    def side0(f):
        return f.sides[0]

    def set_attr(target, key, value):
        setattr(target, key, value)

    data_case("coefficient_index_past_list",
              lambda f: side0(f).coefficient_indices.__setitem__(0, cat.COEFFICIENTS_PER_STAGE))
    data_case("negative_coefficient_index", lambda f: side0(f).coefficient_indices.__setitem__(1, -1))
    data_case("gain_index_past_list", lambda f: f.sides[1].gain_indices.__setitem__(0, cat.GAINS_PER_STAGE))
    data_case("products_above_45", lambda f: [set_attr(s, "coefficient_indices", [0] * 46) or
                                             set_attr(s, "gain_indices", [0] * 46) for s in f.sides[:1]])
    data_case("magnitude_codes_above_ordering_codes",
              lambda f: set_attr(side0(f), "num_magnitude_codes", side0(f).num_ordering_codes + 1))
    data_case("no_magnitude_codes", lambda f: set_attr(f.sides[1], "num_magnitude_codes", 0))
    data_case("ordering_codes_above_components",
              lambda f: set_attr(f.sides[1], "num_ordering_codes", len(f.sides[1].projection.rows) + 1))
    data_case("components_above_12", lambda f: set_attr(side0(f), "projection", rf.Matrix(
        0, 0, len(side0(f).coefficient_indices) - 1, 12, [[0.5] * len(side0(f).coefficient_indices)] * 13)))
    data_case("projection_not_from_row_0", lambda f: set_attr(side0(f), "projection", rf.Matrix(
        0, 1, len(side0(f).coefficient_indices) - 1, 4, [[0.5] * len(side0(f).coefficient_indices)] * 4)))
    data_case("projection_short_of_products", lambda f: set_attr(side0(f), "projection", rf.Matrix(
        0, 0, len(side0(f).coefficient_indices) - 2, 3, [[0.5] * (len(side0(f).coefficient_indices) - 1)] * 4)))
    data_case("magnitude_offsets_short", lambda f: set_attr(side0(f), "magnitude_offsets", []))
    data_case("means_short", lambda f: [set_attr(f, "normalized", True),
                                        set_attr(side0(f), "means", [0.0]), set_attr(side0(f), "scales", [1.0]),
                                        set_attr(f.sides[1], "means", [0.0] * len(f.sides[1].coefficient_indices)),
                                        set_attr(f.sides[1], "scales", [1.0] * len(f.sides[1].coefficient_indices))])
    return cases


def write_damaged(out):
    os.makedirs(out, exist_ok=True)
    lines = []
    name = cat.NAMES[0]
    for case, main, fallback, file, form, reader_error, model_error in damaged_cases():
        folder = os.path.join(out, case, "recognition", name)
        os.makedirs(folder, exist_ok=True)
        if main is not None:
            with open(os.path.join(folder, rf.FULL_MODEL_FILE), "wb") as f:
                f.write(main)
        if fallback is not None:
            with open(os.path.join(folder, rf.FALLBACK_FILE), "wb") as f:
                f.write(fallback)
        lines.append("%s %s %s %d %d\n" % (case, os.path.join(case, "recognition", name, file), form,
                                           reader_error, model_error))
    with open(os.path.join(out, "damaged.txt"), "w") as f:
        f.writelines(lines)


# ---- random trees for the quantizer's tests


def random_tree(rng, k_o, k_m, symbols, budget=60, second_symbols=None):
    """A valid tree over pair sequences of 2 k_o symbols and 2 k_m magnitudes: branches with unmatched
    symbols, splits on both templates' magnitudes, unused nodes, codes up to 65535. With second_symbols,
    branches on the first template's symbols choose among symbols and those on the second's among
    second_symbols, with many children, so that walks reach deep."""
    left = [budget]

    def code():
        r = rng.random()
        return 0 if r < 0.1 else 65535 if r < 0.2 else rng.randrange(65536)

    def grow(read):
        left[0] -= 1
        r = rng.random()
        if left[0] <= 0:
            return rf.leaf(code())
        if 1 <= read <= 2 * k_m and r < 0.25:
            return rf.split(rng.randrange(256), code(), grow(read), grow(read))
        if read < 2 * k_o and r < 0.8:
            if second_symbols is None:
                chosen = rng.sample(symbols, rng.randrange(0, min(4, len(symbols)) + 1))
            else:
                pool = symbols if read % 2 == 0 else second_symbols
                chosen = rng.sample(pool, rng.randrange(len(pool) // 2, len(pool) + 1))
            return rf.branch(code(), [(s, grow(read + 1)) for s in chosen])
        if r < 0.9:
            return ("unused",)
        return rf.leaf(code())

    return grow(0)


def write_tree_cases(out, seed, count):
    """Per tree a line "tree k_o k_m code_offset <node hex>", then lines "case <a ordering hex>
    <a magnitude hex> <b ordering hex> <b magnitude hex> <code>", then "end"."""
    rng = random.Random(seed)
    with open(out, "w") as f:
        for t in range(count):
            k_o = rng.randrange(1, 5)
            k_m = rng.randrange(1, k_o + 1)
            code_offset = rng.choice((0, 3, 250))
            symbols = list(range(6)) + [(s + code_offset) % 256 for s in range(6)]
            tree = random_tree(rng, k_o, k_m, sorted(set(symbols)))
            nodes = rf.layout(tree)
            f.write("tree %d %d %d %s\n" % (k_o, k_m, code_offset, rf.node_bytes(nodes).hex()))
            for _ in range(40):
                a = (bytes(rng.randrange(6) for _ in range(k_o)), bytes(rng.randrange(256) for _ in range(k_m)))
                b = (bytes(rng.randrange(6) for _ in range(k_o)), bytes(rng.randrange(256) for _ in range(k_m)))
                ordering, magnitude = [], []
                for j in range(k_o):
                    ordering += [a[0][j], (b[0][j] + code_offset) % 256]
                for j in range(k_m):
                    magnitude += [a[1][j], b[1][j]]
                code = rf.walk(nodes, magnitude, ordering)
                f.write("case %s %s %s %s %d\n" % (a[0].hex(), a[1].hex(), b[0].hex(), b[1].hex(), code))
            f.write("end\n")


# ---- checks of what the library read or wrote


def compare_dump(sidecar_path, dump_path, mode):
    """Differences between the stages of a sidecar and a library dump of the same model, as lines."""
    with open(sidecar_path) as f:
        expected = json.load(f)["stages"]
    with open(dump_path) as f:
        got = json.load(f)
    problems = []

    def walk(a, b, where):
        if isinstance(a, dict) and isinstance(b, dict):
            for key in sorted(set(a) | set(b)):
                if key not in a or key not in b:
                    problems.append("%s.%s: only in %s" % (where, key, "sidecar" if key in a else "dump"))
                else:
                    walk(a[key], b[key], where + "." + key)
        elif isinstance(a, list) and isinstance(b, list):
            if len(a) != len(b):
                problems.append("%s: %d elements expected, %d read" % (where, len(a), len(b)))
            for i, (x, y) in enumerate(zip(a, b)):
                walk(x, y, "%s[%d]" % (where, i))
        elif a != b:
            problems.append("%s: expected %r, read %r" % (where, a, b))

    walk(expected, got, mode)
    return problems


def check_catalogue(dump_path):
    """Differences between the library's catalogue dump (reals as bit patterns) and float32 of the
    printed decimals."""
    import numpy as np

    def bits(text):
        return int(np.array([np.float32(text)], dtype=np.float32).view(np.uint32)[0])

    with open(dump_path) as f:
        records = json.load(f)
    problems = []

    def same(where, got, want):
        if got != want:
            problems.append("%s: read %r, expected %r" % (where, got, want))

    same("count", len(records), len(cat.ROWS))
    for r, row in zip(records, cat.ROWS):
        name, categories, reflected, symmetric, scale, offset, thresholds, weights = row
        w = r["name"]
        same(w + " name", r["name"], name)
        same(w + " yaw_categories", r["yaw_categories"], list(categories))
        same(w + " reflected", r["reflected"], [int(x) for x in reflected])
        same(w + " is_symmetric", r["is_symmetric"], int(symmetric))
        same(w + " score_scale", r["score_scale"], bits(scale))
        same(w + " score_offset", r["score_offset"], bits(offset))
        same(w + " rejected_score", r["rejected_score"], bits(cat.REJECTED_SCORE))
        same(w + " num_stages", r["num_stages"], cat.NUM_STAGES)
        same(w + " stages", len(r["stages"]), cat.NUM_STAGES)
        for s, stage in enumerate(r["stages"]):
            ws = "%s stage %d" % (w, s + 1)
            same(ws + " threshold", stage["rejection_threshold"],
                 bits(thresholds[s] if s < 2 else cat.LAST_THRESHOLD))
            same(ws + " weight", stage["score_weight"], bits(weights[s] if s < 2 else cat.LAST_WEIGHT))
            block = cat.STAGE_BLOCKS[s]
            c = cat.COMMON_BLOCK
            for k, a in enumerate(stage["arguments"]):
                wa = "%s object %d" % (ws, k + 1)
                for key in ("extraction_type", "wavelet_type", "num_levels", "scaler_filter"):
                    same(wa + " " + key, a[key], c[key])
                same(wa + " lighting_type", a["lighting_type"], block["lighting_type"])
                same(wa + " lighting_window", a["lighting_window"], list(block["lighting_window"]))
                same(wa + " alignment_window", a["alignment_window"], list(c["alignment_window"]))
                same(wa + " feature_region", a["feature_region"], list(c["feature_region"]))
                same(wa + " scale_factor", a["scale_factor"], bits(block["scale_factor"]))
                same(wa + " offset_x", a["offset_x"], bits(c["offset_x"]))
                same(wa + " offset_y", a["offset_y"], bits(block["offset_y"]))
                same(wa + " reference_points", a["reference_points"],
                     [[bits(x), bits(y)] for x, y in c["reference_points"]])
                for key in ("centre_weights", "scale_weights", "rotation_weights"):
                    same(wa + " " + key, a[key], [bits(c["weights"])] * 3)
                same(wa + " level_weights", a["level_weights"], [bits(v) for v in c["level_weights"]])
    return problems


def check_template(data_path, expected_path):
    """Differences between a template dictionary in "DATA" form and the expected fields."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "visimark"))
    import data_form

    with open(data_path, "rb") as f:
        entries = data_form.read(f.read())
    with open(expected_path) as f:
        expected = json.load(f)
    problems = []
    top = {k.decode(): (t, v) for k, t, v in entries}
    want_types = {"model": data_form.STRING, "is_reflected": data_form.INT, "argument": data_form.INT,
                  "precodes": data_form.DICTIONARY_ARRAY}
    if sorted(top) != sorted(want_types):
        problems.append("keys %r, expected %r" % (sorted(top), sorted(want_types)))
    for key, t in want_types.items():
        if key in top and top[key][0] != t:
            problems.append("%s: type %d, expected %d" % (key, top[key][0], t))
    if problems:
        return problems
    got = {"model": top["model"][1].decode(), "is_reflected": top["is_reflected"][1],
           "argument": top["argument"][1], "precodes": []}
    for block in top["precodes"][1]:
        inner = {k.decode(): (t, v) for k, t, v in block}
        if sorted(inner) != ["magnitude", "ordering"]:
            problems.append("precode keys %r" % sorted(inner))
            continue
        for key in ("ordering", "magnitude"):
            if inner[key][0] != data_form.BYTE_ARRAY:
                problems.append("precode %s: type %d, expected BYTE_ARRAY" % (key, inner[key][0]))
        got["precodes"].append([bytes(inner["ordering"][1]).hex(), bytes(inner["magnitude"][1]).hex()])
    for key in ("model", "is_reflected", "argument", "precodes"):
        if got[key] != expected[key]:
            problems.append("%s: read %r, expected %r" % (key, got[key], expected[key]))
    return problems


def _model_from_sidecar(sidecar, thresholds=None):
    c = sidecar["catalogue"]
    return {"stages": sidecar["stages"], "weights": c["weights"],
            "thresholds": thresholds if thresholds is not None else c["thresholds"],
            "score_scale": c["score_scale"], "score_offset": c["score_offset"],
            "rejected_score": c["rejected_score"]}


def _random_templates(rng, sidecar, count):
    symbols = alphabet(sidecar.get("description", {}).get("components", 4))
    out = []
    for _ in range(count):
        t = []
        for stage in sidecar["stages"]:
            k_o = sum(f["sides"][0]["num_ordering_codes"] for f in stage)
            k_m = sum(f["sides"][0]["num_magnitude_codes"] for f in stage)
            # Mostly symbols a feature can give, sometimes any byte (unmatched at every branch).
            ordering = bytes(rng.choice(symbols) if rng.random() < 0.9 else rng.randrange(256) for _ in range(k_o))
            t.append((ordering, bytes(rng.randrange(256) for _ in range(k_m))))
        out.append(t)
    return out


def write_cascade_case(sidecar_path, out, seed, n_rows, n_cols, early_exit, upper, reject):
    """Random templates for a generated model, thresholds chosen so that cells are rejected where asked
    (catalogue: the catalogue's thresholds; none: nowhere; all0: every cell before stage 0's first feature;
    mid0: after the first feature of stage 0 or 1, never in stage 2; stage2: only in stage 2), and the
    reference scores. Fails when the thresholds do not give the asked rejections."""
    import numpy as np
    import recognition_reference as ref

    with open(sidecar_path) as f:
        sidecar = json.load(f)
    rng = random.Random(seed)
    rows = _random_templates(rng, sidecar, n_rows)
    cols = _random_templates(rng, sidecar, n_cols)
    model = _model_from_sidecar(sidecar)
    thresholds = [np.float32(t) for t in model["thresholds"]]
    trace = ref.trace_values(model, rows, cols, upper)
    low = np.float32(-1e30)
    if reject == "none":
        thresholds[0] = thresholds[1] = low
    elif reject == "all0":
        thresholds[0] = np.float32(1.0)
    elif reject == "mid0":
        thresholds[0] = np.float32(min(-1e-3, np.quantile(trace[(0, len(sidecar["stages"][0]) - 1)], 0.3)))
        thresholds[1] = low
    elif reject == "stage2":
        thresholds[0] = low
        thresholds[1] = np.float32(np.float32(np.median(trace[("end", 1)])) / np.float32(model["weights"][1]))
    elif reject != "catalogue":
        raise DescriptionError("reject: %r" % reject)
    model["thresholds"] = thresholds
    where = {}
    scores = ref.cascade(model, rows, cols, upper_triangle_only=upper, early_exit=early_exit, rejections=where)
    if early_exit and reject != "catalogue":
        stages = set(where)
        ok = {"none": stages == set(),
              "all0": where.get(0) == {0} and stages == {0},
              "mid0": min(where.get(0, {1})) >= 1 and 2 not in stages and
              any(k >= 1 for i in (0, 1) for k in where.get(i, ())),
              "stage2": stages == {2}}[reject]
        if not ok:
            raise DescriptionError("rejections %r do not match %r" % (where, reject))
    bits = scores.view(np.uint32)
    with open(out, "w") as f:
        f.write("thresholds %s\n" % " ".join(str(int(np.array([t], dtype=np.float32).view(np.uint32)[0]))
                                               for t in thresholds))
        for kind, templates in (("row", rows), ("col", cols)):
            for t in templates:
                f.write("%s %s\n" % (kind, " ".join("%s %s" % (o.hex() or "-", m.hex() or "-") for o, m in t)))
        for y in range(n_rows):
            f.write("scores %s\n" % " ".join(str(int(b)) for b in bits[y]))


def write_similarity_case(models_dir, out, seed, n_query, n_target, is_self, early_exit):
    """Random galleries over the nine models of models_dir (their sidecars): per face, for every model and
    reflection, a template for each argument the face may take (some missing, some that do not fit the
    model: a stage too few, or a stage precode one symbol short), and the reference scores."""
    import numpy as np
    import recognition_reference as ref

    rng = random.Random(seed)
    sidecars = nine_sidecars(models_dir)
    query = [random_face(rng, sidecars) for _ in range(n_query)]
    target = query if is_self else [random_face(rng, sidecars) for _ in range(n_target)]
    scores = ref.similarity(nine_models(sidecars), query, target, is_self, early_exit)
    with open(out, "w") as f:
        for kind, faces in (("query", query), ("target", target)):
            for templates in faces:
                f.write("%s %d\n" % (kind, len(templates)))
                write_templates(f, templates)
        for row in scores.view(np.uint32):
            f.write("scores %s\n" % " ".join(str(int(b)) for b in row))


def nine_sidecars(models_dir):
    """The sidecars of the nine models in models_dir, in the multi-pose group's order."""
    sidecars = []
    for name in MULTI_POSE_ORDER:
        with open(os.path.join(models_dir, "recognition", name, "facegen.json")) as f:
            sidecars.append(json.load(f))
    return sidecars


def nine_models(sidecars):
    """The models as recognition_reference.similarity takes them."""
    return [(sc["name"], cat.row(sc["name"])[3], _model_from_sidecar(sc)) for sc in sidecars]


def random_face(rng, sidecars):
    """A face's templates (model, argument, reflected, precodes) over the models of the sidecars: for
    every model and reflection one per argument the face may take, some missing and some that do not fit
    the model (a stage too few, or a stage precode one symbol short)."""
    templates = []
    for sc in sidecars:
        name = sc["name"]
        symmetric = cat.row(name)[3]
        for reflected in (False, True):
            for argument in ((3,) if symmetric else (1, 2)):
                if rng.random() < 0.25:
                    continue
                precodes = _random_templates(rng, sc, 1)[0]
                r = rng.random()
                if r < 0.05:
                    precodes = precodes[:2]
                elif r < 0.1:
                    precodes[1] = (precodes[1][0][:-1], precodes[1][1])
                templates.append((name, argument, reflected, precodes))
    return templates


def write_templates(f, templates):
    """One line per template: "t <model> <argument> <reflected> <stages> <ordering hex> <magnitude hex> ..."
    ("-" for an empty byte string)."""
    for name, argument, reflected, precodes in templates:
        f.write("t %s %d %d %d %s\n" % (name, argument, int(reflected), len(precodes),
                                         " ".join("%s %s" % (o.hex() or "-", m.hex() or "-")
                                                  for o, m in precodes)))


# The multi-pose group's order (the recognizer's pass order).
MULTI_POSE_ORDER = ["face.face.y0-y0-22-b-N", "face.face.y0-yp18-25-N", "face.face.y0-yp30-25-N",
                    "face.face.yp18-yp30-25-N", "face.face.yp18-yp18-25-N", "face.face.yn18-yp30-25-N",
                    "face.face.yn18-yp18-25-N", "face.face.yp30-yp30-25-N", "face.face.yn30-yp30-25-N"]


def write_quantize_cases(out, seed, count):
    """Random projected components without ties, d from 3 to 12, with the reference's symbols and bytes:
    lines "case d k_o k_m <component bits> <offset bits> <scale bits> <ordering hex> <magnitude hex>"."""
    import numpy as np
    import recognition_reference as ref

    rng = np.random.default_rng(seed)

    def bits(values):
        return " ".join(str(int(b)) for b in np.asarray(values, dtype=np.float32).view(np.uint32))

    with open(out, "w") as f:
        for i in range(count):
            d = 3 + i % 10
            y = rng.normal(0.0, 1.0, d).astype(np.float32)
            if i % 7 == 0:
                y[rng.integers(d)] = 0.0  # a zero component (no tie: one only)
            k_o = int(rng.integers(1, d + 1))
            k_m = int(rng.integers(1, k_o + 1))
            offsets = rng.uniform(-0.5, 1.0, k_m).astype(np.float32)
            scales = rng.uniform(1.0, 400.0, k_m).astype(np.float32)
            ordering, magnitude = ref.quantize_feature(y, k_o, k_m, offsets, scales)
            f.write("case %d %d %d %s %s %s %s %s\n" % (d, k_o, k_m, bits(y), bits(offsets), bits(scales),
                                                        bytes(ordering).hex(), bytes(magnitude).hex()))


def write_plans(out):
    """Which templates a face gets, predicted from the catalogue's categories: for yaws from -40 to 40 in
    steps of 0.5 and the types frontal (tolerance 5.99), multi-pose (5.99) and fast multi-pose (0), lines
    "plan <type> <yaw> <model>:<argument>:<face index>:<reflected> ..." in list order."""
    import numpy as np

    types = {"frontal": (MULTI_POSE_ORDER[:1], 5.99, False), "multi": (MULTI_POSE_ORDER, 5.99, True),
             "fast": (MULTI_POSE_ORDER, 0.0, True)}
    with open(out, "w") as f:
        for kind, (names, tolerance, reflect) in types.items():
            tol = np.float32(tolerance)
            for step in range(-80, 81):
                yaw = np.float32(step * 0.5)
                entries = []
                for i, name in enumerate(names):
                    _, categories, _, symmetric = cat.row(name)[:4]
                    for r in ((0, 1) if reflect else (0,)):
                        y = -yaw if r else yaw
                        bits = 0
                        for k in (0, 1):
                            lo, hi = cat.YAW_RANGES[categories[k]]
                            if np.float32(np.float32(lo) - tol) <= y <= np.float32(np.float32(hi) + tol):
                                bits |= 1 << k
                        if bits == 3 and not symmetric:
                            entries += ["%d:1:0:%d" % (i, r), "%d:2:1:%d" % (i, r)]
                        elif bits:
                            entries.append("%d:%d:%d:%d" % (i, bits, 1 if bits == 2 else 0, r))
                f.write("plan %s %s %s\n" % (kind, repr(float(yaw)), " ".join(entries)))


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    command, args = argv[0], argv[1:]
    problems = []
    if command == "describe":
        with open(args[0]) as f:
            generate(json.load(f), args[1])
    elif command == "damaged":
        write_damaged(args[0])
    elif command == "trees":
        write_tree_cases(args[0], int(args[1]), int(args[2]))
    elif command == "compare":
        problems = compare_dump(args[0], args[1], args[2])
    elif command == "cascade":
        write_cascade_case(args[0], args[1], int(args[2]), int(args[3]), int(args[4]), args[5] == "1",
                           args[6] == "1", args[7])
    elif command == "similarity":
        write_similarity_case(args[0], args[1], int(args[2]), int(args[3]), int(args[4]), args[5] == "1",
                              args[6] == "1")
    elif command == "quantize":
        write_quantize_cases(args[0], int(args[1]), int(args[2]))
    elif command == "plans":
        write_plans(args[0])
    elif command == "patterns":
        write_pattern_cases(args[0], args[1])
    elif command == "catalogue":
        problems = check_catalogue(args[0])
    elif command == "template":
        problems = check_template(args[0], args[1])
    else:
        print("unknown command %r" % command, file=sys.stderr)
        return 2
    for p in problems[:40]:
        print(p)
    if len(problems) > 40:
        print("... %d more" % (len(problems) - 40))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
