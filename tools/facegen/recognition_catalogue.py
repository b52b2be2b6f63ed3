"""The nine built-in recognition models as the catalogue prints them: every real as its decimal text, so
that a test can compare the library's floats with numpy.float32 of the same decimal.

Row fields: name, categories (object 1, object 2), reflected (object 1, object 2), symmetric,
score_scale, score_offset, thresholds (stages 1 and 2), weights (stages 1 and 2).
"""

ROWS = [
    ("face.face.y0-y0-22-b-N", (2, 2), (False, False), True, "0.265252", "0.832891", ("-2.25", "-2.64"), ("1.0", "1.0")),
    ("face.face.y0-yp18-25-N", (2, 3), (False, False), False, "0.364964", "0.656934", ("-4.4", "-6.0"), ("1.0", "0.5")),
    ("face.face.y0-yp30-25-N", (2, 4), (False, False), False, "0.347222", "0.680556", ("-4.5", "-6.15"), ("1.0", "0.5")),
    ("face.face.yn18-yp30-25-N", (1, 4), (True, False), False, "0.203252", "-0.71748", ("-9.0", "-8.0"), ("0.5", "1.0")),
    ("face.face.yp18-yp30-25-N", (3, 4), (False, False), False, "0.16129", "-0.567742", ("-6.0", "-9.75"), ("1.0", "1.0")),
    ("face.face.yn18-yp18-25-N", (1, 3), (True, False), False, "0.140252", "-0.380084", ("-7.5", "-10.5"), ("1.0", "1.0")),
    ("face.face.yp18-yp18-25-N", (3, 3), (False, False), True, "0.124688", "-0.662095", ("-7.9", "-12.0"), ("1.0", "1.0")),
    ("face.face.yn30-yp30-25-N", (0, 4), (True, False), False, "0.225734", "-0.862302", ("-8.25", "-7.8"), ("0.5", "1.0")),
    ("face.face.yp30-yp30-25-N", (4, 4), (False, False), True, "0.116959", "-0.794152", ("-9.0", "-15.0"), ("1.0", "1.0")),
]

NAMES = [r[0] for r in ROWS]
REJECTED_SCORE = "-1.5"
NUM_STAGES = 3
LAST_THRESHOLD = "-1.0e8"
LAST_WEIGHT = "1.0"

# The argument blocks: the same in every row and for both objects, by stage.
STAGE_BLOCKS = [
    {"scale_factor": "0.04", "offset_y": "-0.5", "lighting_type": 6, "lighting_window": (9, 11, 22, 27)},
    {"scale_factor": "0.064", "offset_y": "7.0", "lighting_type": 6, "lighting_window": (1, 0, 38, 29)},
    {"scale_factor": "0.08", "offset_y": "2.5", "lighting_type": 5, "lighting_window": (0, 0, 40, 48)},
]
COMMON_BLOCK = {
    "extraction_type": 0,
    "wavelet_type": 0,
    "num_levels": 3,
    "reference_points": (("733.344", "722.269"), ("436.674", "724.295"), ("581.709", "930.398")),
    "weights": "1.0",
    "offset_x": "0.0",
    "scaler_filter": 1,
    "alignment_window": (-48, -48, 136, 144),
    "feature_region": (0, 0, 40, 48),
    "level_weights": ("0.015625", "0.000244141", "3.8147e-06", "5.96046e-08", "9.31323e-10", "1.45519e-11",
                      "2.27374e-13", "3.55271e-15", "5.55112e-17", "8.67362e-19"),
}

# The yaw interval of each category, ends included.
YAW_RANGES = [(-36.0, -24.0), (-24.0, -12.0), (-12.0, 12.0), (12.0, 24.0), (24.0, 36.0)]

# Stage recipe sizes that extraction gives every catalogue model: 1920 coefficients, 8 gains per level.
COEFFICIENTS_PER_STAGE = 1920
GAINS_PER_STAGE = 24


def row(name):
    for r in ROWS:
        if r[0] == name:
            return r
    raise KeyError(name)
