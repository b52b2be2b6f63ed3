"""The engine preset and its photos: a face drawing, detection models that fire on it under the engine's
detection settings, and a frontal recognition folder whose templates tell the drawing's identities apart.

The drawing is defined in face units around the face centre; a face of scale s is drawn with s pixels per
unit. The frontal face model's 24 x 32 window covers the face at scale 1, so a face of scale 2^(L/4) fills
the window at pyramid level L (4 levels per octave). The engine searches from level 3 up, with the early
stop and the coarse-to-fine pass: the zero-roll frontal face and head models run over every level, and
the landmark models run in the small regions around the face that the landmark search derives from the
face's scale (eyes and nose base at about half the face's scale, pyramid levels L - 6 to L - 2).

Every first-stage cell of a firing model scores +1 for the codes that the drawing gives there, over small
shifts and scale changes and over every identity, and a penalty for any other code; cells whose codes
vary too much do not count. Later stages are constant, so a window fires when enough cells agree. Every
other detection model is `never`.

The identity is a bright block in one cell of the aligned face that the pattern recognition family reads
(recognition.PATTERN_CELLS): equal identities give the same top symbol, so the frontal model scores one
value for faces of one identity and another for faces of two.
"""

import json
import os

import numpy as np

import catalogue
import detection
import plans
import recognition
import recognition_catalogue as rcat
import reftransform
from records import Table

FACE_MODEL = "face-y0-yi60-p0-pi45-r0-ri30.3"
HEAD_MODEL = "head-y0-yi45-p0-pi45-r0-ri30.4a"
LEFT_EYE_MODEL = "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2"
RIGHT_EYE_MODEL = "right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2"
NOSE_MODEL = "nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2"
# The coarse pass of the engine's search runs only the zero-roll models of the library's list, which
# names no frontal head model of the catalogue (it names "head-y0-yi60", the catalogue's frontal head is
# "head-y0-yi45"): the two half-profile heads find the drawing first, and the frontal head then runs in the
# squares around their hits.
HALF_LEFT_HEAD_MODEL = "head-yn45-yi45-p0-pi45-r0-ri30.5"
HALF_RIGHT_HEAD_MODEL = "head-yp45-yi45-p0-pi45-r0-ri30.5"
# Where each half-profile head sees the face centre, from the pose model's offsets into the frontal
# head's frame (face units, times the detection's scale): its window centre lies at the face centre less
# that offset, so that its detection lands on the face centre when moved into the frontal frame.
HALF_HEAD_OFFSETS = {HALF_LEFT_HEAD_MODEL: (-4.120917, -0.7280126), HALF_RIGHT_HEAD_MODEL: (4.2107906, -0.7629307)}
FIRING = (HALF_RIGHT_HEAD_MODEL, HEAD_MODEL, HALF_LEFT_HEAD_MODEL, FACE_MODEL, LEFT_EYE_MODEL, RIGHT_EYE_MODEL,
          NOSE_MODEL)
FRONTAL_RECOGNIZER = "face.face.y0-y0-22-b-N"

BACKGROUND = 90.0
FACE_VALUE = 160.0
EYE_VALUE = 20.0
NOSE_VALUE = 40.0
IDENTITY_VALUE = 255.0

# Geometry in face units, x to the right and y down from the face centre. "Left" is the subject's: the
# left eye lies on the image's right. The eyes and the nose base form the triangle of the recognizer's
# reference points, so the aligned face is neither sheared nor squeezed.
LEFT_EYE = (5.5, 1.0)
RIGHT_EYE = (-5.5, 1.0)
# The reported face box: the head models' window at scale 1. The library reports a frontal face's
# centre 0.05 window heights below the head window's centre, so the heads see the face centre that far
# above their own.
FACE_BOX = (32.0, 40.0)
REPORTED_DROP = 0.05 * FACE_BOX[1]


def _reference():
    ref = [tuple(float(v) for v in p) for p in rcat.COMMON_BLOCK["reference_points"]]
    factor = float(rcat.STAGE_BLOCKS[2]["scale_factor"])
    return [(x * factor, y * factor) for x, y in ref], float(rcat.STAGE_BLOCKS[2]["offset_y"])


