"""Checkpoint averaging: floating-point weights are averaged, anything else comes from the last checkpoint.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import os
import sys
import unittest

import torch

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from average import average_states  # noqa: E402


class AverageTest(unittest.TestCase):
    def test_floats_are_averaged_and_counters_taken_from_the_last(self):
        a = {"w": torch.tensor([1.0, 2.0]), "h": torch.tensor([1.0], dtype=torch.float16),
             "n": torch.tensor(3)}
        b = {"w": torch.tensor([3.0, 6.0]), "h": torch.tensor([2.0], dtype=torch.float16),
             "n": torch.tensor(7)}
        out = average_states([a, b])
        self.assertTrue(torch.equal(out["w"], torch.tensor([2.0, 4.0])))
        self.assertEqual(out["h"].dtype, torch.float16)
        self.assertEqual(float(out["h"]), 1.5)
        self.assertEqual(int(out["n"]), 7)


if __name__ == "__main__":
    unittest.main()
