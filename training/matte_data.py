"""Training samples for the matte network: vector fields with the camera and object motions of the pair
generator, mattes to complete, and the Laplace fill that the matte path runs before the network.

Fields keep full-frame pixel units at the working resolution, as the flow node hands them over. Mattes are
object shapes, some touching the border; where a matte reaches the frame's outer ring, that ring is first
given values by fast-marching inpainting, as the matte path does, because the Laplace fill keeps the outer
ring fixed.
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


def place_shape(rng: np.random.Generator, h: int, w: int, border_share: float = 0.25) -> np.ndarray:
    """Alpha [h, w] of one random object shape, touching the frame's border in border_share of the cases."""
    m = np.zeros((h, w), np.float32)
    size = int(min(h, w) * rng.uniform(0.15, 0.6))
    shape = cv2.resize(data.random_shape(rng, 256), (size, size))
    if rng.random() < border_share:
        if rng.random() < 0.5:
            y = int(rng.choice([-size // 3, h - 2 * size // 3]))
            x = int(rng.integers(0, max(1, w - size // 2)))
        else:
            y = int(rng.integers(0, max(1, h - size // 2)))
            x = int(rng.choice([-size // 3, w - 2 * size // 3]))
    else:
        y = int(rng.integers(0, max(1, h - size)))
        x = int(rng.integers(0, max(1, w - size)))
    y0, x0 = max(0, y), max(0, x)
    y1, x1 = min(h, y + size), min(w, x + size)
    if y1 > y0 and x1 > x0:
        m[y0:y1, x0:x1] = shape[y0 - y:y1 - y, x0 - x:x1 - x]
    return m


def random_mask(rng: np.random.Generator, h: int, w: int) -> np.ndarray:
    """Binary mask [h, w] of one to three shapes, some touching the border."""
    m = np.zeros((h, w), np.float32)
    for _ in range(int(rng.integers(1, 4))):
        m = np.maximum(m, place_shape(rng, h, w))
    return (m > 0.5).astype(np.float32)


def smooth_noise(rng: np.random.Generator, h: int, w: int, amplitude: float) -> np.ndarray:
    n = rng.normal(0, 1, (2, h, w)).astype(np.float32)
    for c in range(2):
        n[c] = cv2.GaussianBlur(n[c], (0, 0), 2.0)
    return n * (amplitude / max(float(n.std()), 1e-6))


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
    """Samples of what the matte path hands the network, with the field it should have produced.

    Most samples are the case the matte exists for: a foreground object over a background with its own
    (camera) motion, and a matte over the object. The field the flow node computed carries the object's
    motion, spread a few pixels beyond its edge the way flow networks bleed across motion boundaries; the
    target inside the matte is the background's motion. The Laplace fill takes its boundary values from
    that bled margin; the network can learn to look past it. The rest are plain completions of a
    clean field under random masks."""

    def __init__(self, seed: int):
        self.rng = np.random.default_rng(seed)

    def motion_field(self, motion: np.ndarray, xf: np.ndarray, yf: np.ndarray) -> np.ndarray:
        x2, y2 = data.apply_h(motion, xf, yf)
        return np.stack([x2 - xf, y2 - yf])

    def sample(self, h: int, w: int):
        rng = self.rng
        # The working field of a larger frame: vectors keep the full frame's pixel units.
        scale = float(rng.choice([1.0, 0.5, 0.35, 0.25]))
        fw, fh = w / scale, h / scale
        ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
        xf, yf = (xs + 0.5) / scale - 0.5, (ys + 0.5) / scale - 0.5
        max_disp = float(rng.uniform(8, 120))
        cam = data.random_homography(rng, int(fw), int(fh), max_disp * rng.uniform(0.2, 1.0))
        clean = self.motion_field(cam, xf, yf)
        if rng.random() < 0.3:  # a panning camera adds a large common offset
            clean += rng.normal(0, 20, (2, 1, 1))

        def object_motion(alpha):
            ys_on, xs_on = np.nonzero(alpha > 0.5)
            centre = (float(xf[0, xs_on.mean().astype(int)]), float(yf[ys_on.mean().astype(int), 0]))
            own = data.random_homography(rng, int(fw), int(fh), max_disp * rng.uniform(0.1, 1.0), centre, 2.0)
            return self.motion_field(cam @ own if rng.random() < 0.5 else own, xf, yf)

        # Objects the matte does not cover stay part of the field, inside the matte too.
        for _ in range(int(rng.integers(0, 3))):
            alpha = place_shape(rng, h, w)
            if alpha.max() > 0.5:
                on = alpha > 0.5
                clean[:, on] = object_motion(alpha)[:, on]
        observed = clean.copy()
        if rng.random() < 0.75:
            alpha = place_shape(rng, h, w, 0.3)
            if alpha.max() <= 0.5:
                alpha[h // 3:2 * h // 3, w // 3:2 * w // 3] = 1.0
            hard = (alpha > 0.5).astype(np.float32)
            bleed = int(rng.integers(0, 7))
            spread = hard
            if bleed > 0:
                k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * bleed + 1, 2 * bleed + 1))
                spread = np.maximum(cv2.GaussianBlur(cv2.dilate(hard, k), (0, 0), bleed / 2.0), hard)
            observed = observed * (1 - spread) + object_motion(alpha) * spread
            # Hand-drawn mattes are loose: a pixel tighter up to a few pixels wider than the object.
            grow = int(rng.integers(-1, 5))
            mask = hard
            if grow != 0:
                k = cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * abs(grow) + 1, 2 * abs(grow) + 1))
                mask = cv2.dilate(hard, k) if grow > 0 else cv2.erode(hard, k)
                if mask.max() <= 0.5:
                    mask = hard
        else:
            mask = random_mask(rng, h, w)
        observed += smooth_noise(rng, h, w, float(rng.uniform(0.0, 0.3)))
        filled, dilated = prepare(observed, mask, int(rng.integers(0, 4)))
        mag = np.linalg.norm(np.gradient(clean, axis=(1, 2)), axis=(0,)).sum(0)
        edges = (mag > 0.5 * max(np.abs(clean).std(), 1e-3)).astype(np.float32)
        return clean.astype(np.float32), dilated, filled.astype(np.float32), edges

    def batch(self, n: int, h: int, w: int):
        items = [self.sample(h, w) for _ in range(n)]
        return tuple(torch.from_numpy(np.stack([it[k] for it in items]).astype(np.float32)).reshape(n, -1, h, w)
                     for k in range(4))


def crop_for(step: int):
    return (128, 160) if step < 3000 else (192, 256)


def loss(model, flows, masks, filled, edges):
    """L1 inside the mask in units of the field's spread (so every field counts alike), plus the edge head.

    The spread counts as at least one pixel: a nearly uniform field would otherwise weigh its sub-pixel
    noise like another field's motion boundaries."""
    out, edge = model(filled, masks)
    known = 1.0 - masks
    count = known.sum([1, 2, 3], keepdim=True).clamp(min=1.0)
    mean = (flows * known).sum([2, 3], keepdim=True) / count
    spread = torch.sqrt(((flows - mean) ** 2 * known).sum([1, 2, 3], keepdim=True) / (2 * count)).clamp(min=1.0)
    inside = masks.sum().clamp(min=1.0)
    l1 = ((out - flows).abs() / spread * masks).sum() / inside
    bce = F.binary_cross_entropy(edge.clamp(1e-6, 1 - 1e-6), edges)
    epe = float(((out - flows).norm(dim=1, keepdim=True) * masks).sum() / inside)
    return l1 + 0.1 * bce, epe


def masked_epe(model, flows, masks, filled, edges) -> float:
    out, _ = model(filled, masks)
    return float(((out - flows).norm(dim=1, keepdim=True) * masks).sum() / masks.sum().clamp(min=1.0))
