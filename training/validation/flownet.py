"""Run a flow network the way the flow node does with its default knobs, on linear RGB frames.

Default knobs: working colour space "logarithmic" (ARRI LogC, EI 800) on the linear input, process scale 1,
one patch (frames up to `max_size` 1500), replicate padding to the network's stride split evenly around the
frame, "A" at 25 iterations, "AAA" at the level count recommended for the format and 4 iterations per
level, "AA" with the iterations fixed in its archive. The networks see top-down images, as the node gives
them after its row flip, and return the flow with y down.
"""
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

TRAINING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, TRAINING)
import preprocess  # noqa: E402
import registry  # noqa: E402


def load(name: str, candidate: str = "shipped") -> torch.nn.Module:
    """The shipped archive, another exported archive, or a training checkpoint in the Python model."""
    if candidate == "shipped":
        return torch.jit.load(registry.archive_path(name), map_location="cpu").eval()
    if registry.is_archive(candidate):
        return torch.jit.load(candidate, map_location="cpu").eval()
    module = registry.build(name)
    registry.load_weights(module, candidate)
    return module.eval()


class NodeRunner:
    """Forward flow of frame a to frame b ([H, W, 3] linear float arrays) as the node computes it."""

    def __init__(self, name: str, candidate: str = "shipped", colorspace: str = "logarithmic"):
        self.name = name
        self.module = load(name, candidate)
        self.colorspace = colorspace

    def prepare(self, img: np.ndarray) -> torch.Tensor:
        t = torch.from_numpy(np.ascontiguousarray(img, dtype=np.float32)).permute(2, 0, 1)[None]
        return preprocess.working_colorspace(t) if self.colorspace == "logarithmic" else t

    def __call__(self, a: np.ndarray, b: np.ndarray) -> np.ndarray:
        h, w = a.shape[:2]
        levels = registry.pyramid_levels(w, h)
        stride = registry.stride(self.name, levels)
        pad_w, pad_h = (-w) % stride, (-h) % stride
        pads = [pad_w // 2, pad_w - pad_w // 2, pad_h // 2, pad_h - pad_h // 2]
        t1, t2 = self.prepare(a), self.prepare(b)
        if pad_w or pad_h:
            t1, t2 = F.pad(t1, pads, mode="replicate"), F.pad(t2, pads, mode="replicate")
        with torch.no_grad():
            out = registry.call(self.name, self.module, t1, t2, levels)
        out = out[:, :, pads[2]:pads[2] + h, pads[0]:pads[0] + w]
        return out[0].permute(1, 2, 0).numpy()
