#!/usr/bin/env python3
"""Two sets of flow archives side by side on one real-size patch: same weights and training record, how far
the flows differ, and the CPU time of each on the patch.

A 1920 x 1080 frame at the default knobs is cut into two patches that the networks see as 1472 x 1088 ("AAA",
stride 64) or 1464 x 1080 ("A", "AA", stride 8); this runs one pair of that size from the bench's photograph
(frames t and t + 1, moving (+3, +2) px) through both archives, alternating them so that both see the same
load, and prints the fastest of the repetitions in CPU seconds. The new archive's arithmetic (the profiler's
count of multiply-adds in convolutions and matrix products, two FLOPs each) over its CPU time, as a fraction of
a float32 matrix product's rate timed in the same run, says how close the network comes to the machine's limit.

The flows are compared twice: the network's own estimate (`predict`, where the archive exports it) and the
returned flow. The returned flow ends in the polish's discrete keep-or-reject tests per pixel, which turn a
difference of float rounding in the estimate into a whole step (up to 0.5 px for a Gauss-Newton step, up to
4 px where the still test sets a short flow to zero) at the few pixels where a test was a near tie (the
previous "AAA" archive on 1 thread differed from itself on 2 by 0.31 px at 1 % of the pixels of this patch
size, its estimate by 1.6e-4 px).

  taskset -c 0,1 /usr/bin/python3 bench/flow_node/compare_archives.py OLD_DIR [NEW_DIR] [--variants AAA A AA]
      [--repeat 2] [--threads N] [--no-flops]

--no-flops skips the count, which runs the Python model under the profiler: for "AA" that holds about 12 GB.
"""
import argparse
import os
import sys
import time

import torch
import torch.nn.functional as F

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "training"))
sys.path.insert(0, HERE)
import registry  # noqa: E402
from run_bench import frames_1080  # noqa: E402


def patch_pair(name: str):
    """Frames t and t + 1 cut to the network size of the frame's first patch: columns widened with real pixels,
    rows replicate-padded at the top as the node pads them."""
    _, cur, nxt = frames_1080()
    s = registry.stride(name, registry.pyramid_levels(1920, 1080))
    w = -(-1460 // s) * s
    pad = -(-1080 // s) * s - 1080
    out = []
    for img in (cur, nxt):
        t = torch.from_numpy(img[:, :, :w].copy())[None]
        out.append(F.pad(t, [0, 0, pad // 2, pad - pad // 2], mode="replicate").contiguous())
    return out


def estimate(name: str, module, a: torch.Tensor, b: torch.Tensor, levels: int):
    """The network's flow before the polish, or None when the archive does not export it."""
    if name == "A" and hasattr(module, "predict"):
        return module.predict(a, b, registry.VARIANTS["A"]["iterations"])[-1]
    if name == "AA" and hasattr(module, "predict"):
        return module.predict(a, b, module.iters, module.coarse_iters)[-1]
    if name == "AAA" and hasattr(module, "predict"):
        return module.predict(torch.stack([a, b], 1), levels, registry.VARIANTS["AAA"]["iterations"])[-1]
    return None


def matmul_rate() -> float:
    """GFLOP per CPU second of a large float32 matrix product on this process's threads."""
    a, b = torch.randn(2048, 2048), torch.randn(2048, 2048)
    a @ b
    start = time.process_time()
    for _ in range(5):
        a @ b
    return 5 * 2 * 2048 ** 3 / (time.process_time() - start) / 1e9


def gflop(name: str, path: str, a: torch.Tensor, b: torch.Tensor, levels: int) -> float:
    """GFLOPs of convolutions and matrix products in one call, as the profiler counts them on the Python model
    holding the archive's weights (it records no operand shapes inside TorchScript)."""
    model = registry.build(name)
    registry.load_weights(model, path)
    model.eval()
    with torch.autograd.profiler.profile(with_flops=True) as prof:
        registry.call(name, model, a, b, levels)
    return sum(e.flops for e in prof.key_averages() if e.key in ("aten::conv2d", "aten::mm", "aten::bmm",
                                                                   "aten::addmm", "aten::matmul")) / 1e9


def same_weights(old, new) -> bool:
    so, sn = old.state_dict(), new.state_dict()
    return list(so) == list(sn) and all(torch.equal(so[k], sn[k]) for k in so)


def describe(d: torch.Tensor) -> str:
    return f"max {d.max().item():.2e} px, {(d > 1e-4).sum().item()} of {d[0, 0].numel()} pixels beyond 1e-4"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("old")
    p.add_argument("new", nargs="?", default=os.path.join(ROOT, "model_library", "archives"))
    p.add_argument("--variants", nargs="*", default=["AAA", "A", "AA"])
    p.add_argument("--repeat", type=int, default=2)
    p.add_argument("--threads", type=int, default=len(os.sched_getaffinity(0)))
    p.add_argument("--no-flops", action="store_true", help="skip counting the new archive's GFLOP")
    a = p.parse_args()
    torch.set_num_threads(a.threads)
    levels = registry.pyramid_levels(1920, 1080)
    rate = matmul_rate()
    print(f"threads: {a.threads}; old: {a.old}; new: {a.new}; float32 matrix product: {rate:.1f} GFLOP per CPU s")
    for name in a.variants:
        paths = [os.path.join(d, registry.VARIANTS[name]["archive"]) for d in (a.old, a.new)]
        modules = [torch.jit.load(path, map_location="cpu").eval() for path in paths]
        metas = [registry.archive_meta(name, path) for path in paths]
        img1, img2 = patch_pair(name)
        flows, seconds = [None, None], [[], []]
        with torch.no_grad():
            for r in range(max(1, a.repeat)):
                # Old first in even repeats, new first in odd ones: the second call of a pair finds the
                # memory the first one faulted in, so a fixed order would favour one side.
                for i in ((0, 1) if r % 2 == 0 else (1, 0)):
                    start = time.process_time()
                    flows[i] = registry.call(name, modules[i], img1, img2, levels)
                    seconds[i].append(time.process_time() - start)
            estimates = [estimate(name, m, img1, img2, levels) for m in modules]
            work = 0.0 if a.no_flops else gflop(name, paths[1], img1, img2, levels)
        t_old, t_new = min(seconds[0]), min(seconds[1])
        print(f"\n{name} at {img1.shape[3]} x {img1.shape[2]}: weights {'equal' if same_weights(*modules) else 'DIFFER'}, "
              f"training record {'equal' if metas[0] == metas[1] else 'DIFFERS'}")
        share = "" if a.no_flops else (f"; {work:.0f} GFLOP in convolutions and products: "
                                       f"{100 * work / (t_new * rate):.0f} % (old {100 * work / (t_old * rate):.0f} %) "
                                       f"of the matrix-product rate")
        print(f"  CPU s per pair: old {t_old:.2f}, new {t_new:.2f} ({t_old / t_new:.2f}x){share}")
        if estimates[0] is not None and estimates[1] is not None:
            print(f"  network estimate: {describe((estimates[0] - estimates[1]).abs())}")
        print(f"  returned flow:    {describe((flows[0] - flows[1]).abs())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
