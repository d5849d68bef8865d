"""Ray casting of textured 3D primitives, with exact flow and occlusion between two instants.

Written apart from the training generator on purpose: it shares no code with `training/data.py`, so a network
cannot score well here by having learnt that generator's habits. Scenes are a textured room (a box seen from
inside) holding spheres, boxes and flat cards. Every primitive is a canonical shape (unit sphere, cube
[-1, 1]^3, square z = 0) under an affine pose that varies linearly with time: rigid objects rotate and
translate, deforming ones also stretch and shear. Because a surface point keeps its canonical coordinates
while the pose changes, its position at another instant, and so the true flow, is exact.

Camera convention: x right, y down, z forward; pixel (i, j) looks along ((i - cx) / f, (j - cy) / f, 1),
so a ray's parameter is the camera depth of its hit.
"""
import math
from dataclasses import dataclass, field
from typing import List, Optional

import numpy as np
import torch
import torch.nn.functional as F

DTYPE = torch.float64


def rotation(axis_angle) -> np.ndarray:
    """Rodrigues' rotation matrix of an axis-angle vector."""
    w = np.asarray(axis_angle, dtype=np.float64)
    theta = float(np.linalg.norm(w))
    if theta < 1e-12:
        return np.eye(3)
    k = w / theta
    kx = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + math.sin(theta) * kx + (1 - math.cos(theta)) * kx @ kx


@dataclass
class Motion:
    """Pose at time t: x -> R(w t) R0 (I + t D) S x + T0 + v t."""

    r0: np.ndarray
    t0: np.ndarray
    s: np.ndarray
    w: np.ndarray = field(default_factory=lambda: np.zeros(3))
    v: np.ndarray = field(default_factory=lambda: np.zeros(3))
    d: np.ndarray = field(default_factory=lambda: np.zeros((3, 3)))

    def linear(self, t: float) -> np.ndarray:
        return rotation(self.w * t) @ self.r0 @ (np.eye(3) + t * self.d) @ self.s

    def offset(self, t: float) -> np.ndarray:
        return self.t0 + self.v * t

    def scaled(self, k: float) -> "Motion":
        return Motion(self.r0, self.t0, self.s, self.w * k, self.v * k, self.d * k)


@dataclass
class Primitive:
    kind: str  # "sphere", "box", "plane" or "room" (a box seen from inside)
    motion: Motion
    textures: List[torch.Tensor]  # linear RGB [3, h, w]; boxes use one per face in turn
    tiling: float = 1.0
    specular: float = 0.0
    shininess: float = 30.0


@dataclass
class Camera:
    """World to camera: X_c = R(w t) R0 (X_w - (c0 + v t))."""

    r0: np.ndarray
    c0: np.ndarray
    focal: float
    w: np.ndarray = field(default_factory=lambda: np.zeros(3))
    v: np.ndarray = field(default_factory=lambda: np.zeros(3))

    def rot(self, t: float) -> np.ndarray:
        return rotation(self.w * t) @ self.r0

    def centre(self, t: float) -> np.ndarray:
        return self.c0 + self.v * t

    def scaled(self, k: float) -> "Camera":
        return Camera(self.r0, self.c0, self.focal, self.w * k, self.v * k)


@dataclass
class Scene:
    camera: Camera
    prims: List[Primitive]
    light: np.ndarray  # unit direction towards the light
    ambient: float = 0.3


def pixel_rays(cam: Camera, t: float, h: int, w: int, ss: int = 1):
    """Ray origins and directions in world space for an h x w image, ss x ss samples a pixel."""
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    off = (torch.arange(ss, dtype=DTYPE) + 0.5) / ss - 0.5
    xs = (torch.arange(w, dtype=DTYPE)[:, None] + off[None]).reshape(-1)
    ys = (torch.arange(h, dtype=DTYPE)[:, None] + off[None]).reshape(-1)
    gy, gx = torch.meshgrid(ys, xs, indexing="ij")
    d_cam = torch.stack([(gx - cx) / cam.focal, (gy - cy) / cam.focal, torch.ones_like(gx)], -1).reshape(-1, 3)
    rot = torch.from_numpy(cam.rot(t))
    d = d_cam @ rot  # rows of R^T d_cam
    o = torch.from_numpy(cam.centre(t)).expand_as(d)
    return o, d


