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
        return self._polished(image1, image2, flow)

    def _polished(self, image1: torch.Tensor, image2: torch.Tensor, flow: torch.Tensor) -> torch.Tensor:
        # The loss trains predict's output; the polish only removes what the 1/8 grid leaves at full size.
        # Its answer is often more than a pixel off: the polish starts at half size and takes a step more.
        return polish(image1, image2, flow, levels=2, steps=4)

    @torch.jit.export
    def predict(self, image1: torch.Tensor, image2: torch.Tensor, iters: int) -> List[torch.Tensor]:
        """Full-resolution flow after every iteration (the training loss weighs all of them)."""
        image1 = image1.contiguous() * 2.0 - 1.0
        image2 = image2.contiguous() * 2.0 - 1.0
        b = image1.shape[0]
        feats = self._matching(self.fnet(torch.cat([image1, image2], 0)))
        return self._refine(feats[:b], feats[b:], self.cnet(image1), iters, image1)

    # The two directions of a frame pair the same first image with two others. `features` and `context`
    # encode one image, and `flow_from` finishes a pair from them (the same call as DPFlow's: one map each,
    # pyr_levels unused), so that the first image's encoding is computed once for both;
    # flow_from(features(a), features(b), context(a)) is forward(a, b) up to float rounding.
    @torch.jit.export
    def features(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        """Matching features of image [B, 3, H, W]."""
        return [self._matching(self.fnet(image.contiguous() * 2.0 - 1.0))]

    @torch.jit.export
    def context(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        """Context features of the first image [B, 3, H, W]."""
        return [self.cnet(image.contiguous() * 2.0 - 1.0)]

    @torch.jit.export
    def flow_from(self, image1: torch.Tensor, image2: torch.Tensor, features1: List[torch.Tensor],
                  features2: List[torch.Tensor], context1: List[torch.Tensor], pyr_levels: int,
                  iters: int) -> torch.Tensor:
        """Flow [B, 2, H, W] from image1 to image2 ([B, 3, H, W]) as forward gives it, from their `features`
        and image1's `context`."""
        if len(features1) != 1 or len(features2) != 1 or len(context1) != 1:
            raise ValueError("RAFT: features and context are one map each")
        flow = self._refine(features1[0], features2[0], context1[0], iters, image1)[-1]
        return self._polished(image1, image2, flow)

    def _matching(self, feats: torch.Tensor) -> torch.Tensor:
        """The encoder's output normalised per pixel over the channels."""
        return F.layer_norm(feats.permute(0, 2, 3, 1), [feats.shape[1]]).permute(0, 3, 1, 2)

    def _refine(self, f1: torch.Tensor, f2: torch.Tensor, c: torch.Tensor, iters: int,
                like: torch.Tensor) -> List[torch.Tensor]:
        """The updates from both images' matching features and the first image's context; the flow starts in
        the device and type of `like`, the input."""
        b = f1.shape[0]
        pyramid = build_corr_pyramid(f1, f2, self.corr_levels)
        net = torch.tanh(c[:, : self.hidden])
        inp = F.relu(c[:, self.hidden:])
        h8, w8 = f1.shape[2], f1.shape[3]
        coords0 = coords_grid(b, h8, w8, like.device)
        flow = torch.zeros(b, 2, h8, w8, device=like.device, dtype=like.dtype)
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
