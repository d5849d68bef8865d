"""Training samples for the matte network: vector fields from the pair generator, masks to complete, and
the Laplace fill that the matte path runs before the network.

Fields keep full-frame pixel units at the working resolution, as the flow node hands them over: a field
rendered at a full size is resampled to the working size without rescaling its vectors. Masks are blobs,
object shapes from the generator's layers, and masks touching the border; for the latter the frame's outer
ring inside the mask is first given values by fast-marching inpainting, as the matte path does, because the
Laplace fill keeps the outer ring fixed.
"""
import cv2
import numpy as np
import scipy.sparse
import scipy.sparse.linalg
import torch
import torch.nn.functional as F

import data


def laplace_fill(field: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """Harmonic fill of field [2, h, w] inside mask [h, w] (non-zero = unknown), outer ring held fixed."""
    h, w = mask.shape
    out = field.copy()
    unknown = np.zeros((h, w), bool)
    unknown[1:-1, 1:-1] = mask[1:-1, 1:-1] != 0
    idx = -np.ones((h, w), np.int64)
    ys, xs = np.nonzero(unknown)
    n = len(ys)
    if n == 0:
        return out
    idx[ys, xs] = np.arange(n)
    rows, cols, vals = [np.arange(n)], [np.arange(n)], [np.full(n, 4.0)]
    b = np.zeros((2, n))
    for dy, dx in ((1, 0), (-1, 0), (0, 1), (0, -1)):
        ny, nx = ys + dy, xs + dx
        j = idx[ny, nx]
        inside = j >= 0
        rows.append(np.arange(n)[inside])
        cols.append(j[inside])
        vals.append(-np.ones(inside.sum()))
        b[:, ~inside] += field[:, ny[~inside], nx[~inside]]
    a = scipy.sparse.csc_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))), (n, n))
    solve = scipy.sparse.linalg.factorized(a)
    for c in range(2):
        out[c, ys, xs] = solve(b[c])
    return out


def random_mask(rng: np.random.Generator, h: int, w: int, layer_alpha=None) -> np.ndarray:
    kind = rng.random()
    if layer_alpha is not None and kind < 0.3:
        m = (layer_alpha > 0.5).astype(np.float32)
        if m.mean() > 0.005:
            return m
    m = np.zeros((h, w), np.float32)
    for _ in range(int(rng.integers(1, 4))):
        size = int(min(h, w) * rng.uniform(0.15, 0.6))
        shape = cv2.resize(data.random_shape(rng, 256), (size, size))
        if rng.random() < 0.25:  # touching the border
            y = int(rng.choice([-size // 3, h - 2 * size // 3])) if rng.random() < 0.5 else int(rng.integers(0, h - size // 2))
            x = int(rng.integers(-size // 3, w - size // 2)) if y not in (-size // 3, h - 2 * size // 3) else int(rng.integers(0, w - size // 2))
        else:
            y = int(rng.integers(0, max(1, h - size)))
            x = int(rng.integers(0, max(1, w - size)))
        y0, x0 = max(0, y), max(0, x)
        y1, x1 = min(h, y + size), min(w, x + size)
        if y1 > y0 and x1 > x0:
            m[y0:y1, x0:x1] = np.maximum(m[y0:y1, x0:x1], shape[y0 - y:y1 - y, x0 - x:x1 - x])
    return (m > 0.5).astype(np.float32)


def prepare(field: np.ndarray, mask: np.ndarray, dilation: int) -> np.ndarray:
    """What the matte path feeds the network: inpainted outer ring where the mask reaches it, then the
    Laplace fill of the dilated mask."""
    if dilation > 0:
        k = np.ones((2 * dilation + 1, 2 * dilation + 1), np.uint8)
        mask = cv2.dilate(mask, k)
    filled = field.copy()
    ring = np.zeros_like(mask, bool)
    ring[0, :] = ring[-1, :] = True
    ring[:, 0] = ring[:, -1] = True
    if (mask[ring] > 0).any():
        m8 = (mask > 0).astype(np.uint8)
        for c in range(2):
            filled[c] = cv2.inpaint(filled[c].astype(np.float32), m8, 5, cv2.INPAINT_TELEA)
    return laplace_fill(filled, mask), mask


class MatteGenerator:
    def __init__(self, pairs: data.PairGenerator, seed: int):
        self.pairs = pairs
        self.rng = np.random.default_rng(seed)

    def sample(self, h: int, w: int):
        rng = self.rng
        # A frame at a larger size, resampled to the working size (vectors keep full-size units).
        scale = float(rng.choice([1.0, 0.5, 0.35, 0.25]))
        fh, fw = int(h / scale), int(w / scale)
        fh, fw = min(fh, 2 * h), min(fw, 2 * w)
        _, _, flow, _ = self.pairs.sample(fh, fw, float(rng.uniform(8, 120)))
        field = cv2.resize(flow, (w, h), interpolation=cv2.INTER_AREA).transpose(2, 0, 1).astype(np.float32)
        if rng.random() < 0.5:  # sometimes a constant offset, as a panning camera adds
            field += rng.normal(0, 20, (2, 1, 1)).astype(np.float32)
        mask = random_mask(rng, h, w)
        filled, dilated = prepare(field.astype(np.float64), mask, int(rng.integers(0, 4)))
        mag = np.linalg.norm(np.gradient(field, axis=(1, 2)), axis=(0,)).sum(0)
        edges = (mag > 0.5 * max(np.abs(field).std(), 1e-3)).astype(np.float32)
        return field, dilated, filled.astype(np.float32), edges

    def batch(self, n: int, h: int, w: int):
        items = [self.sample(h, w) for _ in range(n)]
        return tuple(torch.from_numpy(np.stack([it[k] for it in items]).astype(np.float32)).reshape(n, -1, h, w)
                     for k in range(4))


def crop_for(step: int):
    return (128, 160) if step < 3000 else (192, 256)


def loss(model, flows, masks, filled, edges):
    """L1 inside the mask in units of the field's spread (so every field counts alike), plus the edge head."""
    out, edge = model(filled, masks)
    known = 1.0 - masks
    count = known.sum([1, 2, 3], keepdim=True).clamp(min=1.0)
    mean = (flows * known).sum([2, 3], keepdim=True) / count
    spread = torch.sqrt(((flows - mean) ** 2 * known).sum([1, 2, 3], keepdim=True) / (2 * count) + 1e-6)
    inside = masks.sum().clamp(min=1.0)
    l1 = ((out - flows).abs() / spread * masks).sum() / inside
    bce = F.binary_cross_entropy(edge.clamp(1e-6, 1 - 1e-6), edges)
    epe = float(((out - flows).norm(dim=1, keepdim=True) * masks).sum() / inside)
    return l1 + 0.1 * bce, epe


def masked_epe(model, flows, masks, filled, edges) -> float:
    out, _ = model(filled, masks)
    return float(((out - flows).norm(dim=1, keepdim=True) * masks).sum() / masks.sum().clamp(min=1.0))
