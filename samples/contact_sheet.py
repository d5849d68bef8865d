#!/usr/bin/env python3
"""One PNG that shows a sample's result side by side: the plate, its vectors as a colour wheel and the
stabilised plate (left to right), each of the same size.

  contact_sheet.py PLATE.exr VECTORS.exr STABILISED.exr OUT.png [--u forward.u --v forward.v] [--max PIXELS]

The plates are scene linear and are shown through the sRGB curve (OpenImageIO's colour conversion), as the
compositing host's viewer shows them.
"""
import argparse
import os
import sys

import numpy as np
import OpenImageIO as oiio

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from exr_channels import ChannelError, read_channels  # noqa: E402
from flow_preview import preview  # noqa: E402

RGB = ["rgba.red", "rgba.green", "rgba.blue"]


def display_rgb(path: str) -> np.ndarray:
    """[H, W, 3] uint8 RGB, sRGB encoded."""
    c = read_channels(path, RGB)
    linear = np.stack([c[n] for n in RGB], axis=-1)
    buffer = oiio.ImageBuf(oiio.ImageSpec(linear.shape[1], linear.shape[0], 3, "float"))
    buffer.set_pixels(oiio.ROI(), linear)
    shown = oiio.ImageBufAlgo.colorconvert(buffer, "linear", "sRGB")
    if shown.has_error:
        raise ChannelError("cannot convert %s to sRGB: %s" % (path, shown.geterror()))
    pixels = np.asarray(shown.get_pixels("float")).reshape(linear.shape)
    return (np.clip(pixels, 0, 1) * 255 + 0.5).astype(np.uint8)


def main(argv) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("plate")
    p.add_argument("vectors")
    p.add_argument("stabilised")
    p.add_argument("output")
    p.add_argument("--u", default="forward.u")
    p.add_argument("--v", default="forward.v")
    p.add_argument("--max", type=float, default=None)
    a = p.parse_args(argv[1:])
    try:
        plate = display_rgb(a.plate)
        stabilised = display_rgb(a.stabilised)
        uv = read_channels(a.vectors, [a.u, a.v])
    except ChannelError as e:
        print("contact_sheet.py: %s" % e, file=sys.stderr)
        return 1
    wheel, scale = preview(uv[a.u], uv[a.v], a.max)
    wheel = wheel[..., ::-1]  # BGR -> RGB
    tiles = [plate, wheel, stabilised]
    if len({t.shape for t in tiles}) != 1:
        print("contact_sheet.py: the three images differ in size: %s" % [t.shape[:2] for t in tiles], file=sys.stderr)
        return 1
    gap = np.full((plate.shape[0], 8, 3), 32, np.uint8)
    sheet = np.ascontiguousarray(np.concatenate([plate, gap, wheel, gap, stabilised], axis=1))
    out = oiio.ImageBuf(oiio.ImageSpec(sheet.shape[1], sheet.shape[0], 3, "uint8"))
    out.set_pixels(oiio.ROI(), sheet)
    if not out.write(a.output):
        print("contact_sheet.py: cannot write %s: %s" % (a.output, out.geterror()), file=sys.stderr)
        return 1
    print("%s: plate | vectors (wheel saturates at %.2f px) | stabilised" % (a.output, scale))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
