// Output modes and stabilize methods of the warp node, and which vector chains each one needs.
#pragma once

namespace velloran {

enum OutputMode { kWarpedSrc = 0, kStmapWarp = 1, kStabilizedSrc = 2, kStmapInverse = 3 };
enum StabilizeMethod { kPrioRoundTrip = 0, kPrioReferenceMatching = 1, kHybridMethod = 2 };
enum VectorFormat { kMotionVectors = 0, kSmartVectors = 1 };

inline bool isStabilizeMode(int outputMode) {
  return outputMode == kStabilizedSrc || outputMode == kStmapInverse;
}
inline bool isStmapMode(int outputMode) {
  return outputMode == kStmapWarp || outputMode == kStmapInverse;
}

// Chain from the reference frame to the current frame (maps reference pixels into the current frame).
inline bool referenceMatchingNeeded(int outputMode, int stabilizeMethod) {
  return isStabilizeMode(outputMode) &&
         (stabilizeMethod == kPrioReferenceMatching || stabilizeMethod == kHybridMethod);
}

// Chain from the current frame to the reference frame (maps current pixels into the reference frame).
inline bool warpMapNeeded(int outputMode, int stabilizeMethod) {
  return !isStabilizeMode(outputMode) || stabilizeMethod == kPrioRoundTrip ||
         stabilizeMethod == kHybridMethod;
}

}  // namespace velloran