def intersect(kind: str, o: torch.Tensor, d: torch.Tensor) -> torch.Tensor:
    """Ray parameter of the visible hit with a canonical shape, inf where the ray misses."""
    inf = torch.full(o.shape[:1], math.inf, dtype=DTYPE)
    eps = 1e-6
    if kind == "sphere":
        a = (d * d).sum(-1)
        b = 2 * (o * d).sum(-1)
        c = (o * o).sum(-1) - 1
        disc = b * b - 4 * a * c
        root = torch.sqrt(disc.clamp(min=0))
        t = (-b - root) / (2 * a)
        return torch.where((disc >= 0) & (t > eps), t, inf)
    if kind in ("box", "room"):
        safe = torch.where(d.abs() < 1e-12, torch.full_like(d, 1e-12), d)
        t1, t2 = (-1 - o) / safe, (1 - o) / safe
        tmin = torch.minimum(t1, t2).max(-1).values
        tmax = torch.maximum(t1, t2).min(-1).values
        hit = tmax >= tmin.clamp(min=eps)
        t = tmax if kind == "room" else torch.where(tmin > eps, tmin, tmax)
        return torch.where(hit & (t > eps), t, inf)
    if kind == "plane":
        safe = torch.where(d[:, 2].abs() < 1e-12, torch.full_like(d[:, 2], 1e-12), d[:, 2])
        t = -o[:, 2] / safe
        q = o + t[:, None] * d
        inside = (q[:, 0].abs() <= 1) & (q[:, 1].abs() <= 1) & (t > eps)
        return torch.where(inside, t, inf)
    raise ValueError(kind)


def to_canonical(prim: Primitive, t: float, o: torch.Tensor, d: torch.Tensor):
    lin = prim.motion.linear(t)
    inv = torch.from_numpy(np.linalg.inv(lin))
    off = torch.from_numpy(prim.motion.offset(t))
    return (o - off) @ inv.T, d @ inv.T


def cast(scene: Scene, t: float, o: torch.Tensor, d: torch.Tensor):
    """Nearest hit of every ray: ray parameter, primitive index (-1 for none) and canonical hit point."""
    best = torch.full(o.shape[:1], math.inf, dtype=DTYPE)
    index = torch.full(o.shape[:1], -1, dtype=torch.long)
    q = torch.zeros_like(o)
    for k, prim in enumerate(scene.prims):
        oc, dc = to_canonical(prim, t, o, d)
        tk = intersect(prim.kind, oc, dc)
        closer = tk < best
        best = torch.where(closer, tk, best)
        index = torch.where(closer, torch.full_like(index, k), index)
        q = torch.where(closer[:, None], oc + tk.clamp(max=1e9)[:, None] * dc, q)
    return best, index, q


def mirror(u: torch.Tensor) -> torch.Tensor:
    """Mirrored tiling: continuous across tile borders, so tiling adds no seams."""
    f = torch.remainder(u, 2.0)
    return torch.where(f > 1, 2 - f, f)


def surface(prim: Primitive, q: torch.Tensor):
    """Texture colour (linear) and canonical normal at canonical points q."""
    n_c = torch.zeros_like(q)
    if prim.kind == "sphere":
        n_c = q / q.norm(dim=-1, keepdim=True).clamp(min=1e-9)
        u = torch.atan2(n_c[:, 1], n_c[:, 0]) / math.pi  # -1..1, mirrored at the seam by the tiling
        v = torch.acos(n_c[:, 2].clamp(-1, 1)) / math.pi
        uv, face = torch.stack([u.abs(), v], -1), torch.zeros_like(u, dtype=torch.long)
    elif prim.kind == "plane":
        n_c[:, 2] = 1
        uv, face = (q[:, :2] + 1) / 2, torch.zeros(q.shape[0], dtype=torch.long)
    else:
        axis = q.abs().argmax(-1)
        sign = torch.sign(torch.gather(q, 1, axis[:, None]))[:, 0]
        n_c.scatter_(1, axis[:, None], sign[:, None])
        others = torch.tensor([[1, 2], [0, 2], [0, 1]])[axis]
        uv = (torch.gather(q, 1, others) + 1) / 2
        face = axis * 2 + (sign > 0).long()
    uv = mirror(uv * prim.tiling)
    colour = torch.zeros(q.shape[0], 3, dtype=torch.float32)
    for k in range(6 if prim.kind in ("box", "room") else 1):
        sel = face == k
        if not bool(sel.any()):
            continue
        tex = prim.textures[k % len(prim.textures)]
        grid = (uv[sel] * 2 - 1).float().view(1, 1, -1, 2)
        colour[sel] = F.grid_sample(tex[None], grid, mode="bilinear", padding_mode="border",
                                    align_corners=False)[0, :, 0].T
    return colour, n_c


