"""Reference chain of the detection search's first stage, in numpy single precision.

Level 0 of the image pyramid (the 5-tap low-pass filter with the pyramid's edge fill), the critically
sampled SYMMETRIC_4_4 wavelet transform over two levels and the two divisive normalisations. Every
band keeps absolute coordinates: a Grid holds its array and the coordinates of its first column and
row, and a critically sampled band's position k stands for position 2k of its input.
"""

from dataclasses import dataclass

import numpy as np

F32 = np.float32

# 5-tap low-pass kernels at offsets -2..2, selected by a model's low-pass code.
FILTER_5_KERNELS = (
    (0.0, 0.0, 1.0, 0.0, 0.0),
    (0.0003, 0.1065, 0.7866, 0.1065, 0.0003),
    (0.0103, 0.2076, 0.5642, 0.2076, 0.0103),
    (0.0545, 0.2442, 0.4026, 0.2442, 0.0545),
    (0.1117, 0.2365, 0.3036, 0.2365, 0.1117),
)
INITIAL_LPF = 1

# Normalisation thresholds of SYMMETRIC_4_4: (ll, hh, hl/lh pair, ll skipped) for levels 1 and 2.
NORMALIZATION_THRESHOLDS = {1: (F32(6e11), F32(30.0), F32(60.0), True), 2: (F32(600.0), F32(600.0), F32(1800.0), False)}
BASE_NORMALIZATION_SCALE = 0.5
# The factor by which the context set-up divides the normalisation scale; 1 until the C interface
# fixes another value.
NORMALIZATION_FACTOR = 1.0

ONE_NINTH = F32(1.0 / 9.0)
THREE = F32(3.0)


@dataclass
class Grid:
    a: np.ndarray  # float32, [row, column]
    x0: int
    y0: int

    @property
    def x1(self):
        return self.x0 + self.a.shape[1] - 1

    @property
    def y1(self):
        return self.y0 + self.a.shape[0] - 1

    def at(self, x, y):
        return self.a[y - self.y0, x - self.x0]


