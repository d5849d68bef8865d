#!/usr/bin/env python3
"""Colour-coded preview of a vector pair in a rendered EXR: hue is the direction, saturation the length
(the usual optical-flow colour wheel), with the wheel itself drawn in the top-left corner as a key.

  flow_preview.py IN.exr OUT.png [--u forward.u --v forward.v] [--max PIXELS]

Vectors are in the compositing host's convention (v up). --max sets the length drawn at full saturation
(default: the 99th percentile of the lengths).
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402


def read_pair(path: str, u: str, v: str) -> np.ndarray:
    with tempfile.TemporaryDirectory() as tmp:
        pair = os.path.join(tmp, "pair.exr")
        # Rename the two channels to R and G so that any EXR reader can take them.
        subprocess.run(["oiiotool", path, "--ch", "R=%s,G=%s,B=0" % (u, v), "-d", "float", "-o", pair], check=True,
                       capture_output=True)
        image = cv2.imread(pair, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise RuntimeError("cannot read %s from %s" % ((u, v), path))
    return image[:, :, [2, 1]].astype(np.float32)  # BGR -> (u, v)


def colour_wheel(u: np.ndarray, v: np.ndarray, scale: float) -> np.ndarray:
    angle = np.arctan2(v, u)  # v up: counter-clockwise from the right
    length = np.sqrt(u * u + v * v) / max(scale, 1e-6)
    hsv = np.zeros(u.shape + (3,), np.uint8)
    hsv[..., 0] = ((angle + np.pi) / (2 * np.pi) * 180).astype(np.uint8) % 180
    hsv[..., 1] = np.clip(length * 255, 0, 255).astype(np.uint8)
    hsv[..., 2] = 255
    return cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)


def main(argv) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--u", default="forward.u")
    p.add_argument("--v", default="forward.v")
    p.add_argument("--max", type=float, default=None)
    a = p.parse_args(argv[1:])
    uv = read_pair(a.input, a.u, a.v)
    # Files store rows top-down; v is up, so a displayed row order needs no flip of the vectors themselves.
    u, v = uv[..., 0], uv[..., 1]
    lengths = np.sqrt(u * u + v * v)
    scale = a.max if a.max else float(np.percentile(lengths, 99)) or 1.0
    image = colour_wheel(u, v, scale)
    size = max(24, min(image.shape[0], image.shape[1]) // 5)
    ys, xs = np.mgrid[0:size, 0:size].astype(np.float32)
    ku, kv = (xs - size / 2) / (size / 2), (size / 2 - ys) / (size / 2)
    key = colour_wheel(ku, kv, 1.0)
    key[ku * ku + kv * kv > 1] = 255
    image[:size, :size] = key
    if not cv2.imwrite(a.output, image):
        print("flow_preview.py: cannot write %s" % a.output, file=sys.stderr)
        return 1
    print("%s: median vector (%.2f, %.2f) px, wheel saturates at %.2f px" %
          (a.output, float(np.median(u)), float(np.median(v)), scale))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
