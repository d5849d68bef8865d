"""Score the shipped archives on a held-out synthetic set next to OpenCV's DIS (medium) and TV-L1.

usage: /usr/bin/python3 training/evaluate.py [--pairs N] [--variants A AA AAA] [--checkpoint A=PATH ...]

--checkpoint scores a training checkpoint (training/runs/NAME/best.pt or latest.pt) in place of the shipped
archive, to decide whether it is worth exporting. Choose between checkpoints with --set selection: pairs of
the same sizes and motions as the held-out set, made from training photographs with another seed, so that the
held-out numbers stay untouched by the choice. (Training's own validation pairs stop at 48 px motions.)

The held-out set is fixed (seed 2024) and uses only held-out photographs as textures (every sixth one,
never trained on). The pairs are display-referred; each network sees them as the flow node feeds it when
they are linear plates and its knobs are at their defaults (`preprocess.node_input_from_display`), which is
what training feeds too. Flow: end-point error over all pixels, over non-occluded pixels, the share of pixels
off by more than 3 px, and seconds per pair (2 threads), all measured in this run. Matte network: error
inside the mask of its completion against the Laplace fill it starts from, on held-out fields and masks.
"""
import argparse
import json
import os
import sys
import time

import cv2
import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data  # noqa: E402
import matte_data  # noqa: E402
import preprocess  # noqa: E402
import registry  # noqa: E402

SIZE = (320, 448)
# Half of the pairs with moderate motion, half with large motion.
DISPLACEMENTS = (24.0, 96.0)


# Which photographs and seed each evaluation set draws from.
SETS = {"heldout": (True, 2024), "selection": (False, 2026)}


def evaluation_pairs(n: int, which: str = "heldout"):
    held_out, seed = SETS[which]
    path = os.path.join(data.CACHE_DIR, f"{which}_{n}_{SIZE[0]}x{SIZE[1]}.npz")
    if os.path.exists(path):
        # Every z[key] decompresses the whole array again: read each once, or the pairs (views into 4 n copies)
        # hold n times the set in memory.
        with np.load(path) as z:
            a, b, f, v = (z[k] for k in ("a", "b", "f", "v"))
        return [(a[i], b[i], f[i], v[i]) for i in range(n)]
    gen = data.PairGenerator(data.load_textures(data.split_photos(held_out)), seed, photo_share=1.0)
    items = [gen.sample(SIZE[0], SIZE[1], DISPLACEMENTS[i % 2]) for i in range(n)]
    os.makedirs(data.CACHE_DIR, exist_ok=True)
    np.savez_compressed(path, a=np.stack([i[0] for i in items]), b=np.stack([i[1] for i in items]),
                        f=np.stack([i[2] for i in items]), v=np.stack([i[3] for i in items]))
    return items


def to_gray8(img: np.ndarray) -> np.ndarray:
    return cv2.cvtColor((np.clip(img, 0, 1) * 255).astype(np.uint8), cv2.COLOR_RGB2GRAY)


def run_dis(a, b):
    dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    return dis.calc(to_gray8(a), to_gray8(b), None)


def run_tvl1(a, b):
    tv = cv2.optflow.DualTVL1OpticalFlow_create()
    return tv.calc(to_gray8(a), to_gray8(b), None)


def load_network(name: str, checkpoint: str = ""):
    """The shipped archive of NAME, or the weights of a training checkpoint in the Python model."""
    if checkpoint:
        module = registry.build(name)
        registry.load_weights(module, checkpoint)
        return module.eval()
    return torch.jit.load(registry.archive_path(name), map_location="cpu").eval()


def network_runner(name: str, checkpoint: str = "", node_input: bool = True):
    """run(a, b) -> flow for display-referred pairs. With node_input (the default) the network sees what the flow
    node feeds it when the pair is a linear plate and the knobs are at their defaults; without it, the
    display values themselves (how the networks were fed before training moved to the node's input)."""
    run = registry.numpy_runner(name, load_network(name, checkpoint))
    if not node_input:
        return run
    return lambda a, b: run(preprocess.node_input_from_display(a).astype(np.float32),
                            preprocess.node_input_from_display(b).astype(np.float32))


