"""Score candidates for one network on the selection set, pair by pair, to choose what to export.

usage: /usr/bin/python3 training/tools/compare.py NAME [CANDIDATE ...] [--pairs 48] [--jobs N] [--json OUT]

A candidate is a training checkpoint (a snapshot, best.pt, or an average.py mean); "shipped" is the committed
archive and is always scored first. Prints each candidate's mean end-point error, its mean without the pairs
that every candidate misses by more than --fail px (one such pair that flips between two wrong matches
otherwise decides the choice), and the pairs on which it differs most from the shipped weights.
Never scores the held-out set: that stays untouched by the choice.

--jobs N scores N candidates at a time, each in its own process of --threads threads: on these small pairs one
process with several threads spent a quarter of its CPU time in the kernel, and single-threaded processes side
by side finished about five times sooner.
"""
import argparse
import json
import multiprocessing
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import evaluate  # noqa: E402


def pair_errors(run, pairs):
    return np.array([float(np.linalg.norm(run(a, b) - f, axis=-1).mean()) for a, b, f, _ in pairs])


def score_label(name: str, label: str, pairs) -> np.ndarray:
    return pair_errors(evaluate.network_runner(name, "" if label == "shipped" else label), pairs)


def score_in_worker(name: str, label: str, n_pairs: int, threads: int) -> np.ndarray:
    """One candidate in its own process: it reads the cached pairs itself rather than receive them pickled."""
    torch.set_num_threads(threads)
    return score_label(name, label, evaluate.evaluation_pairs(n_pairs, "selection"))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=["A", "AA", "AAA"])
    parser.add_argument("candidates", nargs="*")
    parser.add_argument("--pairs", type=int, default=48)
    parser.add_argument("--fail", type=float, default=20.0)
    parser.add_argument("--threads", type=int, default=2, help="threads per scoring process")
    parser.add_argument("--jobs", type=int, default=1, help="candidates scored at a time, one process each")
    parser.add_argument("--json", help="also write every candidate's per-pair errors here")
    args = parser.parse_args()
    # Scoring one candidate takes minutes: name a mistyped path before any of them runs, not after.
    missing = [c for c in args.candidates if not os.path.isfile(c)]
    if missing:
        raise SystemExit(f"compare.py: no such checkpoint: {', '.join(missing)}")
    if args.jobs < 1 or args.threads < 1:
        raise SystemExit("compare.py: --jobs and --threads must be at least 1")
    torch.set_num_threads(args.threads)
    pairs = evaluate.evaluation_pairs(args.pairs, "selection")  # made and cached before any worker reads it
    labels = ["shipped"] + args.candidates
    errors = {}
    if args.jobs == 1:
        for label in labels:
            errors[label] = score_label(args.name, label, pairs)
            print(f"{label}: {errors[label].mean():.3f}", flush=True)
    else:
        del pairs  # each worker reads its own copy
        # The BLAS sizes its pool when a process loads it: tell the workers before they start.
        os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
        os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
        ctx = multiprocessing.get_context("spawn")  # a forked child would inherit the parent's thread pools
        with ProcessPoolExecutor(args.jobs, mp_context=ctx) as pool:
            futures = {label: pool.submit(score_in_worker, args.name, label, args.pairs, args.threads)
                       for label in labels}
            for label in labels:
                errors[label] = futures[label].result()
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
