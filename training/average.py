"""Average the weights of several checkpoints of one run into one checkpoint.

usage: /usr/bin/python3 training/average.py OUT CHECKPOINT [CHECKPOINT ...]

Our runs take small batches on CPU, so consecutive checkpoints late in a run scatter around the minimum they
are approaching (held-out error moves by a few pixels between checkpoints 15 minutes apart). The mean of a
few of them usually sits nearer to it than any one does. Only checkpoints of the same run and the same
curriculum stage make sense together. Floating-point tensors are averaged; any other tensor is taken from the
last checkpoint. The result records the latest step and CPU time of its inputs, so export.py and
evaluate.py take it like any other checkpoint (--checkpoint NAME=OUT).
"""
import argparse
import os
import sys

import torch


def average_states(states):
    last = states[-1]
    out = {}
    for key, value in last.items():
        if torch.is_floating_point(value):
            out[key] = sum(s[key].double() for s in states).div(len(states)).to(value.dtype)
        else:
            out[key] = value.clone()
    return out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("checkpoints", nargs="+")
    args = parser.parse_args()
    cks = [torch.load(p, map_location="cpu") for p in args.checkpoints]
    keys = set(cks[0]["model"])
    for p, ck in zip(args.checkpoints, cks):
        if set(ck["model"]) != keys:
            print(f"average.py: {p} holds other weights than {args.checkpoints[0]}", file=sys.stderr)
            return 1
    cks.sort(key=lambda c: c["step"])
    result = {"model": average_states([c["model"] for c in cks]), "step": cks[-1]["step"],
              "cpu_seconds": cks[-1]["cpu_seconds"], "averaged_steps": [c["step"] for c in cks]}
    tmp = args.out + ".tmp"
    torch.save(result, tmp)
    os.replace(tmp, args.out)
    print(f"{args.out}: mean of steps {result['averaged_steps']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
