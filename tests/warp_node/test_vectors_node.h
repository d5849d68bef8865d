// A synthetic upstream node for the warp node's tests: an image translated by (a, b) pixels per
// frame, with its exact motion vectors or smart vectors (on the flow node's cadence).
#pragma once

namespace velloran::testing {

// Registers the node class "WarpTestVectors" (once). Knobs: width, height, a, b, first, last,
// smart (bool), max_distance (largest smart distance), alpha (bool), nan_frame (vectors NaN there).
void registerTestVectorsNode();

// The image of the sequence at frame t, pixel (x, y): a smooth pattern moving by (a, b) per frame.
float testImageValue(int channel, float x, float y, float t, float a, float b);

}  // namespace velloran::testing
