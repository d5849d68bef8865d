"""Training must feed the networks what the flow node feeds them: the same curves, on numpy and torch alike.

The cases are the flow node's own preprocessing cases (its C++ test), so a change on one side shows here.
Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import os
import sys
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import preprocess  # noqa: E402


class NodePreprocessingTest(unittest.TestCase):
    def test_working_colour_space_matches_the_node(self):
        cases = [(preprocess.SRGB, 0.002, 0.02584), (preprocess.SRGB, 0.5, 0.73536), (preprocess.SRGB, -0.1, -1.292),
                 (preprocess.LOGARITHMIC, 0.0, 0.092809), (preprocess.LOGARITHMIC, 0.18, 0.39101),
                 (preprocess.LOGARITHMIC, -1.0, -5.274846), (preprocess.RAW, 0.37, 0.37), (preprocess.RAW, -3.0, -3.0)]
        for space, x, want in cases:
            for kind, arr in (("numpy", np.array([x], np.float32)), ("torch", torch.tensor([x]))):
                with self.subTest(space=space, x=x, kind=kind):
                    got = float(preprocess.working_colorspace(arr, space)[0])
                    self.assertAlmostEqual(got, want, delta=1e-4)

    def test_exposure_and_gamma_keep_the_sign(self):
        x = np.array([0.5, -0.25], np.float32)
        np.testing.assert_allclose(preprocess.exposure_gamma(x, 2.0, 2.0), [1.0, -0.70711], atol=1e-4)
        np.testing.assert_array_equal(preprocess.exposure_gamma(x), x)
        for bad in (0.0, -1.0, float("nan")):
            with self.subTest(gamma=bad):
                with self.assertRaises(ValueError):
                    preprocess.exposure_gamma(x, 1.0, bad)

    def test_default_input_is_log_of_linearised_photograph(self):
        u8 = np.arange(256, dtype=np.float32) / 255.0
        lin = preprocess.srgb_to_linear(u8)
        np.testing.assert_allclose(preprocess.linear_to_srgb(lin), u8, atol=1e-5)
        # sRGB 118/255 is about 18 % grey in linear light, which the log curve puts at 0.391.
        self.assertAlmostEqual(float(lin[118]), 0.18, delta=0.003)
        out = preprocess.node_input_from_display(u8)
        self.assertAlmostEqual(float(out[0]), 0.092809, places=5)
        self.assertAlmostEqual(float(out[118]), 0.391, delta=0.003)
        self.assertTrue(np.all(np.diff(out) > 0))
        self.assertTrue(np.isfinite(preprocess.srgb_to_linear(np.array([-0.5, 2.0]))).all())


if __name__ == "__main__":
    unittest.main()
