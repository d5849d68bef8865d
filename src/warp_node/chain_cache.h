// Chain composition that reuses the work of the previous render on the same fields.
//
// Consecutive frames of a sequence share most of their vector fields (the vector cache keeps them,
// with their field ids, see vector_stacks.h). Two results depend on those fields alone and are kept:
//   - the pre-blurred field of every stack entry, keyed by field id;
//   - the reference-matching chain, which starts at the reference frame: when the previous render's
//     chain is the beginning of this one (same field ids in the same order), this render continues
//     from the previous map instead of composing again from the identity.
// The results equal a fresh composition up to float rounding.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velloran {

struct ChainCache {
  // Settings the kept results were made with; any change drops them.
  double pre_blur = -1;
  torch::ScalarType stack_type = torch::kFloat32;
  torch::Device device = torch::kCPU;
  int64_t h = 0, w = 0;
  // field id -> blurred field [1, 2, h, w]; float32 fields on the CPU in paired_field form
  // (field_sampling.h), which only the chain steps read
  std::unordered_map<uint64_t, torch::Tensor> blurred;
  std::vector<uint64_t> prefix_ids;  // field ids of the reference-matching chain, in chain order
  torch::Tensor prefix_map;          // its position map [1, 2, h, w] float32

  void clear();
  // Drops blurred fields whose ids are in none of `stacks`.
  void retain(const std::vector<const std::vector<uint64_t>*>& stacks);
};

// Entries of a stack of n entries that compose the warp map (current -> reference) and the
// reference-matching map (reference -> current), in chain order (stack layouts: stack_types.h).
std::vector<int64_t> warp_chain_entries(int vector_format, int current, int reference, int cache_frame,
                                        int64_t n);
std::vector<int64_t> reference_chain_entries(int vector_format, int current, int reference, int cache_frame,
                                             int64_t n);

// Work done by one compose_chain_cached call.
struct ChainWork {
  int64_t steps = 0;    // grid samples composed (chain length minus the steps continued from)
  int64_t blurred = 0;  // entries blurred
};

// composeChain of `entries` of `stack` [n, 2, h, w] (ids[k] is the field id of entry k), each entry
// first blurred by gaussianBlurRadius(pre_blur) when pre_blur > 0. With `referenceChain` the result
// may continue the cached chain and becomes the cached chain. Returns the map [1, 2, h, w] float32.
torch::Tensor compose_chain_cached(const torch::Tensor& stack, const std::vector<uint64_t>& ids,
                                   const std::vector<int64_t>& entries, double pre_blur, bool referenceChain,
                                   ChainCache& cache, ChainWork* work = nullptr);

}  // namespace velloran
