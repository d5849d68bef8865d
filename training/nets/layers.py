"""Building blocks shared by the flow networks.

Every block here is TorchScript-scriptable. Flow tensors are [B, 2, H, W] in pixels of the grid they live on,
channel 0 horizontal (right positive), channel 1 vertical (down positive, images are top-down).
"""
from typing import List, Optional, Tuple

import torch
import torch.nn as nn
import torch.nn.functional as F


def linear(x: torch.Tensor, weight: torch.Tensor, bias: Optional[torch.Tensor]) -> torch.Tensor:
    """F.linear(x, weight, bias). For inference on the CPU in float32 it runs as a 1 x 1 convolution of x
    viewed as a channels-last row of pixels, which oneDNN computes at 2-4 times the rate the BLAS product
    reaches over so few input channels (16-128 here); its output is already laid out as F.linear's."""
    if torch.is_grad_enabled() or x.device.type != "cpu" or x.dtype != torch.float32 or x.numel() == 0:
        return F.linear(x, weight, bias)
    # A strided input is copied either way (the BLAS product folds it into rows too).
    x = x.contiguous()
    k = x.shape[-1]
    n = x.numel() // k
    y = F.conv2d(x.as_strided([1, k, 1, n], [n * k, 1, n * k, k]), weight.view(weight.shape[0], k, 1, 1), bias)
    return y.permute(0, 2, 3, 1).reshape(list(x.shape[:-1]) + [weight.shape[0]])


class Linear(nn.Linear):
    """nn.Linear (same parameters) through `linear`."""

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return linear(x, self.weight, self.bias)


def distinct_batch(levels: List[torch.Tensor]) -> Tuple[torch.Tensor, Optional[torch.Tensor]]:
    """Batch entries that repeat an earlier one, for encoders that see one image at a time.

    levels: tensors [B, ...] of one batch (an image and its pyramid levels); an entry repeats an earlier one
    when it is equal at every level. Returns (keep, index): the positions [K] of the distinct entries and the
    index [B] that rebuilds the batch from them (x = x.index_select(0, keep).index_select(0, index)), or
    index None when all B entries are distinct. A flow request pairs the current frame with the next and with
    the previous one, so its batch holds the current frame twice: encoding it once saves that work."""
    n = levels[0].shape[0]
    keep: List[int] = []
    index: List[int] = []
    for i in range(n):
        found = -1
        for j in range(len(keep)):
            same = True
            for x in levels:
                if same and not torch.equal(x[i], x[keep[j]]):
                    same = False
            if same and found < 0:
                found = j
        if found < 0:
            index.append(len(keep))
            keep.append(i)
        else:
            index.append(found)
    device = levels[0].device
    keep_t = torch.tensor(keep, dtype=torch.long, device=device)
    if len(keep) == n:
        return keep_t, None
    return keep_t, torch.tensor(index, dtype=torch.long, device=device)


def coords_grid(batch: int, height: int, width: int, device: torch.device) -> torch.Tensor:
    """Pixel coordinates [B, 2, H, W]: channel 0 is x (column), channel 1 is y (row)."""
    ys = torch.arange(height, device=device, dtype=torch.float32)
    xs = torch.arange(width, device=device, dtype=torch.float32)
    gy, gx = torch.meshgrid(ys, xs, indexing="ij")
    return torch.stack([gx, gy], 0).unsqueeze(0).expand(batch, 2, height, width)


def sample_at(img: torch.Tensor, coords: torch.Tensor) -> torch.Tensor:
    """Bilinear sample of img [B, C, H, W] at pixel coordinates coords [B, Ho, Wo, 2] (x, y); zeros outside."""
    h = img.shape[2]
    w = img.shape[3]
    gx = 2.0 * coords[..., 0] / max(w - 1, 1) - 1.0
    gy = 2.0 * coords[..., 1] / max(h - 1, 1) - 1.0
    grid = torch.stack([gx, gy], -1)
    return F.grid_sample(img, grid, mode="bilinear", padding_mode="zeros", align_corners=True)


