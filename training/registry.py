"""The four networks of the model library: the one variant table of the Python side.

The facts (archive files, getters, the structure the loader checks, the node's default call) live in the
torch-free `variants.py`; this module adds the classes and one `call` adapter per network, which calls a
network as the flow node does (the same arguments, the node's defaults), for a TorchScript archive and for the
Python model alike. Training, evaluation, export and the benchmarks call networks only through it.
"""
import json
import os
from typing import Callable, Dict, List, Optional

import numpy as np
import torch

from nets.dpflow import DPFlow
from nets.flowformer import FlowFormer
from nets.lafc import Model
from nets.raft import RAFT
from variants import FLOW_NAMES, VARIANTS, pyramid_levels, stride  # noqa: F401

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ARCHIVE_DIR = os.path.join(REPO, "model_library", "archives")
RUNS_DIR = os.path.join(HERE, "runs")

_CLASSES = {"RAFT": RAFT, "FlowFormer": FlowFormer, "DPFlow": DPFlow, "Model": Model}


def _structure(facts: dict):
    s = facts["structure"]
    return (s["count"], s["first"], s["at_100"], s["last"]) if s else None


# name: (class, archive file, expected structure (count, name 0, name 100, last name) or None)
NETWORKS = {name: (_CLASSES[f["class"]], f["archive"], _structure(f)) for name, f in VARIANTS.items()}


def call_a(module, img1: torch.Tensor, img2: torch.Tensor, levels: int = 3,
           iterations: Optional[int] = None) -> torch.Tensor:
    """RAFT: forward(image1, image2, iters), iters a one-element float tensor."""
    n = VARIANTS["A"]["iterations"] if iterations is None else iterations
    return module(img1, img2, torch.full([1], float(n)))


def call_aa(module, img1: torch.Tensor, img2: torch.Tensor, levels: int = 3,
            iterations: Optional[int] = None) -> torch.Tensor:
    """FlowFormer: forward(image1, image2); its passes and their iterations are fixed inside the archive."""
    return module(img1, img2)


def call_aaa(module, img1: torch.Tensor, img2: torch.Tensor, levels: int = 3,
             iterations: Optional[int] = None) -> torch.Tensor:
    """DPFlow: forward(pairs [B, 2, 3, H, W], levels, iterations per level) -> [B, 1, 2, H, W]."""
    n = VARIANTS["AAA"]["iterations"] if iterations is None else iterations
    return module(torch.stack([img1, img2], 1), levels, n)[:, 0]


# name: call(module, img1 [B, 3, H, W], img2, levels, iterations) -> flow [B, 2, H, W] (frame 1 to frame 2).
CALLS: Dict[str, Callable[..., torch.Tensor]] = {"A": call_a, "AA": call_aa, "AAA": call_aaa}


def call(name: str, module, img1: torch.Tensor, img2: torch.Tensor, levels: int = 3,
         iterations: Optional[int] = None) -> torch.Tensor:
    """Flow of one flow network, called as the node calls it (iterations None: the node's default)."""
    return CALLS[name](module, img1, img2, levels, iterations)


def predictions(name: str, model, img1: torch.Tensor, img2: torch.Tensor, levels: int = 3,
                training: bool = True) -> List[torch.Tensor]:
    """Every intermediate flow of the Python model, for the sequence loss, with the iterations the node runs.
    "AA" trains its half-size and full-size passes; the quarter-size one shares their weights."""
    if name == "A":
        return model.predict(img1, img2, VARIANTS["A"]["iterations"])
    if name == "AA":
        return model.predict(img1, img2, model.iters, model.coarse_iters[-1:] if training else model.coarse_iters)
    return model.predict(torch.stack([img1, img2], 1), levels, VARIANTS["AAA"]["iterations"])


def numpy_runner(name: str, module, levels: int = 3) -> Callable[[np.ndarray, np.ndarray], np.ndarray]:
    """run(a, b) on float32 [H, W, 3] images -> flow [H, W, 2], without gradients."""

    def run(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        t1 = torch.from_numpy(np.ascontiguousarray(a)).permute(2, 0, 1)[None].contiguous()
        t2 = torch.from_numpy(np.ascontiguousarray(b)).permute(2, 0, 1)[None].contiguous()
        with torch.no_grad():
            out = call(name, module, t1, t2, levels)
        return out[0].permute(1, 2, 0).numpy()

    return run


MAX_ARCHIVE_BYTES = 25 * 1024 * 1024


def archive_path(name: str) -> str:
    return os.path.join(ARCHIVE_DIR, NETWORKS[name][1])


def run_dir(name: str) -> str:
    return os.path.join(RUNS_DIR, name)


def build(name: str, seed: int = 0) -> torch.nn.Module:
    torch.manual_seed(seed)
    return NETWORKS[name][0]()


def is_archive(path: str) -> bool:
    """True for a TorchScript archive, False for a training checkpoint."""
    import zipfile

    with zipfile.ZipFile(path) as z:
        return any(n.endswith("/constants.pkl") or n.startswith("code/") or "/code/" in n for n in z.namelist())


def load_weights(model: torch.nn.Module, path: str) -> None:
    """Load weights from a training checkpoint (dict with 'model') or from a TorchScript archive."""
    if is_archive(path):
        state = torch.jit.load(path, map_location="cpu").state_dict()
    else:
        state = torch.load(path, map_location="cpu")
        if isinstance(state, dict) and "model" in state:
            state = state["model"]
    model.load_state_dict(state)


META_FILE = "velloran.json"


def archive_meta(name: str, path: str = "") -> dict:
    """Training record stored inside an archive (the committed one unless path is given): steps, CPU seconds,
    validation score; {} when absent."""
    extra = {META_FILE: ""}
    try:
        torch.jit.load(path or archive_path(name), map_location="cpu", _extra_files=extra)
        return json.loads(extra[META_FILE]) if extra[META_FILE] else {}
    except Exception:
        return {}
