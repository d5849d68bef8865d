"""Tune the parameter-free polish that ends every flow network's `forward`, on cached network outputs.

usage: /usr/bin/python3 training/validation/polish_sweep.py cache NAME [--threads 2]
       /usr/bin/python3 training/validation/polish_sweep.py score NAME [VARIANT ...] [--refine FILE]
                                                               [--sets selection selection_large real]
                                                               [--threads 1] [--json OUT]

`cache` runs the shipped weights of network NAME once per pair, the way the flow node runs it with default
knobs (flownet.py), and stores what `forward` hands to the polish (the padded network-space images and the
flow before the polish) in training/validation/cache/polish_sweep/NAME/. Covered: the `selection` and
`selection_large` pairs with their identical-frame pairs (select.py), and every pair of the real clips in both
directions with each clip's first frame against itself (real_video.py).

`score` then applies polish variants to the cached flows: a few seconds a variant instead of a network run
per pair. A VARIANT is a label from VARIANTS below ("shipped": the arguments the network's `forward` passes)
or a JSON object of keyword arguments for the polish (`'{"steps": 4}'`); "none" scores the network's flow
without any polish. --refine names another file that
defines `polish(image1, image2, flow, **kwargs)` to try in place of nets/refine.py. The scores are those of
select.py (EPE over all and visible pixels, motion bands, identical-frames floor, grid8) and real_video.py
(photometric error on consistent pixels, forward-backward distance, the still clip's vector length), DIS
medium beside them. Choose on these sets; the held-out sets are for reporting what was chosen (select.py).
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# This folder holds select.py, which must not shadow the standard library's select module: look here last.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE] + [HERE]
import blas_env  # noqa: E402

if __name__ == "__main__":
    blas_env.reexec(int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv[:-1] else 1)

import argparse
import hashlib
import importlib.util
import json
import time

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

import flownet  # noqa: E402
import registry  # noqa: E402  (flownet put the training folder on the path)
import nets.dpflow  # noqa: E402
import nets.flowformer  # noqa: E402
import nets.raft  # noqa: E402
import nets.refine  # noqa: E402

_spec = importlib.util.spec_from_file_location("validation_select", os.path.join(HERE, "select.py"))
vselect = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vselect)
_spec = importlib.util.spec_from_file_location("validation_real_video", os.path.join(HERE, "real_video.py"))
real_video = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(real_video)

CACHE = os.path.join(HERE, "cache", "polish_sweep")
SETS = ["selection", "selection_large", "real"]
POLISHED = (nets.raft, nets.dpflow, nets.flowformer)

# Labelled variants: keyword arguments of the polish, per network. "shipped" is what each network's `forward`
# passes (nets/raft.py, flowformer.py, dpflow.py); the others are the alternatives that lost, kept so that a
# change to the polish can be held against them again.
VARIANTS = {
    "shipped": {"A": {"levels": 2, "steps": 4}, "AA": {"levels": 2, "steps": 4},
                "AAA": {"deblock_radius": 2, "settle_every": False, "spread_from": 16}},
    "full-size only": {"A": {}, "AA": {}, "AAA": {}},
    "two levels": {"A": {"levels": 2, "steps": 4}, "AA": {"levels": 2, "steps": 4},
                   "AAA": {"levels": 2, "steps": 4}},
    "no neighbours": {"A": {"levels": 2, "steps": 4, "spread_from": 0},
                      "AA": {"levels": 2, "steps": 4, "spread_from": 0},
                      "AAA": {"deblock_radius": 2, "settle_every": False, "spread_from": 0}},
    "no fill": {"A": {"levels": 2, "steps": 4, "fill_step": 0}, "AA": {"levels": 2, "steps": 4, "fill_step": 0},
                "AAA": {"deblock_radius": 2, "settle_every": False, "spread_from": 16, "fill_step": 0}},
}


def pair_key(a: np.ndarray, b: np.ndarray) -> str:
    h = hashlib.sha1()
    h.update(np.ascontiguousarray(a, dtype=np.float32).tobytes())
    h.update(np.ascontiguousarray(b, dtype=np.float32).tobytes())
    return h.hexdigest()[:20]


class CachingRunner:
    """run(a, b) -> flow [H, W, 2] of the python model with the shipped weights, as flownet.NodeRunner runs
    the archive, except that the polish is replaced by one read from or written to the cache."""

    def __init__(self, name: str, polish=None, compute: bool = False):
        self.node = flownet.NodeRunner.__new__(flownet.NodeRunner)
        self.node.name, self.node.colorspace, self.node.module = name, "logarithmic", None
        if compute:
            model = registry.build(name)
            registry.load_weights(model, registry.archive_path(name))
            self.node.module = model.eval()
        self.folder = os.path.join(CACHE, name)
        self.polish = polish
        self.compute = compute
        self.misses = 0
        os.makedirs(self.folder, exist_ok=True)

    def __call__(self, a: np.ndarray, b: np.ndarray) -> np.ndarray:
        path = os.path.join(self.folder, pair_key(a, b) + ".pt")
        cached = torch.load(path) if os.path.isfile(path) else None
        if cached is None and not self.compute:
            raise RuntimeError(f"{path}: not cached; run `polish_sweep.py cache` first")
        runner = self

        def replace(image1, image2, flow, **kwargs):
            nonlocal cached
            if cached is None:
                runner.misses += 1
                cached = {"image1": image1.contiguous(), "image2": image2.contiguous(), "flow": flow.contiguous()}
                tmp = path + ".tmp"
                torch.save(cached, tmp)
                os.replace(tmp, path)
            if runner.polish is None:
                return cached["flow"]
            return runner.polish(cached["image1"], cached["image2"], cached["flow"])

        for m in POLISHED:
            m.polish = replace
        if cached is not None:
            # The network itself is not needed: feed the cached inputs of the polish straight to it.
            saved = self.node.module
            self.node.module = _Shortcut(replace, cached)
            try:
                return self.node(a, b)
            finally:
                self.node.module = saved
        return self.node(a, b)


class _Shortcut:
    """Stands in for the network when its pre-polish output is cached; returns what `forward` would."""

    def __init__(self, replace, cached):
        self.replace = replace
        self.cached = cached

    def __call__(self, *args):
        out = self.replace(self.cached["image1"], self.cached["image2"], self.cached["flow"])
        # registry.call_aaa takes the first entry of dimension 1 of DPFlow's [B, 1, 2, H, W] output.
        return out.unsqueeze(1) if len(args) == 3 and args[0].dim() == 5 else out


def real_clips():
    sources = [real_video.Source(c.name, real_video.extract(c, 512), 0, 0, -1, c.still) for c in real_video.CLIPS]
    return real_video.load_all(sources)


def load(which: str):
    return real_clips() if which == "real" else vselect.load_pairs(which)


def score_set(which: str, run, data) -> dict:
    return real_video.score(run, data) if which == "real" else vselect.score(run, data)


def dis_scores(which: str, data) -> dict:
    path = os.path.join(CACHE, f"dis-{which}.json")
    if os.path.isfile(path):
        with open(path) as f:
            return json.load(f)
    s = score_set(which, vselect.dis_medium, data)
    with open(path + ".tmp", "w") as f:
        json.dump(s, f)
    os.replace(path + ".tmp", path)
    return s


def summary(which: str, label: str, s: dict, dis: dict) -> str:
    """The scores as select.py and real_video.py print them."""
    return (real_video.line if which == "real" else vselect.line)(label, s, dis)


def polish_from(path: str):
    if not path:
        return nets.refine.polish
    spec = importlib.util.spec_from_file_location("polish_candidate", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.polish


def variant_kwargs(name: str, v: str):
    if v == "none":
        return None
    if v in VARIANTS:
        return VARIANTS[v][name]
    kwargs = json.loads(v)
    if not isinstance(kwargs, dict):
        raise ValueError(f"a variant is a label ({', '.join(VARIANTS)}, none) or a JSON object, got {v!r}")
    return kwargs


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("command", choices=["cache", "score"])
    p.add_argument("name", choices=list(registry.FLOW_NAMES))
    p.add_argument("variants", nargs="*", default=["none", "shipped"])
    p.add_argument("--sets", nargs="*", default=SETS, choices=SETS)
    p.add_argument("--refine", default="", help="file defining polish(image1, image2, flow, **kwargs)")
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--json", help="append every score to this file (one JSON object a line)")
    a = p.parse_args()
    torch.set_num_threads(a.threads)
    cv2.setNumThreads(1)
    if a.command == "cache":
        runner = CachingRunner(a.name, None, compute=True)
        for which in a.sets:
            t = time.time()
            score_set(which, runner, load(which))
            print(f"{a.name} {which}: {runner.misses} network runs cached, {time.time() - t:.0f} s", flush=True)
            runner.misses = 0
        return 0
    polish = polish_from(a.refine)
    data = {which: load(which) for which in a.sets}
    dis = {which: dis_scores(which, data[which]) for which in a.sets}
    for which in a.sets:
        print(summary(which, f"DIS medium {which}", dis[which], dis[which]), flush=True)
    for v in a.variants:
        kwargs = variant_kwargs(a.name, v)
        fn = None if kwargs is None else (lambda i1, i2, f, kw=kwargs: polish(i1, i2, f, **kw))
        runner = CachingRunner(a.name, fn)
        for which in a.sets:
            t = time.time()
            with torch.no_grad():
                s = score_set(which, runner, data[which])
            print(summary(which, f"{a.name} {v[:20]} {which}", s, dis[which]) + f" {time.time() - t:4.0f} s",
                  flush=True)
            if a.json:
                s = {k: val for k, val in s.items() if k not in ("pairs", "pairs_noc")}
                with open(a.json, "a") as f:
                    f.write(json.dumps({"name": a.name, "variant": v, "set": which, "score": s}) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
