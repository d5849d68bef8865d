"""Check that select.py's direct archive call agrees with the flow node, through velloran-render.

usage: /usr/bin/python3 training/validation/node_check.py [--render BUILD/bin/velloran-render]
           [--plugins BUILD/plugins] [--set selection] [--pairs 3] [--variants A AA AAA] [--keep DIR]

For each pair, frame 0 and frame 1 become a two-frame EXR plate; a script reads it, runs `Velloran` with
default knobs but the variant, and writes the motion channels. The forward vectors of frame 1 (turned back
to y down) are compared with flownet.NodeRunner on the same frames, and both are scored against the truth.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
# This folder holds select.py, which must not shadow the standard library's select module (subprocess and
# multiprocessing import it): look here last.
sys.path = [p for p in sys.path if os.path.abspath(p or ".") != HERE] + [HERE]
import blas_env  # noqa: E402

if __name__ == "__main__":
    blas_env.reexec(int(sys.argv[sys.argv.index("--threads") + 1]) if "--threads" in sys.argv[:-1] else 4)

import argparse
import importlib.util
import shutil
import subprocess
import tempfile

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402
import numpy as np  # noqa: E402
import torch  # noqa: E402

import flownet  # noqa: E402

_spec = importlib.util.spec_from_file_location("validation_select", os.path.join(HERE, "select.py"))
vselect = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(vselect)

SCRIPT = """Root {{ inputs 0  first_frame 1  last_frame 2  format "{w} {h} 0 0 {w} {h} 1 check" }}
Read {{
 inputs 0
 file {work}/plate.####.exr
 first 1
 last 2
 name Read1
}}
Velloran {{
 variant {variant}
 name Velloran1
}}
Write {{
 channels all
 file {work}/mv.####.exr
 file_type exr
 datatype "32 bit float"
 name Write1
}}
"""


def node_flow(render: str, plugins: str, work: str, variant: str, a: np.ndarray, b: np.ndarray) -> np.ndarray:
    h, w = a.shape[:2]
    for i, img in ((1, a), (2, b)):
        cv2.imwrite(os.path.join(work, f"plate.{i:04d}.exr"), cv2.cvtColor(img, cv2.COLOR_RGB2BGR))
    script = os.path.join(work, "check.nk")
    with open(script, "w") as f:
        f.write(SCRIPT.format(w=w, h=h, work=work, variant=variant))
    done = subprocess.run([render, script, "-F", "1", "--plugin-path", plugins, "--quiet", "--threads", "4"],
                          capture_output=True,
                          text=True)
    if done.returncode != 0:
        raise RuntimeError(f"velloran-render failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    rgb = os.path.join(work, "fw.exr")
    subprocess.run(["oiiotool", os.path.join(work, "mv.0001.exr"), "--ch", "R=forward.u,G=forward.v,B=backward.u",
                    "-o", rgb], check=True, capture_output=True)
    out = cv2.cvtColor(cv2.imread(rgb, cv2.IMREAD_UNCHANGED), cv2.COLOR_BGR2RGB)
    return np.stack([out[..., 0], -out[..., 1]], -1)  # the host's v points up


def main() -> int:
    root = os.path.dirname(os.path.dirname(HERE))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--render", default=os.path.join(root, "build", "bin", "velloran-render"))
    p.add_argument("--plugins", default="")
    p.add_argument("--set", default="selection")
    p.add_argument("--pairs", type=int, default=3)
    p.add_argument("--variants", nargs="*", default=["A", "AA", "AAA"])
    p.add_argument("--keep", help="keep the work folders here")
    a = p.parse_args()
    plugins = a.plugins or os.path.join(os.path.dirname(os.path.dirname(a.render)), "plugins")
    torch.set_num_threads(4)
    pairs = vselect.load_pairs(a.set)[: a.pairs]
    worst = 0.0
    for variant in a.variants:
        runner = flownet.NodeRunner(variant)
        for k, (f0, f1, flow, visible, _) in enumerate(pairs):
            work = tempfile.mkdtemp(prefix="velloran-check-", dir=a.keep)
            try:
                node = node_flow(a.render, plugins, work, variant, f0, f1)
            finally:
                if not a.keep:
                    shutil.rmtree(work, ignore_errors=True)
            direct = runner(f0, f1)
            diff = np.abs(node - direct)
            worst = max(worst, float(diff.max()))
            epe = lambda x: float(np.linalg.norm(x - flow, axis=-1)[visible].mean())  # noqa: E731
            print(f'"{variant}" pair {k}: node vs direct max |d| {diff.max():.2e} mean {diff.mean():.2e} px; '
                  f"noc EPE node {epe(node):.4f} direct {epe(direct):.4f}", flush=True)
    print(f"largest difference {worst:.2e} px")
    return 0


if __name__ == "__main__":
    sys.exit(main())
