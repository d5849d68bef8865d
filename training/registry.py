"""The four networks of the model library: classes, archive names and the structure the loader expects."""
import json
import os

import torch

from nets.dpflow import DPFlow
from nets.flowformer import FlowFormer
from nets.lafc import Model
from nets.raft import RAFT

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
ARCHIVE_DIR = os.path.join(REPO, "model_library", "archives")
RUNS_DIR = os.path.join(HERE, "runs")

# name: (class, archive file, expected structure (count, name 0, name 100, last name) or None)
NETWORKS = {
    "A": (RAFT, "A.pt", (128, "fnet.conv1.weight", "update_block.encoder.convc2.weight",
                         "update_block.mask.2.bias")),
    "AA": (FlowFormer, "AA.pt", (409, "memory_encoder.feat_encoder.svt.patch_embeds.0.proj.weight",
                                 "memory_encoder.cost_perceiver_encoder.input_layer.ffn.0.weight",
                                 "context_encoder.svt.norm.bias")),
    "AAA": (DPFlow, "AAA.pt", (498, "fnet.forward_gru.convz.weight",
                               "fnet.rec_stage.blocks.1.conv_cross.fc1_g.weight", "update_block.mask.conv2.bias")),
    "masking": (Model, "masking.pt", None),
}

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
