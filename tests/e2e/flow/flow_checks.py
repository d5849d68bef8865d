#!/usr/bin/env python3
"""Checks of the flow node's rendered EXR files, read with OpenImageIO's own tools (exr_values.py).

  flow_checks.py motion FILE --forward U V [--backward U V] [--no-backward]
  flow_checks.py layers FILE LAYER...           the file holds exactly these smart-vector layers
  flow_checks.py smart FILE LAYER --p U V --n U V
  flow_checks.py seams WHOLE TILED --max-size M --overlap O --tolerance T
      no step across the overlap bands beyond the one-patch render's largest step (+T), and, with a trained
      network, a mean difference from the one-patch render in the bands within T of the difference elsewhere

Expected vectors are medians over the frame interior (a margin of 16 px plus the motion, where pixels
enter or leave the frame), compared with --tolerance px. Accuracy checks need a trained network: when the
"A" archive's metadata shows no training steps, they are reported as skipped and only the structure of
the files is checked.
"""
import argparse
import json
import os
import sys
import zipfile

import numpy as np

sys.path.insert(0, os.environ.get("E2E_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")))
import exr_values  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
ARCHIVE = os.path.join(ROOT, "model_library", "archives", "A.pt")
TRAINED_STEPS = 1000


def trained() -> bool:
    """Whether the bundled "A" network has been trained (its archive's metadata counts the steps)."""
    try:
        with zipfile.ZipFile(ARCHIVE) as z:
            for name in z.namelist():
                if name.endswith("extra/velloran.json"):
                    return json.loads(z.read(name) or b"{}").get("steps", 0) >= TRAINED_STEPS
    except (OSError, zipfile.BadZipFile, ValueError):
        pass
    return False


def fail(message: str) -> None:
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def layers_of(path: str) -> set:
    names = set()
    for _, channels in exr_values.parts(path):
        for c in channels:
            names.add(c.rsplit(".", 1)[0] if "." in c else "")
    return names


def arrays(path: str) -> dict:
    return {k: np.array(v, dtype=np.float64) for k, v in exr_values.channels(path).items()}


def interior(a: np.ndarray, margin: int) -> np.ndarray:
    return a[margin:a.shape[0] - margin, margin:a.shape[1] - margin]


