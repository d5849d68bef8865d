// The warp node's vector cache: the stacks of the last render, what they were built for, and the
// decision whether the next render may reuse them. Kept by the node between renders; the render
// replaces it as a whole (vector_stacks.h), validation reports upstream changes at the reference
// frame, the panel's flush button empties it.
#pragma once

#include <torch/torch.h>

#include <climits>
#include <cstdint>
#include <vector>

#include "plugin_frame/debug_log.h"
#include "warp_node/chain_cache.h"
#include "warp_node/jump_plan.h"
#include "warp_node/stack_growth.h"
#include "warp_node/stack_types.h"

namespace velloran {

struct VectorCache {
  bool valid = false;
  int side = -1;           // 0: cached for current < reference, 1: current > reference, -1: none
  int cache_frame = -999;  // motion vectors: far end of the cached stacks
  int reference = INT_MIN;
  torch::Tensor forward, backward;         // stacks as stored, unblurred
  JumpPlan forward_jumps, backward_jumps;  // smart vectors: plans of the two stacks
  int vector_format = -1;
  std::vector<uint64_t> forward_ids, backward_ids;  // field id of every entry of the cached stacks
  StackRoom forward_room, backward_room;            // motion vectors: where the stacks grow
  StackBuffers forward_buffers, backward_buffers;   // smart vectors: what the stacks are built in
  uint64_t last_field_id = 0;                       // ids handed out so far
  ChainCache chains;                                // work on the cached fields (blurs, chain prefix)

  static constexpr uint64_t kNoHash = ~uint64_t(0);
  uint64_t reference_hash = kNoHash;  // host hash of the vectors at the reference frame, last seen

  // Validation saw the vectors at the reference frame hash to `hash`: true (and remembered) when
  // that differs from the last hash seen, so that the cache must go.
  bool reference_changed(uint64_t hash);
  // Validation cannot track the reference frame (caching off, vector input disconnected).
  void forget_reference() { reference_hash = kNoHash; }

  // How a render starts: from the cached stacks as they are (motion vectors with the current frame
  // inside the cached range), by extending them, or from nothing.
  struct Use {
    bool as_is = false;
    bool extend = false;
  };
  // The reuse decision for a render with settings `s`. Clears `cache_invalid` when it discards the
  // cache because of it; a cache made for another side, vector format, reference frame or
  // processing size is never reused. Debug lines go to `log`.
  Use plan_use(const StackSettings& s, const ProcessingSize& ps, bool need_forward, bool need_backward,
               bool& cache_invalid, const DebugLog& log);

  // Stores the stacks of a render. Smart vectors pass the plans the two stacks were built from
  // (null when a stack was not needed); motion vectors pass none and the cache reaches `s.current`.
  void store(const VectorStacks& stacks, const StackSettings& s, const JumpPlan* forward_plan,
             const JumpPlan* backward_plan);

  // The reference frame was rendered: no side is cached any more.
  void forget_side() {
    side = -1;
    valid = false;
  }

  // Replaces the cached tensors with empty ones of the same dtype and device (frees their memory).
  void flush();

  uint64_t new_field_id() { return ++last_field_id; }
  std::vector<uint64_t> new_field_ids(size_t n);
  // `ids` when they describe every entry of `stack`, else fresh ids for its entries.
  std::vector<uint64_t> ids_of(const torch::Tensor& stack, const std::vector<uint64_t>& ids);
};

}  // namespace velloran
