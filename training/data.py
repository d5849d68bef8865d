"""Procedural training pairs with exact ground-truth flow.

A pair is rendered from layers: a textured background moved by a camera homography (translation, rotation,
zoom, mild perspective) and several textured foreground layers with alpha shapes and motions of their own,
composited back to front. The forward flow of each pixel of frame 1 is the motion of the topmost layer
there; a pixel counts as non-occluded when the same layer is on top at its destination in frame 2.
Photometric changes between the frames, sensor noise and blur come last.

Textures: photographs from the desktop-wallpaper packages and the Scratch backdrops (installed for training
only: gnome-backgrounds, plasma-workspace-wallpapers, mate-backgrounds, scratch) and
procedural ones (fractal noise, dead leaves, stripes; for node input also flat and periodic ones). Every sixth
photograph of each source (sorted by path) is held out for evaluation only.

With node_input the generator also draws rigid scenes with depth (scenes.py) and still shots, and hands the
pairs over as the flow node feeds them from linear plates (camera.py); without it, pairs stay the
display-referred ones the fixed evaluation sets were drawn as.
"""
import glob
import os
from typing import List, Optional, Tuple

import cv2
import numpy as np

PHOTO_ROOTS = ["/usr/share/backgrounds", "/usr/share/wallpapers"]
PHOTO_EXT = (".jpg", ".jpeg", ".png", ".webp")


def photo_files() -> List[str]:
    """One file per wallpaper (the largest of a wallpaper's size variants), sorted by path."""
    best = {}
    for root in PHOTO_ROOTS:
        for f in glob.glob(os.path.join(root, "**", "*"), recursive=True):
            if not f.lower().endswith(PHOTO_EXT) or not os.path.isfile(f):
                continue
            key = f.split("/contents/")[0] if "/contents/" in f else f
            if key not in best or os.path.getsize(f) > os.path.getsize(best[key]):
                best[key] = f
    return sorted(best.values())


# Photographs of real places beyond the wallpapers: the backdrops of the Scratch programming environment
# (scratch: streets, rooms, landscapes, 480 x 360). The independent validation sets draw their photographs
# from other packages, which training must never read.
EXTRA_PHOTO_GLOB = "/usr/share/scratch/Media/Backgrounds/*/*"


def extra_photo_files() -> List[str]:
    return sorted(f for f in glob.glob(EXTRA_PHOTO_GLOB) if f.lower().endswith(PHOTO_EXT) and os.path.isfile(f))


def split_photos(held_out: bool, extra: bool = False) -> List[str]:
    """Every sixth photograph of each source is held out. The sources are split one by one, so that adding a
    source never moves a wallpaper between the training and the held-out side."""
    sources = [photo_files()] + ([extra_photo_files()] if extra else [])
    return [f for files in sources for i, f in enumerate(files) if (i % 6 == 5) == held_out]


CACHE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data_cache")


def detail(img: np.ndarray) -> float:
    """Median gradient magnitude of the grey image: 0 for flat vector art, a few units for photographs."""
    g = cv2.cvtColor(img, cv2.COLOR_RGB2GRAY).astype(np.float32)
    return float(np.median(np.hypot(cv2.Sobel(g, cv2.CV_32F, 1, 0), cv2.Sobel(g, cv2.CV_32F, 0, 1))))


def load_textures(files: List[str], side: int = 768, min_detail: float = 2.0) -> List[np.ndarray]:
    """Photographs as RGB uint8 arrays, shorter side at most `side` (cached under training/data_cache/).

    Images that are mostly flat (median gradient below min_detail) are left out: on them a pair has no
    visible motion and the ground truth cannot be learned (or measured)."""
    return [t for t in _load_textures(files, side) if detail(t) >= min_detail]


def _load_textures(files: List[str], side: int) -> List[np.ndarray]:
    os.makedirs(CACHE_DIR, exist_ok=True)
    out = []
    for f in files:
        cached = os.path.join(CACHE_DIR, f"{side}_" + f.strip("/").replace("/", "_") + ".npy")
        if os.path.exists(cached):
            out.append(np.load(cached))
            continue
        im = cv2.imread(f, cv2.IMREAD_COLOR)
        if im is None or min(im.shape[:2]) < 64:
            continue
        s = side / min(im.shape[:2])
        if s < 1.0:
            im = cv2.resize(im, (int(im.shape[1] * s), int(im.shape[0] * s)), interpolation=cv2.INTER_AREA)
        im = np.ascontiguousarray(im[:, :, ::-1])  # RGB
        # Several runs may start at once on a fresh machine: write aside and rename, so that no run reads a
        # half-written cache file.
        tmp = f"{cached}.{os.getpid()}.tmp.npy"
        np.save(tmp, im)
        os.replace(tmp, cached)
        out.append(im)
    return out


