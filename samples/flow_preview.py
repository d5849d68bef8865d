#!/usr/bin/env python3
"""Colour-coded preview of a vector pair in a rendered EXR: hue is the direction, saturation the length
(the usual optical-flow colour wheel), with the wheel itself drawn in the top-left corner as a key.

  flow_preview.py IN.exr OUT.png [--u forward.u --v forward.v] [--max PIXELS]

Vectors are in the compositing host's convention (v up), read from whichever part of the EXR holds them;
a channel the file lacks is an error that lists the channels it has. --max sets the length drawn at full
saturation (default: the 99th percentile of the lengths).
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exr_channels import ChannelError, read_channels  # noqa: E402
import cv2  # noqa: E402


def colour_wheel(u: np.ndarray, v: np.ndarray, scale: float) -> np.ndarray:
    """[H, W, 3] uint8 BGR."""
    angle = np.arctan2(v, u)  # v up: counter-clockwise from the right
    length = np.sqrt(u * u + v * v) / max(scale, 1e-6)
    hsv = np.zeros(u.shape + (3,), np.uint8)
    hsv[..., 0] = ((angle + np.pi) / (2 * np.pi) * 180).astype(np.uint8) % 180
    hsv[..., 1] = np.clip(length * 255, 0, 255).astype(np.uint8)
    hsv[..., 2] = 255
    return cv2.cvtColor(hsv, cv2.COLOR_HSV2BGR)


def preview(u: np.ndarray, v: np.ndarray, scale=None):
    """The colour wheel of (u, v) with its key; returns (BGR image, scale used)."""
    lengths = np.sqrt(u * u + v * v)
    scale = scale if scale else float(np.percentile(lengths, 99)) or 1.0
    image = colour_wheel(u, v, scale)
    # The key takes a fifth of the shorter side, at least 24 px, and never more than the image.
    size = min(max(24, min(image.shape[0], image.shape[1]) // 5), image.shape[0], image.shape[1])
    ys, xs = np.mgrid[0:size, 0:size].astype(np.float32)
    ku, kv = (xs - size / 2) / (size / 2), (size / 2 - ys) / (size / 2)
    key = colour_wheel(ku, kv, 1.0)
    key[ku * ku + kv * kv > 1] = 255
    image[:size, :size] = key
    return image, scale


def main(argv) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("input")
    p.add_argument("output")
    p.add_argument("--u", default="forward.u")
    p.add_argument("--v", default="forward.v")
    p.add_argument("--max", type=float, default=None)
    a = p.parse_args(argv[1:])
    try:
        channels = read_channels(a.input, [a.u, a.v])
    except ChannelError as e:
        print("flow_preview.py: %s" % e, file=sys.stderr)
        return 1
    # Files store rows top-down; v is up, so a displayed row order needs no flip of the vectors themselves.
    u, v = channels[a.u], channels[a.v]
    image, scale = preview(u, v, a.max)
    if not cv2.imwrite(a.output, image):
        print("flow_preview.py: cannot write %s" % a.output, file=sys.stderr)
        return 1
    print("%s: median vector (%.2f, %.2f) px, wheel saturates at %.2f px" %
          (a.output, float(np.median(u)), float(np.median(v)), scale))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
