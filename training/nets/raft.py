"""RAFT: all-pairs correlation pyramid with local lookup, recurrent GRU updates, convex 8x upsampling.

Widths are chosen for CPU inference (about 1.5 M parameters). The correlation volume is built once per pair
at 1/8 resolution (memory: (H/8 * W/8)^2 floats per pair plus its pooled levels).
"""
from typing import List

import torch
import torch.nn as nn
import torch.nn.functional as F

from .correlation import build_corr_pyramid, lookup_corr
from .layers import BasicEncoder, UpdateBlock, convex_upsample, coords_grid
from .refine import polish


class RAFT(nn.Module):
    def __init__(self, feat_dim: int = 64, hidden: int = 64, ctx: int = 64, corr_levels: int = 4,
                 corr_radius: int = 3):
        super().__init__()
        self.hidden = hidden
        self.ctx = ctx
        self.corr_levels = corr_levels
        self.corr_radius = corr_radius
        # No norm layers inside the feature encoder (a conv bias right before an instance norm would be
        # dead): stage outputs are instance-normalised instead, and the output per pixel over the channels.
        self.fnet = BasicEncoder([32, 48, 64], [2, 2, 3], feat_dim, "none", stage_norm=True)
        self.cnet = BasicEncoder([32, 48, 64], [2, 2, 2], hidden + ctx, "group")
        corr_dim = corr_levels * (2 * corr_radius + 1) ** 2
        self.update_block = UpdateBlock(corr_dim, hidden, ctx, 64, 8)

    def forward(self, image1: torch.Tensor, image2: torch.Tensor, iters: torch.Tensor) -> torch.Tensor:
        flow = self.predict(image1, image2, int(iters.item()))[-1]
        # The loss trains predict's output; the polish only removes what the 1/8 grid leaves at full size.
        # Its answer is often more than a pixel off: the polish starts at half size and takes a step more.
        return polish(image1, image2, flow, levels=2, steps=4)

    @torch.jit.export
    def predict(self, image1: torch.Tensor, image2: torch.Tensor, iters: int) -> List[torch.Tensor]:
        """Full-resolution flow after every iteration (the training loss weighs all of them)."""
        image1 = image1.contiguous() * 2.0 - 1.0
        image2 = image2.contiguous() * 2.0 - 1.0
        b = image1.shape[0]
        feats = self.fnet(torch.cat([image1, image2], 0))
        feats = F.layer_norm(feats.permute(0, 2, 3, 1), [feats.shape[1]]).permute(0, 3, 1, 2)
        f1, f2 = feats[:b], feats[b:]
        pyramid = build_corr_pyramid(f1, f2, self.corr_levels)
        c = self.cnet(image1)
        net = torch.tanh(c[:, : self.hidden])
        inp = F.relu(c[:, self.hidden:])
        h8, w8 = f1.shape[2], f1.shape[3]
        coords0 = coords_grid(b, h8, w8, image1.device)
        flow = torch.zeros(b, 2, h8, w8, device=image1.device, dtype=image1.dtype)
        outputs: List[torch.Tensor] = []
        n = max(1, iters)
        context = self.update_block.prepare(inp)
        for i in range(n):
            flow = flow.detach()
            corr = lookup_corr(pyramid, coords0 + flow, self.corr_radius)
            net, delta = self.update_block(net, context, corr, flow)
            flow = flow + delta
            if self.training or i == n - 1:
                outputs.append(convex_upsample(flow, self.update_block.upsample_mask(net), 8))
        return outputs