def expect_vector(data: dict, names, expected, tolerance: float, what: str) -> None:
    margin = 16 + int(max(abs(expected[0]), abs(expected[1])))
    got = [float(np.median(interior(data[n], margin))) for n in names]
    line = "%s: median (%.3f, %.3f), expected (%.1f, %.1f)" % (what, got[0], got[1], expected[0], expected[1])
    print(line)
    if abs(got[0] - expected[0]) > tolerance or abs(got[1] - expected[1]) > tolerance:
        fail(line + ", tolerance %.2f" % tolerance)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    m = sub.add_parser("motion")
    m.add_argument("file")
    m.add_argument("--forward", type=float, nargs=2)
    m.add_argument("--backward", type=float, nargs=2)
    m.add_argument("--no-backward", action="store_true", help="backward channels absent or all zero")
    m.add_argument("--tolerance", type=float, default=0.5)
    l = sub.add_parser("layers")
    l.add_argument("file")
    l.add_argument("layers", nargs="*")
    s = sub.add_parser("smart")
    s.add_argument("file")
    s.add_argument("layer")
    s.add_argument("--p", type=float, nargs=2, required=True)
    s.add_argument("--n", type=float, nargs=2, required=True)
    s.add_argument("--tolerance", type=float, default=0.5)
    t = sub.add_parser("seams")
    t.add_argument("whole")
    t.add_argument("tiled")
    t.add_argument("--max-size", type=int, required=True)
    t.add_argument("--overlap", type=int, required=True)
    t.add_argument("--tolerance", type=float, required=True)
    a = p.parse_args()
    accuracy = trained()
    if not accuracy:
        print("accuracy checks skipped: the A archive is untrained")

    if a.command == "layers":
        found = sorted(n for n in layers_of(a.file) if n.startswith("smartvector_"))
        if found != sorted(a.layers):
            fail("%s holds layers %s, expected %s" % (a.file, found, sorted(a.layers)))
        print("%s: %s" % (os.path.basename(a.file), ", ".join(found)))
        return 0

    if a.command == "motion":
        data = arrays(a.file)
        for name in ("forward.u", "forward.v"):
            if name not in data:
                fail("%s lacks %s (has %s)" % (a.file, name, sorted(data)))
            if not np.isfinite(data[name]).all():
                fail("%s: %s holds non-finite values" % (a.file, name))
        if a.no_backward:
            for name in ("backward.u", "backward.v"):
                if name in data and np.abs(data[name]).max() != 0.0:
                    fail("%s: %s should be zero with only forward on" % (a.file, name))
        if accuracy and a.forward:
            expect_vector(data, ("forward.u", "forward.v"), a.forward, a.tolerance, "forward")
        if accuracy and a.backward:
            expect_vector(data, ("backward.u", "backward.v"), a.backward, a.tolerance, "backward")
        return 0

    if a.command == "smart":
        data = arrays(a.file)
        names = ["%s.%s" % (a.layer, c) for c in ("p_u", "p_v", "n_u", "n_v")]
        for n in names:
            if n not in data:
                fail("%s lacks %s" % (a.file, n))
        if accuracy:
            expect_vector(data, names[:2], a.p, a.tolerance, a.layer + " p")
            expect_vector(data, names[2:], a.n, a.tolerance, a.layer + " n")
        return 0

    whole = arrays(a.whole)
    tiled = arrays(a.tiled)
    height, width = whole["forward.u"].shape
    bands = np.zeros((height, width), dtype=bool)
    for start in overlap_bands(width, a.max_size, a.overlap):
        bands[:, start[0]:start[1]] = True
    for start in overlap_bands(height, a.max_size, a.overlap):
        bands[height - start[1]:height - start[0], :] = True  # grid rows count from the bottom
    if not bands.any():
        fail("the tiled render has a single patch; choose a smaller max size")
    # A seam is a step across a band that the one-patch render does not have: compare the largest
    # neighbour-to-neighbour step inside the bands with the largest anywhere in the one-patch render.
    worst_step = 0.0
    worst_mean = 0.0
    for name in ("forward.u", "forward.v", "backward.u", "backward.v"):
        steps_tiled = np.zeros_like(tiled[name])
        steps_whole = np.zeros_like(whole[name])
        steps_tiled[:, 1:] = np.abs(np.diff(tiled[name], axis=1))
        steps_tiled[1:, :] = np.maximum(steps_tiled[1:, :], np.abs(np.diff(tiled[name], axis=0)))
        steps_whole[:, 1:] = np.abs(np.diff(whole[name], axis=1))
        steps_whole[1:, :] = np.maximum(steps_whole[1:, :], np.abs(np.diff(whole[name], axis=0)))
        worst_step = max(worst_step, float(steps_tiled[bands].max() - steps_whole.max()))
        diff = np.abs(whole[name] - tiled[name])
        # A patch sees less context than the whole frame, so the network answers a little differently
        # everywhere; what the stitching adds shows as an excess inside the bands over that.
        worst_mean = max(worst_mean, float(diff[bands].mean() - diff[~bands].mean()))
        print("%s: overlap bands mean |tiled - one patch| %.3f px (max %.3f), elsewhere %.3f px; largest step "
              "in the bands %.3f px, in the one-patch render %.3f px" %
              (name, diff[bands].mean(), diff[bands].max(), diff[~bands].mean(), steps_tiled[bands].max(),
               steps_whole.max()))
    if worst_step > a.tolerance:
        fail("a step in the overlap bands exceeds the one-patch render's largest step by %.3f px (tolerance %.3f)" %
             (worst_step, a.tolerance))
    if accuracy and worst_mean > a.tolerance:
        fail("tiled render differs by %.3f px more in the overlap bands than elsewhere (tolerance %.3f)" %
             (worst_mean, a.tolerance))
    return 0


def overlap_bands(extent: int, max_size: int, overlap: int):
    """[start, end) of every overlap band along one axis, as the node lays its patch grid."""
    o = int(max(0.0, min(max_size / 2.5, overlap)))
    size = min(max_size, extent)
    o = o if max_size < extent else 0
    count = int(np.ceil(np.float32(extent) / np.float32(size - o)))
    if count >= 2:
        size = int(np.ceil(np.float32(extent + count * o) / np.float32(count)))
    return [(k * (size - o), k * (size - o) + o) for k in range(1, count) if k * (size - o) < extent]


if __name__ == "__main__":
    sys.exit(main())
