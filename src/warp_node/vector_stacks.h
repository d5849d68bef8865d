// Vector chain accumulation: fetching the vector fields of every planned jump (smart vectors) or
// every frame (motion vectors) into stacks at processing resolution, and reusing the stacks of the
// previous render through VectorCache so that consecutive frames fetch only what is new.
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

#include <climits>
#include <ostream>
#include <vector>

#include "warp_node/chain_cache.h"
#include "warp_node/jump_plan.h"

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

struct ProcessingSize {
  int64_t W = 0, H = 0;    // full-resolution vector box
  int64_t Ws = 0, Hs = 0;  // processing resolution
  float sx = 1, sy = 1;    // Ws / W, Hs / H
  bool scaled() const { return Ws != W || Hs != H || sx != 1 || sy != 1; }
};

// Ws = round(W * scale), Hs = round(H * scale) (halves away from zero) unless scale == 1.
ProcessingSize compute_processing_size(int64_t W, int64_t H, float processScale);

// Brings a fetched float CPU batch [n, 2, H, W] to the device (half when `half`), negates it when
// asked and resizes it to the processing size (bilinear, corners not aligned, values scaled).
torch::Tensor read_vector_batch(const torch::Tensor& raw, torch::Device device, bool half, bool negate,
                                const ProcessingSize& ps);

struct VectorCache {
  bool valid = false;
  int side = -1;           // 0: cached for current < reference, 1: current > reference, -1: none
  int cache_frame = -999;  // motion vectors: far end of the cached stacks
  int reference = INT_MIN;
  torch::Tensor forward, backward;         // stacks as stored, unblurred
  JumpPlan forward_jumps, backward_jumps;  // smart vectors: plans of the two stacks
  int vector_format = -1;
  std::vector<uint64_t> forward_ids, backward_ids;  // field id of every entry of the cached stacks
  uint64_t last_field_id = 0;                       // ids handed out so far
  ChainCache chains;                                // work on the cached fields (blurs, chain prefix)

  // Replaces the cached tensors with empty ones of the same dtype and device (frees their memory).
  void flush();
};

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

// Builds the stacks for a frame that is not the reference frame, reusing and then replacing the
// cache. Clears `cacheInvalid` when it discards the cache and sets it when a restored stack turns out
// too short. On abort the cache is left untouched and `aborted` is set. Debug lines go to `log`.
VectorStacks build_vector_stacks(const StackSettings& s, const TraversalPlans& plans,
                                 const ProcessingSize& ps, torch::Device device, VectorCache& cache,
                                 bool& cacheInvalid, VectorSource& source, std::ostream* log);

// Entries that compose the warp map (current -> reference) and the reference-matching map
// (reference -> current) from a stack of n entries.
std::vector<int64_t> warp_chain_entries(int vector_format, int current, int reference, int cache_frame,
                                        int64_t n);
std::vector<int64_t> reference_chain_entries(int vector_format, int current, int reference, int cache_frame,
                                             int64_t n);

// GPU placement rule: vectors of `bytes` may go to the GPU when bytes * factor < free bytes.
bool fits_on_gpu(uint64_t bytes, uint64_t free_bytes, double factor);

}  // namespace velloran
