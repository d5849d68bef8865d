"""Tiny TorchScript stand-ins with the forward contracts of the three flow networks.

Each probe returns a "flow" built from its inputs so that a test can see which image went where:
u = red of the second image, v = green of the first image, per pixel. The probes refuse sizes that are
not multiples of their stride, as the real networks do. Usage: make_stand_in_networks.py OUT_DIR
"""
import os
import sys
from typing import List

import torch


class ProbeRaft(torch.nn.Module):
    """forward(image1 [B,3,h,w], image2 [B,3,h,w], iters [1]) -> [B,2,h,w]"""

    def forward(self, image1: torch.Tensor, image2: torch.Tensor, iters: torch.Tensor) -> torch.Tensor:
        if image1.shape[2] % 8 != 0 or image1.shape[3] % 8 != 0:
            raise RuntimeError("input size must be a multiple of 8")
        return torch.stack([image2[:, 0], image1[:, 1]], 1)


class ProbeFlowFormer(torch.nn.Module):
    """forward(image1 [B,3,h,w], image2 [B,3,h,w]) -> [B,2,h,w]"""

    def forward(self, image1: torch.Tensor, image2: torch.Tensor) -> torch.Tensor:
        if image1.shape[2] % 8 != 0 or image1.shape[3] % 8 != 0:
            raise RuntimeError("input size must be a multiple of 8")
        return torch.stack([image2[:, 0], image1[:, 1]], 1)


class ProbeDPFlow(torch.nn.Module):
    """forward(inputs [B,2,3,h,w], pyr_levels, iters_per_level) -> [B,1,2,h,w]"""

    def forward(self, inputs: torch.Tensor, pyr_levels: int, iters_per_level: int) -> torch.Tensor:
        stride = 2 ** (pyr_levels + 2)
        if inputs.shape[3] % stride != 0 or inputs.shape[4] % stride != 0:
            raise RuntimeError("input size must be a multiple of the pyramid stride")
        return torch.stack([inputs[:, 1, 0], inputs[:, 0, 1]], 1).unsqueeze(1)


class ProbeDPFlowShared(torch.nn.Module):
    """The DPFlow probe with per-image encodings: `features` and `context` of one image [B,3,h,w] are
    pyr_levels copies of it, and `flow_from` builds the probe's flow from them (u = red of the second image's
    features, v = green of the first image's context). `contexts` counts the calls of `context`."""

    contexts: int

    def __init__(self):
        super().__init__()
        self.contexts = 0

    def forward(self, inputs: torch.Tensor, pyr_levels: int, iters_per_level: int) -> torch.Tensor:
        return torch.stack([inputs[:, 1, 0], inputs[:, 0, 1]], 1).unsqueeze(1)

    @torch.jit.export
    def features(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        return [image + 0.0 for _ in range(pyr_levels)]

    @torch.jit.export
    def context(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        self.contexts += 1
        return [image + 0.0 for _ in range(pyr_levels)]

    @torch.jit.export
    def flow_from(self, image1: torch.Tensor, image2: torch.Tensor, features1: List[torch.Tensor],
                  features2: List[torch.Tensor], context1: List[torch.Tensor], pyr_levels: int,
                  iters_per_level: int) -> torch.Tensor:
        if len(features1) != pyr_levels or len(features2) != pyr_levels or len(context1) != pyr_levels:
            raise RuntimeError("one encoding per pyramid level")
        return torch.stack([features2[0][:, 0], context1[0][:, 1]], 1).unsqueeze(1)


class ProbeRaftShared(torch.nn.Module):
    """The RAFT probe with per-image encodings, as ProbeDPFlowShared (one map each)."""

    contexts: int

    def __init__(self):
        super().__init__()
        self.contexts = 0

    def forward(self, image1: torch.Tensor, image2: torch.Tensor, iters: torch.Tensor) -> torch.Tensor:
        return torch.stack([image2[:, 0], image1[:, 1]], 1)

    @torch.jit.export
    def features(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        return [image + 0.0]

    @torch.jit.export
    def context(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        self.contexts += 1
        return [image + 0.0]

    @torch.jit.export
    def flow_from(self, image1: torch.Tensor, image2: torch.Tensor, features1: List[torch.Tensor],
                  features2: List[torch.Tensor], context1: List[torch.Tensor], pyr_levels: int,
                  iters: int) -> torch.Tensor:
        return torch.stack([features2[0][:, 0], context1[0][:, 1]], 1)


class EchoRaftIters(torch.nn.Module):
    """RAFT contract; u = iters[0], v = 0."""

    def forward(self, image1: torch.Tensor, image2: torch.Tensor, iters: torch.Tensor) -> torch.Tensor:
        b, _, h, w = image1.shape
        return torch.stack([torch.zeros(b, h, w) + iters[0], torch.zeros(b, h, w)], 1)


class EchoDPFlowArgs(torch.nn.Module):
    """DPFlow contract; u = pyr_levels, v = iters_per_level."""

    def forward(self, inputs: torch.Tensor, pyr_levels: int, iters_per_level: int) -> torch.Tensor:
        b = inputs.shape[0]
        h = inputs.shape[3]
        w = inputs.shape[4]
        u = torch.zeros(b, h, w) + float(pyr_levels)
        v = torch.zeros(b, h, w) + float(iters_per_level)
        return torch.stack([u, v], 1).unsqueeze(1)


class VerticalGradientRaft(torch.nn.Module):
    """RAFT contract; v = green one row further down minus green here, in the image order it is given,
    so an image that brightens towards its top gives v < 0 (up) when it arrives top-down."""

    def forward(self, image1: torch.Tensor, image2: torch.Tensor, iters: torch.Tensor) -> torch.Tensor:
        g = image1[:, 1]
        below = torch.cat([g[:, 1:], g[:, -1:]], 1)
        return torch.stack([torch.zeros_like(g), below - g], 1)


class NanRaft(torch.nn.Module):
    """RAFT contract; zero flow except one NaN and one infinity, as damaged weights answer."""

    def forward(self, image1: torch.Tensor, image2: torch.Tensor, iters: torch.Tensor) -> torch.Tensor:
        b, _, h, w = image1.shape
        flow = torch.zeros(b, 2, h, w)
        flow[:, 1, h // 2, w // 2] = float("nan")
        flow[:, 0, 0, 0] = float("inf")
        return flow


class FailingRaft(torch.nn.Module):
    def forward(self, image1: torch.Tensor, image2: torch.Tensor, iters: torch.Tensor) -> torch.Tensor:
        raise RuntimeError("CUDA out of memory. Tried to allocate 2.00 GiB")


def main(argv: List[str]) -> int:
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    modules = {
        "probe_A.pt": ProbeRaft(),
        "probe_AA.pt": ProbeFlowFormer(),
        "probe_AAA.pt": ProbeDPFlow(),
        "probe_AAA_shared.pt": ProbeDPFlowShared(),
        "probe_A_shared.pt": ProbeRaftShared(),
        "echo_A.pt": EchoRaftIters(),
        "echo_AAA.pt": EchoDPFlowArgs(),
        "vgrad_A.pt": VerticalGradientRaft(),
        "oom_A.pt": FailingRaft(),
        "nan_A.pt": NanRaft(),
    }
    for name, module in modules.items():
        torch.jit.script(module).save(os.path.join(out, name))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