def _nose():
    (lx, ly), (rx, ry), (nx, ny) = _reference()[0]
    a = (LEFT_EYE[0] - RIGHT_EYE[0]) / (lx - rx)
    mid = ((lx + rx) / 2.0, (ly + ry) / 2.0)
    return (a * (nx - mid[0]), LEFT_EYE[1] + a * (ny - mid[1]))


NOSE = _nose()
EYE_SIZE = (4.0, 3.0)
NOSE_SIZE = (4.0, 2.5)


def _aligned_to_units():
    """(a, aligned mean, unit mean): aligned point q lies at a * (q - aligned mean) + unit mean."""
    ref, offset_y = _reference()
    a = (LEFT_EYE[0] - RIGHT_EYE[0]) / (ref[0][0] - ref[1][0])
    aligned_mean = (19.5, 23.5 - offset_y)
    pts = (LEFT_EYE, RIGHT_EYE, NOSE)
    unit_mean = (sum(p[0] for p in pts) / 3.0, sum(p[1] for p in pts) / 3.0)
    return a, aligned_mean, unit_mean


IDENTITY_MARGIN = 3


def identity_rect(identity):
    """The identity block in face units: the 8 x 8 aligned cell that the pattern family reads."""
    a, am, um = _aligned_to_units()
    x3, y3 = recognition.PATTERN_CELLS[identity]
    # One aligned pixel wider than the cell on every side, so that a landmark found a little off the
    # drawn one still leaves the block over its cell.
    x0, y0 = a * (8 * x3 - IDENTITY_MARGIN - am[0]) + um[0], a * (8 * y3 - IDENTITY_MARGIN - am[1]) + um[1]
    side = 8 + 2 * IDENTITY_MARGIN
    return (x0, y0, x0 + side * a, y0 + side * a)


def _face_rect():
    # The bright face covers the aligned 40 x 48 region with a margin of 2.5 units (the reach of the
    # recognizer's coarsest coefficients) and stays inside the head window.
    a, am, um = _aligned_to_units()
    x0, y0 = a * (0 - am[0]) + um[0], a * (0 - am[1]) + um[1]
    x1, y1 = a * (40 - am[0]) + um[0], a * (48 - am[1]) + um[1]
    # Symmetric about the face centre, so that the windows that fire best are centred on it.
    half_w = max(-(x0 - 2.5), x1 + 2.5)
    half_h = max(-(y0 - 2.5), y1 + 2.5)
    return (-half_w, -half_h, half_w, half_h)


FACE_RECT = _face_rect()


def _centred(c, size):
    return (c[0] - size[0] / 2.0, c[1] - size[1] / 2.0, c[0] + size[0] / 2.0, c[1] + size[1] / 2.0)


def elements(identity):
    """The drawing's rectangles (x0, y0, x1, y1, value) in face units, painted in order."""
    out = [FACE_RECT + (FACE_VALUE,)]
    if identity is not None:
        out.append(identity_rect(identity) + (IDENTITY_VALUE,))
    out.append(_centred(LEFT_EYE, EYE_SIZE) + (EYE_VALUE,))
    out.append(_centred(RIGHT_EYE, EYE_SIZE) + (EYE_VALUE,))
    out.append(_centred(NOSE, NOSE_SIZE) + (NOSE_VALUE,))
    return out


def _coverage(lo, hi, n):
    j = np.arange(n, dtype=np.float64)
    return np.clip(np.minimum(hi, j + 1.0) - np.maximum(lo, j), 0.0, 1.0)


def paint(image, cx, cy, scale, identity):
    """Paints one drawing (float64 image, in place) with pixel areas covered exactly: a pixel (i, j)
    spans [j, j + 1) x [i, i + 1), so the face centre (cx, cy) is a point between pixels when whole."""
    h, w = image.shape
    for x0, y0, x1, y1, value in elements(identity):
        cov = np.outer(_coverage(cy + y0 * scale, cy + y1 * scale, h), _coverage(cx + x0 * scale, cx + x1 * scale, w))
        image *= 1.0 - cov
        image += cov * value