def window_margins(window_width, window_height):
    """(left, top, right, bottom) by which the pyramid enlarges a level for the given largest window."""
    return (window_width // 2 + 13, window_height // 2 + 13, window_width // 2 + 16, window_height // 2 + 16)


def filter5(image, kernel_index=INITIAL_LPF):
    """Filter_5 over the whole input, mode copy-input: the two-sample border keeps the input values."""
    c = [F32(v) for v in FILTER_5_KERNELS[kernel_index]]
    a = image.astype(F32)
    out = a.copy()
    h, w = a.shape
    if w < 5 or h < 5:
        return out
    tmp = a[:, 0:w - 4] * c[0]
    for k in range(1, 5):
        tmp = tmp + a[:, k:w - 4 + k] * c[k]
    acc = tmp[0:h - 4, :] * c[0]
    for k in range(1, 5):
        acc = acc + tmp[k:h - 4 + k, :] * c[k]
    out[2:h - 2, 2:w - 2] = acc
    return out


def level0(image, window=(32, 40), kernel_index=INITIAL_LPF):
    """Level 0 of the image pyramid over the whole image: filtered, then enlarged by the window
    margins with every outside sample repeating the nearest computed one."""
    left, top, right, bottom = window_margins(*window)
    filtered = filter5(np.asarray(image), kernel_index)
    a = np.pad(filtered, ((top, bottom), (left, right)), mode="edge")
    return Grid(a, -left, -top)


def _ceil_half(v):
    return -((-v) // 2)


def _step(s, p):
    """Low and high outputs of the 4-tap step at positions p (arrays along axis 0 of s)."""
    o = THREE * s[p + 1] + s[p + 2]
    t = THREE * s[p] + s[p - 1]
    return o + t, o - t


def critically_sampled(g):
    """One critically sampled level: dict of bands hh, hl, lh, ll over the half-resolution grid."""
    ky0, ky1 = _ceil_half(g.y0 + 1), (g.y1 - 2) // 2
    mx0, mx1 = _ceil_half(g.x0 + 1), (g.x1 - 2) // 2
    rows = np.arange(ky0, ky1 + 1) * 2 - g.y0  # input row index of position 2k
    v_low, v_high = _step(g.a, rows)  # shape [Q rows, input columns]
    cols = np.arange(mx0, mx1 + 1) * 2 - g.x0
    ll, lh = _step(v_low.T, cols)
    hl, hh = _step(v_high.T, cols)
    mk = lambda b: Grid(np.ascontiguousarray(b.T), mx0, ky0)
    return {"hh": mk(hh), "hl": mk(hl), "lh": mk(lh), "ll": mk(ll)}


def wavelet_transform(g):
    """Two critically sampled levels: [level 1 bands, level 2 bands]."""
    l1 = critically_sampled(g)
    l2 = critically_sampled(l1["ll"])
    return [l1, l2]


def normalization_scale():
    return F32(F32(BASE_NORMALIZATION_SCALE) / F32(NORMALIZATION_FACTOR))


def _block_sum(m):
    """Sum over each interior 3x3 block, row by row, left to right."""
    h, w = m.shape
    s = None
    for dy in range(3):
        for dx in range(3):
            part = m[dy:h - 2 + dy, dx:w - 2 + dx]
            s = part.copy() if s is None else s + part
    return s


def _block_sum_columns(m):
    """Sum over each interior 3x3 block as three column sums added left to right."""
    h, w = m.shape
    cols = m[0:h - 2, :] + m[1:h - 1, :] + m[2:h, :]
    return cols[:, 0:w - 2] + cols[:, 1:w - 1] + cols[:, 2:w]


def normalize_level(level, kind, level_number):
    """The normalised bands of one critically sampled level over the interior of its grid."""
    ll_t, hh_t, pair_t, skip_ll = NORMALIZATION_THRESHOLDS[level_number]
    scale = normalization_scale()
    src = {k: v.a for k, v in level.items()}
    g = level["hh"]
    out = {}
    inner = lambda b: b[1:-1, 1:-1]
    mk = lambda a: Grid(a.astype(F32), g.x0 + 1, g.y0 + 1)
    if min(src["hh"].shape) < 3:
        empty = np.zeros((0, 0), F32)
        return {k: mk(empty) for k in ("hh", "hl", "lh", "ll") if not (k == "ll" and skip_ll)}
    with np.errstate(divide="ignore", invalid="ignore"):
        if kind == 1:
            if not skip_ll:
                m = _block_sum(np.abs(src["ll"])) * ONE_NINTH
                out["ll"] = mk(np.where(ll_t > m, F32(0), inner(src["ll"]) / m - F32(1)))
            m = _block_sum(np.abs(src["hh"])) * ONE_NINTH
            out["hh"] = mk(np.where(hh_t > m, F32(0), inner(src["hh"]) / m))
            q = _block_sum(np.abs(src["hl"]) + np.abs(src["lh"])) * scale
            for b in ("hl", "lh"):
                out[b] = mk(np.where(pair_t > q, F32(0), inner(src[b]) / q))
        elif kind == 2:
            if not skip_ll:
                m = _block_sum_columns(np.abs(src["ll"])) * ONE_NINTH
                out["ll"] = mk(inner(src["ll"]) / (m + ll_t))
            m = _block_sum_columns(np.abs(src["hh"])) * ONE_NINTH
            out["hh"] = mk(inner(src["hh"]) / (m + hh_t))
            s = np.abs(src["hl"]) + np.abs(src["lh"])
            q = _block_sum_columns(s) * scale + pair_t
            for b in ("hl", "lh"):
                out[b] = mk(inner(src[b]) / q)
        else:
            raise ValueError("normalisation kind %d" % kind)
    return out


def normalized_transform(levels, kind):
    return [normalize_level(levels[0], kind, 1), normalize_level(levels[1], kind, 2)]


def stage1_values(image, kind, window=(32, 40)):
    """Level-2 ll of the normalised transform of level 0: the values a first-stage scalar feature at
    level 2, band ll, position (0, 0) quantizes. Position (u, v) is the window at level pixel (4u, 4v)."""
    return normalized_transform(wavelet_transform(level0(image, window)), kind)[1]["ll"]


def bin_of(value, thresholds):
    """Number of thresholds t with t <= value."""
    return int(np.searchsorted(np.asarray(thresholds, F32), F32(value), side="right"))


def stage1_codes(values, thresholds):
    return 1 + np.searchsorted(np.asarray(thresholds, F32), values.a, side="right")


def window_scores(codes, tables, x0, y0, grid_w, grid_h):
    """First-stage score of every position whose window of grid_w x grid_h cells lies in the code grid.
    codes: array over the level-2 grid starting at (x0, y0); tables[j][k][code - 1]. Returns a Grid."""
    h, w = codes.shape
    out_h, out_w = h - grid_h + 1, w - grid_w + 1
    score = np.zeros((max(out_h, 0), max(out_w, 0)), F32)
    t = np.asarray(tables, F32)
    for j in range(grid_h):
        for k in range(grid_w):
            score = score + t[j, k][codes[j:j + out_h, k:k + out_w] - 1]
    return Grid(score, x0, y0)
