"""DPFlow: a dual pyramid (image pyramid x feature pyramid) with a recurrent, cross-level encoder and
coarse-to-fine recurrent refinement with convex upsampling.

Every pyramid level l holds the input images downscaled by 2^l; one shared encoder turns each level into
features at 1/8 of that level, so level l features sit at stride 8 * 2^l of the full image and the input
must be a multiple of 2^(levels + 2). Two convolutional GRUs carry information across the levels of the
encoder (fine to coarse, then coarse to fine) before a stage of cross-gated blocks, in which the gate of
each image's features is computed from the other image. Flow is estimated at the coarsest level first and
refined level by level (local correlation around the current flow, which keeps memory linear in the
image size), then convex-upsampled by 8 at the finest level.
"""
from typing import List

import torch
import torch.nn as nn
import torch.nn.functional as F

from .layers import (BasicEncoder, ConvGRU, LayerNorm2d, UpdateBlock, convex_upsample, distinct_batch, upflow,
                     warp)
from .refine import polish


class GatedConv(nn.Module):
    """Convolutional gated linear unit: value branch from x (pointwise, depthwise 7x7), gate from y."""

    def __init__(self, dim: int, hidden: int):
        super().__init__()
        self.fc1_x = nn.Conv2d(dim, hidden, 1)
        self.fc1_g = nn.Conv2d(dim, hidden, 1)
        self.dwconv = nn.Conv2d(hidden, hidden, 7, padding=3, groups=hidden)
        self.fc2 = nn.Conv2d(hidden, dim, 1)

    def forward(self, x: torch.Tensor, y: torch.Tensor) -> torch.Tensor:
        v = self.dwconv(self.fc1_x(x))
        # GELU through the channels-last map's contiguous NHWC view: given the map itself, this libtorch
        # takes an unvectorised path (4-5x slower, other rounding); the view gives planar GELU's values.
        v = F.gelu(v.permute(0, 2, 3, 1)).permute(0, 3, 1, 2)
        return self.fc2(v * self.fc1_g(y))


class CrossGatedBlock(nn.Module):
    """Self-gated then cross-gated residual units (the partner map supplies the second gate)."""

    def __init__(self, dim: int, hidden: int):
        super().__init__()
        self.norm1 = LayerNorm2d(dim)
        self.conv_self = GatedConv(dim, hidden)
        self.norm2 = LayerNorm2d(dim)
        self.conv_cross = GatedConv(dim, hidden)

    def forward(self, x: torch.Tensor, partner: torch.Tensor) -> torch.Tensor:
        a = self.norm1(x)
        x = x + self.conv_self(a, a)
        return x + self.conv_cross(self.norm2(x), self.norm2(partner))


