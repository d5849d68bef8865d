"""FlowFormer: transformer cost-volume encoder with a twins-style image encoder and a recurrent decoder.

- memory_encoder: a twins encoder (locally-grouped and global sub-sampled attention, positional convolutions)
  gives 1/8 features of both images, each read next to its local-contrast normalised copy; their all-pairs
  cost volume is cut into one cost map per source pixel, each map is patch-embedded into tokens and
  summarised by a few latent tokens through cross-attention,
  then refined by self-attention over the latent tokens and ConvNeXt layers across the image plane.
- memory_decoder: at every iteration local cost windows around the current flow, taken from the cost volume
  and its pooled levels, become a query that attends to the pixel's latent cost memory; the result and the
  windows drive a GRU update and convex 8x upsampling.
- context_encoder: a second twins encoder on the first image gives the GRU's hidden state and context.

Widths are chosen for CPU. The cost-map encoding runs in chunks of source pixels so that its memory stays
bounded; the all-pairs volume itself costs (H/8 * W/8)^2 floats per pair, its pooled levels a third more.
The pooled levels let a radius-4 window reach 256 pixels at the coarsest level: the small latent memory
alone does not locate large motions reliably.
"""
import math
from typing import List, Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F

from .correlation import build_corr_pyramid, lookup_corr
from .layers import UpdateBlock, convex_upsample, coords_grid, distinct_batch, resize_flow
from .refine import polish


def attend(q: torch.Tensor, k: torch.Tensor, v: torch.Tensor, scale: float, chunk: int = 4096) -> torch.Tensor:
    """softmax(q k^T * scale) v over the last two dimensions, in chunks of queries to bound memory."""
    n = q.shape[-2]
    if n <= chunk:
        return torch.softmax(torch.matmul(q, k.transpose(-2, -1)) * scale, -1).matmul(v)
    outs: List[torch.Tensor] = []
    for s in range(0, n, chunk):
        qs = q.narrow(-2, s, min(chunk, n - s))
        outs.append(torch.softmax(torch.matmul(qs, k.transpose(-2, -1)) * scale, -1).matmul(v))
    return torch.cat(outs, -2)


class Mlp(nn.Module):
    def __init__(self, dim: int, hidden: int):
        super().__init__()
        self.fc1 = nn.Linear(dim, hidden)
        self.fc2 = nn.Linear(hidden, dim)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.fc2(F.gelu(self.fc1(x)))


