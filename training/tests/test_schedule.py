"""The learning-rate schedule: a restart decays over its own steps; runs without one keep their old rates.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from train import WARMUP, lr_at  # noqa: E402


class ScheduleTest(unittest.TestCase):
    def test_restart_warms_up_then_decays_to_a_fifth_by_its_last_step(self):
        start, total, base = 7422, 9400, 1.5e-4
        self.assertLess(lr_at(start, base, total, start, start), base / 100)
        peak = lr_at(start + WARMUP, base, total, start, start)
        self.assertGreater(peak, 0.95 * base)
        self.assertAlmostEqual(lr_at(total, base, total, start, start), 0.2 * base)
        rates = [lr_at(s, base, total, start, start) for s in range(start + WARMUP, total + 1, 50)]
        self.assertTrue(all(a >= b for a, b in zip(rates, rates[1:])))

    def test_without_a_restart_the_decay_runs_over_all_steps(self):
        for step in (0, 500, 5000, 9999):
            old = min(1.0, (step + 1) / WARMUP) * 3e-4 * (0.2 + 0.4 * (1 + math.cos(math.pi * step / 10000)))
            self.assertAlmostEqual(lr_at(step, 3e-4, 10000), old)


if __name__ == "__main__":
    unittest.main()
