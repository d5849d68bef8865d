"""Several processes training one network together: each takes its own batch, gradients are averaged.

One process with many threads scales badly on CPU here: the networks run many small operations, and with five
threads per process nearly half the CPU time went to the kernel (thread wake-ups and the BLAS's yield loops).
Processes of one or two threads each, averaging their gradients after every backward pass, keep the cores
busy with arithmetic. Every rank starts from the same weights and applies the same averaged gradients with the
same optimiser, so the weights stay identical; only rank 0 validates, logs and writes checkpoints.

The processes meet over loopback TCP (gloo); run_background.sh --ranks N starts them.
"""
from datetime import timedelta
from typing import List, Sequence

import torch
import torch.distributed as dist


class GradientAverager:
    def __init__(self, rank: int, world: int, port: int):
        self.rank = rank
        self.world = world
        if world > 1:
            # Ranks wait at each step for the slowest one and for rank 0's checkpoints; a rank that died ends
            # the others after this long instead of leaving them waiting for ever.
            dist.init_process_group("gloo", init_method=f"tcp://127.0.0.1:{port}", rank=rank, world_size=world,
                                    timeout=timedelta(minutes=10))

    def average(self, params: Sequence[torch.nn.Parameter], extras: Sequence[float]) -> List[float]:
        """Replace every parameter's gradient by its mean over the ranks (a parameter a rank's batch did not
        reach counts as zero there) and return the extras summed over the ranks (stop flags, CPU seconds)."""
        if self.world == 1:
            return list(extras)
        grads = [p.grad if p.grad is not None else torch.zeros_like(p) for p in params]
        flat = torch.cat([g.reshape(-1) for g in grads] + [torch.tensor(list(extras), dtype=grads[0].dtype)])
        dist.all_reduce(flat)
        n_extra = len(extras)
        summed = flat[flat.numel() - n_extra:].tolist()
        flat = flat[:flat.numel() - n_extra].div_(self.world)
        offset = 0
        for p in params:
            n = p.numel()
            g = flat[offset:offset + n].view_as(p)
            if p.grad is None:
                p.grad = g.clone()
            else:
                p.grad.copy_(g)
            offset += n
        return summed