def fractal_noise(rng: np.random.Generator, size: int) -> np.ndarray:
    img = np.zeros((size, size, 3), np.float32)
    amp = 1.0
    cells = int(rng.integers(2, 6))
    while cells < size:
        layer = rng.random((cells, cells, 3)).astype(np.float32)
        img += amp * cv2.resize(layer, (size, size), interpolation=cv2.INTER_CUBIC)
        amp *= float(rng.uniform(0.45, 0.7))
        cells *= 2
    img -= img.min()
    img /= max(img.max(), 1e-6)
    return img


def dead_leaves(rng: np.random.Generator, size: int) -> np.ndarray:
    img = np.zeros((size, size, 3), np.float32)
    img[:] = rng.random(3)
    for _ in range(int(rng.integers(150, 400))):
        c = tuple(float(v) for v in rng.random(3))
        x, y = (int(v) for v in rng.integers(0, size, 2))
        r = int(size * rng.uniform(0.01, 0.12))
        if rng.random() < 0.6:
            cv2.circle(img, (x, y), r, c, -1, cv2.LINE_AA)
        else:
            w, h = (int(v) for v in rng.integers(max(2, r // 2), 2 * r + 3, 2))
            box = cv2.boxPoints(((x, y), (w, h), float(rng.uniform(0, 180))))
            cv2.fillPoly(img, [box.astype(np.int32)], c, cv2.LINE_AA)
    return img


def stripes(rng: np.random.Generator, size: int) -> np.ndarray:
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
    a = rng.uniform(0, np.pi)
    f = rng.uniform(0.03, 0.3)
    t = np.sin((xx * np.cos(a) + yy * np.sin(a)) * f)
    t2 = np.sin((xx * np.cos(a + 1.3) + yy * np.sin(a + 1.3)) * f * rng.uniform(0.2, 1.5))
    c1, c2 = rng.random(3), rng.random(3)
    m = (0.5 + 0.35 * t + 0.15 * t2)[..., None]
    return (m * c1 + (1 - m) * c2).astype(np.float32) * 0.7 + 0.3 * fractal_noise(rng, size)


def flat_texture(rng: np.random.Generator, size: int) -> np.ndarray:
    """Nearly textureless: one colour with a faint gradient and grain of a few 8-bit levels (walls, skies)."""
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32) / size
    base = rng.uniform(0.1, 0.9, 3)
    ramp = (xx * rng.normal(0, 0.03) + yy * rng.normal(0, 0.03))[..., None]
    grain = cv2.GaussianBlur(rng.normal(0, rng.uniform(0.002, 0.012), (size, size, 3)).astype(np.float32),
                             (0, 0), float(rng.uniform(0.5, 3.0)))
    return (base + ramp + grain).astype(np.float32)


def periodic_texture(rng: np.random.Generator, size: int) -> np.ndarray:
    """A regular pattern with a period of a few pixels (checks, grids, bricks, slats): many equal matches."""
    yy, xx = np.mgrid[0:size, 0:size].astype(np.float32)
    p = float(rng.uniform(4, 24))
    kind = int(rng.integers(0, 3))
    if kind == 0:
        m = ((np.floor(xx / p) + np.floor(yy / p)) % 2).astype(np.float32)
    elif kind == 1:
        m = (((xx % p) < p * 0.2) | ((yy % p) < p * 0.2)).astype(np.float32)
    else:
        row = np.floor(yy / p)
        m = (((xx + row * p) % (2 * p)) < 1.7 * p).astype(np.float32) * ((yy % p) > 0.2 * p)
    m = cv2.GaussianBlur(m, (0, 0), 0.7)[..., None]
    c1, c2 = rng.random(3), rng.random(3)
    return (m * c1 + (1 - m) * c2).astype(np.float32) * 0.9 + 0.1 * fractal_noise(rng, size)


def procedural_texture(rng: np.random.Generator, size: int = 512) -> np.ndarray:
    kind = rng.integers(0, 3)
    t = [fractal_noise, dead_leaves, stripes][int(kind)](rng, size)
    return (np.clip(t, 0, 1) * 255).astype(np.uint8)


def random_shape(rng: np.random.Generator, size: int) -> np.ndarray:
    """Alpha mask [size, size] float 0..1 of a random object shape (blob, ellipse, polygon)."""
    m = np.zeros((size, size), np.float32)
    kind = rng.integers(0, 3)
    c = size / 2
    if kind == 0:
        n = rng.random((6, 6)).astype(np.float32)
        n = cv2.resize(n, (size, size), interpolation=cv2.INTER_CUBIC)
        yy, xx = np.mgrid[0:size, 0:size]
        fall = 1.0 - np.hypot(xx - c, yy - c) / c
        m = ((n * 0.6 + fall) > rng.uniform(0.5, 0.8)).astype(np.float32)
    elif kind == 1:
        cv2.ellipse(m, (int(c), int(c)), (int(c * rng.uniform(0.4, 0.95)), int(c * rng.uniform(0.2, 0.95))),
                    float(rng.uniform(0, 180)), 0, 360, 1.0, -1, cv2.LINE_AA)
    else:
        k = int(rng.integers(3, 9))
        ang = np.sort(rng.uniform(0, 2 * np.pi, k))
        rad = c * rng.uniform(0.3, 0.95, k)
        pts = np.stack([c + rad * np.cos(ang), c + rad * np.sin(ang)], 1).astype(np.int32)
        cv2.fillPoly(m, [pts], 1.0, cv2.LINE_AA)
    return m


def random_homography(rng: np.random.Generator, w: int, h: int, max_disp: float, centre=None,
                      strength: float = 1.0) -> np.ndarray:
    """A motion about `centre` with translation up to max_disp, rotation, zoom and mild perspective."""
    cx, cy = centre if centre is not None else (w / 2, h / 2)
    t = rng.normal(0, 0.45, 2) * max_disp
    t = np.clip(t, -max_disp, max_disp)
    ang = rng.normal(0, 0.04) * strength
    zoom = np.exp(rng.normal(0, 0.05) * strength)
    c, s = np.cos(ang) * zoom, np.sin(ang) * zoom
    a = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]], np.float64)
    if rng.random() < 0.5 * strength:
        a[2, 0], a[2, 1] = rng.normal(0, 2e-4, 2) * strength * 512.0 / max(w, h)
    to_c = np.array([[1, 0, -cx], [0, 1, -cy], [0, 0, 1]], np.float64)
    back = np.array([[1, 0, cx + t[0]], [0, 1, cy + t[1]], [0, 0, 1]], np.float64)
    return back @ a @ to_c