def geometry(cx, cy, scale):
    """Box [left, top, width, height], eye and nose points of a drawing, in its picture's pixels (pixel
    centres at whole coordinates, so a point p in drawing coordinates is the pixel position p - 0.5)."""
    w, h = FACE_BOX[0] * scale, FACE_BOX[1] * scale
    pt = lambda p: [cx + p[0] * scale - 0.5, cy + p[1] * scale - 0.5]
    return {"box": [cx - w / 2.0 - 0.5, cy - h / 2.0 - 0.5, w, h], "center": pt((0.0, 0.0)),
            "left_eye": pt(LEFT_EYE), "right_eye": pt(RIGHT_EYE), "nose": pt(NOSE)}


# ---------------------------------------------------------------- models

# How each firing model sees the drawing: the face units per window pixel at its own level (the face
# and head models at the face's scale, the landmarks at half of it) and the window centre's position in
# face units.
# The landmark search reports an eye about this far (face units) right of and below the window that
# fired on it (measured through the C interface over faces of scales 2 to 4): the eye models are designed
# with the eye that far from their window's centre, so that the reported eye is the drawn one.
EYE_REPORT_OFFSET = (1.8, 0.8)
DESIGN = {
    FACE_MODEL: (1.0, (0.0, -REPORTED_DROP)),
    HEAD_MODEL: (1.0, (0.0, -REPORTED_DROP)),
    HALF_LEFT_HEAD_MODEL: (1.0, (-HALF_HEAD_OFFSETS[HALF_LEFT_HEAD_MODEL][0],
                                 -HALF_HEAD_OFFSETS[HALF_LEFT_HEAD_MODEL][1] - REPORTED_DROP)),
    HALF_RIGHT_HEAD_MODEL: (1.0, (-HALF_HEAD_OFFSETS[HALF_RIGHT_HEAD_MODEL][0],
                                  -HALF_HEAD_OFFSETS[HALF_RIGHT_HEAD_MODEL][1] - REPORTED_DROP)),
    LEFT_EYE_MODEL: (2.0, (LEFT_EYE[0] - EYE_REPORT_OFFSET[0], LEFT_EYE[1] - EYE_REPORT_OFFSET[1])),
    RIGHT_EYE_MODEL: (2.0, (RIGHT_EYE[0] - EYE_REPORT_OFFSET[0], RIGHT_EYE[1] - EYE_REPORT_OFFSET[1])),
    NOSE_MODEL: (2.0, NOSE),
}
# The renderings each model's table accepts: shifts (window pixels at the model's level), scale changes
# and the codes either side of each seen code. The heads run over whole pyramid levels and are kept
# sharp, so that a drawing fires at one level and one place; the landmarks run only in small regions
# around the face and are kept lenient.
# "agree", when given, is the share of the counted cells that must agree: every counted cell's entries
# are lowered by one bias so that the catalogue's first-stage threshold is met exactly when the cells'
# plain sum reaches that share of their count. The coarse heads also accept the drawing up to a level
# smaller than designed: the squares of the coarse-to-fine pass then always reach the frontal head's
# level, also when the coarse hit's level is truncated down by one.
HEAD_TOLERANCE = {"shifts": (-2.0, -1.0, 0.0, 1.0, 2.0), "scales": (0.97, 1.0, 1.03), "codes": 0, "agree": None}
COARSE_TOLERANCE = {"shifts": (-2.0, -1.0, 0.0, 1.0, 2.0), "scales": (0.84, 0.88, 0.92, 0.96, 1.0, 1.03), "codes": 0,
                    "agree": None, "confidence": 1.0}