class LocallyGroupedAttn(nn.Module):
    """Self-attention inside non-overlapping ws x ws windows."""

    def __init__(self, dim: int, heads: int, ws: int):
        super().__init__()
        self.heads = heads
        self.ws = ws
        self.scale = (dim // heads) ** -0.5
        self.qkv = nn.Linear(dim, dim * 3)
        self.proj = nn.Linear(dim, dim)

    def forward(self, x: torch.Tensor, h: int, w: int) -> torch.Tensor:
        b, n, c = x.shape
        ws = self.ws
        x = x.view(b, h, w, c)
        pad_r = (ws - w % ws) % ws
        pad_b = (ws - h % ws) % ws
        x = F.pad(x, [0, 0, 0, pad_r, 0, pad_b])
        hp, wp = x.shape[1], x.shape[2]
        gh, gw = hp // ws, wp // ws
        x = x.reshape(b, gh, ws, gw, ws, c).transpose(2, 3)
        qkv = self.qkv(x).reshape(b, gh * gw, ws * ws, 3, self.heads, c // self.heads).permute(3, 0, 1, 4, 2, 5)
        y = attend(qkv[0], qkv[1], qkv[2], self.scale)
        y = y.transpose(2, 3).reshape(b, gh, gw, ws, ws, c).transpose(2, 3).reshape(b, hp, wp, c)
        y = y[:, :h, :w].reshape(b, n, c)
        return self.proj(y)


class GlobalSubSampleAttn(nn.Module):
    """Attention of every token to a spatially sub-sampled (stride sr) summary of the whole map."""

    def __init__(self, dim: int, heads: int, sr: int):
        super().__init__()
        self.heads = heads
        self.scale = (dim // heads) ** -0.5
        self.q = nn.Linear(dim, dim)
        self.kv = nn.Linear(dim, dim * 2)
        self.proj = nn.Linear(dim, dim)
        self.sr = nn.Conv2d(dim, dim, sr, stride=sr)
        self.norm = nn.LayerNorm(dim)

    def forward(self, x: torch.Tensor, h: int, w: int) -> torch.Tensor:
        b, n, c = x.shape
        d = c // self.heads
        q = self.q(x).reshape(b, n, self.heads, d).permute(0, 2, 1, 3)
        s = self.sr(x.permute(0, 2, 1).reshape(b, c, h, w)).reshape(b, c, -1).permute(0, 2, 1)
        kv = self.kv(self.norm(s)).reshape(b, -1, 2, self.heads, d).permute(2, 0, 3, 1, 4)
        y = attend(q, kv[0], kv[1], self.scale).transpose(1, 2).reshape(b, n, c)
        return self.proj(y)


class LocalBlock(nn.Module):
    def __init__(self, dim: int, heads: int, ws: int):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim)
        self.attn = LocallyGroupedAttn(dim, heads, ws)
        self.norm2 = nn.LayerNorm(dim)
        self.mlp = Mlp(dim, dim * 4)

    def forward(self, x: torch.Tensor, h: int, w: int) -> torch.Tensor:
        x = x + self.attn(self.norm1(x), h, w)
        return x + self.mlp(self.norm2(x))


class GlobalBlock(nn.Module):
    def __init__(self, dim: int, heads: int, sr: int):
        super().__init__()
        self.norm1 = nn.LayerNorm(dim)
        self.attn = GlobalSubSampleAttn(dim, heads, sr)
        self.norm2 = nn.LayerNorm(dim)
        self.mlp = Mlp(dim, dim * 4)

    def forward(self, x: torch.Tensor, h: int, w: int) -> torch.Tensor:
        x = x + self.attn(self.norm1(x), h, w)
        return x + self.mlp(self.norm2(x))


class TwinsStage(nn.Module):
    """One locally-grouped block followed by one global sub-sampled block."""

    def __init__(self, dim: int, heads: int, ws: int, sr: int):
        super().__init__()
        self.local_block = LocalBlock(dim, heads, ws)
        self.global_block = GlobalBlock(dim, heads, sr)


class PatchEmbed(nn.Module):
    """Tokens of patch x patch pixels. Each token's kernel reaches patch / 2 pixels into its neighbours, so
    that a texture on a patch boundary is seen whole by the tokens on both sides of it: with disjoint
    patches the matching features located texture within a patch poorly."""

    def __init__(self, in_dim: int, dim: int, patch: int):
        super().__init__()
        self.proj = nn.Conv2d(in_dim, dim, 2 * patch, stride=patch, padding=patch // 2)
        self.norm = nn.LayerNorm(dim)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.norm(self.proj(x).flatten(2).transpose(1, 2))


class PosConv(nn.Module):
    def __init__(self, dim: int):
        super().__init__()
        self.proj = nn.Sequential(nn.Conv2d(dim, dim, 3, padding=1, groups=dim))

    def forward(self, x: torch.Tensor, h: int, w: int) -> torch.Tensor:
        b, n, c = x.shape
        m = x.transpose(1, 2).reshape(b, c, h, w)
        return (self.proj(m) + m).flatten(2).transpose(1, 2)


class TwinsSVT(nn.Module):
    """Two twins stages (overlapping patches of 4, then 2): tokens at 1/8, closed by a layer norm."""

    def __init__(self, dims: List[int], heads: List[int], srs: List[int], ws: int = 7, in_dim: int = 3):
        super().__init__()
        self.patch_embeds = nn.ModuleList([PatchEmbed(in_dim, dims[0], 4), PatchEmbed(dims[0], dims[1], 2)])
        self.blocks = nn.ModuleList([
            nn.ModuleList([LocalBlock(dims[i], heads[i], ws), GlobalBlock(dims[i], heads[i], srs[i])])
            for i in range(2)])
        self.pos_block = nn.ModuleList([PosConv(dims[0]), PosConv(dims[1])])
        self.norm = nn.LayerNorm(dims[1])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        b = x.shape[0]
        h, w = x.shape[2], x.shape[3]
        i = 0
        for embed, blocks, pos in zip(self.patch_embeds, self.blocks, self.pos_block):
            h = h // (4 if i == 0 else 2)
            w = w // (4 if i == 0 else 2)
            x = embed(x)
            j = 0
            for blk in blocks:
                x = blk(x, h, w)
                if j == 0:
                    x = pos(x, h, w)
                j += 1
            if i == 0:
                x = x.transpose(1, 2).reshape(b, -1, h, w)
            i += 1
        x = self.norm(x)
        return x.transpose(1, 2).reshape(b, -1, h, w)


class TwinsEncoder(nn.Module):
    def __init__(self, dims: List[int], heads: List[int], srs: List[int], in_dim: int = 3):
        super().__init__()
        self.svt = TwinsSVT(dims, heads, srs, in_dim=in_dim)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        keep, index = distinct_batch([x])
        if index is None:
            return self.svt(x)
        return self.svt(x.index_select(0, keep)).index_select(0, index)


def local_contrast(x: torch.Tensor, radius: int = 7, eps: float = 0.04) -> torch.Tensor:
    """x [B, C, H, W] less its local mean, divided by its local standard deviation (pooled over the channels)
    in a (2 radius + 1)^2 box; eps (in x's units) keeps flat or noise-only areas from being blown up.

    Faint texture reaches the matching features at the strength of normal texture, and a brightness change
    between the frames cancels out."""
    mean = box_mean(x, radius)
    var = (box_mean(x * x, radius) - mean * mean).clamp(min=0.0).mean(1, keepdim=True)
    return (x - mean) / torch.sqrt(var + eps * eps)


def box_mean(x: torch.Tensor, radius: int) -> torch.Tensor:
    """Mean over a (2 radius + 1)^2 box, separably; near the borders over the part inside the image."""
    k = 2 * radius + 1
    x = F.avg_pool2d(x, (1, k), 1, (0, radius), count_include_pad=False)
    return F.avg_pool2d(x, (k, 1), 1, (radius, 0), count_include_pad=False)


def sine_embedding(pos: torch.Tensor, dim: int, scale: float) -> torch.Tensor:
    """Sine/cosine embedding of (x, y) positions [..., 2] into [..., dim] (dim a multiple of 4)."""
    freqs = torch.arange(dim // 4, device=pos.device, dtype=pos.dtype) * (math.pi * scale)
    px = pos[..., 0:1] * freqs
    py = pos[..., 1:2] * freqs
    return torch.cat([torch.sin(px), torch.cos(px), torch.sin(py), torch.cos(py)], -1)


class CostPatchEmbed(nn.Module):
    """Cost map [N, 1, H, W] -> tokens of 8x8 patches [N, T, 2*dim], each with its position relative to
    the source pixel (in 1/8 feature pixels)."""

    def __init__(self, dim: int):
        super().__init__()
        self.dim = dim
        self.proj = nn.Sequential(
            nn.Conv2d(1, dim // 4, 4, stride=2, padding=1), nn.ReLU(inplace=True),
            nn.Conv2d(dim // 4, dim // 2, 4, stride=2, padding=1), nn.ReLU(inplace=True),
            nn.Conv2d(dim // 2, dim, 4, stride=2, padding=1))
        self.ffn_with_coord = nn.Sequential(
            nn.Conv2d(dim * 2, dim * 2, 1), nn.ReLU(inplace=True), nn.Conv2d(dim * 2, dim * 2, 1))
        self.norm = nn.LayerNorm(dim * 2)

    def forward(self, cost: torch.Tensor, src: torch.Tensor) -> torch.Tensor:
        n, _, h, w = cost.shape
        pad_r = (8 - w % 8) % 8
        pad_b = (8 - h % 8) % 8
        x = self.proj(F.pad(cost, [0, pad_r, 0, pad_b]))
        ph, pw = x.shape[2], x.shape[3]
        centres = coords_grid(1, ph, pw, cost.device) * 8.0 + 3.5
        rel = centres.view(1, 2, ph * pw).permute(0, 2, 1) - src.view(n, 1, 2)
        pe = sine_embedding(rel, self.dim, 1.0 / 256.0).permute(0, 2, 1).reshape(n, self.dim, ph, pw)
        x = self.ffn_with_coord(torch.cat([x, pe], 1))
        return self.norm(x.flatten(2).transpose(1, 2))


class CrossAttentionLayer(nn.Module):
    """Pre-norm cross-attention with a feed-forward unit.

    Keys carry no bias: softmax over the keys cancels it. With learn_temperature the logit scale is a
    learned parameter (the cost tokens' dot products vary widely in size)."""

    def __init__(self, qk_dim: int, v_dim: int, query_dim: int, tgt_dim: int, heads: int = 1,
                 learn_temperature: bool = False):
        super().__init__()
        self.heads = heads
        self.scale = (qk_dim // heads) ** -0.5
        self.learn_temperature = learn_temperature
        if learn_temperature:
            self.log_temperature = nn.Parameter(torch.zeros(1))
        else:
            self.log_temperature = torch.zeros(1)
        self.norm1 = nn.LayerNorm(query_dim)
        self.norm2 = nn.LayerNorm(query_dim)
        self.q = nn.Linear(query_dim, qk_dim)
        self.k = nn.Linear(tgt_dim, qk_dim, bias=False)
        self.v = nn.Linear(tgt_dim, v_dim)
        self.proj = nn.Linear(v_dim, query_dim)
        self.ffn = nn.Sequential(nn.Linear(query_dim, query_dim), nn.GELU(), nn.Dropout(0.0),
                                 nn.Linear(query_dim, query_dim), nn.Dropout(0.0))

    def forward(self, query: torch.Tensor, tgt: torch.Tensor) -> torch.Tensor:
        return self.attend_kv(query, self.k(tgt), self.v(tgt))

    def attend_kv(self, query: torch.Tensor, k: torch.Tensor, v: torch.Tensor) -> torch.Tensor:
        """query [N, Q, query_dim]; k, v already projected [N, T, qk_dim], [N, T, v_dim]."""
        n, nq, _ = query.shape
        t = k.shape[1]
        dh = k.shape[2] // self.heads
        q = self.q(self.norm1(query)).view(n, nq, self.heads, dh).transpose(1, 2)
        if self.learn_temperature:
            q = q * torch.exp(self.log_temperature)
        kh = k.view(n, t, self.heads, dh).transpose(1, 2)
        vh = v.view(n, t, self.heads, v.shape[2] // self.heads).transpose(1, 2)
        y = attend(q, kh, vh, self.scale).transpose(1, 2).reshape(n, nq, -1)
        x = query + self.proj(y)
        return x + self.ffn(self.norm2(x))


class SelfAttentionLayer(nn.Module):
    def __init__(self, dim: int, heads: int):
        super().__init__()
        self.heads = heads
        self.scale = (dim // heads) ** -0.5
        self.norm1 = nn.LayerNorm(dim)
        self.norm2 = nn.LayerNorm(dim)
        self.q = nn.Linear(dim, dim)
        self.k = nn.Linear(dim, dim, bias=False)  # softmax over the keys cancels a key bias
        self.v = nn.Linear(dim, dim)
        self.proj = nn.Linear(dim, dim)
        self.ffn = nn.Sequential(nn.Linear(dim, dim), nn.GELU(), nn.Dropout(0.0), nn.Linear(dim, dim),
                                 nn.Dropout(0.0))

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        n, t, c = x.shape
        d = c // self.heads
        a = self.norm1(x)
        q = self.q(a).view(n, t, self.heads, d).transpose(1, 2)
        k = self.k(a).view(n, t, self.heads, d).transpose(1, 2)
        v = self.v(a).view(n, t, self.heads, d).transpose(1, 2)
        y = attend(q, k, v, self.scale).transpose(1, 2).reshape(n, t, c)
        x = x + self.proj(y)
        return x + self.ffn(self.norm2(x))


class ConvNextBlock(nn.Module):
    def __init__(self, dim: int):
        super().__init__()
        self.gamma = nn.Parameter(1e-2 * torch.ones(dim))
        self.dwconv = nn.Conv2d(dim, dim, 7, padding=3, groups=dim)
        self.norm = nn.LayerNorm(dim, eps=1e-6)
        self.pwconv1 = nn.Linear(dim, 4 * dim)
        self.pwconv2 = nn.Linear(4 * dim, dim)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        y = self.dwconv(x).permute(0, 2, 3, 1)
        y = self.pwconv2(F.gelu(self.pwconv1(self.norm(y))))
        return x + (self.gamma * y).permute(0, 3, 1, 2)


class ConvNextLayer(nn.Module):
    def __init__(self, dim: int, depth: int):
        super().__init__()
        self.net = nn.Sequential(*[ConvNextBlock(dim) for _ in range(depth)])

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.net(x)


class CostPerceiverEncoder(nn.Module):
    def __init__(self, tokens: int, latent_dim: int, embed_dim: int, depth: int, chunk: int = 2048):
        super().__init__()
        self.tokens = tokens
        self.latent_dim = latent_dim
        self.chunk = chunk
        self.latent_tokens = nn.Parameter(0.02 * torch.randn(1, tokens, latent_dim))
        self.patch_embed = CostPatchEmbed(embed_dim)
        self.input_layer = CrossAttentionLayer(latent_dim, latent_dim, latent_dim, embed_dim * 2,
                                               learn_temperature=True)
        self.encoder_layers = nn.ModuleList([SelfAttentionLayer(latent_dim, 2) for _ in range(depth)])
        self.vertical_encoder_layers = nn.ModuleList([ConvNextLayer(latent_dim, 5) for _ in range(depth)])

    def forward(self, cost_maps: torch.Tensor, b: int, h: int, w: int) -> torch.Tensor:
        """cost_maps [B*h*w, 1, H2, W2] -> latent cost memory [B*h*w, tokens, latent_dim]."""
        n = cost_maps.shape[0]
        src = coords_grid(b, h, w, cost_maps.device).permute(0, 2, 3, 1).reshape(n, 2)
        parts: List[torch.Tensor] = []
        for s in range(0, n, self.chunk):
            m = min(self.chunk, n - s)
            toks = self.patch_embed(cost_maps.narrow(0, s, m), src.narrow(0, s, m))
            parts.append(self.input_layer(self.latent_tokens.expand(m, self.tokens, self.latent_dim), toks))
        x = torch.cat(parts, 0)
        for layer, vertical in zip(self.encoder_layers, self.vertical_encoder_layers):
            x = layer(x)
            m = x.view(b, h * w, self.tokens, self.latent_dim).permute(0, 2, 3, 1)
            m = vertical(m.reshape(b * self.tokens, self.latent_dim, h, w))
            x = m.view(b, self.tokens, self.latent_dim, h * w).permute(0, 3, 1, 2).reshape(n, self.tokens,
                                                                                           self.latent_dim)
        return x


class MemoryEncoder(nn.Module):
    def __init__(self, feat_dims: List[int], tokens: int, latent_dim: int, embed_dim: int, depth: int,
                 cost_levels: int):
        super().__init__()
        self.cost_levels = cost_levels
        # The matching features see each image and its local-contrast normalised copy.
        self.feat_encoder = TwinsEncoder(feat_dims, [1, 2], [8, 4], in_dim=6)
        self.channel_convertor = nn.Conv2d(feat_dims[1], feat_dims[1], 1, bias=False)
        self.cost_perceiver_encoder = CostPerceiverEncoder(tokens, latent_dim, embed_dim, depth)

    def forward(self, image1: torch.Tensor, image2: torch.Tensor):
        """-> (cost volume pyramid, level 0 first; latent cost memory)."""
        b = image1.shape[0]
        # Instance-normalised before the projection: the twins features carry a component shared by every
        # pixel (mean cosine similarity 0.84 at initialisation), which would make all pixels correlate alike.
        images = torch.cat([image1, image2], 0)
        feats = self.feat_encoder(torch.cat([images, local_contrast(images)], 1))
        feats = self.channel_convertor(F.instance_norm(feats))
        f1, f2 = feats[:b], feats[b:]
        _, _, h, w = f1.shape
        pyramid = build_corr_pyramid(f1, f2, self.cost_levels)
        memory = self.cost_perceiver_encoder(pyramid[0], b, h, w)
        return pyramid, memory


class MemoryDecoderLayer(nn.Module):
    def __init__(self, query_dim: int, latent_dim: int):
        super().__init__()
        self.cross_attend = CrossAttentionLayer(query_dim, query_dim, query_dim, latent_dim)


class MemoryDecoder(nn.Module):
    def __init__(self, ctx_in: int, query_dim: int, latent_dim: int, hidden: int, ctx: int, levels: int,
                 radius: int = 4):
        super().__init__()
        self.hidden = hidden
        self.radius = radius
        self.query_dim = query_dim
        win = levels * (2 * radius + 1) ** 2
        self.flow_token_encoder = nn.Sequential(nn.Conv2d(win, query_dim, 1), nn.GELU(),
                                                nn.Conv2d(query_dim, query_dim, 1))
        self.proj = nn.Conv2d(ctx_in, hidden + ctx, 1)
        self.decoder_layer = MemoryDecoderLayer(query_dim, latent_dim)
        self.update_block = UpdateBlock(win + query_dim, hidden, ctx, 64, 8)

    def forward(self, pyramid: List[torch.Tensor], memory: torch.Tensor, context: torch.Tensor, iters: int,
                training: bool, flow_init: Optional[torch.Tensor]) -> Tuple[List[torch.Tensor], torch.Tensor]:
        """-> (upsampled flows: every iteration's when training, else the last; the last 1/8 flow)."""
        b, _, h, w = context.shape
        c = self.proj(context)
        net = torch.tanh(c[:, : self.hidden])
        inp = F.relu(c[:, self.hidden:])
        attn = self.decoder_layer.cross_attend
        key = attn.k(memory)
        value = attn.v(memory)
        coords0 = coords_grid(b, h, w, context.device)
        if flow_init is None:
            flow = torch.zeros(b, 2, h, w, device=context.device, dtype=context.dtype)
        else:
            flow = flow_init
        outputs: List[torch.Tensor] = []
        n = max(1, iters)
        prepared = self.update_block.prepare(inp)
        for i in range(n):
            flow = flow.detach()
            local = lookup_corr(pyramid, coords0 + flow, self.radius)
            query = self.flow_token_encoder(local).permute(0, 2, 3, 1).reshape(b * h * w, 1, self.query_dim)
            glob = attn.attend_kv(query, key, value).view(b, h, w, self.query_dim).permute(0, 3, 1, 2)
            net, delta = self.update_block(net, prepared, torch.cat([glob, local], 1), flow)
            flow = flow + delta
            if training or i == n - 1:
                outputs.append(convex_upsample(flow, self.update_block.upsample_mask(net), 8))
        return outputs, flow


class FlowFormer(nn.Module):
    """Runs coarse to fine: each entry of coarse_iters (coarsest first) is one pass of the whole network on the
    pair scaled down by a further half, its 1/8 flow starting the next finer pass, and `iters` refine at full
    size. The cost window reaches far at every level, but on a large motion over faint texture the full-size
    features match the wrong place; at a quarter or half size the motion is that much shorter and the texture
    denser, and from that start a few full-size iterations only refine. Full-size iterations past a good start
    drift, so they are few; each pass runs as many iterations as training gave it (8 coarse, 4 full)."""

    def __init__(self, iters: int = 4, coarse_iters: Optional[List[int]] = None):
        super().__init__()
        self.iters = iters
        self.coarse_iters: List[int] = [8, 8] if coarse_iters is None else coarse_iters
        feat_dims = [32, 64]
        cost_levels = 4
        self.memory_encoder = MemoryEncoder(feat_dims, tokens=8, latent_dim=32, embed_dim=16, depth=3,
                                            cost_levels=cost_levels)
        self.memory_decoder = MemoryDecoder(64, query_dim=48, latent_dim=32, hidden=64, ctx=64,
                                            levels=cost_levels)
        self.context_encoder = TwinsEncoder([32, 64], [1, 2], [8, 4])

    def forward(self, image1: torch.Tensor, image2: torch.Tensor) -> torch.Tensor:
        flow = self.predict(image1, image2, self.iters, self.coarse_iters)[-1]
        # The loss trains predict's output; the polish only removes what the 1/8 grid leaves at full size.
        # Its answer is often more than a pixel off: the polish starts at half size and takes a step more.
        return polish(image1, image2, flow, levels=2, steps=4)

    @torch.jit.export
    def predict(self, image1: torch.Tensor, image2: torch.Tensor, iters: int,
                coarse_iters: List[int]) -> List[torch.Tensor]:
        """Every pass's upsampled flows at full size when training (coarsest first), else the final one."""
        h, w = image1.shape[2], image1.shape[3]
        image1 = image1.contiguous() * 2.0 - 1.0
        image2 = image2.contiguous() * 2.0 - 1.0
        outputs: List[torch.Tensor] = []
        flow8: Optional[torch.Tensor] = None
        n = len(coarse_iters)
        for level in range(n + 1):
            if level < n:
                # Each coarser pass keeps the network's stride of 8: sizes round up to it, and the flow is
                # rescaled per axis when it moves between grids.
                div = 8 << (n - level)
                hs = (h + div - 1) // div * 8
                ws = (w + div - 1) // div * 8
                if hs < 64 or ws < 64:
                    continue  # too small for the encoders' windows, and a motion it could find is small anyway
                s1 = F.interpolate(image1, size=(hs, ws), mode="bilinear", align_corners=False, antialias=True)
                s2 = F.interpolate(image2, size=(hs, ws), mode="bilinear", align_corners=False, antialias=True)
                n_iters = coarse_iters[level]
            else:
                s1, s2, hs, ws = image1, image2, h, w
                n_iters = iters
            init: Optional[torch.Tensor] = None
            if flow8 is not None:
                init = resize_flow(flow8, hs // 8, ws // 8)
            preds, flow8 = self.estimate(s1, s2, n_iters, init)
            if self.training or level == n:
                for p in preds:
                    outputs.append(p if level == n else resize_flow(p, h, w))
        return outputs

    def estimate(self, image1: torch.Tensor, image2: torch.Tensor, iters: int,
                 flow_init: Optional[torch.Tensor]) -> Tuple[List[torch.Tensor], torch.Tensor]:
        """One pass at one size. Its own method so that a pass's cost volume is freed before the next is built
        (at 1504 x 1080 the full-size volume alone takes gigabytes)."""
        pyramid, memory = self.memory_encoder(image1, image2)
        context = self.context_encoder(image1)
        return self.memory_decoder(pyramid, memory, context, iters, self.training, flow_init)
