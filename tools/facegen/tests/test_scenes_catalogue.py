"""Scene files and the name table."""

import os
import unittest

import numpy as np
from PIL import Image

import support
import catalogue
import scenes


class SceneTest(unittest.TestCase):
    def test_pgm_and_png_hold_the_rendered_scene(self):
        folder = os.path.join(support.models_dir(), "scenes")
        self.assertEqual(sorted(scenes.names()),
                         ["blank", "checker", "profile", "profile_scale2", "square", "square_scale2", "square_shift4",
                          "square_shift8"])
        for name in scenes.names():
            with self.subTest(scene=name):
                img, _ = scenes.render(name)
                for ext in ("pgm", "png"):
                    with Image.open(os.path.join(folder, name + "." + ext)) as f:
                        self.assertEqual(f.mode, "L")
                        np.testing.assert_array_equal(np.asarray(f), img)

    def test_square_and_its_copies(self):
        square, fill = scenes.render("square")
        self.assertEqual(fill, 128)
        ys, xs = np.nonzero(square != 128)
        self.assertEqual((xs.min(), ys.min(), xs.max() - xs.min() + 1, ys.max() - ys.min() + 1), (48, 40, 32, 40))
        self.assertEqual(int((square == 32).sum()), 3 * 16)
        moved, _ = scenes.render("square_shift4")
        np.testing.assert_array_equal(moved[4:, 4:], square[:-4, :-4])
        self.assertTrue(np.all(moved[:4, :] == 128))
        big, _ = scenes.render("square_scale2")
        np.testing.assert_array_equal(big[::2, ::2], square)
        self.assertTrue(np.all(scenes.render("blank")[0] == 128))
        checker, _ = scenes.render("checker")
        self.assertEqual((checker[40, 40], checker[40, 44], checker[44, 44]), (32, 224, 32))

    def test_profile_is_the_square_with_one_eye_and_the_nose_to_the_side(self):
        square, _ = scenes.render("square")
        profile, _ = scenes.render("profile")
        # The same bright square; its dark dots are the square's left eye and a nose base moved right.
        np.testing.assert_array_equal(profile != 128, square != 128)
        ys, xs = np.nonzero(profile == 32)
        self.assertEqual(sorted(set(zip(xs // 4 * 4, ys // 4 * 4))), [(68, 52), (72, 64)])
        self.assertEqual(int((profile == 32).sum()), 2 * 16)
        big, _ = scenes.render("profile_scale2")
        np.testing.assert_array_equal(big[::2, ::2], profile)
        np.testing.assert_array_equal(big[1::2, 1::2], profile)

    def test_unknown_scene_fails(self):
        with self.assertRaises(scenes.SceneError):
            scenes.render("../square")

    def test_catalogue_definitions_and_the_written_folder(self):
        # Every definition gives the size it states, or for a derived scene its base's size times its
        # scale; the fixture's folder holds exactly one PGM and one PNG per scene of the catalogue.
        def words_of(name):
            with open(os.path.join(scenes.SCENE_DIR, name + ".txt")) as f:
                return [line.split("#", 1)[0].split() for line in f if line.split("#", 1)[0].split()]

        for name in scenes.names():
            with self.subTest(scene=name):
                words = words_of(name)
                img, _ = scenes.render(name)
                self.assertEqual(img.dtype, np.uint8)
                if words[0][0] == "from":
                    self.assertIn(words[0][1], scenes.names())
                    base, _ = scenes.render(words[0][1])
                    scale = next((int(w[1]) for w in words if w[0] == "scale"), 1)
                    self.assertEqual(img.shape, (base.shape[0] * scale, base.shape[1] * scale))
                else:
                    size = next(w for w in words if w[0] == "size")
                    self.assertEqual(img.shape, (int(size[2]), int(size[1])))
        folder = os.path.join(support.models_dir(), "scenes")
        written = sorted(f for f in os.listdir(folder) if f.endswith((".pgm", ".png")))
        self.assertEqual(written, sorted(n + ext for n in scenes.names() for ext in (".pgm", ".png")))


class CatalogueTest(unittest.TestCase):
    def test_registry_order_and_layouts(self):
        names = [e.object_name for e in catalogue.ENTRIES]
        self.assertEqual(len(set(names)), 87)
        self.assertEqual((names[0], names[14], names[15], names[86]),
                         ("face-y0-yi60-p0-pi45-r0-ri30.3", "face-yp90-yi45-p0-pi45-rp30-ri30.5",
                          "head-y0-yi45-p0-pi45-r0-ri30.4a", "right_upper_cheek-yp90-yi45-p0-pi45-rp7-ri20.2d_n2"))
        for family in (catalogue.FACE_FAMILY, catalogue.HEAD_FAMILY, catalogue.LANDMARK_FAMILY):
            block = [e.name for e in catalogue.ENTRIES if e.family == family]
            self.assertEqual(block, sorted(block, key=lambda s: s.encode()), family)
        grids = {e.stage1_grid for e in catalogue.ENTRIES}
        self.assertEqual(grids, {(8, 10), (8, 8), (6, 8), (6, 6)})
        for e in catalogue.ENTRIES:
            self.assertEqual([s.number for s in e.stages], list(range(1, len(e.stages) + 1)))
            for s in e.stages:
                self.assertEqual(s.normalized, s.normalization != 0)
                if s.normalized:
                    self.assertEqual(s.sampling, catalogue.SAMPLING_CRITICAL)

    def test_groups(self):
        self.assertEqual(catalogue.face_group()[7], "face-y0-yi60-p0-pi45-r0-ri30.3")
        self.assertEqual(catalogue.head_group()[7], "head-y0-yi45-p0-pi45-r0-ri30.4a")
        lm = catalogue.landmark_group()
        self.assertEqual((len(lm), lm[29], lm[12]), (57, "right_eye-y0-yi45-p0-pi45-rp7-ri20.2d_n2",
                                                     "eye_nose-yn90-yi45-p0-pi45-rn7-ri20.2d_n2"))
        self.assertEqual(sorted(catalogue.face_group() + catalogue.head_group() + lm),
                         sorted(catalogue.BY_OBJECT_NAME))



if __name__ == "__main__":
    unittest.main()
