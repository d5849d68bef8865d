"""Rigid scenes with depth: a camera moving through piecewise-planar layers.

Every layer is a textured plane at its own depth and orientation, so one camera motion (rotation plus
translation, sideways or forward) moves each layer by its own plane-induced homography
H = K (R + t n^T / d) K^-1: near layers move more than far ones (parallax), a ground plane shears, forward
motion expands from the focus of expansion. A few layers also move on their own (rigid objects in the scene).
Layers are composited back to front, far to near; the flow of a pixel is the motion of the layer on top.
"""
from typing import List, Tuple

import cv2
import numpy as np

import data


def rotation(rng: np.random.Generator, sigma: float) -> np.ndarray:
    """A small random rotation (axis-angle with components of standard deviation sigma radians)."""
    r, _ = cv2.Rodrigues(rng.normal(0, sigma, 3).reshape(3, 1))
    return r


def plane_homography(k: np.ndarray, r: np.ndarray, t: np.ndarray, n: np.ndarray, d: float) -> np.ndarray:
    """Frame-1 pixels of the plane n.X = d (camera-1 coordinates) to frame-2 pixels after X2 = R X + t."""
    return k @ (r + np.outer(t, n) / d) @ np.linalg.inv(k)


def render_h(img: np.ndarray, inv_h: np.ndarray, w: int, h: int, front_sign: float,
             border=cv2.BORDER_REFLECT101) -> np.ndarray:
    """img sampled at inv_h(p) for every pixel p; pixels whose source lies behind the camera (the homogeneous
    coordinate changes sign, beyond a plane's horizon) get 0 instead of a mirrored copy."""
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    den = inv_h[2, 0] * xs + inv_h[2, 1] * ys + inv_h[2, 2]
    ahead = den * front_sign > 1e-6
    den = np.where(ahead, den, 1.0)
    mx = ((inv_h[0, 0] * xs + inv_h[0, 1] * ys + inv_h[0, 2]) / den).astype(np.float32)
    my = ((inv_h[1, 0] * xs + inv_h[1, 1] * ys + inv_h[1, 2]) / den).astype(np.float32)
    out = cv2.remap(img, mx, my, cv2.INTER_LINEAR, borderMode=border)
    out[~ahead] = 0
    return out


def _layer_planes(rng: np.random.Generator, w: int, h: int, f: float) -> List[Tuple[str, np.ndarray, float]]:
    """(kind, normal, distance) of every layer, far to near: a far background, maybe a ground plane, objects."""
    planes = [("background", rotation(rng, 0.15) @ np.array([0.0, 0.0, 1.0]), float(rng.uniform(15, 60)))]
    if rng.random() < 0.5:
        # Camera height 1-3 units over a ground tilted a little from level.
        planes.append(("ground", rotation(rng, 0.05) @ np.array([0.0, 1.0, 0.0]), float(rng.uniform(1.0, 3.0))))
    depths = sorted(rng.uniform(2.0, 14.0, int(rng.integers(1, 5))), reverse=True)
    for z in depths:
        planes.append(("object", rotation(rng, 0.35) @ np.array([0.0, 0.0, 1.0]), float(z)))
    return planes


def sample_rigid(gen, h: int, w: int, max_disp: float):
    """(img1, img2, flow, valid) as PairGenerator.sample draws them, from a rigid scene with depth."""
    rng = gen.rng
    f = w * float(rng.uniform(0.7, 1.6))
    k = np.array([[f, 0, w / 2], [0, f, h / 2], [0, 0, 1]], np.float64)
    planes = _layer_planes(rng, w, h, f)
    z_near = min(d for kind, _, d in planes if kind != "ground")
    target = max_disp * float(rng.uniform(0.2, 1.0))
    # Translation sized so the nearest object moves about `target` pixels; a third of the scenes move forward.
    direction = rng.normal(0, 1, 3)
    direction[2] *= 3.0 if rng.random() < 0.35 else 0.3
    direction /= max(np.linalg.norm(direction), 1e-9)
    lateral = max(np.hypot(direction[0], direction[1]), 0.1)
    t = direction * target * z_near / (f * lateral)
    t[2] = float(np.clip(t[2], -0.3 * z_near, 0.3 * z_near))
    r = rotation(rng, float(rng.uniform(0.0, 0.5)) * max(target, 0.5) / f)
    ys, xs = np.mgrid[0:h, 0:w].astype(np.float64)
    img1 = np.zeros((h, w, 3), np.float32)
    img2 = np.zeros((h, w, 3), np.float32)
    flow = np.zeros((h, w, 2), np.float64)
    id1 = np.full((h, w), -1, np.int16)
    id2 = np.full((h, w), -1, np.int16)
    for idx, (kind, n, d) in enumerate(planes):
        hm = plane_homography(k, r, t, n, d)
        if kind == "object" and rng.random() < 0.3:
            # An object that also moves on its own, about its centre.
            centre = (float(rng.uniform(0.1, 0.9)) * w, float(rng.uniform(0.1, 0.9)) * h)
            hm = data.random_homography(rng, w, h, max_disp * float(rng.uniform(0.05, 0.5)), centre, 1.0) @ hm
        tex = gen.texture()
        place = data.placement(rng, tex, w, h, (0.4, 1.6))
        if kind == "background":
            alpha1 = np.ones((h, w), np.float32)
        elif kind == "ground":
            # Rows of frame 1 whose rays meet the ground in front of the camera, a margin below its horizon.
            rays = np.linalg.inv(k) @ np.stack([xs.ravel(), ys.ravel(), np.ones(xs.size)])
            facing = (n @ rays).reshape(h, w)
            alpha1 = (facing > 0.08 * np.abs(facing).max()).astype(np.float32)
        else:
            size = int(min(h, w) * rng.uniform(0.2, 0.7))
            shape = data.random_shape(rng, 256)
            cx, cy = rng.uniform(-0.1, 1.1) * w, rng.uniform(-0.1, 1.1) * h
            s = size / 256.0
            obj_to_f1 = np.array([[s, 0, cx - size / 2], [0, s, cy - size / 2], [0, 0, 1]], np.float64)
            alpha1 = data.render(shape, np.linalg.inv(obj_to_f1), w, h, cv2.BORDER_CONSTANT)
        if alpha1.max() <= 0.5:
            continue
        # Unscaled, H maps a frame-1 pixel at depth z1 to z2 / z1 times its frame-2 pixel: a positive third
        # coordinate both ways for every point in front of both cameras.
        inv_h = np.linalg.inv(hm)
        front = 1.0
        alpha2 = render_h(alpha1, inv_h, w, h, front, cv2.BORDER_CONSTANT)
        c1 = data.render(tex, place, w, h).astype(np.float32)
        c2 = render_h(tex, place @ inv_h, w, h, front).astype(np.float32)
        img1 = img1 * (1 - alpha1[..., None]) + c1 * alpha1[..., None]
        img2 = img2 * (1 - alpha2[..., None]) + c2 * alpha2[..., None]
        mx, my = data.apply_h(hm, xs, ys)
        on = alpha1 > 0.5
        flow[on, 0] = (mx - xs)[on]
        flow[on, 1] = (my - ys)[on]
        id1[on] = idx
        id2[alpha2 > 0.5] = idx
    img1 /= 255.0
    img2 /= 255.0
    valid = data.visible(flow, id1, id2)
    return img1, img2, flow.astype(np.float32), valid
