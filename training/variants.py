"""Facts about the four networks that the plug-in relies on, without torch: archive files, the model library's
getters, the parameter structure the loader checks, and how the flow node calls each network by default.

`registry.py` builds on this table; `/usr/bin/python3 training/variants.py` prints it as JSON (a test on the
C++ side compares it with the plug-in's own table). Keep this file free of torch and of the network code.
"""
import json
import math
import sys

# name: facts. structure: the parameter count and the names at index 0, 100 and count - 1 that the loader's
# structure check compares (None: the loader does not check it). iterations: what the node passes by default
# (None: the network takes no count). levels: "format" for the pyramid level rule of `pyramid_levels` below.
# stride: the size every patch is padded to a multiple of, or "levels" for 2 ** (levels + 2).
VARIANTS = {
    "A": {
        "class": "RAFT", "archive": "A.pt", "getter": "pm_get_model_A", "panel_index": 2,
        "structure": {"count": 128, "first": "fnet.conv1.weight", "at_100": "update_block.encoder.convc2.weight",
                      "last": "update_block.mask.2.bias"},
        "iterations": 25, "levels": None, "stride": 8,
    },
    "AA": {
        "class": "FlowFormer", "archive": "AA.pt", "getter": "pm_get_model_AA", "panel_index": 1,
        "structure": {"count": 409, "first": "memory_encoder.feat_encoder.svt.patch_embeds.0.proj.weight",
                      "at_100": "memory_encoder.cost_perceiver_encoder.input_layer.ffn.0.weight",
                      "last": "context_encoder.svt.norm.bias"},
        "iterations": None, "levels": None, "stride": 8,
    },
    "AAA": {
        "class": "DPFlow", "archive": "AAA.pt", "getter": "pm_get_model_AAA", "panel_index": 0,
        "structure": {"count": 498, "first": "fnet.forward_gru.convz.weight",
                      "at_100": "fnet.rec_stage.blocks.1.conv_cross.fc1_g.weight",
                      "last": "update_block.mask.conv2.bias"},
        "iterations": 4, "levels": "format", "stride": "levels",
    },
    "masking": {
        "class": "Model", "archive": "masking.pt", "getter": "pm_get_model_masking", "panel_index": None,
        "structure": None, "iterations": None, "levels": None, "stride": None,
    },
}

FLOW_NAMES = ("A", "AA", "AAA")


def pyramid_levels(format_width: int, format_height: int) -> int:
    """The node's recommended level count for "AAA" at a format size: 3 below a 2200 px diagonal, one more per
    doubling."""
    diagonal = int(math.sqrt(format_width * format_width + format_height * format_height))
    q = diagonal // 1100 if diagonal >= 1100 else 1
    return int(round(math.log2(q))) + 3


def stride(name: str, levels: int = 3) -> int:
    s = VARIANTS[name]["stride"]
    return 2 ** (levels + 2) if s == "levels" else int(s)


if __name__ == "__main__":
    json.dump(VARIANTS, sys.stdout, indent=1, sort_keys=True)
    sys.stdout.write("\n")
