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
    """Correlation values in a (2r+1)^2 window around coords [B, 2, H, W] at every level: [B, L*(2r+1)^2, H, W].

    Window entry dy * (2r+1) + dx is the bilinear sample at (x + dx - r, y + dy - r) / 2^level, zero outside the
    level's grid. All entries of a pixel's window share its fractional position, so each level gathers the
    (2r+2)^2 integer cells around the window once and blends them with the pixel's four weights; sampling every
    entry on its own (a grid sample over B*H*W one-channel images) took four times as long."""
    b, _, h, w = coords.shape
    k = 2 * radius + 1
    n = b * h * w
    centre = coords.permute(0, 2, 3, 1).reshape(n, 2)
    cells = torch.arange(-radius, radius + 2, device=coords.device, dtype=torch.long)
    out = torch.empty(b, h, w, len(pyramid) * k * k, device=coords.device, dtype=pyramid[0].dtype)
    scale = 1.0
    for level, corr in enumerate(pyramid):
        hl, wl = corr.shape[2], corr.shape[3]
        x = centre[:, 0] / scale
        y = centre[:, 1] / scale
        # A level one cell across samples that cell wherever the window lies (the grid sample this replaces
        # maps every coordinate of a one-cell axis onto it, and the networks were trained that way).
        if wl == 1:
            x = torch.zeros_like(x)
        if hl == 1:
            y = torch.zeros_like(y)
        x0 = torch.floor(x)
        y0 = torch.floor(y)
        fx = (x - x0).view(n, 1, 1)
        fy = (y - y0).view(n, 1, 1)
        xs = x0.long().view(n, 1) + (cells.view(1, k + 1) if wl > 1 else torch.zeros_like(cells).view(1, k + 1))
        ys = y0.long().view(n, 1) + (cells.view(1, k + 1) if hl > 1 else torch.zeros_like(cells).view(1, k + 1))
        # Cells outside the grid count as zero. The 0/1 masks go into the per-axis weights rather than onto
        # the (k + 1)^2 gathered values: the same products, on maps k + 1 times smaller.
        mx = ((xs >= 0) & (xs < wl)).to(corr.dtype).view(n, 1, k + 1)
        my = ((ys >= 0) & (ys < hl)).to(corr.dtype).view(n, k + 1, 1)
        index = (ys.clamp(0, hl - 1) * wl).view(n, k + 1, 1) + xs.clamp(0, wl - 1).view(n, 1, k + 1)
        v = torch.gather(corr.view(n, hl * wl), 1, index.view(n, (k + 1) * (k + 1))).view(n, k + 1, k + 1)
        rows = v[:, :, :k] * ((1.0 - fx) * mx[:, :, :k]) + v[:, :, 1:] * (fx * mx[:, :, 1:])
        c = rows[:, :k] * ((1.0 - fy) * my[:, :k]) + rows[:, 1:] * (fy * my[:, 1:])
        out[:, :, :, level * k * k:(level + 1) * k * k] = c.view(b, h, w, k * k)
        scale = scale * 2.0
    return out.permute(0, 3, 1, 2).contiguous()
