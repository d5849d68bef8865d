"""Render the validation sets: pairs of linear EXR frames with exact flow and visibility.

usage: /usr/bin/python3 training/validation/generate.py [--set selection|heldout|...|all] [--jobs 4] [--force]

Each pair is a random room with objects (scene.py) seen by a moving camera: sideways and forward motion
through depth (parallax), rotation, objects that move rigidly or deform, shading that changes as surfaces
turn under a fixed light, and on some pairs motion blur (five instants over a half-open shutter), defocus
(depth-dependent disc blur) and sensor noise. Motions come in three bands by the 95th percentile of the true
flow: sub-pixel to 2 px, 2-12 px and 12-48 px, and in the "_large" sets 48-96 px. The selection sets
(checkpoint choice) and the held-out sets (reporting) use different seeds and different photographs.

Written under training/validation/cache/SET/NNN/: frame0.exr, frame1.exr (linear RGB, float), truth.npz
(flow [H, W, 2] from frame 0 to frame 1 in pixels, x right and y down; visible [H, W], true where the point
of frame 0 is seen in frame 1), meta.json.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# This folder holds select.py, which must not shadow the standard library's select module (subprocess and
# multiprocessing import it): look here last.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE] + [HERE]

import argparse
import json
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

import scene as sc  # noqa: E402
from textures import TexturePool  # noqa: E402

CACHE = os.path.join(HERE, "cache")
BANDS = [(0.2, 2.0), (2.0, 12.0), (12.0, 48.0), (48.0, 96.0)]
# name: (first seed, pairs, (height, width), the bands its pairs take in turn). The large sets keep the
# large motions apart, so that the main sets' figures stay comparable from round to round.
SETS = {"selection": (10_000, 30, (384, 512), (0, 1, 2)), "heldout": (20_000, 30, (384, 512), (0, 1, 2)),
        "heldout_hd": (30_000, 6, (576, 1024), (0, 1, 2)),
        "selection_large": (40_000, 12, (384, 512), (3,)), "heldout_large": (50_000, 12, (384, 512), (3,)),
        # More large-motion pairs to choose on: twelve scatter too much to decide between close candidates.
        "selection_large_more": (41_000, 24, (384, 512), (3,))}
TEXTURES = {"selection": "selection", "heldout": "heldout", "heldout_hd": "heldout",
            "selection_large": "selection", "heldout_large": "heldout", "selection_large_more": "selection"}
VERSION = 1


def random_rotation(rng, scale):
    return sc.rotation(rng.normal(size=3) * scale)


def unit(rng):
    v = rng.normal(size=3)
    return v / np.linalg.norm(v)


def sample_scene(rng, pool: TexturePool, h: int, w: int) -> sc.Scene:
    focal = w * rng.uniform(0.7, 1.2)
    ex, ey, ez = rng.uniform(4, 10), rng.uniform(2.5, 6), rng.uniform(6, 16)
    room = sc.Primitive("room", sc.Motion(random_rotation(rng, 0.05), np.array([0, ey * rng.uniform(-0.3, 0.3),
                                                                                 ez * rng.uniform(0.3, 0.6)]),
                                          np.diag([ex, ey, ez])),
                        [pool.sample(rng) for _ in range(6)], tiling=float(rng.uniform(1, 3)))
    prims = [room]
    far = ez * 0.8
    for _ in range(rng.integers(2, 8)):
        kind = ["sphere", "box", "plane"][rng.integers(3)]
        z = rng.uniform(1.5, far)
        centre = np.array([z * rng.uniform(-0.5, 0.5) * w / focal, z * rng.uniform(-0.5, 0.5) * h / focal, z])
        size = z * rng.uniform(0.06, 0.3)
        axes = size * rng.uniform(0.5, 1.5, 3)
        if kind == "plane":
            axes[2] = 1.0
        motion = sc.Motion(random_rotation(rng, 1.5), centre, np.diag(axes))
        if rng.random() < 0.65:
            motion.w = unit(rng) * rng.uniform(0, 0.2)
            motion.v = unit(rng) * size * rng.uniform(0, 0.6)
            if rng.random() < 0.35:
                motion.d = rng.normal(size=(3, 3)) * 0.12
        faces = 6 if kind == "box" else 1
        prims.append(sc.Primitive(kind, motion, [pool.sample(rng) for _ in range(faces)],
                                  tiling=float(rng.uniform(0.5, 2)),
                                  specular=float(rng.uniform(0, 0.6)) if rng.random() < 0.5 else 0.0,
                                  shininess=float(rng.uniform(10, 60))))
    cam = sc.Camera(random_rotation(rng, 0.08), np.zeros(3), focal)
    mode = rng.integers(4)  # sideways, forward, rotation, everything
    v = unit(rng) * np.array([1.0, 0.5, 0.3])
    if mode == 1:
        v = np.array([rng.normal() * 0.3, rng.normal() * 0.2, 1.0])
    cam.v = v * 0.3 if mode != 2 else np.zeros(3)
    cam.w = unit(rng) * np.array([0.5, 1.0, 0.3]) * 0.02 if mode >= 2 else np.zeros(3)
    light = unit(rng)
    light[2] = -abs(light[2])  # from the camera's side, so that most surfaces are lit
    return sc.Scene(cam, prims, light / np.linalg.norm(light), ambient=float(rng.uniform(0.15, 0.5)))


def scaled_scene(s: sc.Scene, k: float) -> sc.Scene:
    prims = [sc.Primitive(p.kind, p.motion.scaled(k), p.textures, p.tiling, p.specular, p.shininess)
             for p in s.prims]
    return sc.Scene(s.camera.scaled(k), prims, s.light, s.ambient)


def fit_motion(base: sc.Scene, target: float, h: int, w: int):
    """Scale the scene's motions so that the 95th percentile of the visible flow reaches target px."""
    k = 1.0
    for _ in range(4):
        s = scaled_scene(base, k)
        s.camera.focal /= 4  # estimated on a quarter-size grid
        flow, visible = sc.flow_and_occlusion(s, 0.0, 1.0, h // 4, w // 4)
        mag = flow.norm(dim=-1)[visible] * 4
        p95 = float(torch.quantile(mag, 0.95)) if mag.numel() > 100 else 0.0
        if p95 < 1e-6:
            break
        k *= target / p95
    return scaled_scene(base, k)


def disc(radius: float) -> np.ndarray:
    r = int(np.ceil(radius))
    y, x = np.mgrid[-r:r + 1, -r:r + 1]
    k = np.clip(radius + 0.5 - np.sqrt(x * x + y * y), 0, 1).astype(np.float32)
    return k / k.sum()


def defocus(img: np.ndarray, depth: np.ndarray, focus: float, max_radius: float) -> np.ndarray:
    """Depth-dependent disc blur by blending a few blurred layers."""
    coc = np.clip(max_radius * np.abs(1 / np.maximum(depth, 1e-3) - 1 / focus) * focus, 0, max_radius)
    levels = np.arange(0, int(np.ceil(max_radius)) + 1, dtype=np.float32)
    layers = [img] + [cv2.filter2D(img, -1, disc(r), borderType=cv2.BORDER_REFLECT) for r in levels[1:]]
    out = np.zeros_like(img)
    for i, r in enumerate(levels):
        wgt = np.clip(1 - np.abs(coc - r), 0, 1)[..., None]
        out += wgt * layers[i]
    return out


def frame(s: sc.Scene, t: float, h: int, w: int, fx: dict, rng) -> np.ndarray:
    times = [t] if not fx["blur"] else [t + 0.5 * (i / 4 - 0.5) for i in range(5)]
    img = torch.stack([sc.render(s, ti, h, w, ss=2) for ti in times]).mean(0).numpy()
    if fx["focus"]:
        depth, _, _ = sc.depth_map(s, t, h, w)
        img = defocus(img, depth.view(h, w).numpy().astype(np.float32), fx["focus"], fx["coc"])
    img = img * fx["exposure"]
    noise = fx["noise"] * rng.normal(size=img.shape) + fx["shot"] * np.sqrt(np.maximum(img, 0)) * rng.normal(size=img.shape)
    return (img + noise).astype(np.float32)


_POOLS = {}


def texture_pool(which: str) -> TexturePool:
    """One pool per process: reading the photographs takes longer than rendering a pair."""
    if which not in _POOLS:
        _POOLS[which] = TexturePool(which)
    return _POOLS[which]


def make_pair(which: str, index: int, out_dir: str) -> dict:
    seed, _, (h, w), bands = SETS[which]
    rng = np.random.default_rng(seed + index)
    torch.set_num_threads(1)
    pool = texture_pool(TEXTURES[which])
    lo, hi = BANDS[bands[index % len(bands)]]
    target = float(np.exp(rng.uniform(np.log(lo), np.log(hi))))
    # A point that passes near the camera's plane between the frames projects to millions of pixels: no
    # flow a method could be scored against. Such a scene is drawn again (none of the small-motion sets'
    # scenes moves a pixel further than the frame's diagonal, so their pairs stay as they were).
    for _ in range(20):
        s = fit_motion(sample_scene(rng, pool, h, w), target, h, w)
        flow, visible = sc.flow_and_occlusion(s, 0.0, 1.0, h, w)
        if float(flow.norm(dim=-1).max()) <= float(np.hypot(h, w)):
            break
    else:
        raise RuntimeError(f"{which} pair {index}: no scene without points crossing the camera's plane")
    fx = {"blur": bool(rng.random() < 0.35), "focus": 0.0, "coc": 0.0,
          "exposure": float(np.exp(rng.uniform(np.log(0.3), np.log(1.5)))),
          "noise": float(rng.uniform(0, 0.003)), "shot": float(rng.uniform(0, 0.01))}
    if rng.random() < 0.3:
        obj = s.prims[1 + rng.integers(len(s.prims) - 1)]
        fx["focus"] = float(max(obj.motion.t0[2], 1.0))
        fx["coc"] = float(rng.uniform(1.5, 4.0))
    a, b = frame(s, 0.0, h, w, fx, rng), frame(s, 1.0, h, w, fx, rng)
    os.makedirs(out_dir, exist_ok=True)
    for name, img in (("frame0", a), ("frame1", b)):
        tmp = os.path.join(out_dir, f".{name}.tmp.exr")
        if not cv2.imwrite(tmp, cv2.cvtColor(img, cv2.COLOR_RGB2BGR)):
            raise RuntimeError(f"could not write {tmp}")
        os.replace(tmp, os.path.join(out_dir, f"{name}.exr"))
    np.savez_compressed(os.path.join(out_dir, "truth.npz"), flow=flow.numpy(), visible=visible.numpy())
    mag = flow.norm(dim=-1)
    meta = {"version": VERSION, "set": which, "index": index, "seed": seed + index, "size": [h, w],
            "band": [lo, hi], "p95_visible": float(torch.quantile(mag[visible], 0.95)) if bool(visible.any()) else 0.0,
            "max": float(mag.max()), "visible_share": float(visible.float().mean()), "objects": len(s.prims) - 1,
            **fx}
    with open(os.path.join(out_dir, "meta.json"), "w") as f:
        json.dump(meta, f, indent=1)
    return meta


def pair_dir(which: str, index: int) -> str:
    return os.path.join(CACHE, which, f"{index:03d}")


def is_current(which: str, index: int) -> bool:
    try:
        with open(os.path.join(pair_dir(which, index), "meta.json")) as f:
            return json.load(f).get("version") == VERSION
    except (OSError, ValueError):
        return False


def ensure(which: str, jobs: int = 4, force: bool = False) -> list:
    """Render the missing pairs of a set; returns their directories."""
    n = SETS[which][1]
    todo = [i for i in range(n) if force or not is_current(which, i)]
    if todo:
        print(f"rendering {len(todo)} {which} pairs with {jobs} processes", flush=True)
        with ProcessPoolExecutor(jobs) as ex:
            for meta in ex.map(make_pair, [which] * len(todo), todo, [pair_dir(which, i) for i in todo]):
                print(f"  {which} {meta['index']:3d}: p95 {meta['p95_visible']:6.2f} px, max {meta['max']:6.1f}, "
                      f"visible {meta['visible_share']:.2f}, blur {meta['blur']}, focus {meta['focus']:.1f}",
                      flush=True)
    return [pair_dir(which, i) for i in range(n)]


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--set", default="all", choices=["all"] + list(SETS))
    p.add_argument("--jobs", type=int, default=4)
    p.add_argument("--force", action="store_true")
    a = p.parse_args()
    for which in (SETS if a.set == "all" else [a.set]):
        ensure(which, a.jobs, a.force)
    return 0


if __name__ == "__main__":
    sys.exit(main())