def warp(img: torch.Tensor, flow: torch.Tensor) -> torch.Tensor:
    """Backward warp: out(x) = img(x + flow(x)). img [B, C, H, W], flow [B, 2, H, W] in pixels."""
    b, _, h, w = flow.shape
    coords = coords_grid(b, h, w, flow.device) + flow
    return sample_at(img, coords.permute(0, 2, 3, 1))


def convex_upsample(flow: torch.Tensor, mask: torch.Tensor, factor: int) -> torch.Tensor:
    """Upsample flow [B, 2, H, W] by `factor` as a convex combination of 3x3 coarse neighbours.

    mask is [B, 9 * factor * factor, H, W] of unnormalised weights; the result is [B, 2, factor*H, factor*W]
    with the vectors scaled to the fine grid.
    """
    b, _, h, w = flow.shape
    m = mask.contiguous().view(b, 1, 9, factor, factor, h, w)
    m = torch.softmax(m, dim=2)
    up = F.unfold(flow * float(factor), [3, 3], padding=1)
    up = up.view(b, 2, 9, 1, 1, h, w)
    # Neighbour by neighbour into one accumulator, in the order a sum over the neighbours adds them: the
    # product of all nine at once would be a [B, 2, 9, factor, factor, H, W] map (115 MB for a 1472 x 1088
    # pair) written and read back.
    up_sum = m[:, :, 0] * up[:, :, 0]
    for k in range(1, 9):
        up_sum += m[:, :, k] * up[:, :, k]
    up_sum = up_sum.permute(0, 1, 4, 2, 5, 3)
    return up_sum.reshape(b, 2, factor * h, factor * w)


def upflow(flow: torch.Tensor, factor: int) -> torch.Tensor:
    """Bilinear upsampling of a flow field with its vectors scaled to the finer grid."""
    return float(factor) * F.interpolate(flow, scale_factor=float(factor), mode="bilinear", align_corners=False)


def resize_flow(flow: torch.Tensor, height: int, width: int) -> torch.Tensor:
    """Bilinear resize of a flow field [B, 2, h, w] to height x width, its vectors scaled to the new grid."""
    sx = float(width) / float(flow.shape[3])
    sy = float(height) / float(flow.shape[2])
    out = F.interpolate(flow, size=(height, width), mode="bilinear", align_corners=False)
    return torch.cat([out[:, :1] * sx, out[:, 1:] * sy], 1)


class LayerNorm2d(nn.Module):
    """Layer norm over the channels of each pixel of a [B, C, H, W] map (independent of the map size)."""

    def __init__(self, dim: int, eps: float = 1e-6):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(dim))
        self.bias = nn.Parameter(torch.zeros(dim))
        self.eps = eps

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        # The library's per-row layer norm over the channels of a pixel (one pass over the map, where the
        # written-out mean, variance and scale took eight); on a channels-last map the permuted view is
        # already contiguous and the result stays channels-last.
        y = F.layer_norm(x.permute(0, 2, 3, 1), [x.shape[1]], self.weight, self.bias, self.eps)
        return y.permute(0, 3, 1, 2)


def make_norm(kind: str, dim: int) -> nn.Module:
    if kind == "group":
        return nn.GroupNorm(8 if dim % 8 == 0 else 1, dim)
    if kind == "instance":
        return nn.InstanceNorm2d(dim)
    return nn.Identity()


