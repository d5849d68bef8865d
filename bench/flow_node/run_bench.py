#!/usr/bin/env python3
"""Benchmark of the flow node: seconds per 1920 x 1080 frame (the second of a render) for each variant with the default knobs (both
directions, separate inferences on) and, with --batched, with the batched pass (separate inferences off), peak
memory, and the same frame timed with OpenCV's DIS (medium) and TV-L1 in this run, printed as ratios; then the
end-point error on the project's held-out synthetic set (training/evaluate.py) next to DIS and TV-L1. The float32
matrix-product rate of libtorch on the same threads is printed as the ceiling of the networks' arithmetic.

Threads: the CPUs this process may run on, by the rule velloran-render uses (pin with taskset); the node
bench re-executes itself with velloran-render's start-up environment (huge pages, passive OpenMP waits, the
OpenMP build of OpenBLAS).

  taskset -c 0,1 /usr/bin/python3 bench/flow_node/run_bench.py --build BUILD [--variants A AA AAA] [--pairs 8]
      [--batched] [--archives DIR] [--plain-pages] [--against OLD_BUILD [--rounds 4]]

--against times the same frames with another build's node bench, alternating the two builds --rounds times per
variant (each build first in every other round), and prints the new build's mean time as a ratio to the old
one's: on a machine whose speed drifts over minutes, alternated runs are what tells a change from the drift.
"""
import argparse
import os
import resource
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


def dis():
    return cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)


def tvl1():
    return cv2.optflow.DualTVL1OpticalFlow_create()


REFERENCES = {"DIS": dis, "TV-L1": tvl1}


def reference_child(name: str, threads: int, paths) -> None:
    """Times one reference in a process of its own, so that its peak memory is its own: prints seconds and MB
    for both directions (t -> t+1, t -> t-1) on 8-bit grey frames."""
    cv2.setNumThreads(threads)
    a, b, c = (np.fromfile(p, dtype=np.float32).reshape(3, 1080, 1920) for p in paths)
    ga, gb, gc = gray8(a), gray8(b), gray8(c)
    start, cpu = time.time(), time.process_time()
    REFERENCES[name]().calc(gb, gc, None)
    REFERENCES[name]().calc(gb, ga, None)
    seconds, cpu = time.time() - start, time.process_time() - cpu
    print(f"seconds {seconds}\ncpu_seconds {cpu}\npeak_mb {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}")


def matmul_child(threads: int) -> None:
    """Prints the float32 matrix-product rate of libtorch on these threads, in GFLOP per CPU second: the
    ceiling the networks' convolutions and products are measured against."""
    import torch

    torch.set_num_threads(threads)
    a, b = torch.randn(2048, 2048), torch.randn(2048, 2048)
    a @ b
    cpu = time.process_time()
    for _ in range(5):
        a @ b
    print(f"gflop_per_cpu_second {5 * 2 * 2048 ** 3 / (time.process_time() - cpu) / 1e9}")


def parse(stdout: str) -> dict:
    return dict(line.split() for line in stdout.split("\n") if line.strip())


