"""LAFC flow completion: a P3DNet encoder-decoder that completes a vector field inside a mask, and an
EdgeDetection head that derives a motion-edge map from the completed field.

The caller's field keeps full-frame pixel units at any working resolution, so the network normalises each
field by the mean and spread of its known vectors and works in those units (a fill that is linear in the
vectors, like the Laplace fill it refines, is unchanged by that). The decoder predicts a correction of the
given field inside the mask; outside the mask the input passes through unchanged. h and w must be multiples
of 4 (two halvings, skip features concatenated on the way back).
"""
from typing import Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F


class ConvAct(nn.Module):
    def __init__(self, in_dim: int, out_dim: int, kernel: int = 3, stride: int = 1, dilation: int = 1):
        super().__init__()
        self.conv = nn.Conv2d(in_dim, out_dim, kernel, stride=stride, padding=dilation * (kernel // 2),
                              dilation=dilation)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return F.leaky_relu(self.conv(x), 0.2)


class ResBlock(nn.Module):
    def __init__(self, dim: int, dilation: int):
        super().__init__()
        self.conv1 = nn.Conv2d(dim, dim, 3, padding=dilation, dilation=dilation)
        self.conv2 = nn.Conv2d(dim, dim, 3, padding=1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return x + self.conv2(F.leaky_relu(self.conv1(x), 0.2))


class P3DNet(nn.Module):
    def __init__(self, in_dim: int = 4, dim: int = 32):
        super().__init__()
        self.enc0 = ConvAct(in_dim, dim, 5)
        self.enc1 = ConvAct(dim, dim * 2, 3, stride=2)
        self.enc1b = ConvAct(dim * 2, dim * 2)
        self.enc2 = ConvAct(dim * 2, dim * 4, 3, stride=2)
        self.middle = nn.Sequential(ResBlock(dim * 4, 2), ResBlock(dim * 4, 4), ResBlock(dim * 4, 8),
                                    ResBlock(dim * 4, 1))
        self.dec2 = ConvAct(dim * 4 + dim * 4, dim * 2)
        self.dec1 = ConvAct(dim * 2 + dim * 2, dim)
        self.dec0 = ConvAct(dim + dim, dim)
        self.out = nn.Conv2d(dim, 2, 3, padding=1)
        # Start close to the identity on the given fill: the correction is learned from (almost) zero.
        nn.init.normal_(self.out.weight, std=1e-3)
        nn.init.zeros_(self.out.bias)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        e0 = self.enc0(x)
        e1 = self.enc1b(self.enc1(e0))
        e2 = self.enc2(e1)
        m = self.middle(e2)
        d2 = self.dec2(torch.cat([m, e2], 1))
        d1 = self.dec1(torch.cat([F.interpolate(d2, scale_factor=2.0, mode="bilinear", align_corners=False), e1], 1))
        d0 = self.dec0(torch.cat([F.interpolate(d1, scale_factor=2.0, mode="bilinear", align_corners=False), e0], 1))
        return self.out(d0)


class EdgeDetection(nn.Module):
    def __init__(self, dim: int = 16):
        super().__init__()
        self.conv1 = ConvAct(2, dim)
        self.conv2 = ConvAct(dim, dim)
        self.out = nn.Conv2d(dim, 1, 3, padding=1)

    def forward(self, flow: torch.Tensor) -> torch.Tensor:
        return torch.sigmoid(self.out(self.conv2(self.conv1(flow))))


class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.net = P3DNet()
        self.edgeDetector = EdgeDetection()

    def forward(self, flows: torch.Tensor, masks: torch.Tensor,
                edges: Optional[torch.Tensor] = None) -> Tuple[torch.Tensor, torch.Tensor]:
        """flows [N, 2, h, w] (any pixel units), masks [N, 1, h, w] (1 = complete here), edges optional
        [N, 1, h, w]. Returns the completed field [N, 2, h, w] and an edge map [N, 1, h, w] in 0..1."""
        m = (masks > 0.5).to(flows.dtype)
        known = 1.0 - m
        count = known.sum([2, 3], keepdim=True).clamp(min=1.0)
        mean = (flows * known).sum([2, 3], keepdim=True) / count
        var = ((flows - mean) ** 2 * known).sum([1, 2, 3], keepdim=True) / (2.0 * count)
        scale = torch.sqrt(var + 1e-6)
        x = (flows - mean) / scale
        e = edges if edges is not None else torch.zeros_like(m)
        delta = self.net(torch.cat([x, m, e], 1))
        completed = x + delta * m
        edge = self.edgeDetector(completed)
        return flows * known + (completed * scale + mean) * m, edge
