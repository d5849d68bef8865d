#!/usr/bin/env python3
"""Makes a matte test sequence: a photograph moving as background and a textured disc moving differently.

  make_matte_sequence.py OUT_DIR --size W H --frames N --object CX CY R [--background DX DY] [--motion DX DY]

Motions are whole pixels per frame in the compositing host's orientation (x right, y up); CX, CY is the
disc's centre at frame 1, in host pixels. Writes OUT_DIR/plate.####.exr (RGB) and OUT_DIR/matte.####.exr,
whose every channel is the matte: a hard disc 3 px wider than the object, at the object's place in that frame.
"""
import argparse
import os
import sys

import numpy as np

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402  (reads the variable at import)

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
SOURCE = os.path.join(ROOT, "samples", "source", "colorful_cups.jpg")
MATTE_MARGIN = 3


def main(argv) -> int:
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--size", nargs=2, type=int, required=True)
    p.add_argument("--frames", type=int, default=4)
    p.add_argument("--object", nargs=3, type=float, required=True)
    p.add_argument("--background", nargs=2, type=int, default=(3, 2))
    p.add_argument("--motion", nargs=2, type=int, default=(-4, 1))
    a = p.parse_args(argv)
    photo = cv2.imread(SOURCE)
    if photo is None:
        print("make_matte_sequence.py: cannot read %s" % SOURCE, file=sys.stderr)
        return 1
    linear = ((photo[:, :, ::-1].astype(np.float32) / 255.0) ** 2.2).astype(np.float32)
    w, h = a.size
    bdx, bdy = a.background
    odx, ody = a.motion
    cx0, cy0, radius = a.object
    margin = 4 * a.frames + 8
    if w + 2 * margin > linear.shape[1] or h + 2 * margin > linear.shape[0]:
        print("make_matte_sequence.py: frame too large for the photograph", file=sys.stderr)
        return 1
    # The disc's texture: another part of the photograph, mirrored so it does not match the background.
    texture = np.ascontiguousarray(linear[::-1, ::-1][margin:margin + h, margin:margin + w])
    rows, cols = np.mgrid[0:h, 0:w]
    host_y = h - 1 - rows  # file rows run top-down, host y runs up
    os.makedirs(a.out, exist_ok=True)
    for i in range(a.frames):
        # Content at host (x, y) in frame i + 1 came from (x - i * bdx, y - i * bdy) of frame 1.
        x0 = margin - i * bdx
        y0 = margin + i * bdy  # host up = file rows up
        plate = linear[y0:y0 + h, x0:x0 + w].copy()
        cx, cy = cx0 + i * odx, cy0 + i * ody
        dist = np.hypot(cols - cx, host_y - cy)
        inside = dist < radius
        # The disc's texture moves with the disc.
        tx = np.clip(cols - i * odx, 0, w - 1)
        ty = np.clip(rows + i * ody, 0, h - 1)
        plate[inside] = texture[ty[inside], tx[inside]]
        frame = i + 1
        cv2.imwrite(os.path.join(a.out, "plate.%04d.exr" % frame), plate[:, :, ::-1].astype(np.float32))
        matte = (dist < radius + MATTE_MARGIN).astype(np.float32)
        cv2.imwrite(os.path.join(a.out, "matte.%04d.exr" % frame), np.dstack([matte] * 4))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