def main() -> int:
    if len(sys.argv) > 1 and sys.argv[1] == "--reference-child":
        reference_child(sys.argv[2], int(sys.argv[3]), sys.argv[4:7])
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == "--matmul-child":
        matmul_child(int(sys.argv[2]))
        return 0
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", required=True)
    p.add_argument("--variants", nargs="*", default=["A", "AA", "AAA"])
    p.add_argument("--pairs", type=int, default=8, help="held-out pairs to score; 0 times only")
    p.add_argument("--batched", action="store_true",
                   help="also time the batched pass of both directions (separate inferences off)")
    p.add_argument("--archives", default=os.path.join(ROOT, "model_library", "archives"),
                   help="folder of the archives to time (default: the shipped ones)")
    p.add_argument("--plain-pages", action="store_true",
                   help="run the node without the huge-page allocations velloran-render sets up")
    p.add_argument("--against", metavar="OLD_BUILD",
                   help="also alternate each variant's frame with this build's node bench and print new / old")
    p.add_argument("--rounds", type=int, default=4,
                   help="alternations per variant with --against (even: each build goes first as often)")
    a = p.parse_args()
    bench = os.path.join(a.build, "bin", "flow_node_bench")
    node_env = dict(os.environ)
    if a.plain_pages:
        node_env["VELLORAN_HUGE_PAGES"] = "0"
    threads = int(parse(subprocess.run([bench, "threads"], capture_output=True, text=True, check=True,
                                       env=node_env).stdout)["threads"])
    cv2.setNumThreads(threads)
    blas = subprocess.run("ldconfig -p | grep -o 'libopenblas[^ ]*' | head -1", shell=True, capture_output=True,
                          text=True).stdout.strip() or "reference BLAS"
    print(f"BLAS: {blas} (the node puts the OpenMP build first when installed); threads: {threads}; "
          f"allocations: {'plain' if a.plain_pages else 'huge'} pages")

    with tempfile.TemporaryDirectory() as tmp:
        prev, cur, nxt = frames_1080()
        paths = []
        for name, f in (("prev", prev), ("cur", cur), ("next", nxt)):
            path = os.path.join(tmp, name + ".raw")
            f.astype(np.float32).tofile(path)
            paths.append(path)
        refs = {}
        for name in REFERENCES:
            done = subprocess.run([sys.executable, os.path.abspath(__file__), "--reference-child", name,
                                   str(threads)] + paths, capture_output=True, text=True, check=True)
            vals = parse(done.stdout)
            refs[name] = (float(vals["seconds"]), float(vals["cpu_seconds"]), float(vals["peak_mb"]))
        t_dis, t_tvl1, cpu_tvl1 = refs["DIS"][0], refs["TV-L1"][0], refs["TV-L1"][1]
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--matmul-child", str(threads)],
                              capture_output=True, text=True, check=True, env=node_env)
        print(f"float32 matrix product (libtorch): {float(parse(done.stdout)['gflop_per_cpu_second']):.1f} GFLOP per CPU "
              f"second (bench/flow_node/compare_archives.py counts a network's GFLOP)")
        print("\n1920 x 1080, both directions, default knobs unless marked batched; the node's second frame (the")
        print("first, with one-time costs, in brackets); CPU: seconds of CPU time, the figure to compare when other")
        print("jobs share the cores")
        print(f"{'':14} {'s/frame':>9} {'CPU s':>8} {'peak MB':>9} {'x DIS':>8} {'x TV-L1':>8} {'CPU x TV-L1':>12}")
        for name, (sec, cpu, mb) in refs.items():
            print(f"{name:14} {sec:9.2f} {cpu:8.2f} {mb:9.0f} {sec / t_dis:8.2f} {sec / t_tvl1:8.3f} "
                  f"{cpu / cpu_tvl1:12.3f}")
        def node_frame(exe: str, v: str, mode: str) -> subprocess.CompletedProcess:
            return subprocess.run([exe, "time", os.path.join(a.archives, v + ".pt"), v, "1920", "1080"] + paths +
                                  [mode], capture_output=True, text=True, env=node_env)

        for v in a.variants:
            for mode in ("separate", "combined") if a.batched else ("separate",):
                label = v if mode == "separate" else v + " batched"
                done = node_frame(bench, v, mode)
                if done.returncode != 0:
                    print(f"{label:14} failed: {done.stderr.strip()[-300:]}")
                    continue
                vals = parse(done.stdout)
                sec, cpu = float(vals["seconds"]), float(vals["cpu_seconds"])
                print(f"{label:14} {sec:9.2f} {cpu:8.2f} {float(vals['peak_mb']):9.0f} {sec / t_dis:8.2f} "
                      f"{sec / t_tvl1:8.3f} {cpu / cpu_tvl1:12.3f}   ({float(vals['first_seconds']):.2f} s)",
                      flush=True)

        if a.against:
            old_bench = os.path.join(a.against, "bin", "flow_node_bench")
            print(f"\nalternated with {old_bench}, {a.rounds} rounds (s/frame, CPU s; new / old of the means)")
            for v in a.variants:
                for mode in ("separate", "combined") if a.batched else ("separate",):
                    runs = {"new": [], "old": []}
                    for r in range(a.rounds):
                        # Old first in even rounds, new first in odd ones, so that whatever going second
                        # costs is not charged to one side (two builds of the same flow node read 1.13x
                        # and 1.25x in a fixed order, 0.97x in this one).
                        pair = (("old", old_bench), ("new", bench))
                        for which, exe in (pair if r % 2 == 0 else pair[::-1]):
                            done = node_frame(exe, v, mode)
                            if done.returncode != 0:
                                print(f"{v} {mode} {which} failed: {done.stderr.strip()[-300:]}")
                                return 1
                            vals = parse(done.stdout)
                            runs[which].append((float(vals["seconds"]), float(vals["cpu_seconds"])))
                    mean = {k: [sum(r[i] for r in rs) / len(rs) for i in (0, 1)] for k, rs in runs.items()}
                    text = {k: " ".join(f"{sec:.2f}/{cpu:.2f}" for sec, cpu in rs) for k, rs in runs.items()}
                    print(f"{v:4} {mode:9} old {text['old']}  new {text['new']}  new/old wall "
                          f"{mean['new'][0] / mean['old'][0]:.3f} CPU {mean['new'][1] / mean['old'][1]:.3f}",
                          flush=True)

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
            done = subprocess.run([bench, "epe", os.path.join(a.archives, v + ".pt"), v, str(w), str(h), listing],
                                  capture_output=True, text=True, env=node_env)
            if done.returncode != 0:
                print(f"{v:10} failed: {done.stderr.strip()[-300:]}")
                continue
            vals = dict(line.split() for line in done.stdout.split("\n") if line.strip())
            print(f"{v:10} {float(vals['epe']):8.3f}   ({float(vals['seconds']):.2f} s per pair)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
