#!/usr/bin/env python3
"""Checks a matte render against the same render without a matte, read with OpenImageIO's tools.

  check_matte.py --frame F --matte seq/matte.####.exr --plain out/plain.####.exr
                 --fill out/fill.####.exr --network out/network.####.exr --background DX DY

- Where the matte is 0, the matte renders (region fill only, and with the improvement network) hold exactly
  the vectors of the render without a matte.
- Inside the matte the region fill stays within the range of the vectors around it (a harmonic fill has no
  new extremes), and every vector of both matte renders is finite.
- The end-point error inside the matte against the background's true motion (DX, DY forward, the negation
  backward) is printed for both renders and, next to it, the same error of the plain render on a ring just
  outside the matte (what the flow network itself reaches there). With a trained "A" network the fill must
  come within 1 px of that ring error. The ring still carries the object's motion blurred past its edge, so
  the fill inherits that; the improvement network exists to remove it and must bring the error inside the
  matte under NETWORK_BOUND px, and no worse than the fill.
"""
import argparse
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.environ.get("E2E_DIR", os.path.join(HERE, "..")))
sys.path.insert(0, os.path.join(HERE, "..", "flow"))
import exr_values  # noqa: E402
from flow_checks import trained  # noqa: E402

CHANNELS = ("forward.u", "forward.v", "backward.u", "backward.v")
RANGE_SLACK = 0.25  # px: bilinear resampling to and from the working size may overshoot a little
NETWORK_BOUND = 2.0  # px against the background motion, inside the matte, with the improvement network
NETWORK_SLACK = 0.25  # px: where the fill is already right, the network may differ from it by noise


def load(path: str) -> dict:
    return {k: np.array(v, dtype=np.float64) for k, v in exr_values.channels(path).items()}


def epe(vectors: dict, mask: np.ndarray, dx: float, dy: float) -> float:
    errors = []
    for prefix, sign in (("forward", 1.0), ("backward", -1.0)):
        du = vectors[prefix + ".u"][mask] - sign * dx
        dv = vectors[prefix + ".v"][mask] - sign * dy
        errors.append(np.hypot(du, dv))
    return float(np.mean(np.concatenate(errors)))


def main(argv) -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--frame", type=int, required=True)
    for name in ("matte", "plain", "fill", "network"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--background", nargs=2, type=float, required=True)
    a = p.parse_args(argv)
    f = "%04d" % a.frame
    matte = load(a.matte.replace("####", f))["A"]
    plain = load(a.plain.replace("####", f))
    renders = {"fill": load(a.fill.replace("####", f)), "network": load(a.network.replace("####", f))}
    outside = matte == 0
    inside = matte > 0
    failures = []
    for name, r in renders.items():
        for c in CHANNELS:
            if c not in r:
                failures.append("%s: no channel %s" % (name, c))
                continue
            if not np.all(np.isfinite(r[c])):
                failures.append("%s: non-finite %s" % (name, c))
            changed = np.count_nonzero(r[c][outside] != plain[c][outside])
            if changed:
                failures.append("%s: %d pixels of %s outside the matte differ from the plain render" %
                                (name, changed, c))
    if failures:
        print("FAIL: " + "; ".join(failures), file=sys.stderr)
        return 1

    for c in CHANNELS:
        lo, hi = plain[c][outside].min(), plain[c][outside].max()
        v = renders["fill"][c][inside]
        if v.min() < lo - RANGE_SLACK or v.max() > hi + RANGE_SLACK:
            print("FAIL: fill %s inside the matte spans [%.3f, %.3f], the vectors around it [%.3f, %.3f]" %
                  (c, v.min(), v.max(), lo, hi), file=sys.stderr)
            return 1

    # A ring 2 to 6 px outside the matte, by repeated 4-neighbour growth.
    grown = inside.copy()
    rings = []
    for _ in range(6):
        g = grown.copy()
        g[1:, :] |= grown[:-1, :]
        g[:-1, :] |= grown[1:, :]
        g[:, 1:] |= grown[:, :-1]
        g[:, :-1] |= grown[:, 1:]
        rings.append(g)
        grown = g
    ring = rings[5] & ~rings[1]
    dx, dy = a.background
    ring_error = epe(plain, ring, dx, dy)
    fill_error = epe(renders["fill"], inside, dx, dy)
    network_error = epe(renders["network"], inside, dx, dy)
    print("end-point error against the background motion (%g, %g): inside the matte fill %.3f px, "
          "with the improvement network %.3f px; plain render on the ring around the matte %.3f px; "
          "plain render inside the matte %.3f px" %
          (dx, dy, fill_error, network_error, ring_error, epe(plain, inside, dx, dy)))
    if trained() and fill_error > ring_error + 1.0:
        print("FAIL: the fill is %.3f px off the background motion, the network %.3f px around the matte" %
              (fill_error, ring_error), file=sys.stderr)
        return 1
    if trained() and (network_error > NETWORK_BOUND or network_error > fill_error + NETWORK_SLACK):
        print("FAIL: with the improvement network the vectors inside the matte are %.3f px off the background "
              "motion (bound %.2f px; the fill alone %.3f px)" % (network_error, NETWORK_BOUND, fill_error),
              file=sys.stderr)
        return 1
    if not trained():
        print("accuracy bound skipped: the bundled \"A\" network is not trained")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
