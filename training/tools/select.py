"""Score candidates for one flow network on the independent selection set, to choose what to export.

usage: /usr/bin/python3 training/tools/select.py NAME [CANDIDATE ...] [--jobs N] [--floor 10] [--json OUT]

The selection set is rendered by training/validation/generate.py (rooms with depth, rigid and deforming
objects, shading, blur, noise; linear EXR frames with exact flow), not by the training generator, so it cannot
flatter what training saw. Every network runs as the flow node runs it with default knobs on linear plates
(validation/flownet.py: the log working colour space, the node's padding, iterations and levels). Reported per
candidate: end-point error over all pixels and over the pixels visible in both frames, the share of pixels more
than 3 px off, and the identical-frames floor (mean flow length on a frame paired with itself, where the truth
is 0); DIS (OpenCV, medium) on the same frames as the reference. "shipped" is the committed archive and is
always scored first. Never reads the held-out sets.
"""
import argparse
import glob
import json
import multiprocessing
import os
import sys
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "validation"))
import preprocess  # noqa: E402

SELECTION = os.path.join(HERE, "validation", "cache", "selection")


def read_exr(path: str) -> np.ndarray:
    img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if img is None:
        raise SystemExit(f"select.py: cannot read {path}")
    return np.ascontiguousarray(cv2.cvtColor(img[..., :3], cv2.COLOR_BGR2RGB), dtype=np.float32)


def load_pairs():
    dirs = sorted(d for d in glob.glob(os.path.join(SELECTION, "[0-9]*")) if os.path.exists(os.path.join(d, "truth.npz")))
    if not dirs:
        raise SystemExit(f"select.py: no selection pairs under {SELECTION} (run training/validation/generate.py)")
    pairs = []
    for d in dirs:
        with np.load(os.path.join(d, "truth.npz")) as z:
            flow, visible = z["flow"].astype(np.float32), z["visible"].astype(bool)
        pairs.append((read_exr(os.path.join(d, "frame0.exr")), read_exr(os.path.join(d, "frame1.exr")), flow, visible))
    return pairs


def score_run(run, pairs, floor: int) -> dict:
    epe, noc, out3 = [], [], []
    for a, b, f, v in pairs:
        e = np.linalg.norm(run(a, b) - f, axis=-1)
        epe.append(float(e.mean()))
        noc.append(float(e[v].mean()) if v.any() else float(e.mean()))
        out3.append(float((e > 3.0).mean() * 100))
    still = [float(np.linalg.norm(run(a, a), axis=-1).mean()) for a, _, _, _ in pairs[:floor]]
    return {"epe": epe, "epe_noc": noc, "out3": out3, "floor": still}


def dis_run(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    def grey(x):
        display = np.clip(preprocess.linear_to_srgb(np.clip(x, 0, None)), 0, 1)
        return cv2.cvtColor((display * 255 + 0.5).astype(np.uint8), cv2.COLOR_RGB2GRAY)

    return cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(grey(a), grey(b), None)


def score_candidate(name: str, label: str, floor: int, threads: int) -> dict:
    torch.set_num_threads(threads)
    cv2.setNumThreads(threads)
    pairs = load_pairs()
    if label == "DIS":
        return score_run(dis_run, pairs, floor)
    import flownet

    return score_run(flownet.NodeRunner(name, label), pairs, floor)


def summary(s: dict) -> str:
    return (f"EPE {np.mean(s['epe']):.3f}  noc {np.mean(s['epe_noc']):.3f}  >3px {np.mean(s['out3']):.2f}%  "
            f"floor {np.mean(s['floor']):.3f}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("name", choices=["A", "AA", "AAA"])
    parser.add_argument("candidates", nargs="*")
    parser.add_argument("--floor", type=int, default=10, help="pairs whose first frame is scored against itself")
    parser.add_argument("--jobs", type=int, default=1, help="candidates scored at a time, one process each")
    parser.add_argument("--threads", type=int, default=1, help="threads per scoring process")
    parser.add_argument("--json", help="also write every candidate's per-pair scores here")
    args = parser.parse_args()
    missing = [c for c in args.candidates if not os.path.isfile(c)]
    if missing:
        raise SystemExit(f"select.py: no such checkpoint: {', '.join(missing)}")
    load_pairs()  # name a missing set before any worker starts
    labels = ["DIS", "shipped"] + args.candidates
    os.environ["OPENBLAS_NUM_THREADS"] = str(args.threads)
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    ctx = multiprocessing.get_context("spawn")
    results = {}
    with ProcessPoolExecutor(max(1, args.jobs), mp_context=ctx) as pool:
        futures = {label: pool.submit(score_candidate, args.name, label, args.floor, args.threads) for label in labels}
        for label in labels:
            results[label] = futures[label].result()
            print(f"{label}: {summary(results[label])}", flush=True)
    base = np.array(results["shipped"]["epe_noc"])
    dis = results["DIS"]
    print(f"\n| candidate | EPE all | x DIS | EPE visible | x DIS | % > 3 px | identical-frames floor | "
          f"better than shipped (visible) |\n|---|---|---|---|---|---|---|---|")
    for label in labels:
        s = results[label]
        better = int((np.array(s["epe_noc"]) < base).sum())
        print(f"| {label} | {np.mean(s['epe']):.3f} | {np.mean(s['epe']) / np.mean(dis['epe']):.2f} | "
              f"{np.mean(s['epe_noc']):.3f} | {np.mean(s['epe_noc']) / np.mean(dis['epe_noc']):.2f} | "
              f"{np.mean(s['out3']):.2f} | {np.mean(s['floor']):.3f} | {better} of {len(base)} |")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
