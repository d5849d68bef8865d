"""All-pairs correlation at 1/8 resolution: the pooled pyramid and the local window lookup the decoders use."""
from typing import List

import torch
import torch.nn.functional as F

from .layers import sample_at


# On the CPU without gradients each level's volume has zero floats around it, so that `lookup_corr` can read every
# row of a window as one run of cells: a run that starts or ends outside its own pixel's map reads a margin or a
# neighbouring pixel's cells, and the masks zero those. Enough for windows up to 2 * 7 + 2 cells wide. (A
# function, not a global: TorchScript compiles no module-level values.)
def _margin() -> int:
    return 16


def build_corr_pyramid(f1: torch.Tensor, f2: torch.Tensor, levels: int) -> List[torch.Tensor]:
    """All-pairs correlation of two [B, D, H, W] feature maps, as [B*H*W, 1, H/2^l, W/2^l] per level.

    Level l is the level-0 volume average-pooled l times over the second image's positions. Pooling is
    linear, so it equals the correlation with f2 pooled l times: that is what is computed, because pooling
    a volume of (H*W)^2 floats costs more than a product with a map of H*W/4^l positions.

    On the CPU without gradients a level is a strided view: every pixel's map sits between margins of zeros
    (one image) or all pixels' maps do (a batch), `storage_offset()` floats into its storage."""
    b, d, h, w = f1.shape
    # Scaling f1 first keeps the big products the only full-size allocations.
    scaled = f1 / (float(d) ** 0.5)
    margin = _margin()
    inference = scaled.device.type == "cpu" and not (f1.requires_grad or f2.requires_grad)
    # One image: the volume as a 1 x 1 convolution of the first map, channels-last, with a filter per cell
    # of the second. oneDNN runs it at 2.5-3 times the rate of the BLAS product (a depth of 64 is short for
    # that), and its output is already laid out pixel by pixel; zero filters before and after the cells give
    # each pixel's map its margins.
    convolved = inference and b == 1
    source = scaled.contiguous(memory_format=torch.channels_last) if convolved else scaled
    a = scaled.reshape(b, d, h * w).transpose(1, 2)
    pyramid: List[torch.Tensor] = []
    g = f2
    for level in range(levels):
        if level > 0:
            # Frames only a few cells across would pool to nothing; their coarse levels keep the last row or
            # column as a cell of its own instead.
            g = F.avg_pool2d(g, 2, stride=2, ceil_mode=min(g.shape[2], g.shape[3]) < 2)
        hl, wl = g.shape[2], g.shape[3]
        cells = hl * wl
        if convolved:
            filters = torch.zeros(cells + 2 * margin, d, 1, 1, device=g.device, dtype=scaled.dtype)
            filters[margin:margin + cells, :, 0, 0] = g.reshape(d, cells).t()
            volume = F.conv2d(source, filters).contiguous(memory_format=torch.channels_last)
            pyramid.append(volume.as_strided([h * w, 1, hl, wl], [cells + 2 * margin, cells + 2 * margin, wl, 1],
                                             volume.storage_offset() + margin))
        elif inference:
            size = b * h * w * cells
            buffer = torch.empty(size + 2 * margin, device=a.device, dtype=a.dtype)
            buffer[:margin].zero_()
            buffer[size + margin:].zero_()
            volume = buffer[margin:size + margin].view(b, h * w, cells)
            torch.bmm(a, g.reshape(b, d, cells), out=volume)
            pyramid.append(volume.view(b * h * w, 1, hl, wl))
        else:
            pyramid.append(torch.bmm(a, g.reshape(b, d, cells)).view(b * h * w, 1, hl, wl))
    return pyramid


def lookup_corr(pyramid: List[torch.Tensor], coords: torch.Tensor, radius: int) -> torch.Tensor:
    """Correlation values in a (2r+1)^2 window around coords [B, 2, H, W] at every level: [B, L*(2r+1)^2, H, W],
    channels-last.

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
    margin = _margin()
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
        area = hl * wl
        step = corr.stride(0)
        if corr.storage_offset() == margin and (step == area or step == area + 2 * margin) and \
                k + 1 <= margin and not corr.requires_grad:
            # A level with margins (build_corr_pyramid): each window row as one run of k + 1 cells from an
            # overlapping view of the storage, a copy of a row instead of an index per cell (about half the time
            # of the gather). Starts are clamped only as far as the margins reach; a row entirely outside the
            # grid is masked whatever it reads.
            start = xs[:, :1].clamp(-(k + 1), wl) if wl > 1 else torch.zeros_like(xs[:, :1])
            starts = torch.arange(n, device=coords.device, dtype=torch.long).view(n, 1) * step + \
                ys.clamp(0, hl - 1) * wl + start + margin
            stored = 2 * margin + (n - 1) * step + area
            runs = corr.as_strided([stored - k, k + 1], [1, 1], 0)
            v = runs.index_select(0, starts.view(-1)).view(n, k + 1, k + 1)
            if wl == 1:
                v = v[:, :, :1].expand(n, k + 1, k + 1)
        else:
            index = (ys.clamp(0, hl - 1) * wl).view(n, k + 1, 1) + xs.clamp(0, wl - 1).view(n, 1, k + 1)
            v = torch.gather(corr.reshape(n, area), 1, index.view(n, (k + 1) * (k + 1))).view(n, k + 1, k + 1)
        rows = v[:, :, :k] * ((1.0 - fx) * mx[:, :, :k]) + v[:, :, 1:] * (fx * mx[:, :, 1:])
        c = rows[:, :k] * ((1.0 - fy) * my[:, :k]) + rows[:, 1:] * (fy * my[:, 1:])
        out[:, :, :, level * k * k:(level + 1) * k * k] = c.view(b, h, w, k * k)
        scale = scale * 2.0
    # Channels-last, as the update blocks convolve it.
    return out.permute(0, 3, 1, 2)
