#!/bin/sh
# Checks the outputs of warp_modes.nk (frames 1-12, reference frame 5) with the warp_sequence tool.
set -e
tool="$1"
for f in 1 2 3 4 5 6 7 8 9 10 11 12; do
  n=$(printf %04d "$f")
  if [ "$f" -eq 5 ]; then
    "$tool" check source "warped.$n.exr" 5 5 5
    "$tool" check source "stabilized.$n.exr" 5 5 5
    "$tool" check identity "stmap.$n.exr" 5 5
  else
    # The reference image lands on every frame; every frame stabilised looks like the reference.
    "$tool" check image "warped.$n.exr" "$f" 5 "$f"
    "$tool" check image "stabilized.$n.exr" "$f" 5 5
    "$tool" check stmap "stmap.$n.exr" "$f" 5
  fi
  # The warp STMap applied by the host's sampler to the reference image is the warped source.
  "$tool" apply "stmap.$n.exr" "warped.$n.exr" 5
done
