"""Time one image pair through a shipped archive at a given size and report the peak memory.

usage: /usr/bin/python3 training/bench_inference.py [NAME ...] [--size 1504x1080] [--threads 2]

Each network runs in a child process so that the peak resident memory belongs to that network alone.
Sizes are padded up to the network's stride as the flow node pads its patches. Also times OpenCV's DIS
(medium) on the same pair as a reference measured in the same run.
"""
import argparse
import os
import resource
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))


def child(name: str, w: int, h: int, threads: int) -> None:
    import torch

    sys.path.insert(0, HERE)
    import registry

    torch.set_num_threads(threads)
    module = torch.jit.load(registry.archive_path(name), map_location="cpu").eval()
    levels = registry.pyramid_levels(w, h)
    stride = registry.stride(name, levels)
    hp, wp = -(-h // stride) * stride, -(-w // stride) * stride
    g = torch.Generator().manual_seed(0)
    a = torch.rand(1, 3, hp, wp, generator=g)
    b = torch.roll(a, shifts=(2, 3), dims=(2, 3))
    t = time.time()
    with torch.no_grad():
        registry.call(name, module, a, b, levels)
    secs = time.time() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    facts = registry.VARIANTS[name]
    extra = f", {levels} levels" if facts["levels"] else (f", {facts['iterations']} iterations" if facts["iterations"] else "")
    print(f"{name}: {secs:.1f} s at {wp}x{hp}{extra}, peak memory {peak:.0f} MB", flush=True)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", default=["A", "AAA", "AA"])
    parser.add_argument("--size", default="1504x1080")
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    w, h = (int(v) for v in args.size.split("x"))
    if args.child:
        child(args.names[0], w, h, args.threads)
        return 0
    import cv2

    cv2.setNumThreads(args.threads)
    img = (np.random.default_rng(0).random((h, w)) * 255).astype(np.uint8)
    img = cv2.GaussianBlur(img, (0, 0), 2.0)
    t = time.time()
    cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM).calc(img, np.roll(img, (2, 3), (0, 1)), None)
    print(f"DIS medium (reference): {time.time() - t:.2f} s at {w}x{h}", flush=True)
    for name in args.names:
        subprocess.run([sys.executable, __file__, name, "--size", args.size, "--threads", str(args.threads),
                        "--child"], check=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
