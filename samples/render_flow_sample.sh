#!/usr/bin/env bash
# Renders the bundled sample with the Velloran flow node: motion vectors and smart vectors as EXR, plus
# colour-wheel PNG previews. Usage: render_flow_sample.sh BUILD_DIR OUT_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1
out=$2
python=/usr/bin/python3
render="$build/bin/velloran-render"

mkdir -p "$out"
"$python" "$here/make_sample.py" sequence "$out/plate" --frames 12 --size 480 270

write_script() {  # $1 script, $2 mode knobs, $3 output pattern, $4 extra Write knobs
  cat > "$1" <<NK
Root { inputs 0  first_frame 1  last_frame 12  format "480 270 0 0 480 270 1 sample" }
Read {
 inputs 0
 file $out/plate/plate.####.exr
 first 1
 last 12
 name Read1
}
Velloran {
 $2
 name Velloran1
}
Write {
 channels all
 file $3
 file_type exr
 $4
 create_directories true
 name Write1
}
NK
}

write_script "$out/motion_vectors.nk" 'mode "motion vectors"' "$out/motion/plate_mv.####.exr" ''
write_script "$out/smart_vectors.nk" 'mode "smart vectors"
 framedistance "4 frames"' "$out/smart/plate_sv.####.exr" 'interleave channels
 first_part rgba
 write_full_layer_names true'

echo "render-sample: motion vectors (frames 1-12)"
"$render" -x "$out/motion_vectors.nk" -F 1-12
echo "render-sample: smart vectors (frames 1-12)"
"$render" -x "$out/smart_vectors.nk" -F 1-12

mkdir -p "$out/preview"
"$python" "$here/flow_preview.py" "$out/motion/plate_mv.0006.exr" "$out/preview/forward_0006.png" --max 6
"$python" "$here/flow_preview.py" "$out/motion/plate_mv.0006.exr" "$out/preview/backward_0006.png" \
  --u backward.u --v backward.v --max 6
"$python" "$here/flow_preview.py" "$out/smart/plate_sv.0005.exr" "$out/preview/smartvector_f04_p_0005.png" \
  --u smartvector_f04_v01.p_u --v smartvector_f04_v01.p_v --max 20
echo "render-sample: flow results in $out (previews in $out/preview)"
