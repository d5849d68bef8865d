"""Score candidates for one network on the selection set, pair by pair, to choose what to export.

usage: /usr/bin/python3 training/tools/compare.py NAME [CANDIDATE ...] [--pairs 48] [--json OUT]

A candidate is a training checkpoint (a snapshot, best.pt, or an average.py mean); "shipped" is the committed
archive and is always scored first. Prints each candidate's mean end-point error, its mean without the pairs
that every candidate misses by more than --fail px (one such pair that flips between two wrong matches
otherwise decides the choice), and the pairs on which it differs most from the shipped weights.
Never scores the held-out set: that stays untouched by the choice.
"""
import argparse
import json
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import evaluate  # noqa: E402


def pair_errors(run, pairs):
    return np.array([float(np.linalg.norm(run(a, b) - f, axis=-1).mean()) for a, b, f, _ in pairs])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=["A", "AA", "AAA"])
    parser.add_argument("candidates", nargs="*")
    parser.add_argument("--pairs", type=int, default=48)
    parser.add_argument("--fail", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--json", help="also write every candidate's per-pair errors here")
    args = parser.parse_args()
    # Scoring one candidate takes minutes: name a mistyped path before any of them runs, not after.
    missing = [c for c in args.candidates if not os.path.isfile(c)]
    if missing:
        raise SystemExit(f"compare.py: no such checkpoint: {', '.join(missing)}")
    torch.set_num_threads(args.threads)
    pairs = evaluate.evaluation_pairs(args.pairs, "selection")
    labels = ["shipped"] + args.candidates
    errors = {}
    for label in labels:
        run = evaluate.network_runner(args.name, "" if label == "shipped" else label)
        errors[label] = pair_errors(run, pairs)
        print(f"{label}: {errors[label].mean():.3f}", flush=True)
    table = np.stack([errors[label] for label in labels])
    failed = table.min(axis=0) > args.fail
    base = errors["shipped"]
    print(f"\npairs every candidate misses by > {args.fail:g} px: {np.flatnonzero(failed).tolist()}")
    print("| candidate | mean | without those | better than shipped on | largest changes (pair: shipped -> this) |")
    print("|---|---|---|---|---|")
    for label in labels:
        e = errors[label]
        order = np.argsort(-np.abs(e - base))[:3]
        changes = ", ".join(f"{i}: {base[i]:.1f} -> {e[i]:.1f}" for i in order)
        print(f"| {label} | {e.mean():.3f} | {e[~failed].mean():.3f} | {(e < base).sum()} of {len(e)} | "
              f"{changes} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({label: errors[label].tolist() for label in labels}, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
