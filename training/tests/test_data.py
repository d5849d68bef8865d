"""The training data must be exact: ground-truth flow that reproduces frame 1 from frame 2, occlusion
marks where it cannot, and the same Laplace fill as the matte path.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import os
import sys
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import data  # noqa: E402
import matte_data  # noqa: E402
from nets.layers import warp  # noqa: E402


class PairGeneratorTest(unittest.TestCase):
    def test_ground_truth_flow_reproduces_frame_one_where_visible(self):
        gen = data.PairGenerator([], seed=11, photo_share=0.0)
        for layers in (0, 3):
            with self.subTest(layers=layers):
                errs = []
                for _ in range(3):
                    a, b, f, v = gen.sample(96, 128, 12.0, layers=layers, photometric=False)
                    t = lambda x: torch.from_numpy(x).permute(2, 0, 1)[None]  # noqa: E731
                    back = warp(t(b), t(f))[0].permute(1, 2, 0).numpy()
                    inner = np.zeros_like(v)
                    inner[4:-4, 4:-4] = 1
                    keep = (v * inner) > 0
                    errs.append(np.abs(back - a).mean(-1)[keep].mean())
                    self.assertGreater(keep.mean(), 0.3)
                # Textures are sharp, so bilinear resampling leaves a small residual; a wrong sign, unit
                # or layer order gives errors of the order of the texture contrast (~0.2).
                self.assertLess(float(np.mean(errs)), 0.04)

    def test_camera_motion_without_translation_stays_small_and_visible(self):
        gen = data.PairGenerator([], seed=3, photo_share=0.0)
        a, b, f, v = gen.sample(64, 64, 0.0, layers=0, photometric=False)
        # max_disp 0 leaves only rotation/zoom/perspective of the camera: small, smooth, all visible.
        self.assertLess(float(np.abs(f).max()), 10.0)
        self.assertGreater(float(v[8:-8, 8:-8].mean()), 0.99)

    def test_occluded_pixels_are_marked(self):
        gen = data.PairGenerator([], seed=5, photo_share=0.0)
        fractions = [gen.sample(96, 128, 24.0, layers=4)[3].mean() for _ in range(6)]
        self.assertLess(min(fractions), 1.0)
        self.assertGreater(max(fractions), 0.3)

    def test_low_contrast_pairs_keep_their_motion(self):
        plain = data.PairGenerator([], seed=7, photo_share=0.0)
        faint = data.PairGenerator([], seed=7, photo_share=0.0, low_contrast=1.0)
        a0, b0, f0, _ = plain.sample(64, 96, 8.0, layers=2)
        a1, b1, f1, _ = faint.sample(64, 96, 8.0, layers=2)
        np.testing.assert_array_equal(f0, f1)
        # The cut is about each channel's mean (colour stays); noise is added after it.
        spread = lambda x: float(x.std(axis=(0, 1)).mean())  # noqa: E731
        for x0, x1 in ((a0, a1), (b0, b1)):
            self.assertLess(spread(x1), 0.45 * spread(x0))
        # Both frames are cut about one mean: their average brightness stays together.
        self.assertLess(abs(float(a1.mean() - b1.mean())), abs(float(a0.mean() - b0.mean())) + 0.02)


class NodeInputPairsTest(unittest.TestCase):
    def test_rigid_scene_flow_reproduces_frame_one_where_visible(self):
        import scenes

        gen = data.PairGenerator([], seed=21, photo_share=0.0, node_input=True)
        t = lambda x: torch.from_numpy(x).permute(2, 0, 1)[None]  # noqa: E731
        errs, spreads = [], []
        for _ in range(6):
            a, b, f, v = scenes.sample_rigid(gen, 96, 128, 12.0)
            back = warp(t(b), t(f))[0].permute(1, 2, 0).numpy()
            keep = v[4:-4, 4:-4] > 0
            errs.append(np.abs(back - a).mean(-1)[4:-4, 4:-4][keep].mean())
            spreads.append(float(np.abs(f - f.mean((0, 1))).mean()))
        self.assertLess(float(np.mean(errs)), 0.04)
        # Depth makes the flow vary across the frame (not one translation everywhere).
        self.assertGreater(max(spreads), 0.5)

    def test_still_and_degraded_pairs_stay_exact(self):
        import camera

        gen = data.PairGenerator([], seed=4, photo_share=0.0, node_input=True)
        a, b, f, _ = gen.sample_layers(64, 96, 8.0, photometric=False)
        rng = np.random.default_rng(0)
        for identical in (True, False):
            with self.subTest(identical=identical):
                x1, x2 = camera.to_node_input(rng, a, a.copy() if identical else b, f, identical)
                self.assertTrue(np.isfinite(x1).all() and np.isfinite(x2).all())
                if identical:
                    np.testing.assert_array_equal(x1, x2)
        # What reaches the networks is the node's log encoding: at least its black level, never the raw 0..1.
        outs = [gen.sample(64, 96, 8.0) for _ in range(12)]
        self.assertGreater(min(float(o[0].min()) for o in outs), -0.2)


class LaplaceFillTest(unittest.TestCase):
    def test_fill_cases(self):
        field = np.arange(2 * 5 * 5, dtype=np.float64).reshape(2, 5, 5) ** 1.5
        single = np.zeros((5, 5))
        single[2, 2] = 1
        ring_only = np.zeros((5, 5))
        ring_only[0, :] = 1
        cases = [
            ("single pixel becomes the mean of its four neighbours", single,
             lambda out: np.allclose(out[:, 2, 2], (field[:, 1, 2] + field[:, 3, 2] + field[:, 2, 1] + field[:, 2, 3]) / 4)),
            ("outer ring is never unknown", ring_only, lambda out: np.array_equal(out, field)),
            ("values inside the region do not matter", np.pad(np.ones((3, 3)), 1),
             lambda out: np.allclose(out, matte_data.laplace_fill(np.where(np.pad(np.ones((3, 3)), 1) > 0, 1e6, field),
                                                                  np.pad(np.ones((3, 3)), 1)))),
        ]
        for label, mask, check in cases:
            with self.subTest(label):
                self.assertTrue(check(matte_data.laplace_fill(field, mask)))

    def test_filled_region_is_harmonic(self):
        rng = np.random.default_rng(0)
        field = rng.normal(size=(2, 20, 24))
        mask = np.zeros((20, 24))
        mask[5:15, 6:18] = 1
        out = matte_data.laplace_fill(field, mask)
        lap = 4 * out[:, 1:-1, 1:-1] - out[:, :-2, 1:-1] - out[:, 2:, 1:-1] - out[:, 1:-1, :-2] - out[:, 1:-1, 2:]
        self.assertLess(float(np.abs(lap[:, 4:14, 5:17]).max()), 1e-9)
        self.assertTrue(np.array_equal(out[:, mask == 0], field[:, mask == 0]))


if __name__ == "__main__":
    unittest.main()
