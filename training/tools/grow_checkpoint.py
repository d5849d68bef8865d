"""Carry a training checkpoint over to a network whose layers gained input or output channels.

    /usr/bin/python3 tools/grow_checkpoint.py NAME IN.pt OUT.pt

IN.pt is a training checkpoint or a shipped archive; an archive carries weights only, so the grown checkpoint
has no optimiser state and training starts a fresh optimiser from it.

Every weight of the checkpoint goes into the leading corner of the new network's tensor of the same name, and a
convolution kernel that grew spatially (its padding grown by half as much) keeps the old kernel at its centre;
the new entries are zero, so the grown network computes exactly what the old one did and training resumes from
there. The optimiser's moments are grown alike, with the new second moments set to the mean of the old ones so
that Adam's first steps on the new weights are of the usual size. Names must match one to one: this is for
widening layers or their kernels, not for renaming or adding them.
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import registry  # noqa: E402


def grow(old: torch.Tensor, shape: torch.Size, fill: float = 0.0) -> torch.Tensor:
    if old.shape == shape:
        return old
    if old.dim() != len(shape) or any(o > n for o, n in zip(old.shape, shape)):
        raise ValueError(f"cannot grow {tuple(old.shape)} into {tuple(shape)}")
    # Dimensions 2 and up of a 4-d weight are a convolution's kernel: centred, channels in the corner.
    starts = [0] * old.dim()
    if old.dim() == 4:
        for d in (2, 3):
            if (shape[d] - old.shape[d]) % 2:
                raise ValueError(f"cannot centre a {old.shape[d]}-tap kernel in {shape[d]} taps")
            starts[d] = (shape[d] - old.shape[d]) // 2
    out = torch.full(shape, fill, dtype=old.dtype)
    out[tuple(slice(s, s + n) for s, n in zip(starts, old.shape))] = old
    return out


def grow_checkpoint(name: str, ck: dict) -> dict:
    model = registry.build(name)
    new_state = model.state_dict()
    old_state = ck["model"]
    if set(new_state) != set(old_state):
        raise ValueError(f"parameter names differ: {sorted(set(new_state) ^ set(old_state))[:5]}")
    ck = dict(ck)
    ck["model"] = {k: grow(old_state[k], new_state[k].shape) for k in new_state}
    # The optimiser indexes its state by position in parameters(), which follows named_parameters().
    shapes = [p.shape for p in model.parameters()]
    opt = ck.get("opt", {"state": {}})
    for index, st in opt["state"].items():
        shape = shapes[index]
        if st["exp_avg"].shape == shape:
            continue
        st["exp_avg"] = grow(st["exp_avg"], shape)
        st["exp_avg_sq"] = grow(st["exp_avg_sq"], shape, float(st["exp_avg_sq"].mean()))
    model.load_state_dict(ck["model"])
    return ck


def read_checkpoint(name: str, path: str) -> dict:
    """A training checkpoint as saved by train.py, or an archive's weights with its recorded steps and hours."""
    if not registry.is_archive(path):
        return torch.load(path, map_location="cpu")
    meta = registry.archive_meta(name, path)
    return {"model": torch.jit.load(path, map_location="cpu").state_dict(), "step": meta.get("steps", 0),
            "cpu_seconds": meta.get("cpu_seconds", 0.0), "best": float("inf")}


def main() -> None:
    name, src, dst = sys.argv[1:4]
    ck = grow_checkpoint(name, read_checkpoint(name, src))
    torch.save(ck, dst + ".tmp")
    os.replace(dst + ".tmp", dst)
    print(f"{name}: step {ck['step']} grown into {dst}")


if __name__ == "__main__":
    main()
