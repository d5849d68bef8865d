#include "warp_node/vector_cache.h"

#include "plugin_frame/debug_log.h"

namespace velloran {

bool VectorCache::reference_changed(uint64_t hash) {
  if (hash == reference_hash) return false;
  reference_hash = hash;
  return true;
}

VectorCache::Use VectorCache::plan_use(const StackSettings& s, const ProcessingSize& ps, bool need_forward,
                                       bool need_backward, bool& cache_invalid, const DebugLog& log) {
  const bool smart = s.vector_format == 1;
  const int new_side = s.current < s.reference ? 0 : 1;
  // Smart-vector stacks are always narrowed and extended; motion-vector stacks only grow away from
  // the reference frame.
  bool extend = smart || (new_side == 0 ? s.current < cache_frame : s.current > cache_frame);
  if (new_side != side) {
    log.line("[renderStripe] CACHE - swapped side, throwing cache");
    valid = false;
    extend = false;
  }
  if (cache_invalid || !s.use_caching) {
    if (cache_invalid) log.line("[renderStripe] CACHE - INVALIDATE CACHE");
    valid = false;
    extend = false;
    cache_invalid = false;
  }
  // A cache made for another vector format, reference frame or processing size cannot be reused,
  // whatever the flags say (scripts may change these without a panel event).
  auto fits = [&](const torch::Tensor& t, bool needed) {
    if (!needed) return true;
    return t.defined() && t.dim() == 4 && t.size(0) > 0 && t.size(2) == ps.Hs && t.size(3) == ps.Ws;
  };
  if (vector_format != s.vector_format || reference != s.reference || !fits(forward, need_forward) ||
      !fits(backward, need_backward)) {
    valid = false;
    extend = false;
  }
  Use use;
  use.as_is = !smart && valid && !extend;
  use.extend = extend;
  // Extending consumes the stored stacks: until the render stores its own, nothing is valid.
  if (extend) valid = false;
  return use;
}

void VectorCache::store(const VectorStacks& stacks, const StackSettings& s, const JumpPlan* forward_plan,
                        const JumpPlan* backward_plan) {
  forward = stacks.forward;
  backward = stacks.backward;
  forward_ids = stacks.forward_ids;
  backward_ids = stacks.backward_ids;
  if (s.vector_format == 1) {
    forward_jumps = forward_plan ? *forward_plan : JumpPlan();
    backward_jumps = backward_plan ? *backward_plan : JumpPlan();
  } else {
    cache_frame = s.current;
  }
  side = s.current < s.reference ? 0 : 1;
  reference = s.reference;
  vector_format = s.vector_format;
  valid = true;
}

void VectorCache::flush() {
  if (forward.defined()) forward = torch::empty({0}, forward.options());
  if (backward.defined()) backward = torch::empty({0}, backward.options());
  forward_ids.clear();
  backward_ids.clear();
  forward_room = backward_room = StackRoom();
  forward_buffers = backward_buffers = StackBuffers();
  chains.clear();
}

std::vector<uint64_t> VectorCache::new_field_ids(size_t n) {
  std::vector<uint64_t> ids(n);
  for (uint64_t& id : ids) id = new_field_id();
  return ids;
}

std::vector<uint64_t> VectorCache::ids_of(const torch::Tensor& stack, const std::vector<uint64_t>& ids) {
  const size_t n = stack.defined() && stack.dim() == 4 ? static_cast<size_t>(stack.size(0)) : 0;
  return ids.size() == n ? ids : new_field_ids(n);
}

}  // namespace velloran
