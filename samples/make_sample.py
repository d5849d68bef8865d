#!/usr/bin/env python3
"""Makes the bundled sample: a real photograph moving by a known amount per frame, as linear EXR frames.

  make_sample.py source                 crops the photograph into samples/source/ (needs the wallpaper package)
  make_sample.py sequence OUT_DIR [--frames N] [--size W H] [--motion DX DY] [--first F] [--grow-from F]

The sequence moves the picture content by (DX, DY) pixels per frame in the compositing host's orientation
(x to the right, y up), with integer steps so the true flow is exact everywhere it is defined. Frames are
named plate.####.exr, half float, zip compressed. --grow-from makes frames from F on one pixel wider (a
changing bounding box, for error tests).
"""
import argparse
import os
import sys

import numpy as np

os.environ.setdefault("OPENCV_IO_ENABLE_OPENEXR", "1")
import cv2  # noqa: E402  (reads the variable at import)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "source", "colorful_cups.jpg")
WALLPAPER = "/usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg"


def make_source() -> int:
    image = cv2.imread(WALLPAPER)
    if image is None:
        print("make_sample.py: cannot read %s (package plasma-workspace-wallpapers)" % WALLPAPER, file=sys.stderr)
        return 1
    small = cv2.resize(image, (960, 600), interpolation=cv2.INTER_AREA)
    cv2.imwrite(SOURCE, small, [cv2.IMWRITE_JPEG_QUALITY, 92])
    return 0


def srgb_to_linear(x: np.ndarray) -> np.ndarray:
    return np.where(x <= 0.04045, x / 12.92, ((x + 0.055) / 1.055) ** 2.4)


def make_sequence(out: str, frames: int, width: int, height: int, dx: int, dy: int, first: int,
                  grow_from: int) -> int:
    photo = cv2.imread(SOURCE)
    if photo is None:
        print("make_sample.py: cannot read %s" % SOURCE, file=sys.stderr)
        return 1
    linear = srgb_to_linear(photo[:, :, ::-1].astype(np.float32) / 255.0)
    ph, pw = linear.shape[:2]
    span_x = abs(dx) * (frames - 1)
    span_y = abs(dy) * (frames - 1)
    if width + span_x + 1 > pw or height + span_y > ph:
        print("make_sample.py: %dx%d with this motion does not fit the %dx%d photograph" % (width, height, pw, ph),
              file=sys.stderr)
        return 1
    os.makedirs(out, exist_ok=True)
    # Content moving right by dx means the crop window moves left; moving up (host y) means, in the file's
    # top-down rows, the window moves down.
    x0 = (pw - width - span_x) // 2 + (span_x if dx > 0 else 0)
    y0 = (ph - height - span_y) // 2 + (0 if dy > 0 else span_y)
    for i in range(frames):
        frame = first + i
        x = x0 - dx * i
        y = y0 + dy * i
        w = width + (1 if grow_from is not None and frame >= grow_from else 0)
        crop = np.ascontiguousarray(linear[y:y + height, x:x + w, ::-1])  # OpenCV writes BGR
        path = os.path.join(out, "plate.%04d.exr" % frame)
        if not cv2.imwrite(path, crop, [cv2.IMWRITE_EXR_TYPE, cv2.IMWRITE_EXR_TYPE_HALF]):
            print("make_sample.py: cannot write %s" % path, file=sys.stderr)
            return 1
    return 0


def main(argv) -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    sub.add_parser("source")
    s = sub.add_parser("sequence")
    s.add_argument("out")
    s.add_argument("--frames", type=int, default=12)
    s.add_argument("--size", type=int, nargs=2, default=(480, 270), metavar=("W", "H"))
    s.add_argument("--motion", type=int, nargs=2, default=(3, 2), metavar=("DX", "DY"))
    s.add_argument("--first", type=int, default=1)
    s.add_argument("--grow-from", type=int, default=None)
    a = p.parse_args(argv[1:])
    if a.command == "source":
        return make_source()
    return make_sequence(a.out, a.frames, a.size[0], a.size[1], a.motion[0], a.motion[1], a.first, a.grow_from)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
