#!/usr/bin/env bash
# Renders the bundled sample end to end: motion vectors, smart vectors and a stabilise, with PNG previews
# and a contact sheet (out/sample/preview/contact_sheet.png).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
build="${VELLORAN_BUILD_DIR:-$here/build}"
out="$here/out/sample"

# --- flow node: build the plug-in and the render host, then motion vectors and smart vectors ---
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j "$(nproc)" --target Velloran VelloranModels velloran-render
bash "$here/samples/render_flow_sample.sh" "$build" "$out"
# --- end of the flow node section ---

# --- warp node: stabilise the sample with the vectors the flow node wrote (EXR and PNG previews) ---
bash "$here/samples/render_warp_sample.sh" "$build" "$out"

# --- contact sheet: plate, its motion vectors and the plate stabilised on frame 6, at frame 9 ---
/usr/bin/python3 "$here/samples/contact_sheet.py" "$out/plate/plate.0009.exr" "$out/motion/plate_mv.0009.exr" \
  "$out/stabilized/stabilized_sv.0009.exr" "$out/preview/contact_sheet.png" --max 6