LANDMARK_TOLERANCE = {"shifts": (-2.0, -1.0, 0.0, 1.0, 2.0), "scales": (0.9, 1.0, 1.1), "codes": 1, "agree": None}
# The coarse heads report a low confidence (about "confidence"): a face whose group holds no frontal head
# stays below the engine's detection threshold and is dropped, and the frontal head decides the face's
# position. Their stage multipliers and thresholds and confidence offset and scale, from the catalogue:
COARSE_CHAINS = {
    "head-yp45-yi45-p0-pi45-r0-ri30.5": ((1.96, 0.355), (0.25, -0.955), (4.0, 0.00999999), (2.0, -0.678125),
                                         (1.0, -6.0), -9.87, 0.0535046),
    "head-yn45-yi45-p0-pi45-r0-ri30.5": ((0.98, 0.2475), (0.5, -0.6525), (0.25, 0.785), (4.0, -0.623125),
                                         (1.0, -6.0), -3.89, 0.139276),
}
COARSE_STAGE1_SCALE = 0.02
# First-stage thresholds of the firing models, from the catalogue.
STAGE1_THRESHOLDS = {
    "face-y0-yi60-p0-pi45-r0-ri30.3": 1.61129,
    "head-y0-yi45-p0-pi45-r0-ri30.4a": -3.33375,
    "head-yn45-yi45-p0-pi45-r0-ri30.5": 0.2475,
    "head-yp45-yi45-p0-pi45-r0-ri30.5": 0.355,
    "left_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2": 1.0675,
    "nose_base-y0-yi45-p0-pi45-r0-ri20.2d_n2": 2.79125,
    "right_eye-y0-yi45-p0-pi45-r0-ri20.2d_n2": 0.250625,
}
WIDEST = 6  # a cell whose accepted codes span more than this does not count
MISMATCH = -4.0
PLAIN_VALUE = -1.0
PLAIN_SHARE = 0.34  # a cell that looks plain in at most this share of the renderings rejects plain codes
DOWN_LPF = 2  # the scaler's low-pass row of the firing models (the catalogue's down_lpf)
MARGIN = 20  # window pixels of background around the window in the design pictures


def _design_values(entry, kind, pixels, centre, shift, factor, identity):
    """First-stage values of the window cells of one model on one rendering of the drawing.

    A model that runs at whole pyramid levels (the heads) sees an octave reduction of a photo with twice
    the detail: the drawing is rendered at twice the scale, filtered with the pyramid's low-pass row and
    the scaler's row and halved, as the pyramid makes level L + 4 from level L. The landmarks see the
    face cut-out at the photo's own resolution."""
    ww, wh = entry.window_width, entry.window_height
    octave = entry.family != catalogue.LANDMARK_FAMILY
    up = 2 if octave else 1
    size_w, size_h = (ww + 2 * MARGIN) * up, (wh + 2 * MARGIN) * up
    img = np.full((size_h, size_w), BACKGROUND)
    s = pixels * factor * up
    # Window top-left at (MARGIN, MARGIN) of the design's level; its centre (in drawing coordinates)
    # at MARGIN + half.
    wx, wy = (MARGIN + ww / 2.0 + shift[0]) * up, (MARGIN + wh / 2.0 + shift[1]) * up
    paint(img, wx - centre[0] * s, wy - centre[1] * s, s, identity)
    img = img.astype(np.float32)
    if octave:
        img = reftransform.filter5(img, reftransform.INITIAL_LPF)
        img = reftransform.filter5(img, DOWN_LPF)[::2, ::2]
        values = reftransform.normalized_transform(
            reftransform.wavelet_transform(reftransform.level0(img, (ww, wh), kernel_index=0)), kind)[1]["ll"]
    else:
        values = reftransform.stage1_values(img, kind, (ww, wh))
    u, v = MARGIN // 4, MARGIN // 4
    gw, gh = entry.stage1_grid
    return values.a[v - values.y0:v - values.y0 + gh, u - values.x0:u - values.x0 + gw]


def _later_values(name, low, high, confidence):
    """Constant values of stages 2 to n of a coarse head, so that a window passing stage 1 with a sum
    between low and high passes every stage and ends near the given confidence."""
    *stages, offset, scale = COARSE_CHAINS[name]
    lo, hi = low * stages[0][0], high * stages[0][0]
    values = []
    for multiplier, threshold in stages[1:-1]:
        v = float(np.float32(threshold - lo + 1.0))
        values.append(v)
        lo, hi = (lo + v) * multiplier, (hi + v) * multiplier
    multiplier, threshold = stages[-1]
    target = confidence / scale + offset
    v = float(np.float32(target / multiplier - (lo + hi) / 2.0))
    if lo + v < threshold:
        raise plans.PlanError("%s: no last stage value reaches confidence %g" % (name, confidence))
    values.append(v)
    return values


