#!/usr/bin/env bash
# Stabilises the bundled sample with the vectors the flow node wrote (run after render_flow_sample.sh):
# VelloranWarp "Stabilized src" relative to frame 6, once with the smart vectors and once with the
# motion vectors, as EXR plus PNG previews. Usage: render_warp_sample.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1
out=$2
render="$build/bin/velloran-render"

write_script() {  # $1 script, $2 vector files, $3 vector format knobs, $4 output name
  cat > "$1" <<NK
Root { inputs 0  first_frame 1  last_frame 12  format "480 270 0 0 480 270 1 sample" }
Read { inputs 0  file $out/plate/plate.####.exr  first 1  last 12  name Plate }
Read { inputs 0  file $2  first 1  last 12  name Vectors }
VelloranWarp {
 inputs 2
 $3
 reference_frame 6
 output_mode "Stabilized src"
 name Stabilize
}
set Nstab [stack 0]
Write { channels rgba  file $out/stabilized/$4.####.exr  create_directories true  name WriteExr }
push \$Nstab
Write { channels rgb  file $out/preview/$4.####.png  file_type png  datatype "8 bit"  create_directories true  name WritePng }
NK
}

write_script "$out/stabilize_smart.nk" "$out/smart/plate_sv.####.exr" 'vector_format "smart vectors"
 frame_distance "4 frames"' stabilized_sv
write_script "$out/stabilize_motion.nk" "$out/motion/plate_mv.####.exr" 'vector_format "motion vectors"' stabilized_mv

echo "render-sample: stabilise with smart vectors (frames 1-12, reference frame 6)"
"$render" -x "$out/stabilize_smart.nk" -F 1-12
echo "render-sample: stabilise with motion vectors (frames 1-12, reference frame 6)"
"$render" -x "$out/stabilize_motion.nk" -F 1-12
echo "render-sample: stabilised plates in $out/stabilized (previews in $out/preview)"
