"""Ranks training together: every rank ends a step with the same mean gradient and the summed extras.

Run: /usr/bin/python3 -m unittest discover -s training/tests
"""
import os
import socket
import sys
import unittest

import torch
import torch.multiprocessing as mp

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import ranks  # noqa: E402


def _free_port() -> int:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _rank_main(rank: int, world: int, port: int, results):
    torch.set_num_threads(1)
    averager = ranks.GradientAverager(rank, world, port)
    a = torch.nn.Parameter(torch.zeros(2, 3))
    b = torch.nn.Parameter(torch.zeros(4))
    a.grad = torch.full((2, 3), float(rank + 1))
    # Rank 1's batch does not reach b (as when a network takes a branch on one rank only).
    b.grad = torch.arange(4.0) * 3 if rank == 0 else None
    extras = averager.average([a, b], [float(rank == 1), 10.0 + rank])
    results[rank] = (a.grad.clone(), b.grad.clone(), extras)


class GradientAveragerTest(unittest.TestCase):
    def test_two_ranks_agree_on_the_mean_gradient(self):
        manager = mp.Manager()
        results = manager.dict()
        mp.spawn(_rank_main, args=(2, _free_port(), results), nprocs=2, join=True)
        for rank in (0, 1):
            a, b, extras = results[rank]
            self.assertTrue(torch.equal(a, torch.full((2, 3), 1.5)))
            self.assertTrue(torch.equal(b, torch.arange(4.0) * 1.5))
            self.assertEqual(extras, [1.0, 21.0])

    def test_one_rank_leaves_gradients_alone(self):
        averager = ranks.GradientAverager(0, 1, 0)
        p = torch.nn.Parameter(torch.zeros(3))
        p.grad = torch.ones(3)
        self.assertEqual(averager.average([p], [2.0]), [2.0])
        self.assertTrue(torch.equal(p.grad, torch.ones(3)))


if __name__ == "__main__":
    unittest.main()
