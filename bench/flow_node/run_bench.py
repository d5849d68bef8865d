#!/usr/bin/env python3
"""Benchmark of the flow node: seconds per 1920 x 1080 frame for each variant with the default knobs (both
directions), peak memory, and the same frame timed with OpenCV's DIS (medium) and TV-L1 in this run, printed as
ratios; then the end-point error on the project's held-out synthetic set (training/evaluate.py) next to DIS and
TV-L1.

  /usr/bin/python3 bench/flow_node/run_bench.py --build BUILD [--variants A AA AAA] [--pairs 8] [--threads 2]
      [--plain-pages]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "training"))


def frames_1080():
    """Frames t - 1, t, t + 1 of the sample photograph moving (+3, +2) px per frame, linear light, top-down."""
    photo = cv2.imread(os.path.join(ROOT, "samples", "source", "colorful_cups.jpg"))[:, :, ::-1]
    big = cv2.resize(photo, (2048, 1280), interpolation=cv2.INTER_CUBIC).astype(np.float32) / 255.0
    linear = np.where(big <= 0.04045, big / 12.92, ((big + 0.055) / 1.055) ** 2.4).astype(np.float32)
    x0, y0 = 60, 90
    out = []
    for i in (-1, 0, 1):
        crop = linear[y0 + 2 * i:y0 + 2 * i + 1080, x0 - 3 * i:x0 - 3 * i + 1920]
        out.append(np.ascontiguousarray(crop.transpose(2, 0, 1)))
    return out


def gray8(img_chw: np.ndarray) -> np.ndarray:
    rgb = np.clip(img_chw.transpose(1, 2, 0), 0, 1)
    return cv2.cvtColor((rgb * 255).astype(np.uint8), cv2.COLOR_RGB2GRAY)


def time_reference(make, a, b, c) -> float:
    """Seconds for both directions (t -> t+1, t -> t-1) on 8-bit grey frames."""
    ga, gb, gc = gray8(a), gray8(b), gray8(c)
    start = time.time()
    make().calc(gb, gc, None)
    make().calc(gb, ga, None)
    return time.time() - start


def dis():
    return cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)


def tvl1():
    return cv2.optflow.DualTVL1OpticalFlow_create()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--variants", nargs="*", default=["A", "AA", "AAA"])
    p.add_argument("--pairs", type=int, default=8, help="held-out pairs to score; 0 times only")
    p.add_argument("--threads", type=int, default=2)
    p.add_argument("--plain-pages", action="store_true",
                   help="run the node without the huge-page allocations velloran-render sets up")
    a = p.parse_args()
    cv2.setNumThreads(a.threads)
    bench = os.path.join(a.build, "bin", "flow_node_bench")
    archives = os.path.join(ROOT, "model_library", "archives")
    blas = subprocess.run("ldconfig -p | grep -o 'libopenblas[^ ]*' | head -1", shell=True, capture_output=True,
                          text=True).stdout.strip() or "reference BLAS"
    # velloran-render re-executes itself with this tunable; the bench binary gets it the same way.
    node_env = dict(os.environ, OMP_NUM_THREADS=str(a.threads))
    if not a.plain_pages:
        node_env["GLIBC_TUNABLES"] = "glibc.malloc.hugetlb=1"
    print(f"BLAS: {blas}; threads: {a.threads}; allocations: {'plain' if a.plain_pages else 'huge'} pages")

    with tempfile.TemporaryDirectory() as tmp:
        prev, cur, nxt = frames_1080()
        paths = []
        for name, f in (("prev", prev), ("cur", cur), ("next", nxt)):
            path = os.path.join(tmp, name + ".raw")
            f.astype(np.float32).tofile(path)
            paths.append(path)
        t_dis = time_reference(dis, prev, cur, nxt)
        t_tvl1 = time_reference(tvl1, prev, cur, nxt)
        print("\n1920 x 1080, both directions, default knobs")
        print(f"{'':10} {'s/frame':>9} {'peak MB':>9} {'x DIS':>8} {'x TV-L1':>8}")
        print(f"{'DIS':10} {t_dis:9.2f} {'':>9} {1.0:8.2f} {t_dis / t_tvl1:8.3f}")
        print(f"{'TV-L1':10} {t_tvl1:9.2f} {'':>9} {t_tvl1 / t_dis:8.2f} {1.0:8.3f}")
        for v in a.variants:
            done = subprocess.run([bench, "time", os.path.join(archives, v + ".pt"), v, "1920", "1080"] + paths,
                                  capture_output=True, text=True, env=node_env)
            if done.returncode != 0:
                print(f"{v:10} failed: {done.stderr.strip()[-300:]}")
                continue
            vals = dict(line.split() for line in done.stdout.split("\n") if line.strip())
            s = float(vals["seconds"])
            print(f"{v:10} {s:9.2f} {float(vals['peak_mb']):9.0f} {s / t_dis:8.2f} {s / t_tvl1:8.3f}")

        if a.pairs <= 0:
            return 0
        try:
            import evaluate  # the project's held-out synthetic set
            pairs = evaluate.evaluation_pairs(a.pairs)
        except Exception as e:  # noqa: BLE001  (the set needs the training photographs)
            print(f"\nheld-out set unavailable ({e}); end-point error skipped")
            return 0
        h, w = pairs[0][0].shape[:2]
        lines = []
        epe_dis, epe_tv = [], []
        for i, (img1, img2, flow, _) in enumerate(pairs):
            names = [os.path.join(tmp, f"p{i}_{k}.raw") for k in ("a", "b", "f")]
            img1.transpose(2, 0, 1).astype(np.float32).tofile(names[0])
            img2.transpose(2, 0, 1).astype(np.float32).tofile(names[1])
            flow.transpose(2, 0, 1).astype(np.float32).tofile(names[2])
            lines.append(" ".join(names))
            for run, out in ((dis, epe_dis), (tvl1, epe_tv)):
                pred = run().calc(gray8(img1.transpose(2, 0, 1)), gray8(img2.transpose(2, 0, 1)), None)
                out.append(float(np.sqrt(((pred - flow) ** 2).sum(-1)).mean()))
        listing = os.path.join(tmp, "pairs.txt")
        with open(listing, "w") as f:
            f.write("\n".join(lines) + "\n")
        print(f"\nheld-out synthetic set: {len(pairs)} pairs of {w} x {h}, end-point error (px), forward only")
        print(f"{'DIS':10} {np.mean(epe_dis):8.3f}")
        print(f"{'TV-L1':10} {np.mean(epe_tv):8.3f}")
        for v in a.variants:
            done = subprocess.run([bench, "epe", os.path.join(archives, v + ".pt"), v, str(w), str(h), listing],
                                  capture_output=True, text=True, env=node_env)
            if done.returncode != 0:
                print(f"{v:10} failed: {done.stderr.strip()[-300:]}")
                continue
            vals = dict(line.split() for line in done.stdout.split("\n") if line.strip())
            print(f"{v:10} {float(vals['epe']):8.3f}   ({float(vals['seconds']):.2f} s per pair)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
