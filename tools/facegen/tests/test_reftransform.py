"""The reference chain against the filter, wavelet and normalisation rules, checked with plain float64
loops written straight from the formulas, and against scipy's correlation."""

import unittest

import numpy as np
from scipy import ndimage

import support  # noqa: F401
import reftransform as rt

RNG = np.random.default_rng(20)


def grid(a, x0=0, y0=0):
    return rt.Grid(np.asarray(a, np.float32), x0, y0)


def step64(s, p):
    o = 3.0 * s[p + 1] + s[p + 2]
    t = 3.0 * s[p] + s[p - 1]
    return o + t, o - t


def critical64(g):
    """One critically sampled level with explicit loops over absolute coordinates, in float64."""
    a = g.a.astype(np.float64)
    ys = [k for k in range(-100, 100) if g.y0 + 1 <= 2 * k <= g.y1 - 2]
    xs = [m for m in range(-100, 100) if g.x0 + 1 <= 2 * m <= g.x1 - 2]
    bands = {b: np.zeros((len(ys), len(xs))) for b in ("hh", "hl", "lh", "ll")}
    for i, k in enumerate(ys):
        for j, m in enumerate(xs):
            col = lambda x: a[:, x - g.x0]
            vl = {}
            vh = {}
            for x in range(2 * m - 1, 2 * m + 3):
                vl[x], vh[x] = step64(col(x), 2 * k - g.y0)
            row_l = lambda x: vl[x]
            row_h = lambda x: vh[x]
            lo = lambda f: (3 * f(2 * m + 1) + f(2 * m + 2)) + (3 * f(2 * m) + f(2 * m - 1))
            hi = lambda f: (3 * f(2 * m + 1) + f(2 * m + 2)) - (3 * f(2 * m) + f(2 * m - 1))
            bands["ll"][i, j], bands["lh"][i, j] = lo(row_l), hi(row_l)
            bands["hl"][i, j], bands["hh"][i, j] = lo(row_h), hi(row_h)
    return {b: rt.Grid(v, xs[0], ys[0]) for b, v in bands.items()}


def normalize64(level, kind, number):
    ll_t, hh_t, pair_t, skip = rt.NORMALIZATION_THRESHOLDS[number]
    ll_t, hh_t, pair_t = float(ll_t), float(hh_t), float(pair_t)
    scale = rt.BASE_NORMALIZATION_SCALE / rt.NORMALIZATION_FACTOR
    a = {b: g.a.astype(np.float64) for b, g in level.items()}
    h, w = a["hh"].shape
    out = {b: np.zeros((h - 2, w - 2)) for b in a}
    for r in range(1, h - 1):
        for c in range(1, w - 1):
            blk = lambda b: np.abs(a[b][r - 1:r + 2, c - 1:c + 2]).sum()
            mean = lambda b: blk(b) / 9.0
            q = (blk("hl") + blk("lh")) * scale
            if kind == 1:
                m = mean("ll")
                out["ll"][r - 1, c - 1] = 0.0 if ll_t > m else a["ll"][r, c] / m - 1.0
                m = mean("hh")
                out["hh"][r - 1, c - 1] = 0.0 if hh_t > m else a["hh"][r, c] / m
                for b in ("hl", "lh"):
                    out[b][r - 1, c - 1] = 0.0 if pair_t > q else a[b][r, c] / q
            else:
                out["ll"][r - 1, c - 1] = a["ll"][r, c] / (mean("ll") + ll_t)
                out["hh"][r - 1, c - 1] = a["hh"][r, c] / (mean("hh") + hh_t)
                for b in ("hl", "lh"):
                    out[b][r - 1, c - 1] = a[b][r, c] / (q + pair_t)
    if skip:
        del out["ll"]
    return out


def assert_close(test, got, want, rel=1e-4, what=""):
    scale = max(1e-12, float(np.abs(want).max()))
    worst = float(np.abs(got.astype(np.float64) - want).max()) / scale
    test.assertLessEqual(worst, rel, "%s: largest difference %.3g of the largest magnitude" % (what, worst))


class FilterTest(unittest.TestCase):
    def test_identity_kernel_reproduces_input(self):
        img = RNG.integers(0, 256, (12, 9)).astype(np.float32)
        np.testing.assert_array_equal(rt.filter5(img, 0), img)

    def test_interior_is_the_correlation_and_the_border_keeps_the_input(self):
        img = RNG.integers(0, 256, (20, 17)).astype(np.float32)
        got = rt.filter5(img, 1)
        k = np.array(rt.FILTER_5_KERNELS[1])
        want = ndimage.correlate1d(ndimage.correlate1d(img.astype(np.float64), k, axis=1), k, axis=0)
        assert_close(self, got[2:-2, 2:-2], want[2:-2, 2:-2], 1e-6, "interior")
        border = np.ones(img.shape, bool)
        border[2:-2, 2:-2] = False
        np.testing.assert_array_equal(got[border], img[border])

    def test_four_columns_leave_the_input(self):
        img = RNG.integers(0, 256, (10, 4)).astype(np.float32)
        np.testing.assert_array_equal(rt.filter5(img, 2), img)

    def test_level0_repeats_the_nearest_edge_value_in_its_margins(self):
        img = RNG.integers(0, 256, (16, 12)).astype(np.uint8)
        g = rt.level0(img, (24, 24))
        left, top, right, bottom = rt.window_margins(24, 24)
        self.assertEqual((g.x0, g.y0, g.x1, g.y1), (-left, -top, 11 + right, 15 + bottom))
        f = rt.filter5(img)
        self.assertEqual(g.at(-left, -top), f[0, 0])
        self.assertEqual(g.at(11 + right, 5), f[5, 11])
        self.assertEqual(g.at(3, 15 + bottom), f[15, 3])
        np.testing.assert_array_equal(g.a[top:top + 16, left:left + 12], f)


