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
from .layers import Linear, UpdateBlock, convex_upsample, coords_grid, distinct_batch, linear, resize_flow
from .refine import polish


def attend(q: torch.Tensor, k: torch.Tensor, v: torch.Tensor, scale: float, chunk: int = 4096) -> torch.Tensor:
    """softmax(q k^T * scale) v over the last two dimensions, in chunks of queries to bound memory.

    The scale goes on the queries: the logits are the larger tensor wherever there are more keys than
    channels."""
    n = q.shape[-2]
    kt = k.transpose(-2, -1)
    if n <= chunk:
        return torch.softmax(torch.matmul(q * scale, kt), -1).matmul(v)
    outs: List[torch.Tensor] = []
    for s in range(0, n, chunk):
        qs = q.narrow(-2, s, min(chunk, n - s)) * scale
        outs.append(torch.softmax(torch.matmul(qs, kt), -1).matmul(v))
    return torch.cat(outs, -2)


class Mlp(nn.Module):
    def __init__(self, dim: int, hidden: int):
        super().__init__()
        self.fc1 = Linear(dim, hidden)
        self.fc2 = Linear(hidden, dim)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.fc2(F.gelu(self.fc1(x)))


class LocallyGroupedAttn(nn.Module):
    """Self-attention inside non-overlapping ws x ws windows."""

    def __init__(self, dim: int, heads: int, ws: int):
        super().__init__()
        self.heads = heads
        self.ws = ws
        self.scale = (dim // heads) ** -0.5
        self.qkv = Linear(dim, dim * 3)
        self.proj = Linear(dim, dim)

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
        self.q = Linear(dim, dim)
        self.kv = Linear(dim, dim * 2)
        self.proj = Linear(dim, dim)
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
    return torch.cat([axis_embedding(pos[..., 0], dim, scale), axis_embedding(pos[..., 1], dim, scale)], -1)


def axis_embedding(coord: torch.Tensor, dim: int, scale: float) -> torch.Tensor:
    """One axis's half of sine_embedding: coordinates [...] -> [..., dim / 2] (sines, then cosines)."""
    freqs = torch.arange(dim // 4, device=coord.device, dtype=coord.dtype) * (math.pi * scale)
    c = coord.unsqueeze(-1) * freqs
    return torch.cat([torch.sin(c), torch.cos(c)], -1)


class CostPatchEmbed(nn.Module):
    """Cost maps -> tokens of 8x8 patches [N, T, 2*dim], each with its position relative to the source pixel
    (in 1/8 feature pixels), then layer-normalised.

    A source pixel's cost map is its feature vector's product with every feature of the second image, and
    the first convolution is linear: convolving the map equals the product of the source feature with the
    second image's features convolved channel by channel. `prepare` convolves those once per pair, so the
    first layer of every map is one matrix product instead of a convolution over a map of its own (the maps
    are never read). Likewise the coordinate half of the first 1x1 layer depends on the source pixel's
    row and column only through two small tables. The products are laid out channels-last, which the
    small-channel convolutions run fastest on."""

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

    def prepare(self, f2: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        """Second image's features [D, H, W] -> (its channels through the first convolution, channels last,
        as the weight [H1*W1*C1, D] and bias [H1*W1*C1] of one linear layer over a source feature; the
        coordinate tables of `forward`; the weight and bias of the last convolution merged with the first 1x1
        layer's feature half)."""
        d, h, w = f2.shape
        conv = self.proj[0]
        g = F.conv2d(F.pad(f2, [0, (8 - w % 8) % 8, 0, (8 - h % 8) % 8]).unsqueeze(1), conv.weight, None, 2, 1)
        h1, w1 = g.shape[2], g.shape[3]
        bias = conv.bias
        assert bias is not None
        bias = bias.repeat(h1 * w1)
        # The embedding of the patch centres (map pixels) less every source pixel's column, and of the rows,
        # through their columns of the first 1x1 layer: [sources, centres, 2 * dim] each. In float32 whatever
        # the features' type: half precision cannot hold the positions of a 1080p map.
        e = 2 * self.dim
        first = self.ffn_with_coord[0]
        coord = first.weight.view(e, e)
        half = self.dim // 2
        tables: List[torch.Tensor] = []
        for n_src, n_patch, weight in ((w, w1 // 4, coord[:, self.dim: self.dim + half]),
                                       (h, h1 // 4, coord[:, self.dim + half:])):
            centres = torch.arange(n_patch, device=f2.device, dtype=torch.float32) * 8.0 + 3.5
            src = torch.arange(n_src, device=f2.device, dtype=torch.float32)
            rel = centres.view(1, n_patch) - src.view(n_src, 1)
            tables.append(linear(axis_embedding(rel, self.dim, 1.0 / 256.0), weight, None))
        # The last convolution and the feature half of the first 1x1 layer are both linear: one convolution.
        last = self.proj[4]
        mix = coord[:, : self.dim]
        last_bias, first_bias = last.bias, first.bias
        assert last_bias is not None and first_bias is not None
        merged = torch.matmul(mix, last.weight.view(self.dim, -1)).view(e, last.weight.shape[1], 4, 4)
        merged_bias = torch.addmv(first_bias, mix, last_bias)
        g = g.permute(0, 2, 3, 1).reshape(d, h1 * w1 * g.shape[1]).t().contiguous()
        return g, bias, torch.cat([tables[0].flatten(), tables[1].flatten()]), merged, merged_bias

    def forward(self, a: torch.Tensor,
                prepared: Tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor],
                xs: torch.Tensor, ys: torch.Tensor, h: int, w: int) -> torch.Tensor:
        """a: source features [N, D], scaled as the cost volume scales them; xs, ys: their columns and rows
        [N] on the h x w grid the second image's features cover."""
        g, g_bias, tables, merged, merged_bias = prepared
        n = a.shape[0]
        c1 = self.dim // 4
        h1 = (h + (8 - h % 8) % 8) // 2
        w1 = (w + (8 - w % 8) % 8) // 2
        ph, pw = h1 // 4, w1 // 4
        # These are the largest tensors of the pass: the bias comes with the product (a convolution's, at
        # inference) rather than as one more pass over the output, and layers work in place where the next
        # does not need their input kept, since every fresh tensor costs its pages.
        x = F.relu(linear(a, g, g_bias), inplace=True)
        x = x.view(n, h1, w1, c1).permute(0, 3, 1, 2)
        x = F.relu(self.proj[2](x), inplace=True)
        y = F.conv2d(x, merged, merged_bias, 2, 1).permute(0, 2, 3, 1)
        e = 2 * self.dim
        tx = tables[: w * pw * e].view(w, pw, e)
        ty = tables[w * pw * e:].view(h, ph, e)
        y = y.add_(ty.index_select(0, ys).unsqueeze(2)).add_(tx.index_select(0, xs).unsqueeze(1))
        second = self.ffn_with_coord[2]
        y = linear(F.relu(y, inplace=True), second.weight.view(e, e), second.bias)
        return self.norm(y.reshape(n, ph * pw, e))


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
        self.q = Linear(query_dim, qk_dim)
        self.k = Linear(tgt_dim, qk_dim, bias=False)
        self.v = Linear(tgt_dim, v_dim)
        self.proj = Linear(v_dim, query_dim)
        self.ffn = nn.Sequential(Linear(query_dim, query_dim), nn.GELU(), nn.Dropout(0.0),
                                 Linear(query_dim, query_dim), nn.Dropout(0.0))

    def forward(self, query: torch.Tensor, tgt: torch.Tensor) -> torch.Tensor:
        return self.attend_kv(query, self.k(tgt), self.v(tgt))

    def attend_kv(self, query: torch.Tensor, k: torch.Tensor, v: torch.Tensor) -> torch.Tensor:
        """query [N, Q, query_dim]; k, v already projected [N, T, qk_dim], [N, T, v_dim]."""
        n, nq, _ = query.shape
        t = k.shape[1]
        dh = k.shape[2] // self.heads
        q = self.queries(query).view(n, nq, self.heads, dh).transpose(1, 2)
        kh = k.view(n, t, self.heads, dh).transpose(1, 2)
        vh = v.view(n, t, self.heads, v.shape[2] // self.heads).transpose(1, 2)
        y = attend(q, kh, vh, self.scale).transpose(1, 2).reshape(n, nq, -1)
        return self.finish(query, y)

    def attend_shared(self, query: torch.Tensor, tgt: torch.Tensor) -> torch.Tensor:
        """attend_kv(query.expand(N, ...), k(tgt), v(tgt)) for one query set [1, Q, query_dim] shared by every
        target set tgt [N, T, tgt_dim], without projecting the targets: a logit q.(K t) is (K^T q).t, and the
        softmax weights sum to 1, so the weighted mean of V t + b is V (weighted mean of t) + b."""
        n, t, td = tgt.shape
        nq = query.shape[1]
        dh = self.k.weight.shape[0] // self.heads
        dv = self.v.weight.shape[0] // self.heads
        q = self.queries(query).view(nq, self.heads, dh).transpose(0, 1)
        qk = torch.bmm(q, self.k.weight.view(self.heads, dh, td)).reshape(self.heads * nq, td) * self.scale
        p = torch.softmax(torch.matmul(tgt, qk.t()).transpose(1, 2), -1)
        mean = torch.bmm(p, tgt).view(n, self.heads, nq, td)
        v_bias = self.v.bias
        assert v_bias is not None
        y = torch.matmul(mean, self.v.weight.view(self.heads, dv, td).transpose(1, 2))
        y = (y + v_bias.view(self.heads, 1, dv)).transpose(1, 2).reshape(n, nq, self.heads * dv)
        return self.finish(query, y)

    def queries(self, query: torch.Tensor) -> torch.Tensor:
        q = self.q(self.norm1(query))
        if self.learn_temperature:
            q = q * torch.exp(self.log_temperature)
        return q

    def finish(self, query: torch.Tensor, attended: torch.Tensor) -> torch.Tensor:
        """The residual projection of the attended values and the feed-forward unit."""
        x = query + self.proj(attended)
        return x + self.ffn(self.norm2(x))


class SelfAttentionLayer(nn.Module):
    def __init__(self, dim: int, heads: int):
        super().__init__()
        self.heads = heads
        self.scale = (dim // heads) ** -0.5
        self.norm1 = nn.LayerNorm(dim)
        self.norm2 = nn.LayerNorm(dim)
        self.q = Linear(dim, dim)
        self.k = Linear(dim, dim, bias=False)  # softmax over the keys cancels a key bias
        self.v = Linear(dim, dim)
        self.proj = Linear(dim, dim)
        self.ffn = nn.Sequential(Linear(dim, dim), nn.GELU(), nn.Dropout(0.0), Linear(dim, dim),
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
        self.pwconv1 = Linear(dim, 4 * dim)
        self.pwconv2 = Linear(4 * dim, dim)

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

    def forward(self, f1: torch.Tensor, f2: torch.Tensor) -> torch.Tensor:
        """Both images' features [B, D, h, w] -> latent cost memory [B*h*w, tokens, latent_dim]: the tokens of
        each source pixel's cost map (its correlation with every pixel of f2) summarised by the latent tokens."""
        b, d, h, w = f1.shape
        # The cost volume's scaling (build_corr_pyramid), so that these maps are its level 0.
        a = (f1 / (float(d) ** 0.5)).reshape(b, d, h * w).transpose(1, 2)
        pixels = torch.arange(h * w, device=f1.device)
        xs, ys = pixels % w, torch.div(pixels, w, rounding_mode="floor")
        parts: List[torch.Tensor] = []
        for i in range(b):
            prepared = self.patch_embed.prepare(f2[i])
            for s in range(0, h * w, self.chunk):
                m = min(self.chunk, h * w - s)
                toks = self.patch_embed(a[i].narrow(0, s, m), prepared, xs.narrow(0, s, m), ys.narrow(0, s, m),
                                        h, w)
                parts.append(self.input_layer.attend_shared(self.latent_tokens, toks))
        x = torch.cat(parts, 0)
        n = b * h * w
        for layer, vertical in zip(self.encoder_layers, self.vertical_encoder_layers):
            x = layer(x)
            # Each latent token's plane goes through the ConvNeXt layers channels-last: the transposes move
            # whole token vectors, and the blocks' channel-wise steps need no copies of their own.
            m = x.view(b, h * w, self.tokens, self.latent_dim).transpose(1, 2)
            m = vertical(m.reshape(b * self.tokens, h, w, self.latent_dim).permute(0, 3, 1, 2))
            x = m.permute(0, 2, 3, 1).reshape(b, self.tokens, h * w, self.latent_dim).transpose(1, 2)
            x = x.reshape(n, self.tokens, self.latent_dim)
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

    def features(self, images: torch.Tensor) -> torch.Tensor:
        """Matching features [B, D, H/8, W/8] of images [B, 3, H, W] (in [-1, 1])."""
        # Instance-normalised before the projection: the twins features carry a component shared by every
        # pixel (mean cosine similarity 0.84 at initialisation), which would make all pixels correlate alike.
        feats = self.feat_encoder(torch.cat([images, local_contrast(images)], 1))
        return self.channel_convertor(F.instance_norm(feats))

    def forward(self, f1: torch.Tensor, f2: torch.Tensor) -> Tuple[List[torch.Tensor], torch.Tensor]:
        """Both images' matching features -> (cost volume pyramid, level 0 first; latent cost memory)."""
        return build_corr_pyramid(f1, f2, self.cost_levels), self.cost_perceiver_encoder(f1, f2)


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
        return self.polished(image1, image2, self.predict(image1, image2, self.iters, self.coarse_iters)[-1])

    def polished(self, image1: torch.Tensor, image2: torch.Tensor, flow: torch.Tensor) -> torch.Tensor:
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
        passes = self.passes(h, w, iters, coarse_iters)
        for k, (hs, ws, n_iters) in enumerate(passes):
            s1, s2 = self.scaled(image1, hs, ws), self.scaled(image2, hs, ws)
            b = s1.shape[0]
            feats = self.memory_encoder.features(torch.cat([s1, s2], 0))
            preds, flow8 = self.estimate(feats[:b], feats[b:], self.context_encoder(s1), n_iters, flow8)
            if self.training or k == len(passes) - 1:
                for p in preds:
                    outputs.append(p if k == len(passes) - 1 else resize_flow(p, h, w))
        return outputs

    # The two directions of a frame pair the same first image with two others. `features` and `context`
    # encode one image for every pass (coarsest first), and `flow_from` finishes a pair from them (the same
    # call as the other networks'; pyr_levels and iters unused: each pass runs the iterations it trained with),
    # so that the first image's encodings are computed once for both;
    # flow_from(features(a), features(b), context(a)) is forward(a, b) up to float rounding.
    @torch.jit.export
    def features(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        """Matching features of image [B, 3, H, W] at every pass's size."""
        x = image.contiguous() * 2.0 - 1.0
        return [self.memory_encoder.features(self.scaled(x, hs, ws))
                for hs, ws, _ in self.passes(x.shape[2], x.shape[3], self.iters, self.coarse_iters)]

    @torch.jit.export
    def context(self, image: torch.Tensor, pyr_levels: int) -> List[torch.Tensor]:
        """Context features of the first image [B, 3, H, W] at every pass's size."""
        x = image.contiguous() * 2.0 - 1.0
        return [self.context_encoder(self.scaled(x, hs, ws))
                for hs, ws, _ in self.passes(x.shape[2], x.shape[3], self.iters, self.coarse_iters)]

    @torch.jit.export
    def flow_from(self, image1: torch.Tensor, image2: torch.Tensor, features1: List[torch.Tensor],
                  features2: List[torch.Tensor], context1: List[torch.Tensor], pyr_levels: int,
                  iters: int) -> torch.Tensor:
        """Flow [B, 2, H, W] from image1 to image2 ([B, 3, H, W]) as forward gives it, from their `features`
        and image1's `context`."""
        passes = self.passes(image1.shape[2], image1.shape[3], self.iters, self.coarse_iters)
        if len(features1) != len(passes) or len(features2) != len(passes) or len(context1) != len(passes):
            raise ValueError("FlowFormer: features and context need one map for every pass at this size")
        flow8: Optional[torch.Tensor] = None
        preds: List[torch.Tensor] = []
        for k, (_, _, n_iters) in enumerate(passes):
            preds, flow8 = self.estimate(features1[k], features2[k], context1[k], n_iters, flow8)
        return self.polished(image1, image2, preds[-1])

    def passes(self, h: int, w: int, iters: int, coarse_iters: List[int]) -> List[Tuple[int, int, int]]:
        """(height, width, iterations) of every pass that runs on an h x w pair, coarsest first."""
        out: List[Tuple[int, int, int]] = []
        n = len(coarse_iters)
        for level in range(n):
            # Each coarser pass keeps the network's stride of 8: sizes round up to it, and the flow is
            # rescaled per axis when it moves between grids.
            div = 8 << (n - level)
            hs = (h + div - 1) // div * 8
            ws = (w + div - 1) // div * 8
            # Too small for the encoders' windows, and a motion it could find is small anyway.
            if hs >= 64 and ws >= 64:
                out.append((hs, ws, coarse_iters[level]))
        out.append((h, w, iters))
        return out

    def scaled(self, image: torch.Tensor, hs: int, ws: int) -> torch.Tensor:
        if image.shape[2] == hs and image.shape[3] == ws:
            return image
        return F.interpolate(image, size=(hs, ws), mode="bilinear", align_corners=False, antialias=True)

    def estimate(self, f1: torch.Tensor, f2: torch.Tensor, context: torch.Tensor, iters: int,
                 flow8: Optional[torch.Tensor]) -> Tuple[List[torch.Tensor], torch.Tensor]:
        """One pass from both images' matching features and the first one's context, starting from the
        previous (coarser) pass's 1/8 flow. Its own method so that a pass's cost volume is freed before the
        next is built (at 1504 x 1080 the full-size volume alone takes gigabytes)."""
        init: Optional[torch.Tensor] = None
        if flow8 is not None:
            init = resize_flow(flow8, f1.shape[2], f1.shape[3])
        pyramid, memory = self.memory_encoder(f1, f2)
        return self.memory_decoder(pyramid, memory, context, iters, self.training, init)
