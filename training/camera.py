"""From a rendered pair of display-referred frames to what the flow node feeds its networks from a linear plate.

A plate is linear light from a camera: the pair is decoded from sRGB (the photographs are 8-bit sRGB), then
given what cameras and delivery add in linear light (exposure, white balance, flicker between frames, motion
blur, defocus, sensor noise; compression happened to the source before it was linearised) and finally the
node's default preprocessing (`preprocess.node_input`). A share of the pairs stays clean and brightness-
constant, and identical frames stay identical, so that the networks learn the exact zero and sub-pixel
matches that classical flow gets right.
"""
import cv2
import numpy as np

import preprocess


def jpeg(img: np.ndarray, quality: int) -> np.ndarray:
    """An 8-bit JPEG round trip of a display-referred image in 0..1."""
    u8 = (np.clip(img, 0, 1) * 255 + 0.5).astype(np.uint8)
    ok, buf = cv2.imencode(".jpg", u8, [cv2.IMWRITE_JPEG_QUALITY, int(quality)])
    return cv2.imdecode(buf, cv2.IMREAD_UNCHANGED).astype(np.float32) / 255.0 if ok else img


def motion_blur(img: np.ndarray, dx: float, dy: float) -> np.ndarray:
    """A box blur along (dx, dy) pixels: the exposure of a frame that moves that far while the shutter is open."""
    length = float(np.hypot(dx, dy))
    if length < 1.0:
        return img
    size = int(np.ceil(length)) | 1
    kernel = np.zeros((size, size), np.float32)
    c = size // 2
    for s in np.linspace(-0.5, 0.5, 4 * size):
        kernel[int(round(c + s * dy)), int(round(c + s * dx))] += 1.0
    return cv2.filter2D(img, -1, kernel / kernel.sum(), borderType=cv2.BORDER_REFLECT101)


def sensor_noise(rng: np.random.Generator, img: np.ndarray, shot: float, read: float) -> np.ndarray:
    """Shot noise (variance proportional to the signal) and read noise, in linear light."""
    sigma = np.sqrt(shot * np.clip(img, 0, None) + read * read)
    return img + (rng.normal(0, 1, img.shape) * sigma).astype(np.float32)


def to_node_input(rng: np.random.Generator, img1: np.ndarray, img2: np.ndarray, flow: np.ndarray,
                  identical: bool = False):
    """Both frames as the networks see them: float32 [H, W, 3]. `identical` keeps frame 2 an exact copy of
    frame 1 (a still shot read twice)."""
    clean = rng.random() < 0.3
    if not clean and rng.random() < 0.25:
        q = int(rng.integers(30, 95))
        img1, img2 = jpeg(img1, q), jpeg(img2, q)
    lin = [preprocess.srgb_to_linear(np.clip(im, 0, 1)).astype(np.float32) for im in (img1, img2)]
    # Exposure and white balance of the plate: linear values well below and above 1 both occur.
    gain = (2.0 ** rng.uniform(-2.5, 1.5)) * rng.uniform(0.7, 1.4, 3).astype(np.float32)
    lin = [im * gain for im in lin]
    if not clean:
        if rng.random() < 0.35:
            # Flicker or an exposure change between the frames, with a slight colour shift.
            lin[1] = lin[1] * float(2.0 ** rng.normal(0, 0.1)) * rng.uniform(0.97, 1.03, 3).astype(np.float32)
        if rng.random() < 0.2:
            # Shutter open for a share of the frame interval along the mean motion.
            share = float(rng.uniform(0.2, 0.6))
            dx, dy = (float(v) * share for v in flow.reshape(-1, 2).mean(0))
            lin = [motion_blur(im, dx, dy) for im in lin]
        if rng.random() < 0.15:
            k = float(rng.uniform(0.5, 1.5))
            lin = [cv2.GaussianBlur(im, (0, 0), k) for im in lin]
        if rng.random() < 0.7:
            shot, read = float(rng.uniform(0, 4e-4)), float(rng.uniform(0, 3e-3))
            lin = [sensor_noise(rng, im, shot, read) for im in lin]
    if identical:
        lin[1] = lin[0].copy()
    return tuple(preprocess.node_input(im).astype(np.float32) for im in lin)