def _flat_values(entry, kind):
    """First-stage values of windows that hold one grey level (background, face, identity block):
    what a window gives on a plain part of a photo or past its edge."""
    ww, wh = entry.window_width, entry.window_height
    gw, gh = entry.stage1_grid
    out = []
    for value in (BACKGROUND, FACE_VALUE, IDENTITY_VALUE):
        img = np.full((wh + 2 * MARGIN, ww + 2 * MARGIN), value, np.float32)
        values = reftransform.stage1_values(img, kind, (ww, wh))
        u = v = MARGIN // 4
        out.append(values.a[v - values.y0:v - values.y0 + gh, u - values.x0:u - values.x0 + gw])
    return np.stack(out)


def engine_model(entry, identities):
    """A model of the engine preset: each first-stage cell scores +1 for the codes that the drawing gives
    there over small shifts, scale changes and every identity, 0 for such a code that a plain window
    gives too, and a penalty for any other code; later stages are constant."""
    kind = entry.stages[0].normalization
    pixels, centre = DESIGN[entry.object_name]
    tolerance = (LANDMARK_TOLERANCE if entry.family == catalogue.LANDMARK_FAMILY else
                 COARSE_TOLERANCE if entry.object_name in HALF_HEAD_OFFSETS else HEAD_TOLERANCE)
    seen = []
    for identity in list(range(identities)) + [None]:
        for factor in tolerance["scales"]:
            for dx in tolerance["shifts"]:
                for dy in tolerance["shifts"]:
                    seen.append(_design_values(entry, kind, pixels, centre, (dx, dy), factor, identity))
    seen = np.stack(seen)
    flat = _flat_values(entry, kind)
    lo, hi = float(seen.min()), float(seen.max())
    span = max(hi - lo, 1e-3)
    thresholds = [float(np.float32(lo + span * (i + 0.5) / 12.0)) for i in range(12)]
    t32 = np.asarray(thresholds, np.float32)
    codes = 1 + np.searchsorted(t32, seen.astype(np.float32), side="right")
    flat_codes = set(int(c) for c in (1 + np.searchsorted(t32, flat.astype(np.float32), side="right")).ravel())
    gw, gh = entry.stage1_grid
    cells, accepted = [], []
    telling = rejecting = 0
    for j in range(gh):
        row, acc_row = [], []
        for k in range(gw):
            near = set()
            for c in set(int(c) for c in codes[:, j, k]):
                near.update(q for q in range(c - tolerance["codes"], c + tolerance["codes"] + 1) if 1 <= q <= 13)
            # How often the drawing itself looks plain in this cell: a cell that mostly does tells
            # nothing; one that seldom does rejects the plain codes outright, one in between only mildly.
            plain_share = float(np.mean([int(c) in flat_codes for c in codes[:, j, k]]))
            if len(near) > WIDEST or plain_share > 0.5 or not (near - flat_codes):
                row.append([plans.PATTERN_DONT_CARE_VALUE] * 13)
                acc_row.append(None)
                continue
            rejects = plain_share <= PLAIN_SHARE
            telling += 1
            rejecting += rejects
            plain_value = MISMATCH if rejects else PLAIN_VALUE
            row.append([plans.PATTERN_MATCH_VALUE if q in near and q not in flat_codes else
                        plain_value if q in flat_codes and q in near else MISMATCH for q in range(1, 14)])
            acc_row.append(sorted(near))
        cells.append(row)
        accepted.append(acc_row)
    if telling < 4 or rejecting < 2:
        raise plans.PlanError("%s: %d cells tell the drawing apart, %d reject a plain window"
                              % (entry.object_name, telling, rejecting))
    threshold = STAGE1_THRESHOLDS[entry.object_name]
    unit = COARSE_STAGE1_SCALE if tolerance.get("confidence") is not None else 1.0
    if tolerance["agree"] is not None:
        bias = float(np.float32((unit * tolerance["agree"] * telling - threshold) / telling))
    else:
        # The same windows pass as with unscaled entries: a plain sum of at least the threshold.
        bias = float(np.float32(threshold * (unit - 1.0) / telling))
    cells = [[[float(np.float32(unit * v - bias)) for v in cell] if acc is not None else cell
              for cell, acc in zip(row, acc_row)] for row, acc_row in zip(cells, accepted)]
    model = plans.uniform_model(entry, 0.0, plans.ALWAYS_LATER_VALUE)
    if tolerance.get("confidence") is not None:
        top = unit * telling - bias * telling
        for stage, value in zip(model.tables[1:], _later_values(entry.object_name, threshold, top,
                                                                tolerance["confidence"])):
            stage[0].cells[0][0] = [value] * len(stage[0].cells[0][0])
    model.features[0] = [plans._scalar_feature(1000, thresholds)]
    model.tables[0] = [Table(0, 0, gw - 1, gh - 1, 1, 13, cells)]
    return model, {"stage_sums": [None] + [plans.ALWAYS_LATER_VALUE] * (len(entry.stages) - 1),
                   "cared_cells": telling, "rejecting_cells": rejecting, "accepted_codes": accepted,
                   "plain_codes": sorted(flat_codes), "thresholds": thresholds, "mismatch": MISMATCH, "plain_value": PLAIN_VALUE,
                   "tolerance": tolerance, "bias": bias, "normalization": kind, "design_pixels_per_unit": pixels, "design_centre": list(centre)}


