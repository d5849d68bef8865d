"""Growing a checkpoint keeps what the network computes: new channels and kernel taps start at zero.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import os
import sys
import unittest

import torch
import torch.nn as nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tools"))
from grow_checkpoint import grow  # noqa: E402


class GrowTest(unittest.TestCase):
    def test_grown_kernels_and_channels_compute_the_same(self):
        torch.manual_seed(0)
        x = torch.rand(1, 3, 32, 40)
        cases = [  # (old conv, new conv): a patch embedding made overlapping, and a widened input
            (nn.Conv2d(3, 4, 4, stride=4), nn.Conv2d(3, 4, 8, stride=4, padding=2)),
            (nn.Conv2d(3, 4, 3, padding=1), nn.Conv2d(5, 4, 3, padding=1)),
        ]
        for old, new in cases:
            with self.subTest(new=str(new)):
                new.weight.data = grow(old.weight.data, new.weight.shape)
                new.bias.data = grow(old.bias.data, new.bias.shape)
                wide = torch.cat([x, torch.rand(1, new.in_channels - 3, 32, 40)], 1)
                self.assertTrue(torch.allclose(old(x), new(wide), atol=1e-6))

    def test_a_kernel_that_cannot_be_centred_is_refused(self):
        with self.assertRaises(ValueError):
            grow(torch.zeros(4, 3, 4, 4), torch.Size([4, 3, 7, 7]))


if __name__ == "__main__":
    unittest.main()