def apply_h(hm: np.ndarray, xs: np.ndarray, ys: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    d = hm[2, 0] * xs + hm[2, 1] * ys + hm[2, 2]
    return (hm[0, 0] * xs + hm[0, 1] * ys + hm[0, 2]) / d, (hm[1, 0] * xs + hm[1, 1] * ys + hm[1, 2]) / d


def placement(rng: np.random.Generator, tex: np.ndarray, w: int, h: int, scale_range=(0.5, 2.0)) -> np.ndarray:
    """Map from frame coordinates to texture coordinates (random scale, rotation, offset)."""
    th, tw = tex.shape[:2]
    s = np.exp(rng.uniform(np.log(scale_range[0]), np.log(scale_range[1])))
    s = min(s, 0.9 * min(tw / w, th / h) if min(tw / w, th / h) > 0 else s)
    ang = rng.uniform(-0.3, 0.3)
    c, sn = np.cos(ang) * s, np.sin(ang) * s
    ox = rng.uniform(0, max(1.0, tw - w * s))
    oy = rng.uniform(0, max(1.0, th - h * s))
    return np.array([[c, -sn, ox], [sn, c, oy], [0, 0, 1]], np.float64)


def render(tex: np.ndarray, frame_to_tex: np.ndarray, w: int, h: int, border=cv2.BORDER_REFLECT101):
    return cv2.warpPerspective(tex, frame_to_tex, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                               borderMode=border)


def visible(flow: np.ndarray, id1: np.ndarray, id2: np.ndarray) -> np.ndarray:
    """1 where a frame-1 pixel is seen in frame 2: the layer on top at its destination is the one that moved
    there."""
    h, w = id1.shape
    ys, xs = np.mgrid[0:h, 0:w]
    dx = np.rint(xs + flow[..., 0]).astype(np.int64)
    dy = np.rint(ys + flow[..., 1]).astype(np.int64)
    inside = (dx >= 0) & (dx < w) & (dy >= 0) & (dy < h)
    dest = np.full((h, w), -1, np.int16)
    dest[inside] = id2[dy[inside], dx[inside]]
    return (inside & (dest == id1)).astype(np.float32)


class PairGenerator:
    """Draws (img1, img2, flow, valid) with img* float32 [H, W, 3] in 0..1, flow [H, W, 2] forward (frame 1
    to frame 2, pixels), valid [H, W] 1 where the pixel of frame 1 is visible in frame 2."""

    def __init__(self, photos: List[np.ndarray], seed: int, photo_share: float = 0.7, low_contrast: float = 0.0,
                 node_input: bool = False, still_share: float = 0.1, subpixel_share: float = 0.15):
        self.photos = photos
        # With node_input, pairs also come from rigid scenes with depth, still shots and textureless or periodic
        # textures, and leave as the flow node feeds its networks from a linear plate (camera.py); without it
        # they are the display-referred pairs the fixed evaluation sets were drawn as.
        self.node_input = node_input
        # Shares of node-input pairs that are still shots (six in ten of them read exactly alike) and that move
        # less than 2 px.
        self.still_share = still_share
        self.subpixel_share = subpixel_share
        self.rng = np.random.default_rng(seed)
        self.photo_share = photo_share if photos else 0.0
        # Share of pairs whose contrast is cut to a tenth to a third: plain walls, pale skies and faint grain
        # are common in shots and rare in photographs chosen for detail. Zero draws nothing from the random
        # stream, so the fixed evaluation sets stay what they were.
        self.low_contrast = low_contrast
        self.procedural: List[np.ndarray] = []

    def texture(self) -> np.ndarray:
        if self.node_input and self.rng.random() < 0.12:
            make = flat_texture if self.rng.random() < 0.5 else periodic_texture
            return (np.clip(make(self.rng, 384), 0, 1) * 255).astype(np.uint8)
        if self.rng.random() < self.photo_share:
            return self.photos[int(self.rng.integers(0, len(self.photos)))]
        if len(self.procedural) < 48 or self.rng.random() < 0.05:
            t = procedural_texture(self.rng)
            if len(self.procedural) < 48:
                self.procedural.append(t)
            else:
                self.procedural[int(self.rng.integers(0, 48))] = t
            return t
        return self.procedural[int(self.rng.integers(0, len(self.procedural)))]

    def sample(self, h: int, w: int, max_disp: float, layers: Optional[int] = None, photometric: bool = True):
        if not self.node_input:
            return self.sample_layers(h, w, max_disp, layers, photometric)
        import camera
        import scenes

        r = self.rng.random()
        if r < 0.4:
            img1, img2, flow, valid = scenes.sample_rigid(self, h, w, max_disp)
        else:
            img1, img2, flow, valid = self.sample_layers(h, w, max_disp, layers, False)
        identical = r >= 1.0 - 0.6 * self.still_share
        if r >= 1.0 - self.still_share:
            # A still shot: the same frame twice, read exactly alike (identical) or with fresh noise.
            img2, flow, valid = img1.copy(), np.zeros_like(flow), np.ones_like(valid)
        if not photometric:
            return img1, img2, flow, valid
        img1, img2 = camera.to_node_input(self.rng, img1, img2, flow, identical)
        return img1, img2, flow, valid

    def sample_layers(self, h: int, w: int, max_disp: float, layers: Optional[int] = None, photometric: bool = True):
        rng = self.rng
        ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
        # Background and camera motion: frame-2 point = cam(frame-1 point).
        tex = self.texture()
        place = placement(rng, tex, w, h)
        cam = random_homography(rng, w, h, max_disp * rng.uniform(0.2, 1.0))
        img1 = render(tex, place, w, h).astype(np.float32)
        img2 = render(tex, place @ np.linalg.inv(cam), w, h).astype(np.float32)
        x2, y2 = apply_h(cam, xs, ys)
        flow = np.stack([x2 - xs, y2 - ys], -1)
        id1 = np.zeros((h, w), np.int16)
        id2 = np.zeros((h, w), np.int16)
        n_layers = int(rng.integers(0, 5)) if layers is None else layers
        for k in range(1, n_layers + 1):
            ftex = self.texture()
            size = int(min(h, w) * rng.uniform(0.15, 0.7))
            shape = random_shape(rng, 256)
            # object coords (0..256) -> frame 1; frame-1 -> frame-2 by obj motion (about object centre).
            cx, cy = rng.uniform(-0.1, 1.1) * w, rng.uniform(-0.1, 1.1) * h
            s = size / 256.0
            obj_to_f1 = np.array([[s, 0, cx - size / 2], [0, s, cy - size / 2], [0, 0, 1]], np.float64)
            motion = cam @ random_homography(rng, w, h, max_disp * rng.uniform(0.1, 1.0), (cx, cy), 2.0) \
                if rng.random() < 0.5 else random_homography(rng, w, h, max_disp * rng.uniform(0.1, 1.0), (cx, cy), 2.0)
            obj_to_f2 = motion @ obj_to_f1
            tplace = placement(rng, ftex, w, h, (0.3, 1.5))
            a1 = render(shape, np.linalg.inv(obj_to_f1), w, h, cv2.BORDER_CONSTANT)
            a2 = render(shape, np.linalg.inv(obj_to_f2), w, h, cv2.BORDER_CONSTANT)
            if a1.max() <= 0.5:
                continue
            c1 = render(ftex, tplace, w, h).astype(np.float32)
            c2 = render(ftex, tplace @ np.linalg.inv(motion), w, h).astype(np.float32)
            img1 = img1 * (1 - a1[..., None]) + c1 * a1[..., None]
            img2 = img2 * (1 - a2[..., None]) + c2 * a2[..., None]
            mx, my = apply_h(motion, xs, ys)
            on = a1 > 0.5
            flow[on, 0] = (mx - xs)[on]
            flow[on, 1] = (my - ys)[on]
            id1[on] = k
            id2[a2 > 0.5] = k
        img1 /= 255.0
        img2 /= 255.0
        valid = visible(flow, id1, id2)
        if photometric:
            img1, img2 = self.photometric(img1, img2)
        return img1, img2, flow.astype(np.float32), valid

    def photometric(self, img1: np.ndarray, img2: np.ndarray):
        rng = self.rng
        gain = rng.uniform(0.6, 1.4, 3).astype(np.float32) * rng.uniform(0.7, 1.3)
        gamma = rng.uniform(0.7, 1.4)
        out = []
        for im in (img1, img2):
            g = gain * rng.uniform(0.93, 1.07, 3).astype(np.float32) if rng.random() < 0.5 else gain
            im = np.clip(im, 0, 1) ** gamma * g + rng.uniform(-0.05, 0.05)
            out.append(im)
        if self.low_contrast > 0 and rng.random() < self.low_contrast:
            # One factor about one mean for both frames: the motion stays exactly what the flow says.
            mean = (out[0].mean(axis=(0, 1)) + out[1].mean(axis=(0, 1))) * 0.5
            c = float(rng.uniform(0.1, 0.35))
            out = [mean + (im - mean) * c for im in out]
        if rng.random() < 0.3:
            k = float(rng.uniform(0.3, 1.5))
            out = [cv2.GaussianBlur(im, (0, 0), k) for im in out]
        sigma = rng.uniform(0, 0.03) if rng.random() < 0.7 else 0.0
        out = [np.clip(im + rng.normal(0, sigma, im.shape).astype(np.float32), 0, 1) for im in out]
        return out[0].astype(np.float32), out[1].astype(np.float32)


def batch(gen: PairGenerator, n: int, h: int, w: int, max_disp: float, small_disp: Optional[float] = None,
          small_share: float = 0.5):
    """Torch tensors: img1, img2 [n, 3, h, w], flow [n, 2, h, w], valid [n, 1, h, w].

    With small_disp, each pair's motions reach small_disp with odds small_share, max_disp otherwise."""
    import torch

    items = []
    for _ in range(n):
        d = max_disp if small_disp is None or gen.rng.random() < 1.0 - small_share else min(small_disp, max_disp)
        if gen.node_input and gen.rng.random() < gen.subpixel_share:
            d = float(gen.rng.uniform(0.1, 2.0))  # sub-pixel and pixel-sized motions
        items.append(gen.sample(h, w, d))
    img1 = torch.from_numpy(np.stack([i[0] for i in items])).permute(0, 3, 1, 2).contiguous()
    img2 = torch.from_numpy(np.stack([i[1] for i in items])).permute(0, 3, 1, 2).contiguous()
    flow = torch.from_numpy(np.stack([i[2] for i in items])).permute(0, 3, 1, 2).contiguous()
    valid = torch.from_numpy(np.stack([i[3] for i in items]))[:, None]
    return img1, img2, flow, valid