class RecurrentStage(nn.Module):
    def __init__(self, in_dim: int, dim: int, depth: int, out_dim: int, cross: bool, whiten: bool = False):
        super().__init__()
        self.cross = cross
        self.whiten = whiten
        self.blocks = nn.ModuleList([CrossGatedBlock(dim, 2 * dim) for _ in range(depth)])
        self.in_proj = nn.Conv2d(in_dim, dim, 1)
        self.in_norm = LayerNorm2d(dim)
        self.out_norm = LayerNorm2d(dim)
        self.out_proj = nn.Conv2d(dim, out_dim, 1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        # Channels-last maps: the 1 x 1 and depthwise convolutions and the per-pixel norms that make up the
        # blocks all run faster on them (a third less time per block for a pair at 1/8 of 1472 x 1088).
        x = self.in_norm(self.in_proj(x.contiguous(memory_format=torch.channels_last)))
        half = x.shape[0] // 2
        for blk in self.blocks:
            if self.cross:
                # The batch holds all first images, then all second images: swap the halves.
                partner = torch.cat([x[half:], x[:half]], 0)
            else:
                partner = x
            x = blk(x, partner)
        if self.whiten:
            # Matching features: remove what every pixel shares, or all pixels correlate alike.
            x = F.instance_norm(x)
        # Planar again, as the decoder's slices and the warp of the second image's features expect.
        return self.out_proj(self.out_norm(x)).contiguous()


class PyramidEncoder(nn.Module):
    def __init__(self, out_dim: int, depth: int, cross: bool, dims: List[int], gru_dim: int = 32, dim: int = 48,
                 whiten: bool = False):
        super().__init__()
        self.gru_dim = gru_dim
        self.forward_gru = ConvGRU(gru_dim, dims[2])
        self.backward_gru = ConvGRU(gru_dim, dims[2] + gru_dim)
        self.stem = BasicEncoder(dims[:2] + [dims[2]], [1, 2, 2], dims[2], "group")
        self.rec_stage = RecurrentStage(dims[2] + 2 * gru_dim, dim, depth, out_dim, cross, whiten)

    def forward(self, images: List[torch.Tensor]) -> List[torch.Tensor]:
        # Up to the recurrent stage every image is encoded on its own, so a repeated one is encoded once.
        keep, index = distinct_batch(images)
        if index is not None:
            images = [im.index_select(0, keep) for im in images]
        out: List[torch.Tensor] = []
        for x in self.prepare(images):
            # A cross-gated stage mixes each image with its partner, so it needs the whole batch back.
            if index is not None and self.rec_stage.cross:
                x = x.index_select(0, index)
            x = self.rec_stage(x)
            if index is not None and not self.rec_stage.cross:
                x = x.index_select(0, index)
            out.append(x)
        return out

    def prepare(self, images: List[torch.Tensor]) -> List[torch.Tensor]:
        """What the recurrent stage reads at every level: each image's stem features and the two GRUs' states,
        computed image by image (so one image's can be computed once for several pairs)."""
        feats = [self.stem(im) for im in images]
        levels = len(feats)
        # Fine to coarse.
        down: List[torch.Tensor] = []
        h = torch.zeros(feats[0].shape[0], self.gru_dim, feats[0].shape[2], feats[0].shape[3],
                        device=feats[0].device, dtype=feats[0].dtype)
        for l in range(levels):
            if l > 0:
                h = F.adaptive_avg_pool2d(h, [feats[l].shape[2], feats[l].shape[3]])
            h = self.forward_gru(h, feats[l])
            down.append(h)
        # Coarse to fine.
        up: List[torch.Tensor] = [h for _ in range(levels)]
        g = torch.zeros_like(down[levels - 1])
        for i in range(levels):
            l = levels - 1 - i
            if i > 0:
                g = F.interpolate(g, size=[feats[l].shape[2], feats[l].shape[3]], mode="bilinear",
                                  align_corners=False)
            g = self.backward_gru(g, torch.cat([feats[l], down[l]], 1))
            up[l] = g
        return [torch.cat([feats[l], down[l], up[l]], 1) for l in range(levels)]


def local_corr(f1: torch.Tensor, f2: torch.Tensor, radius: int) -> torch.Tensor:
    """Correlation of f1 with f2 over a (2r+1)^2 window around each pixel: [B, (2r+1)^2, H, W].

    Window entry dy * (2r+1) + dx pairs f1(y, x) with f2(y + dy - r, x + dx - r), zero outside f2. The map
    is cut into blocks of 8 x 8 pixels, and one batched matrix product pairs each block's features with every
    pixel of its (8 + 2r)^2 neighbourhood in f2; the window entries are a strided view of that product. The
    product computes about three times the needed dot products, but at the matrix-product rate: one product
    of f1 with each shifted view of f2, reduced over the channels, runs at memory speed and took 3.6 times as
    long at 1/8 of 1472 x 1088 (and unfolding the window would materialise (2r+1)^2 copies of f2)."""
    b, d, h, w = f1.shape
    k = 2 * radius + 1
    block = 8
    hb = (h + block - 1) // block
    wb = (w + block - 1) // block
    n = block + 2 * radius
    # f1 by blocks: [B * blocks, D, 64], block pixels row by row.
    a = F.pad(f1, [0, wb * block - w, 0, hb * block - h]).view(b, d, hb, block, wb, block)
    a = a.permute(0, 2, 4, 1, 3, 5).reshape(b * hb * wb, d, block * block)
    # Each block's neighbourhood in the zero-padded f2, channels last: [B * blocks, n * n, D].
    p = F.pad(f2, [radius, radius + wb * block - w, radius, radius + hb * block - h]).permute(0, 2, 3, 1).contiguous()
    s = p.stride()
    hood = p.as_strided([b, hb, wb, n, n, d], [s[0], block * s[1], block * s[2], s[1], s[2], s[3]])
    m = torch.bmm(hood.reshape(b * hb * wb, n * n, d), a)
    # m[blk, j, i] pairs block pixel i = (iy, ix) with neighbourhood pixel j = (jy, jx); the window entry
    # (dy, dx) of pixel i is j = (iy + dy, ix + dx). The view is laid out as the result, [B, dy, dx, rows,
    # columns], so one copy gathers it.
    ms = m.stride()
    window = m.as_strided([b, k, k, hb, block, wb, block],
                          [hb * wb * ms[0], n * ms[1], ms[1], wb * ms[0], n * ms[1] + block * ms[2], ms[0],
                           ms[1] + ms[2]])
    corr = window.reshape(b, k * k, hb * block, wb * block)[:, :, :h, :w]
    return corr / (float(d) ** 0.5)


class DPFlow(nn.Module):
    def __init__(self, feat_dim: int = 48, hidden: int = 48, ctx: int = 48, radius: int = 4):
        super().__init__()
        self.hidden = hidden
        self.ctx = ctx
        self.radius = radius
        dims = [24, 32, 48]
        self.fnet = PyramidEncoder(feat_dim, 8, True, dims, whiten=True)
        self.cnet = PyramidEncoder(hidden + ctx, 8, False, dims)
        self.update_block = UpdateBlock((2 * radius + 1) ** 2, hidden, ctx, 48, 8, gru_kernel=5, head_hidden=64,
                                        mask_hidden=96, named_mask_head=True)

    def forward(self, inputs_images: torch.Tensor, pyr_levels: int = 3, iters_per_level: int = 4) -> torch.Tensor:
        flow = self.predict(inputs_images, pyr_levels, iters_per_level)[-1]
        return self._polished(inputs_images[:, 0], inputs_images[:, 1], flow)

    def _polished(self, image1: torch.Tensor, image2: torch.Tensor, flow: torch.Tensor) -> torch.Tensor:
        # The loss trains predict's output; the polish only removes what the 1/8 grid leaves at full size.
        # The network is fast, so the polish's share of its time shows: a 5 x 5 first deblock and one settle
        # candidate score within 0.003 px of the full polish on the selection scenes at three quarters of its cost,
        # and the neighbours 16 and 32 px away give nearly all that 8, 16 and 32 give (visible error on the
        # selection scenes 0.589 against 0.587 px) at 60 % of that stage's cost.
        return polish(image1, image2, flow, deblock_radius=2, settle_every=False, spread_from=16).unsqueeze(1)

    @torch.jit.export
    def predict(self, inputs_images: torch.Tensor, pyr_levels: int, iters_per_level: int) -> List[torch.Tensor]:
        """Full-resolution flow after every update (all levels in training, the final one otherwise)."""
        levels = self._levels(inputs_images.shape[3], inputs_images.shape[4], pyr_levels)
        b = inputs_images.shape[0]
        # All first images, then all second images.
        images = self._pyramid(torch.cat([inputs_images[:, 0], inputs_images[:, 1]], 0), levels)
        feats = self.fnet(images)
        ctxs = self.cnet([im[:b] for im in images])
        return self._refine(feats, ctxs, b, levels, iters_per_level, inputs_images)

    # The two directions of a frame pair the same first image with two others. `features` and `context`
    # encode one image, and `flow_from` finishes a pair from them, so that the first image's encoding (a
    # third of a pass) is computed once for both; flow_from(features(a), features(b), context(a)) is
    # forward(pair (a, b)) up to float rounding.
    @torch.jit.export
    def features(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        """Matching features of image [B, 3, H, W] at every level, before the stage that mixes in the partner."""
        levels = self._levels(image.shape[2], image.shape[3], pyr_levels)
        return self.fnet.prepare(self._pyramid(image, levels))

    @torch.jit.export
    def context(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        """Context features of the first image [B, 3, H, W] at every level."""
        levels = self._levels(image.shape[2], image.shape[3], pyr_levels)
        return self.cnet(self._pyramid(image, levels))

    @torch.jit.export
    def flow_from(self, image1: torch.Tensor, image2: torch.Tensor, features1: List[torch.Tensor],
                  features2: List[torch.Tensor], context1: List[torch.Tensor], pyr_levels: int,
                  iters_per_level: int) -> torch.Tensor:
        """Flow [B, 1, 2, H, W] from image1 to image2 ([B, 3, H, W]) as forward gives it, from their `features`
        and image1's `context`."""
        levels = self._levels(image1.shape[2], image1.shape[3], pyr_levels)
        if len(features1) != levels or len(features2) != levels or len(context1) != levels:
            raise ValueError("DPFlow: features and context must hold one map per pyramid level")
        b = image1.shape[0]
        feats = [self.fnet.rec_stage(torch.cat([features1[l], features2[l]], 0)) for l in range(levels)]
        flow = self._refine(feats, context1, b, levels, iters_per_level, image1)[-1]
        return self._polished(image1, image2, flow)

    def _levels(self, height: int, width: int, pyr_levels: int) -> int:
        levels = max(1, pyr_levels)
        stride = 1 << (levels + 2)
        if height % stride != 0 or width % stride != 0:
            raise ValueError("DPFlow: image height and width must be multiples of 2^(pyr_levels + 2)")
        return levels

    def _pyramid(self, image: torch.Tensor, levels: int) -> List[torch.Tensor]:
        """The network's input levels of images [B, 3, H, W]."""
        # Colour order reversed by copying the three planes (flip gathers element by element: ten times
        # slower at 1472 x 1088).
        bgr = torch.cat([image[:, 2:3], image[:, 1:2], image[:, 0:1]], 1)
        images = [((bgr - 0.5) * 2.0).contiguous()]
        for _ in range(levels - 1):
            images.append(F.avg_pool2d(images[-1], 2))
        return images

    def _refine(self, feats: List[torch.Tensor], ctxs: List[torch.Tensor], b: int, levels: int,
                iters_per_level: int, like: torch.Tensor) -> List[torch.Tensor]:
        """Coarse-to-fine updates from the matching features (first images, then second images, in the batch)
        and the first images' context; the flow starts in the device and type of `like`, the input."""
        iters = max(1, iters_per_level)
        outputs: List[torch.Tensor] = []
        flow = torch.zeros(b, 2, feats[levels - 1].shape[2], feats[levels - 1].shape[3], device=like.device,
                           dtype=like.dtype)
        for i in range(levels):
            l = levels - 1 - i
            f1 = feats[l][:b]
            f2 = feats[l][b:]
            if i > 0:
                flow = upflow(flow, 2)
            net = torch.tanh(ctxs[l][:, : self.hidden])
            context = self.update_block.prepare(F.relu(ctxs[l][:, self.hidden:]))
            for it in range(iters):
                flow = flow.detach()
                corr = local_corr(f1, warp(f2, flow), self.radius)
                net, delta = self.update_block(net, context, corr, flow)
                flow = flow + delta
                if l == 0 and it == iters - 1:
                    outputs.append(convex_upsample(flow, self.update_block.upsample_mask(net), 8))
                elif self.training:
                    factor = 8 << l
                    outputs.append(upflow(flow, factor))
        return outputs
