"""All-pairs correlation at 1/8 resolution: the pooled pyramid and the local window lookup the decoders use."""
from typing import List

import torch
import torch.nn.functional as F

from .layers import sample_at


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
            # Frames only a few cells across would pool to nothing; their coarse levels keep the last row or
            # column as a cell of its own instead.
            g = F.avg_pool2d(g, 2, stride=2, ceil_mode=min(g.shape[2], g.shape[3]) < 2)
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
