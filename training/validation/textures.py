"""Photographs for the validation scenes, from Debian packages the training generator never reads.

Sources: the landscape photographs and the planetary photo mosaics of `stellarium-data`, the photographic stamps of `tuxpaint-stamps-default`
(objects cut out on transparency, laid here over another photograph), and SciPy's sample photograph. The
files are split by a hash of their path between the selection and the held-out set, so that the two sets
share no photograph. Reserved data (opencv-doc, python3-skimage, libjxl-testdata) is never read.
"""
import glob
import hashlib
import os
from typing import List

import cv2
import numpy as np
import torch

SOURCES = [
    "/usr/share/stellarium/landscapes/*/*.png",
    "/usr/share/stellarium/landscapes/*/*.jpg",
    "/usr/share/stellarium/textures/*.png",
    "/usr/share/stellarium/textures/*.jpg",
    "/usr/share/tuxpaint/stamps/*/*.png",
    "/usr/share/tuxpaint/stamps/*/*/*.png",
]
SCIPY_FACE = "/usr/lib/python3/dist-packages/scipy/misc/face.dat"
PACKAGES = ["stellarium-data", "tuxpaint-stamps-default", "python3-scipy"]
MIN_SIDE = 160
MAX_SIDE = 640


def texture_files(which: str) -> List[str]:
    files = sorted({f for pattern in SOURCES for f in glob.glob(pattern) if "normals" not in f})
    if os.path.exists(SCIPY_FACE):
        files.append(SCIPY_FACE)
    want = 0 if which == "selection" else 1
    return [f for f in files if int(hashlib.sha1(f.encode()).hexdigest(), 16) % 2 == want]


def srgb_to_linear(x: np.ndarray) -> np.ndarray:
    return np.where(x <= 0.04045, x / 12.92, ((x + 0.055) / 1.055) ** 2.4)


def read_rgba(path: str):
    if path.endswith(".dat"):
        import bz2

        with open(path, "rb") as f:  # SciPy's raccoon photograph: raw uint8 RGB, 768 x 1024
            rgb = np.frombuffer(bz2.decompress(f.read()), dtype=np.uint8).reshape(768, 1024, 3)
        return rgb.astype(np.float32) / 255, None
    img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if img is None or img.ndim != 3:
        return None, None
    alpha = img[..., 3].astype(np.float32) / 255 if img.shape[2] == 4 else None
    rgb = cv2.cvtColor(img[..., :3], cv2.COLOR_BGR2RGB).astype(np.float32) / (65535 if img.dtype == np.uint16 else 255)
    return rgb, alpha


def fit(img: np.ndarray) -> np.ndarray:
    h, w = img.shape[:2]
    k = MAX_SIDE / max(h, w)
    if k < 1:
        img = cv2.resize(img, (max(1, int(w * k)), max(1, int(h * k))), interpolation=cv2.INTER_AREA)
    return img


def detail(rgb: np.ndarray) -> float:
    g = cv2.cvtColor((rgb * 255).astype(np.uint8), cv2.COLOR_RGB2GRAY).astype(np.float32)
    return float(np.median(np.abs(cv2.Sobel(g, cv2.CV_32F, 1, 0)) + np.abs(cv2.Sobel(g, cv2.CV_32F, 0, 1))))


class TexturePool:
    """Photographs as linear RGB tensors [3, h, w]; cut-outs are composited over another photograph."""

    def __init__(self, which: str):
        self.opaque, self.cutouts = [], []
        for f in texture_files(which):
            rgb, alpha = read_rgba(f)
            if rgb is None or min(rgb.shape[:2]) < MIN_SIDE:
                continue
            if alpha is not None and alpha.min() < 0.5:
                ys, xs = np.nonzero(alpha > 0.5)
                if len(ys) < MIN_SIDE * MIN_SIDE:
                    continue
                box = (slice(ys.min(), ys.max() + 1), slice(xs.min(), xs.max() + 1))
                self.cutouts.append((fit(rgb[box]), fit(alpha[box])))
            elif detail(rgb) > 1.0:
                self.opaque.append(fit(rgb))
        if not self.opaque:
            raise RuntimeError(f"no photographs found for the {which} textures: install {' '.join(PACKAGES)}")

    def sample(self, rng: np.random.Generator) -> torch.Tensor:
        """A photograph, or a collage of cut-outs over one (the planetary mosaics alone are too uniform)."""
        base = self.opaque[rng.integers(len(self.opaque))].copy()
        for _ in range(rng.integers(0, 4) if self.cutouts else 0):
            rgb, alpha = self.cutouts[rng.integers(len(self.cutouts))]
            bh, bw = base.shape[:2]
            k = min(bh / rgb.shape[0], bw / rgb.shape[1]) * rng.uniform(0.4, 1.0)
            h, w = max(2, int(rgb.shape[0] * k)), max(2, int(rgb.shape[1] * k))
            rgb, alpha = cv2.resize(rgb, (w, h)), cv2.resize(alpha, (w, h))[..., None]
            y, x = rng.integers(0, bh - h + 1), rng.integers(0, bw - w + 1)
            base[y:y + h, x:x + w] = rgb * alpha + base[y:y + h, x:x + w] * (1 - alpha)
        if rng.random() < 0.5:
            base = base[:, ::-1]
        lin = srgb_to_linear(np.ascontiguousarray(base)).astype(np.float32)
        # Albedo rather than emission: keep reflectances below white.
        return torch.from_numpy(lin * 0.9).permute(2, 0, 1).contiguous()
