"""RAFT: all-pairs correlation pyramid with local lookup, recurrent GRU updates, convex 8x upsampling.

Widths are chosen for CPU inference (about 1.5 M parameters). The correlation volume is built once per pair
at 1/8 resolution (memory: (H/8 * W/8)^2 floats per pair plus its pooled levels).
"""
from typing import List

import torch
import torch.nn as nn
import torch.nn.functional as F

from .layers import BasicEncoder, UpdateBlock, convex_upsample, coords_grid, sample_at


def build_corr_pyramid(f1: torch.Tensor, f2: torch.Tensor, levels: int) -> List[torch.Tensor]:
    """All-pairs correlation of two [B, D, H, W] feature maps, as [B*H*W, 1, H/2^l, W/2^l] per level.

    Level l is the level-0 volume average-pooled l times over the second image's positions. Pooling is
    linear, so it equals the correlation with f2 pooled l times: that is what is computed, because pooling
    a volume of (H*W)^2 floats costs more than a product with a map of H*W/4^l positions."""
    b, d, h, w = f1.shape
    # Scaling f1 first keeps the big matrix products the only full-size allocations.
    a = (f1 / (float(d) ** 0.5)).reshape(b, d, h * w).transpose(1, 2)
    pyramid: List[torch.Tensor] = []
    g = f2
    for level in range(levels):
        if level > 0:
            g = F.avg_pool2d(g, 2, stride=2)
        pyramid.append(torch.bmm(a, g.reshape(b, d, g.shape[2] * g.shape[3])).view(b * h * w, 1, g.shape[2],
                                                                                   g.shape[3]))
    return pyramid


def lookup_corr(pyramid: List[torch.Tensor], coords: torch.Tensor, radius: int) -> torch.Tensor:
    """Correlation values in a (2r+1)^2 window around coords [B, 2, H, W] at every level: [B, L*(2r+1)^2, H, W]."""
    b, _, h, w = coords.shape
    k = 2 * radius + 1
    r = torch.arange(-radius, radius + 1, device=coords.device, dtype=torch.float32)
    dy, dx = torch.meshgrid(r, r, indexing="ij")
    delta = torch.stack([dx, dy], -1).view(1, k, k, 2)
    centre = coords.permute(0, 2, 3, 1).reshape(b * h * w, 1, 1, 2)
    out: List[torch.Tensor] = []
    scale = 1.0
    for corr in pyramid:
        c = sample_at(corr, centre / scale + delta)
        out.append(c.view(b, h, w, k * k))
        scale = scale * 2.0
    return torch.cat(out, -1).permute(0, 3, 1, 2).contiguous()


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
        return self.predict(image1, image2, int(iters.item()))[-1]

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
        for i in range(n):
            flow = flow.detach()
            corr = lookup_corr(pyramid, coords0 + flow, self.corr_radius)
            net, delta = self.update_block(net, inp, corr, flow)
            flow = flow + delta
            if self.training or i == n - 1:
                outputs.append(convex_upsample(flow, self.update_block.upsample_mask(net), 8))
        return outputs