class WaveletTest(unittest.TestCase):
    def test_ranges_and_constant_image(self):
        levels = rt.wavelet_transform(grid(np.full((64, 64), 7.0)))
        l1, l2 = levels
        self.assertEqual((l1["hh"].x0, l1["hh"].x1, l1["hh"].y0, l1["hh"].y1), (1, 30, 1, 30))
        self.assertEqual((l2["ll"].x0, l2["ll"].x1), (1, 14))
        self.assertTrue(np.all(l1["ll"].a == 448.0) and np.all(l2["ll"].a == 28672.0))
        for b in ("hh", "hl", "lh"):
            self.assertFalse(np.any(l1[b].a), b)

    def test_ramp_and_negative_coordinates(self):
        ramp = np.tile(np.arange(64, dtype=np.float32), (64, 1))
        l1 = rt.critically_sampled(grid(ramp))
        self.assertTrue(np.all(l1["lh"].a == 48.0))
        self.assertFalse(np.any(l1["hl"].a) or np.any(l1["hh"].a))
        self.assertEqual(l1["ll"].at(5, 3), 128 * 5 + 32)
        shifted = rt.critically_sampled(grid(np.zeros((16, 16)), -3, 0))
        self.assertEqual((shifted["ll"].x0, shifted["ll"].x1), (-1, 5))

    def test_matches_explicit_loops_on_random_images(self):
        for x0, y0 in ((0, 0), (-3, -5), (2, 1)):
            img = grid(RNG.uniform(0, 255, (26, 21)), x0, y0)
            got = rt.critically_sampled(img)
            want = critical64(img)
            for b in want:
                with self.subTest(origin=(x0, y0), band=b):
                    self.assertEqual((got[b].x0, got[b].y0, got[b].a.shape), (want[b].x0, want[b].y0, want[b].a.shape))
                    assert_close(self, got[b].a, want[b].a, 1e-6, b)


class NormalizationTest(unittest.TestCase):
    def test_both_kinds_match_explicit_loops_on_random_64_by_80_images(self):
        for seed in range(2):
            img = np.random.default_rng(seed).integers(0, 256, (80, 64)).astype(np.uint8)
            levels = rt.wavelet_transform(rt.level0(img))
            for kind in (1, 2):
                got = rt.normalized_transform(levels, kind)
                for number in (1, 2):
                    want = normalize64(levels[number - 1], kind, number)
                    for b, w in want.items():
                        with self.subTest(seed=seed, kind=kind, level=number, band=b):
                            g = got[number - 1][b]
                            self.assertEqual((g.x0, g.y0), (levels[number - 1]["hh"].x0 + 1, levels[number - 1]["hh"].y0 + 1))
                            assert_close(self, g.a, w, 1e-4, b)
                self.assertNotIn("ll", got[0])

    def test_edge_cases(self):
        flat = {b: grid(np.zeros((5, 6))) for b in ("hh", "hl", "lh")}
        flat["ll"] = grid(np.full((5, 6), 4096.0))
        k1 = rt.normalize_level(flat, 1, 2)
        # A constant ll above its threshold gives 0 up to the rounding of 1/9; zero pairs give 0.
        self.assertLess(float(np.abs(k1["ll"].a).max()), 1e-6)
        for b in ("hl", "lh", "hh"):
            self.assertFalse(np.any(k1[b].a), b)
            self.assertFalse(np.any(rt.normalize_level(flat, 2, 2)[b].a), b)
        small = {b: grid(np.ones((2, 6))) for b in ("hh", "hl", "lh", "ll")}
        self.assertEqual(rt.normalize_level(small, 1, 2)["hh"].a.size, 0)
        # Below the threshold kind 1 cuts to exactly 0.
        low = {b: grid(np.full((4, 4), 10.0)) for b in ("hh", "hl", "lh", "ll")}
        self.assertTrue(np.all(rt.normalize_level(low, 1, 2)["ll"].a == 0.0))

    def test_a_shift_by_four_pixels_moves_the_first_stage_values_by_one_sample(self):
        img = np.random.default_rng(3).integers(0, 256, (64, 64)).astype(np.uint8)
        moved = np.full_like(img, 128)
        moved[4:, 4:] = img[:-4, :-4]
        for kind in (1, 2):
            a = rt.stage1_values(img, kind)
            b = rt.stage1_values(moved, kind)
            u = slice(5 - a.x0, 12 - a.x0)
            moved_u = slice(6 - b.x0, 13 - b.x0)
            self.assertEqual((a.x0, a.y0), (b.x0, b.y0))
            np.testing.assert_array_equal(a.a[u, u], b.a[moved_u, moved_u])


# The chain's agreement with the face library's own transforms is checked from the library's side:
# production/core/image_transformation/tests/reference_chain_test.cpp runs library_chain.py.


if __name__ == "__main__":
    unittest.main()