# ---------------------------------------------------------------- recognition

# Weight of the pattern family's identity feature: two faces of one identity then score about 10, and
# faces of two identities below -1.4.
IDENTITY_WEIGHT = 37.75
STAGE_CODE = 50
IDENTITIES = 4


def recognition_description(identities):
    return {"models": [{"name": FRONTAL_RECOGNIZER, "family": "pattern", "stage_code": STAGE_CODE,
                        "cells": [list(c) for c in recognition.PATTERN_CELLS[:identities]],
                        "pattern_weight": IDENTITY_WEIGHT}]}


def expected_scores(out, identities):
    """(equal, unequal): the frontal model's scores of two faces whose identities are equal or not."""
    import recognition_reference as ref

    with open(os.path.join(out, "recognition", FRONTAL_RECOGNIZER, "facegen.json")) as f:
        sidecar = json.load(f)
    model = recognition._model_from_sidecar(sidecar)
    k_per_stage = [sum(f["sides"][0]["num_ordering_codes"] for f in st) for st in sidecar["stages"]]
    m_per_stage = [sum(f["sides"][0]["num_magnitude_codes"] for f in st) for st in sidecar["stages"]]

    def template(top):
        return [(bytes([top] + [1] * (k - 1)), bytes(m)) for k, m in zip(k_per_stage, m_per_stage)]

    scores = []
    for b in (1, 2):
        s = ref.cascade(model, [template(1)], [template(b)], early_exit=True)[0, 0]
        scores.append(float(np.float32(s)))
    return scores


def generate(out, identities=IDENTITIES, seed=0):
    """Writes the engine preset below out: detection/, recognition/ and manifest.json."""
    if not 2 <= identities <= len(recognition.PATTERN_CELLS):
        raise detection.UsageError("--identities must lie between 2 and %d" % len(recognition.PATTERN_CELLS))
    trained = {name: engine_model(catalogue.BY_OBJECT_NAME[name], identities) for name in FIRING}
    manifest = detection.generate(out, default="never", preset="engine", trained=trained, seed=seed)
    for name in FIRING:
        manifest["models"][name]["behaviour"] = "engine"
    recognition.generate(recognition_description(identities), out)
    equal, unequal = expected_scores(out, identities)
    manifest["engine"] = {
        "identities": identities,
        "firing": list(FIRING),
        "recognizer": FRONTAL_RECOGNIZER,
        "scores": {"equal": equal, "unequal": unequal},
        "drawing": {"face_box": list(FACE_BOX), "left_eye": list(LEFT_EYE), "right_eye": list(RIGHT_EYE),
                    "nose": list(NOSE), "face_rect": list(FACE_RECT),
                    "identity_rects": [list(identity_rect(i)) for i in range(identities)],
                    "values": {"background": BACKGROUND, "face": FACE_VALUE, "eye": EYE_VALUE,
                               "nose": NOSE_VALUE, "identity": IDENTITY_VALUE}},
        "scales": "a face of scale 2^(L/4) fills the face window at pyramid level L; the engine searches from level 3",
    }
    detection.write_manifest(out, manifest)
    return manifest