class ResidualBlock(nn.Module):
    """Two 3x3 convolutions with a skip; with stride 2 the skip is a strided 1x1 convolution (+ norm)."""

    def __init__(self, in_dim: int, dim: int, norm: str, stride: int = 1):
        super().__init__()
        self.conv1 = nn.Conv2d(in_dim, dim, 3, padding=1, stride=stride)
        self.norm1 = make_norm(norm, dim)
        self.conv2 = nn.Conv2d(dim, dim, 3, padding=1)
        self.norm2 = make_norm(norm, dim)
        if stride != 1 or in_dim != dim:
            # Separate norm instance: a module registered twice is listed twice by libtorch's C++ API.
            self.downsample = nn.Sequential(nn.Conv2d(in_dim, dim, 1, stride=stride), make_norm(norm, dim))
        else:
            self.downsample = nn.Identity()

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        # In-place ReLUs: each acts on a fresh map that nothing else reads (and that no backward needs), so
        # the full-resolution stages skip an allocation and a pass over memory per activation.
        y = F.relu(self.norm1(self.conv1(x)), inplace=True)
        y = F.relu(self.norm2(self.conv2(y)), inplace=True)
        return F.relu(self.downsample(x) + y, inplace=True)


class BasicEncoder(nn.Module):
    """RAFT feature/context encoder: 7x7 stem at 1/2, residual stages at 1/2, 1/4, 1/8, 1x1 head.

    stage_norm instance-normalises the stem's and every stage's output (after its ReLU, so no bias before it
    is cancelled). An encoder without norm layers needs it: otherwise a component common to all pixels grows
    to dominate the features, every pixel correlates alike with every other, and matching cannot be learned.
    """

    def __init__(self, dims: List[int], depths: List[int], out_dim: int, norm: str, stage_norm: bool = False):
        super().__init__()
        self.stage_norm = stage_norm
        self.conv1 = nn.Conv2d(3, dims[0], 7, stride=2, padding=3)
        self.norm1 = make_norm(norm, dims[0])
        self.layer1 = self._stage(dims[0], dims[0], depths[0], norm, 1)
        self.layer2 = self._stage(dims[0], dims[1], depths[1], norm, 2)
        self.layer3 = self._stage(dims[1], dims[2], depths[2], norm, 2)
        self.conv2 = nn.Conv2d(dims[2], out_dim, 1)

    @staticmethod
    def _stage(in_dim: int, dim: int, depth: int, norm: str, stride: int) -> nn.Sequential:
        blocks = [ResidualBlock(in_dim, dim, norm, stride)]
        for _ in range(depth - 1):
            blocks.append(ResidualBlock(dim, dim, norm, 1))
        return nn.Sequential(*blocks)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        keep, index = distinct_batch([x])
        if index is None:
            return self._encode(x)
        return self._encode(x.index_select(0, keep)).index_select(0, index)

    def _encode(self, x: torch.Tensor) -> torch.Tensor:
        # Channels-last maps: oneDNN's convolutions over few channels at high resolution run several times
        # faster on them than on planar maps (3x for 24 channels at half size). The result is handed back
        # planar, as every caller's views expect.
        x = x.contiguous(memory_format=torch.channels_last)
        x = self._normed(F.relu(self.norm1(self.conv1(x)), inplace=True))
        x = self._normed(self.layer1(x))
        x = self._normed(self.layer2(x))
        x = self._normed(self.layer3(x))
        return self.conv2(x).contiguous()

    def _normed(self, x: torch.Tensor) -> torch.Tensor:
        return F.instance_norm(x) if self.stage_norm else x


