"""A toy frontal model for smoke runs on real pictures: stage 1 of two detectors trained as per-cell
naive Bayes on the small face set that Debian's python3-skimage ships. No exact test may use it."""

import numpy as np

import catalogue
import plans
import reftransform
from records import Table

FACE = "face-y0-yi60-p0-pi45-r0-ri30.3"
HEAD = "head-y0-yi45-p0-pi45-r0-ri30.4a"
# First-stage thresholds of the two catalogue rows: a position passes when its score is above them.
STAGE1_THRESHOLDS = {FACE: 1.61129, HEAD: -3.33375}
TRAIN = 80
FACES = 100
CANVAS = 96
WINDOW_AT = 32  # top-left level-0 pixel of the window in the canvas, on both axes
MID_GREY = 128


class ToyError(RuntimeError):
    pass


def lfw_subset():
    """(faces, non-faces) as uint8 arrays of 25 x 25 images; fails when the data is not on the machine."""
    try:
        from skimage import data
        images = data.lfw_subset()
    except Exception as e:  # the module or its bundled file is missing; nothing is downloaded
        raise ToyError("the face set of python3-skimage is not on this machine (%s)" % e) from None
    images = np.clip(np.round(np.asarray(images) * 255.0), 0, 255).astype(np.uint8)
    return images[:FACES], images[FACES:]


def paste(patch, entry, dx=0, dy=0, mirror=False):
    """A mid-grey canvas with the patch centred in the entry's window at (WINDOW_AT, WINDOW_AT)."""
    canvas = np.full((CANVAS, CANVAS), MID_GREY, np.uint8)
    p = patch[:, ::-1] if mirror else patch
    h, w = p.shape
    x = WINDOW_AT + (entry.window_width - w) // 2 + dx
    y = WINDOW_AT + (entry.window_height - h) // 2 + dy
    canvas[y:y + h, x:x + w] = p
    return canvas


def window_values(canvas, entry):
    kind = entry.stages[0].normalization
    values = reftransform.stage1_values(canvas, kind)
    w, h = entry.stage1_grid
    u = v = WINDOW_AT // 4
    return values.a[v - values.y0:v - values.y0 + h, u - values.x0:u - values.x0 + w]


def _variants(images, entry):
    out = []
    for img in images:
        for mirror in (False, True):
            for dy in (-1, 0, 1):
                for dx in (-1, 0, 1):
                    out.append(window_values(paste(img, entry, dx, dy, mirror), entry))
    return np.array(out)


def train(entry, faces, non_faces):
    """(thresholds, tables[j][k][code - 1]) from the training images."""
    f = _variants(faces, entry)
    n = _variants(non_faces, entry)
    pooled = np.concatenate([f.ravel(), n.ravel()])
    thresholds = [float(v) for v in np.quantile(pooled, [(i + 1) / 13.0 for i in range(12)]).astype(np.float32)]
    codes_f = reftransform.stage1_codes(reftransform.Grid(f, 0, 0), thresholds)
    codes_n = reftransform.stage1_codes(reftransform.Grid(n, 0, 0), thresholds)
    w, h = entry.stage1_grid
    tables = []
    for j in range(h):
        row = []
        for k in range(w):
            cf = np.bincount(codes_f[:, j, k], minlength=14)[1:14]
            cn = np.bincount(codes_n[:, j, k], minlength=14)[1:14]
            row.append([float(np.float32(v)) for v in np.log((cf + 1.0) / (cn + 1.0))])
        tables.append(row)
    return thresholds, tables


def score(entry, thresholds, tables, image):
    """First-stage score of the window at (WINDOW_AT, WINDOW_AT) of the image pasted into mid grey."""
    codes = reftransform.stage1_codes(reftransform.Grid(window_values(paste(image, entry), entry), 0, 0), thresholds)
    w, h = entry.stage1_grid
    return float(sum(np.float32(tables[j][k][codes[j, k] - 1]) for j in range(h) for k in range(w)))


def held_out_report(entry, thresholds, tables, faces, non_faces):
    t = STAGE1_THRESHOLDS[entry.object_name]
    above = lambda images: sum(1 for img in images if score(entry, thresholds, tables, img) > t)
    return {"faces_above": above(faces[TRAIN:]), "non_faces_above": above(non_faces[TRAIN:]),
            "held_out_each": FACES - TRAIN, "stage1_threshold": t}


def models():
    """{object name: (model, manifest details)} of the two trained models."""
    faces, non_faces = lfw_subset()
    out = {}
    for name in (FACE, HEAD):
        entry = catalogue.BY_OBJECT_NAME[name]
        thresholds, tables = train(entry, faces[:TRAIN], non_faces[:TRAIN])
        model = plans.uniform_model(entry, 0.0, plans.ALWAYS_LATER_VALUE)
        model.features[0] = [plans._scalar_feature(1000, thresholds)]
        w, h = entry.stage1_grid
        model.tables[0] = [Table(0, 0, w - 1, h - 1, 1, 13, tables)]
        report = held_out_report(entry, thresholds, tables, faces, non_faces)
        out[name] = (model, {"stage_sums": [None] + [plans.ALWAYS_LATER_VALUE] * (len(entry.stages) - 1),
                             "thresholds": thresholds, "held_out": report,
                             "trained_on": "%d faces and %d non-faces, shifted by up to 1 pixel and mirrored"
                                           % (TRAIN, TRAIN)})
    return out
