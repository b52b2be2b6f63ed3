"""Labelled faces for recognition tests on the real face library.

  python3 labelled.py write DESC.json BASE.flat OUT

DESC.json: {"labels": K, "scores": [[s00, s01, ...], ...]} (K rows of K wanted scores; the table is read
symmetrically, row i <= column j). BASE.flat: a face that the library flattened, with a template of the
frontal model. Writes

  OUT/recognition/face.face.y0-y0-22-b-N/   a frontal model of the lookup family: one feature per stage,
                                            one ordering and one magnitude code, label l showing symbol
                                            alphabet[l]; stages 1 and 2 add 0, stage 3 looks the label
                                            pair up, and its codes are chosen so that the pair stores the
                                            wanted score
  OUT/faces/<l>.flat                        the base face with every frontal template's precodes replaced
                                            by label l's symbols

and prints, for every pair i <= j, "stored i j V": the value the similarity matrix keeps for a face of
label i against one of label j, times 1024 (truncated toward zero), from recognition_reference.py.
"""

import json
import math
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "visimark"))

import data_form  # noqa: E402
import recognition as rec  # noqa: E402
import recognition_reference as ref  # noqa: E402

FRONTAL = "face.face.y0-y0-22-b-N"
# A code step moves the final score by 1/1536: every multiple of 1/1024 in reach is hit.
STEPS_PER_UNIT = 1536.0
CODES = 65536


def templates_in(entries, found):
    """Every template dictionary (as its entry list) inside a DATA tree."""
    keys = {k for k, _, _ in entries}
    if {b"model", b"is_reflected", b"argument", b"precodes"} <= keys:
        found.append(entries)
        return found
    for _, t, v in entries:
        if t == data_form.DICTIONARY:
            templates_in(v, found)
        elif t == data_form.DICTIONARY_ARRAY:
            for e in v:
                templates_in(e, found)
    return found


def field(entries, key):
    for k, _, v in entries:
        if k == key:
            return v
    raise KeyError(key)


def set_precodes(entries, precodes):
    for i, (k, t, v) in enumerate(entries):
        if k == b"precodes":
            blocks = [[(b"ordering", data_form.BYTE_ARRAY, list(o)), (b"magnitude", data_form.BYTE_ARRAY, list(m))]
                      for o, m in precodes]
            entries[i] = (k, t, blocks)


def label_precodes(symbol):
    return [(bytes([symbol]), bytes([1])) for _ in range(3)]


def build(labels, components, codes, scale, offset):
    """The stages: zero tables in stages 1 and 2, the label-pair codes in stage 3."""
    n = len(rec.alphabet(components))
    zero = [[0] * n for _ in range(n)]
    table = [[0] * n for _ in range(n)]
    for (i, j), c in codes.items():
        table[i][j] = table[j][i] = c
    model = {"name": FRONTAL, "family": "lookup", "features": [1, 1, 1], "ordering_codes": 1,
             "magnitude_codes": 1, "components": components, "products": components, "code_offset": 0,
             "tables": [[zero], [zero], [table]]}
    stages = rec.build_stages(model, 0)
    for s, stage in enumerate(stages):
        f = stage[0]
        if s < 2:
            f.scale, f.offset = rec.rf.f32(1.0 / 1024.0), 0.0
        else:
            f.scale, f.offset = rec.rf.f32(scale), rec.rf.f32(offset)
    return model, stages


def main(argv):
    if len(argv) != 4 or argv[0] != "write":
        print(__doc__)
        return 2
    with open(argv[1]) as f:
        desc = json.load(f)
    with open(argv[2], "rb") as f:
        base = data_form.read(f.read())
    out = argv[3]
    k = int(desc["labels"])
    wanted = desc["scores"]
    components = max(1, math.ceil(k / 2))
    if components > 12:
        raise SystemExit("at most 24 labels")
    symbols = rec.alphabet(components)
    frontal = [t for t in templates_in(base, []) if field(t, b"model") == FRONTAL.encode()]
    if not frontal:
        raise SystemExit("the base face has no frontal template")
    kinds = [(int(field(t, b"argument")), bool(field(t, b"is_reflected"))) for t in frontal]

    cat = rec.catalogue_json(FRONTAL)
    score_scale = float(cat["score_scale"])
    scale = 1.0 / (STEPS_PER_UNIT * score_scale)
    # Code CODES / 2 gives a final score of about 0.
    offset = float(cat["score_offset"]) / score_scale - (CODES / 2) * scale

    def stored_for(codes, i, j):
        _, stages = build(k, components, codes, scale, offset)
        model = {"stages": stages, "weights": cat["weights"], "thresholds": cat["thresholds"],
                 "score_scale": cat["score_scale"], "score_offset": cat["score_offset"],
                 "rejected_score": cat["rejected_score"]}
        face = lambda label: [(FRONTAL, a, r, label_precodes(symbols[label])) for a, r in kinds]  # noqa: E731
        values = ref.similarity([(FRONTAL, True, model)], [face(i)], [face(j)], False)
        return int(round(float(values[0, 0]) * 1024.0))

    codes = {}
    stored = {}
    for i in range(k):
        for j in range(i, k):
            target = int(math.trunc(float(wanted[i][j]) * 1024.0))
            lo, hi = 0, CODES - 1
            while lo < hi:
                mid = (lo + hi) // 2
                codes[(i, j)] = mid
                if stored_for(codes, i, j) >= target:
                    hi = mid
                else:
                    lo = mid + 1
            codes[(i, j)] = lo
            got = stored_for(codes, i, j)
            if got != target:
                raise SystemExit("labels %d and %d: stored %d, wanted %d" % (i, j, got, target))
            stored[(i, j)] = got
    _, stages = build(k, components, codes, scale, offset)
    rec.write_model(out, FRONTAL, stages, "both", {"description": {"labels": k, "codes": sorted(
        [list(p) + [c] for p, c in codes.items()])}})
    os.makedirs(os.path.join(out, "faces"), exist_ok=True)
    for label in range(k):
        for t in frontal:
            set_precodes(t, label_precodes(symbols[label]))
        with open(os.path.join(out, "faces", "%d.flat" % label), "wb") as f:
            f.write(data_form.write_block(base))
    for (i, j), v in sorted(stored.items()):
        print("stored %d %d %d" % (i, j, v))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
