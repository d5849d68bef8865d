"""Score flow-network candidates on the rendered validation scenes, next to OpenCV's DIS (medium).

usage: /usr/bin/python3 training/validation/select.py NAME [CANDIDATE ...] [--set selection] [--jobs N]
                                                       [--threads 2] [--json OUT] [--colorspace logarithmic]

NAME is "A", "AA" or "AAA". A candidate is a training checkpoint, an exported archive or "shipped" (the
committed archive, always scored first). Each network runs as the flow node runs it with default knobs
(flownet.py): LogC working colour space on the linear EXR frames, default iterations and levels. DIS runs
in the same process on the sRGB-encoded 8-bit grey frames.

Printed per candidate, mean over pairs (px): EPE over all pixels, over pixels visible in both frames
("noc"), the visible EPE in each motion band (sub-pixel to 2 px, 2-12, 12-48, 48-96), the mean |flow| on identical
frames (frame 0 against itself: the noise floor, 0 for a perfect method) and "grid8" on that field, how
much more it steps across the lines of an 8 px grid than between other pixels (1 without a grid pattern;
an 8 px checkerboard of 1/8-resolution cells scores well above 1). Candidates are ranked
by "score" = noc / DIS noc + all / DIS all + identical / 0.05 px: lower is better. Choose checkpoints on
--set selection and on the 48-96 px motions of selection_large with selection_large_more (36 pairs: twelve
alone scatter too much); "heldout", "heldout_hd" (1024 x 576) and "heldout_large" are for reporting only.

The pairs are rendered on first use (generate.py) and cached in training/validation/cache/.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# This folder holds select.py, which must not shadow the standard library's select module (subprocess and
# multiprocessing import it): look here last.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE] + [HERE]
import blas_env  # noqa: E402

if __name__ == "__main__":
    blas_env.reexec(int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv[:-1] else 2)

import argparse
import json
import time
from concurrent.futures import ProcessPoolExecutor

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

import flownet  # noqa: E402
import generate  # noqa: E402

IDENTICAL = 6  # pairs whose first frame is also scored against itself
BAND_NAMES = ["<2px", "2-12px", "12-48px", "48-96px"]


def load_pairs(which: str, jobs: int = 4):
    pairs = []
    for d in generate.ensure(which, jobs):
        a = cv2.cvtColor(cv2.imread(os.path.join(d, "frame0.exr"), cv2.IMREAD_UNCHANGED), cv2.COLOR_BGR2RGB)
        b = cv2.cvtColor(cv2.imread(os.path.join(d, "frame1.exr"), cv2.IMREAD_UNCHANGED), cv2.COLOR_BGR2RGB)
        with np.load(os.path.join(d, "truth.npz")) as z:
            flow, visible = z["flow"], z["visible"]
        with open(os.path.join(d, "meta.json")) as f:
            meta = json.load(f)
        pairs.append((a, b, flow, visible, meta))
    return pairs


def srgb8_grey(img: np.ndarray) -> np.ndarray:
    x = np.clip(img, 0, 1)
    enc = np.where(x < 0.0031308, 12.92 * x, 1.055 * np.power(x, 1 / 2.4) - 0.055)
    return cv2.cvtColor((enc * 255 + 0.5).astype(np.uint8), cv2.COLOR_RGB2GRAY)


def dis_medium(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    return cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(srgb8_grey(a), srgb8_grey(b), None)


def grid8_ratio(flow: np.ndarray) -> float:
    """How much more the field steps across the lines of one 8 px grid than elsewhere: the mean change
    between neighbouring pixels at the grid phase where it is largest, over the mean at the other phases,
    both axes. 1 for a field without a grid; a field made of 8 x 8 blocks (a checkerboard of
    1/8-resolution cells) scores far above it."""
    ratios = []
    for axis in (0, 1):
        step = np.linalg.norm(np.diff(flow, axis=axis), axis=-1).mean(axis=1 - axis)
        n = len(step) // 8 * 8
        by_phase = step[:n].reshape(-1, 8).mean(0)
        k = int(by_phase.argmax())
        rest = np.delete(by_phase, k).mean()
        ratios.append(float(by_phase[k] / rest) if rest > 0 else 1.0)
    return float(np.mean(ratios))


def score(run, pairs) -> dict:
    all_e, noc_e, bands, secs = [], [], {b: [] for b in BAND_NAMES}, []
    for a, b, flow, visible, meta in pairs:
        t = time.time()
        pred = run(a, b)
        secs.append(time.time() - t)
        e = np.linalg.norm(pred - flow, axis=-1)
        if not np.isfinite(e).all():
            e = np.where(np.isfinite(e), e, 1e3)
        all_e.append(float(e.mean()))
        noc = float(e[visible].mean()) if visible.any() else float(e.mean())
        noc_e.append(noc)
        band = generate.BANDS.index(tuple(meta["band"]))
        bands[BAND_NAMES[band]].append(noc)
    same, p8 = [], []
    for a, _, _, _, _ in pairs[:IDENTICAL]:
        pred = run(a, a)
        same.append(float(np.linalg.norm(pred, axis=-1).mean()))
        p8.append(grid8_ratio(pred))
    return {"epe": float(np.mean(all_e)), "epe_noc": float(np.mean(noc_e)),
            "bands": {k: float(np.mean(v)) if v else None for k, v in bands.items()},
            "identical": float(np.mean(same)), "grid8": float(np.mean(p8)), "sec": float(np.mean(secs)),
            "pairs": all_e, "pairs_noc": noc_e}


def score_candidate(name: str, candidate: str, which: str, threads: int, colorspace: str) -> dict:
    torch.set_num_threads(threads)
    cv2.setNumThreads(1)
    return score(flownet.NodeRunner(name, candidate, colorspace), load_pairs(which))


def ranking(s: dict, dis: dict) -> float:
    return s["epe_noc"] / dis["epe_noc"] + s["epe"] / dis["epe"] + s["identical"] / 0.05


def line(label: str, s: dict, dis: dict) -> str:
    bands = " ".join(f"{v:6.3f}" if v is not None else "     -" for v in s["bands"].values())
    return (f"{label[:40]:40s} all {s['epe']:6.3f} ({s['epe'] / dis['epe']:4.2f}x)  noc {s['epe_noc']:6.3f} "
            f"({s['epe_noc'] / dis['epe_noc']:4.2f}x)  bands {bands}  identical {s['identical']:6.3f}  "
            f"grid8 {s['grid8']:4.2f}  {s['sec']:5.2f} s  score {ranking(s, dis):6.2f}")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("name", choices=["A", "AA", "AAA"])
    p.add_argument("candidates", nargs="*")
    p.add_argument("--set", default="selection", choices=list(generate.SETS))
    p.add_argument("--jobs", type=int, default=1, help="candidates scored at a time, one process each")
    p.add_argument("--threads", type=int, default=2, help="threads per scoring process")
    p.add_argument("--colorspace", default="logarithmic", choices=["logarithmic", "raw"],
                   help="working colour space fed to the network (the node's default: logarithmic)")
    p.add_argument("--json", help="write every score (with per-pair errors) to this file")
    a = p.parse_args()
    for c in a.candidates:
        if c != "shipped" and not os.path.isfile(c):
            p.error(f"no such candidate file: {c}")
    candidates = ["shipped"] + [c for c in a.candidates if c != "shipped"]
    pairs = load_pairs(a.set)
    dis = score(dis_medium, pairs)
    print(f"{len(pairs)} {a.set} pairs, {pairs[0][0].shape[1]} x {pairs[0][0].shape[0]}; bands = visible EPE "
          f"by motion ({', '.join(BAND_NAMES)})", flush=True)
    print(line("DIS medium (OpenCV)", dis, dis), flush=True)
    results = {}
    if a.jobs > 1:
        with ProcessPoolExecutor(a.jobs) as ex:
            futures = {c: ex.submit(score_candidate, a.name, c, a.set, a.threads, a.colorspace) for c in candidates}
            for c in candidates:
                results[c] = futures[c].result()
                print(line(f'"{a.name}" {c}', results[c], dis), flush=True)
    else:
        torch.set_num_threads(a.threads)
        for c in candidates:
            results[c] = score(flownet.NodeRunner(a.name, c, a.colorspace), pairs)
            print(line(f'"{a.name}" {c}', results[c], dis), flush=True)
    best = min(candidates, key=lambda c: ranking(results[c], dis))
    print(f"best by score: {best}")
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"set": a.set, "name": a.name, "dis": dis, "candidates": results, "best": best}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