def shade(scene: Scene, t: float, o, d, hit_t, index, q) -> torch.Tensor:
    """Lambert plus Blinn highlight under a fixed light: moving surfaces change brightness."""
    rgb = torch.zeros(o.shape[0], 3, dtype=torch.float32)
    light = torch.from_numpy(scene.light)
    for k, prim in enumerate(scene.prims):
        sel = index == k
        if not bool(sel.any()):
            continue
        colour, n_c = surface(prim, q[sel])
        normal_map = torch.from_numpy(np.linalg.inv(prim.motion.linear(t)).T)
        n = n_c @ normal_map.T
        n = n / n.norm(dim=-1, keepdim=True).clamp(min=1e-12)
        view = -d[sel] / d[sel].norm(dim=-1, keepdim=True)
        n = torch.where(((n * view).sum(-1) < 0)[:, None], -n, n)
        diffuse = (n @ light).clamp(min=0)
        half = light[None] + view
        half = half / half.norm(dim=-1, keepdim=True).clamp(min=1e-12)
        spec = prim.specular * (n * half).sum(-1).clamp(min=0) ** prim.shininess
        lit = colour * (scene.ambient + (1 - scene.ambient) * diffuse.float())[:, None]
        rgb[sel] = lit + spec.float()[:, None]
    return rgb


def render(scene: Scene, t: float, h: int, w: int, ss: int = 2) -> torch.Tensor:
    """Linear RGB image [h, w, 3] at time t, ss x ss samples per pixel (box filtered)."""
    o, d = pixel_rays(scene.camera, t, h, w, ss)
    hit_t, index, q = cast(scene, t, o, d)
    rgb = shade(scene, t, o, d, hit_t, index, q)
    rgb = rgb.view(h, ss, w, ss, 3).mean((1, 3)) if ss > 1 else rgb.view(h, w, 3)
    return rgb


def depth_map(scene: Scene, t: float, h: int, w: int):
    """Camera depth, primitive index and canonical point of each pixel centre's hit."""
    o, d = pixel_rays(scene.camera, t, h, w, 1)
    return cast(scene, t, o, d)


def project(cam: Camera, t: float, x_world: torch.Tensor, h: int, w: int):
    """Pixel coordinates and camera depth of world points at time t."""
    rot = torch.from_numpy(cam.rot(t))
    xc = (x_world - torch.from_numpy(cam.centre(t))) @ rot.T
    z = xc[:, 2]
    cx, cy = (w - 1) / 2.0, (h - 1) / 2.0
    zs = torch.where(z.abs() < 1e-9, torch.full_like(z, 1e-9), z)
    return torch.stack([cam.focal * xc[:, 0] / zs + cx, cam.focal * xc[:, 1] / zs + cy], -1), z


def flow_and_occlusion(scene: Scene, t0: float, t1: float, h: int, w: int, depth1: Optional[torch.Tensor] = None):
    """Exact flow [h, w, 2] from t0 to t1 and a visibility mask [h, w] (True where the point stays visible)."""
    _, index, q = depth_map(scene, t0, h, w)
    world = torch.zeros_like(q)
    for k, prim in enumerate(scene.prims):
        sel = index == k
        lin = torch.from_numpy(prim.motion.linear(t1))
        world[sel] = q[sel] @ lin.T + torch.from_numpy(prim.motion.offset(t1))
    x1, z1 = project(scene.camera, t1, world, h, w)
    base = torch.stack(torch.meshgrid(torch.arange(w, dtype=DTYPE), torch.arange(h, dtype=DTYPE),
                                      indexing="xy"), -1).reshape(-1, 2)
    flow = x1 - base
    if depth1 is None:
        depth1, _, _ = depth_map(scene, t1, h, w)
    depth1 = depth1.view(h, w)
    xi, yi = torch.round(x1[:, 0]).long(), torch.round(x1[:, 1]).long()
    inside = (xi >= 0) & (xi < w) & (yi >= 0) & (yi < h) & (z1 > 1e-6) & (index >= 0)
    seen = depth1[yi.clamp(0, h - 1), xi.clamp(0, w - 1)]
    visible = inside & (z1 <= seen * 1.01 + 1e-4)
    return flow.view(h, w, 2).float(), visible.view(h, w)
