// Output modes and stabilize methods of the warp node, and which vector chains each one needs.
#pragma once

namespace velloran {

enum OutputMode { kWarpedSrc = 0, kStmapWarp = 1, kStabilizedSrc = 2, kStmapInverse = 3 };
enum StabilizeMethod { kPrioRoundTrip = 0, kPrioReferenceMatching = 1, kHybridMethod = 2 };
enum VectorFormat { kMotionVectors = 0, kSmartVectors = 1 };

inline bool is_stabilize_mode(int output_mode) {
  return output_mode == kStabilizedSrc || output_mode == kStmapInverse;
}
inline bool is_stmap_mode(int output_mode) {
  return output_mode == kStmapWarp || output_mode == kStmapInverse;
}

// Chain from the reference frame to the current frame (maps reference pixels into the current frame).
inline bool reference_matching_needed(int output_mode, int stabilize_method) {
  return is_stabilize_mode(output_mode) &&
         (stabilize_method == kPrioReferenceMatching || stabilize_method == kHybridMethod);
}

// Chain from the current frame to the reference frame (maps current pixels into the reference frame).
inline bool warp_map_needed(int output_mode, int stabilize_method) {
  return !is_stabilize_mode(output_mode) || stabilize_method == kPrioRoundTrip ||
         stabilize_method == kHybridMethod;
}

}  // namespace velloran
