// Vector chain accumulation: fetching the vector fields of every planned jump (smart vectors) or
// every frame (motion vectors) into stacks at processing resolution, reusing the stacks of the
// previous render kept in VectorCache (vector_cache.h) so that consecutive frames fetch only what
// is new. Layouts of the stacks: stack_types.h; their placement: gpu_memory.h.
#pragma once

#include <torch/torch.h>

#include "plugin_frame/debug_log.h"
#include "warp_node/jump_plan.h"
#include "warp_node/stack_types.h"
#include "warp_node/vector_cache.h"

namespace velloran {

// Brings a fetched float CPU batch [n, 2, H, W] to the device (half when `half`), negates it when
// asked and resizes it to the processing size (bilinear, corners not aligned, values scaled).
torch::Tensor read_vector_batch(const torch::Tensor& raw, torch::Device device, bool half, bool negate,
                                const ProcessingSize& ps);

// Builds the stacks for a frame that is not the reference frame, reusing and then replacing the
// cache. Clears `cache_invalid` when it discards the cache and sets it when a restored stack turns
// out too short. On abort the cache is left untouched and `aborted` is set. Debug lines go to `log`.
VectorStacks build_vector_stacks(const StackSettings& s, const TraversalPlans& plans,
                                 const ProcessingSize& ps, torch::Device device, VectorCache& cache,
                                 bool& cache_invalid, VectorSource& source, const DebugLog& log);

}  // namespace velloran