def score(run, pairs):
    epe_all, epe_noc, outl, secs = [], [], [], []
    for a, b, f, v in pairs:
        t = time.time()
        pred = run(a, b)
        secs.append(time.time() - t)
        e = np.linalg.norm(pred - f, axis=-1)
        epe_all.append(e.mean())
        epe_noc.append((e * v).sum() / max(v.sum(), 1))
        outl.append((e > 3.0).mean() * 100)
    return {"epe": float(np.mean(epe_all)), "epe_noc": float(np.mean(epe_noc)), "out3": float(np.mean(outl)),
            "sec": float(np.mean(secs))}


def matte_scores(n: int, checkpoint: str = ""):
    gen = matte_data.MatteGenerator(2025)
    module = load_network("masking", checkpoint)
    net_err, lap_err = [], []
    for _ in range(n):
        flows, masks, filled, _ = gen.batch(1, 192, 256)
        with torch.no_grad():
            out, _ = module(filled, masks)
        inside = masks.sum().clamp(min=1.0)
        net_err.append(float(((out - flows).norm(dim=1, keepdim=True) * masks).sum() / inside))
        lap_err.append(float(((filled - flows).norm(dim=1, keepdim=True) * masks).sum() / inside))
    return float(np.mean(net_err)), float(np.mean(lap_err))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pairs", type=int, default=16)
    parser.add_argument("--matte-samples", type=int, default=24)
    parser.add_argument("--json", help="also write the scores to this file")
    parser.add_argument("--only", choices=["flow", "matte"], help="score only the flow or only the matte networks")
    parser.add_argument("--variants", nargs="*", default=["A", "AA", "AAA"], choices=["A", "AA", "AAA"])
    parser.add_argument("--checkpoint", action="append", default=[], metavar="NAME=PATH",
                        help="score this training checkpoint instead of NAME's shipped archive")
    parser.add_argument("--skip-tvl1", action="store_true", help="leave out TV-L1 (slow) from the references")
    parser.add_argument("--set", choices=sorted(SETS), default="heldout",
                        help="the held-out set (default), or the selection set for choosing checkpoints")
    args = parser.parse_args()
    checkpoints = dict(c.split("=", 1) for c in args.checkpoint)
    torch.set_num_threads(2)
    cv2.setNumThreads(2)
    rows = []
    net = lap = None
    if args.only != "matte":
        rows = score_flow(args.pairs, args.variants, checkpoints, args.skip_tvl1, args.set)
    if args.only != "flow":
        net, lap = matte_scores(args.matte_samples, checkpoints.get("masking", ""))
        print(f"matte network (Model): in-mask EPE {net:.3f} px vs Laplace fill alone {lap:.3f} px")
    meta = {n: registry.archive_meta(n) for n in registry.NETWORKS}
    for n, m in meta.items():
        print(f"{n}: {m.get('steps', 0)} training steps, {m.get('cpu_seconds', 0.0) / 3600:.2f} CPU hours")
    if rows:
        print("\n| method | EPE all | EPE non-occluded | % > 3 px | s / pair |\n|---|---|---|---|---|")
        for label, s in rows:
            print(f"| {label} | {s['epe']:.3f} | {s['epe_noc']:.3f} | {s['out3']:.2f} | {s['sec']:.2f} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"flow": rows, "matte": {"network": net, "laplace": lap}, "meta": meta}, f, indent=1)
    return 0


def score_flow(n_pairs: int, variants, checkpoints, skip_tvl1: bool = False, which: str = "heldout"):
    pairs = evaluation_pairs(n_pairs, which)
    rows = []
    nets = [(f'"{n}" ({registry.NETWORKS[n][0].__name__}{", checkpoint" if n in checkpoints else ""})',
             network_runner(n, checkpoints.get(n, ""))) for n in variants]
    refs = [("DIS medium (OpenCV)", run_dis)] + ([] if skip_tvl1 else [("TV-L1 (OpenCV)", run_tvl1)])
    for label, run in refs + nets:
        s = score(run, pairs)
        rows.append((label, s))
        print(f"{label:28s} EPE {s['epe']:7.3f}  EPE noc {s['epe_noc']:7.3f}  >3px {s['out3']:6.2f}%  "
              f"{s['sec']:6.2f} s/pair", flush=True)
    return rows


if __name__ == "__main__":
    sys.exit(main())