class ConvGRU(nn.Module):
    def __init__(self, hidden_dim: int, input_dim: int, kernel: int = 3):
        super().__init__()
        self.convz = nn.Conv2d(hidden_dim + input_dim, hidden_dim, kernel, padding=kernel // 2)
        self.convr = nn.Conv2d(hidden_dim + input_dim, hidden_dim, kernel, padding=kernel // 2)
        self.convq = nn.Conv2d(hidden_dim + input_dim, hidden_dim, kernel, padding=kernel // 2)

    def forward(self, h: torch.Tensor, x: torch.Tensor) -> torch.Tensor:
        hx = torch.cat([h, x], 1)
        z = torch.sigmoid(self.convz(hx))
        r = torch.sigmoid(self.convr(hx))
        q = torch.tanh(self.convq(torch.cat([r * h, x], 1)))
        return (1.0 - z) * h + z * q


class SepConvGRU(nn.Module):
    """GRU with a horizontal (1xk) then a vertical (kx1) pass.

    The update blocks feed it [context, motion] where the context stays the same over every update of a
    flow: `constant_terms` convolves that part once (a third of the GRU's work at RAFT's widths), and
    `step` convolves only the hidden state and the motion features, the z and r gates of a pass in one
    convolution. The parameters are those of the plain six convolutions over [h, x]."""

    def __init__(self, hidden_dim: int, input_dim: int, kernel: int = 5):
        super().__init__()
        p = kernel // 2
        self.hidden_dim = hidden_dim
        self.pad1 = [0, p]
        self.pad2 = [p, 0]
        self.convz1 = nn.Conv2d(hidden_dim + input_dim, hidden_dim, (1, kernel), padding=(0, p))
        self.convr1 = nn.Conv2d(hidden_dim + input_dim, hidden_dim, (1, kernel), padding=(0, p))
        self.convq1 = nn.Conv2d(hidden_dim + input_dim, hidden_dim, (1, kernel), padding=(0, p))
        self.convz2 = nn.Conv2d(hidden_dim + input_dim, hidden_dim, (kernel, 1), padding=(p, 0))
        self.convr2 = nn.Conv2d(hidden_dim + input_dim, hidden_dim, (kernel, 1), padding=(p, 0))
        self.convq2 = nn.Conv2d(hidden_dim + input_dim, hidden_dim, (kernel, 1), padding=(p, 0))

    def forward(self, h: torch.Tensor, x: torch.Tensor) -> torch.Tensor:
        return self.step(h, x[:, 0:0], self.constant_terms(x))

    def _split(self, w: torch.Tensor, n: int) -> Tuple[torch.Tensor, torch.Tensor]:
        """(weights of [h, the varying inputs], weights of the first n inputs) of one convolution."""
        k = self.hidden_dim
        return torch.cat([w[:, :k], w[:, k + n:]], 1), w[:, k: k + n]

    def constant_terms(self, c: torch.Tensor) -> List[torch.Tensor]:
        """For inputs x = [c, m] whose part c is the same at every step: per pass, the z and r weights of
        [h, m] stacked, c's z and r terms with their biases, then the same two for q."""
        n = c.shape[1]
        terms: List[torch.Tensor] = []
        for zc, rc, qc, pad in ((self.convz1, self.convr1, self.convq1, self.pad1),
                                (self.convz2, self.convr2, self.convq2, self.pad2)):
            wz, cz = self._split(zc.weight, n)
            wr, cr = self._split(rc.weight, n)
            wq, cq = self._split(qc.weight, n)
            bz, br = zc.bias, rc.bias
            zr_bias: Optional[torch.Tensor] = None
            if bz is not None and br is not None:
                zr_bias = torch.cat([bz, br])
            terms.append(torch.cat([wz, wr], 0))
            terms.append(F.conv2d(c, torch.cat([cz, cr], 0), zr_bias, padding=pad))
            terms.append(wq)
            terms.append(F.conv2d(c, cq, qc.bias, padding=pad))
        return terms

    def step(self, h: torch.Tensor, m: torch.Tensor, terms: List[torch.Tensor]) -> torch.Tensor:
        """The GRU on x = [c, m], with c's part in `terms` (constant_terms)."""
        k = self.hidden_dim
        for i, pad in ((0, self.pad1), (4, self.pad2)):
            zr = torch.sigmoid(F.conv2d(torch.cat([h, m], 1), terms[i], None, padding=pad) + terms[i + 1])
            z, r = zr[:, :k], zr[:, k:]
            q = torch.tanh(F.conv2d(torch.cat([r * h, m], 1), terms[i + 2], None, padding=pad) + terms[i + 3])
            h = (1.0 - z) * h + z * q
        return h


class MotionEncoder(nn.Module):
    """Encodes correlation features and the current flow into motion features (last 2 channels = flow)."""

    def __init__(self, corr_dim: int, out_dim: int, c1: int = 96, c2: int = 64, f1: int = 64, f2: int = 32):
        super().__init__()
        self.convc1 = nn.Conv2d(corr_dim, c1, 1)
        self.convc2 = nn.Conv2d(c1, c2, 3, padding=1)
        self.convf1 = nn.Conv2d(2, f1, 7, padding=3)
        self.convf2 = nn.Conv2d(f1, f2, 3, padding=1)
        self.conv = nn.Conv2d(c2 + f2, out_dim - 2, 3, padding=1)

    def forward(self, corr: torch.Tensor, flow: torch.Tensor) -> torch.Tensor:
        c = F.relu(self.convc1(corr), inplace=True)
        c = F.relu(self.convc2(c), inplace=True)
        f = F.relu(self.convf1(flow), inplace=True)
        f = F.relu(self.convf2(f), inplace=True)
        out = F.relu(self.conv(torch.cat([c, f], 1)), inplace=True)
        return torch.cat([out, flow], 1)


class FlowHead(nn.Module):
    def __init__(self, in_dim: int, hidden: int):
        super().__init__()
        self.conv1 = nn.Conv2d(in_dim, hidden, 3, padding=1)
        self.conv2 = nn.Conv2d(hidden, 2, 3, padding=1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.conv2(F.relu(self.conv1(x), inplace=True))


class MaskHead(nn.Module):
    def __init__(self, in_dim: int, hidden: int, out_dim: int):
        super().__init__()
        self.conv1 = nn.Conv2d(in_dim, hidden, 3, padding=1)
        self.conv2 = nn.Conv2d(hidden, out_dim, 1)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        return self.conv2(F.relu(self.conv1(x), inplace=True))


class UpdateBlock(nn.Module):
    """RAFT-style recurrent update: motion encoder, separable GRU, flow head and convex-upsampling mask head.

    The mask head is a Sequential (conv, ReLU, conv), parameters mask.0.* and mask.2.*, or with
    named_mask_head a MaskHead, parameters mask.conv1.* and mask.conv2.*.
    """

    def __init__(self, corr_dim: int, hidden: int, ctx: int, motion: int, factor: int, gru_kernel: int = 5,
                 head_hidden: int = 96, mask_hidden: int = 128, named_mask_head: bool = False):
        super().__init__()
        self.encoder = MotionEncoder(corr_dim, motion)
        self.gru = SepConvGRU(hidden, ctx + motion, gru_kernel)
        self.flow_head = FlowHead(hidden, head_hidden)
        if named_mask_head:
            self.mask = MaskHead(hidden, mask_hidden, factor * factor * 9)
        else:
            self.mask = nn.Sequential(
                nn.Conv2d(hidden, mask_hidden, 3, padding=1), nn.ReLU(inplace=True),
                nn.Conv2d(mask_hidden, factor * factor * 9, 1))

    # The updates run on channels-last maps: oneDNN convolves them without reordering every input and output
    # to its blocked layout and back, which at 1/8 resolution cost as much as a quarter of an update. The
    # hidden state and the flow come back channels-last; the next update takes them as they are.
    @torch.jit.export
    def prepare(self, inp: torch.Tensor) -> List[torch.Tensor]:
        """The context's share of the GRU, once per flow: pass it to every update of that flow."""
        return self.gru.constant_terms(inp.contiguous(memory_format=torch.channels_last))

    def forward(self, net: torch.Tensor, context: List[torch.Tensor], corr: torch.Tensor, flow: torch.Tensor):
        """One update; `context` is prepare(inp) of the context features."""
        net = net.contiguous(memory_format=torch.channels_last)
        corr = corr.contiguous(memory_format=torch.channels_last)
        flow = flow.contiguous(memory_format=torch.channels_last)
        motion = self.encoder(corr, flow)
        net = self.gru.step(net, motion, context)
        delta = self.flow_head(net)
        return net, delta

    def upsample_mask(self, net: torch.Tensor) -> torch.Tensor:
        # Scaled as in the published recipe to balance the gradients of the mask.
        return 0.25 * self.mask(net)
