// The values the vector stacks are built from and handed on with: what to fetch, the processing
// size, the render's settings and the stacks themselves.
//
// Stack entries are [1, 2, h, w] fields concatenated on dimension 0, channel 0 = u, channel 1 = v in
// pixels of the processing resolution, host orientation (v up), holding NEGATED displacements
// (motion vectors are negated when read, smart vectors are stored negated by the flow node).
//   motion vectors: entry k = field of frame lo + k, frames contiguous and ascending;
//   smart vectors: forward stacks [jump 0, ..., last jump, spare], backward stacks
//   [spare, last jump, ..., jump 0]; the spare entry is a zero field that no chain reads.
// Every entry carries a field id: a fetched field gets a new id, an entry kept from the cache keeps
// its id, the zero spare entry has id 0. Equal ids mean equal fields, which lets the chain cache
// (chain_cache.h) reuse work done on them by an earlier render.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <vector>

#include "plugin_frame/processing_size.h"

namespace velloran {

// One vector pair of one frame to read from an input-0 split.
struct FetchItem {
  int split = 0;
  int frame = 0;
  int distance = 0;  // 0 = motion vectors, else the smart-vector distance
  bool forward = true;
};

// Where the vectors come from (the host in the node, a fake in tests).
class VectorSource {
 public:
  virtual ~VectorSource() = default;
  // Float32 CPU tensor [n, 2, H, W] with the (u, v) pair of every item in order, H x W = the full
  // vector box. Returns an undefined tensor when the host aborted.
  virtual torch::Tensor fetch(const std::vector<FetchItem>& items) = 0;
};

// Ws = round(W * scale), Hs = round(H * scale) (halves away from zero) unless scale == 1.
ProcessingSize compute_processing_size(int64_t W, int64_t H, float process_scale);

struct StackSettings {
  int vector_format = 0;  // 0 motion vectors, 1 smart vectors
  int reference = 1;
  int current = 1;
  int preframes = 0;
  int postframes = 0;
  bool reference_matching = false;
  bool warp_map = true;
  bool use_caching = true;
  bool mixedprecision = true;
  bool cpu_render_fallback = true;
  float cpu_fallback_memfactor = 1.25f;
};

struct VectorStacks {
  torch::Tensor forward, backward;                  // either may be undefined when its chain is not needed
  std::vector<uint64_t> forward_ids, backward_ids;  // field id of every entry, as the stacks
  torch::Device device = torch::kCPU;
  torch::ScalarType precision = torch::kFloat32;
  int cache_frame = 0;  // motion vectors: the far end of the stacks
  bool restored = false;
  bool aborted = false;
};

}  // namespace velloran
