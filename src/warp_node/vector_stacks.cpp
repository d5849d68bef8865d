#include "warp_node/vector_stacks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "warp_node/debug_log.h"
#include "warp_node/gpu_memory.h"

namespace velloran {

namespace F = torch::nn::functional;
using detail::debug_line;

ProcessingSize compute_processing_size(int64_t W, int64_t H, float processScale) {
  ProcessingSize ps;
  ps.W = ps.Ws = W;
  ps.H = ps.Hs = H;
  if (processScale != 1.0f) {
    ps.Ws = std::llround(static_cast<double>(W) * processScale);
    ps.Hs = std::llround(static_cast<double>(H) * processScale);
    ps.sx = static_cast<float>(ps.Ws) / static_cast<float>(W);
    ps.sy = static_cast<float>(ps.Hs) / static_cast<float>(H);
  }
  return ps;
}

torch::Tensor read_vector_batch(const torch::Tensor& raw, torch::Device device, bool half, bool negate,
                                const ProcessingSize& ps) {
  auto t = raw.to(device, /*non_blocking=*/raw.is_pinned());
  if (half) t = t.to(torch::kHalf);
  if (negate) t = -t;
  if (ps.scaled()) {
    t = F::interpolate(t, F::InterpolateFuncOptions()
                              .size(std::vector<int64_t>{ps.Hs, ps.Ws})
                              .mode(torch::kBilinear)
                              .align_corners(false));
    t = torch::stack({t.select(1, 0) * ps.sx, t.select(1, 1) * ps.sy}, 1);
  }
  return t;
}

void VectorCache::flush() {
  if (forward.defined()) forward = torch::empty({0}, forward.options());
  if (backward.defined()) backward = torch::empty({0}, backward.options());
  forward_ids.clear();
  backward_ids.clear();
  chains.clear();
}

bool fits_on_gpu(uint64_t bytes, uint64_t free_bytes, double factor) {
  // 64-bit product: a stack of a few GB times 1.25 must not wrap.
  const long double need = static_cast<long double>(bytes) * factor;
  return need < static_cast<long double>(free_bytes);
}

std::vector<int64_t> warp_chain_entries(int vector_format, int current, int reference, int cache_frame,
                                        int64_t n) {
  std::vector<int64_t> k;
  if (vector_format == 0) {
    if (current < reference)
      for (int64_t i = current - cache_frame; i <= n - 2; ++i) k.push_back(i);
    else
      for (int64_t i = current - reference; i >= 1; --i) k.push_back(i);
  } else {
    if (current < reference)
      for (int64_t i = 0; i <= n - 2; ++i) k.push_back(i);
    else
      for (int64_t i = n - 1; i >= 1; --i) k.push_back(i);
  }
  return k;
}

std::vector<int64_t> reference_chain_entries(int vector_format, int current, int reference, int cache_frame,
                                             int64_t n) {
  std::vector<int64_t> k;
  if (vector_format == 0) {
    if (current < reference)
      for (int64_t i = n - 1; i >= current - cache_frame + 1; --i) k.push_back(i);
    else
      for (int64_t i = 0; i <= current - reference - 1; ++i) k.push_back(i);
  } else {
    if (current < reference)
      for (int64_t i = n - 1; i >= 1; --i) k.push_back(i);
    else
      for (int64_t i = 0; i <= n - 2; ++i) k.push_back(i);
  }
  return k;
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Render-local state shared by the stack builders.
struct Builder {
  const StackSettings& s;
  const ProcessingSize& ps;
  torch::Device device;
  bool half;
  VectorSource& source;
  std::ostream* log;
  bool& cacheInvalid;
  int side;
  torch::Tensor* stacks[2];  // forward, backward stacks built so far (moved on CPU fallback)
  uint64_t& last_field_id;

  uint64_t new_field_id() { return ++last_field_id; }
  std::vector<uint64_t> new_field_ids(size_t n) {
    std::vector<uint64_t> ids(n);
    for (uint64_t& id : ids) id = new_field_id();
    return ids;
  }

  torch::ScalarType precision() const { return half ? torch::kHalf : torch::kFloat32; }

  torch::Tensor zero_field() const {
    return torch::zeros({1, 2, ps.Hs, ps.Ws}, torch::TensorOptions().dtype(precision()).device(device));
  }

  // Batch placement: vectors too large for the free GPU memory send this render to the CPU.
  void batch_placement(size_t items) {
    if (!device.is_cuda() || !s.cpu_render_fallback) return;
    const uint64_t bytes = static_cast<uint64_t>(items) * 2 * ps.W * ps.H * sizeof(float);
    debug_line(log, "[renderStripe]   Vector memory usage: ", bytes >> 20, " MB");
    prepare_gpu_memory_check();
    const uint64_t free_bytes = queryFreeGpuMemory().first;
    debug_line(log, "[renderStripe]   Free GPU memory: ", free_bytes >> 20, " MB");
    if (!fits_on_gpu(bytes, free_bytes, s.cpu_fallback_memfactor)) {
      debug_line(log, "[renderStripe]   Will fallback to CPU & RAM due to lack of GPU VRAM");
      to_cpu();
    } else {
      debug_line(log, "[renderStripe]   Will continue to process on GPU");
    }
  }

  void to_cpu() {
    device = torch::kCPU;
    half = false;
    for (torch::Tensor* t : stacks)
      if (t->defined()) *t = t->to(torch::kCPU, torch::kFloat32);
  }

  // Restore placement: restored stacks living on the CPU move to the GPU when they fit.
  void restore_placement() {
    if (!device.is_cuda() || !s.cpu_render_fallback) return;
    uint64_t bytes = 0;
    for (torch::Tensor* t : stacks)
      if (t->defined() && t->device().is_cpu()) bytes += t->numel() * t->element_size();
    debug_line(log, "[renderStripe]   Vector memory usage on CPU: ", bytes >> 20, " MB");
    prepare_gpu_memory_check();
    const uint64_t free_bytes = queryFreeGpuMemory().first;
    debug_line(log, "[renderStripe]   Free GPU memory: ", free_bytes >> 20, " MB");
    if (bytes == 0) {
      debug_line(log, "[renderStripe]   Will process on GPU (using GPU vectors)");
    } else if (fits_on_gpu(bytes, free_bytes, s.cpu_fallback_memfactor)) {
      debug_line(log, "[renderStripe]   Will process on GPU (moving CPU vectors over)");
      for (torch::Tensor* t : stacks)
        if (t->defined()) *t = t->to(device, precision());
    } else {
      debug_line(log,
                 "[renderStripe]   Will keep vectors on CPU & RAM as a fallback (because lack of GPU VRAM)");
      to_cpu();
    }
  }

  // Fetches and reads a batch; undefined on abort.
  torch::Tensor fetch(const std::vector<FetchItem>& items, bool negate) {
    if (items.empty()) return torch::Tensor();
    batch_placement(items.size());
    torch::Tensor raw = source.fetch(items);
    if (!raw.defined()) return raw;
    TORCH_CHECK(raw.dim() == 4 && raw.size(0) == static_cast<int64_t>(items.size()) && raw.size(1) == 2,
                "vector batch has shape ", raw.sizes(), " for ", items.size(), " vector pairs");
    return read_vector_batch(raw, device, half, negate, ps);
  }

  // Cached stacks come back on this render's device and precision.
  torch::Tensor adopt(const torch::Tensor& cached) const {
    if (!cached.defined() || cached.numel() == 0) return torch::Tensor();
    return cached.to(device, precision());
  }
};

// A stack built only to complete the cache is not handed to the render.
void drop_unneeded_stacks(VectorStacks& out, bool need_forward, bool need_backward) {
  if (!need_forward) {
    out.forward = torch::Tensor();
    out.forward_ids.clear();
  }
  if (!need_backward) {
    out.backward = torch::Tensor();
    out.backward_ids.clear();
  }
}

const char* stack_name(bool forwardStack) {
  return forwardStack ? "tensor_forward" : "tensor_backward";
}

// Reading the jumps of one smart-vector plan into a stack, keeping the jumps that the cached plan
// shares from the reference end. Returns false on abort.
bool build_smart_stack(Builder& b, const JumpPlan& plan, bool forwardStack, bool referenceStart,
                       bool restored, const torch::Tensor& cachedStack, const JumpPlan& cachedJumps,
                       const std::vector<uint64_t>& cachedIds, torch::Tensor& out,
                       std::vector<uint64_t>& outIds) {
  std::ostream* log = b.log;
  const size_t L = plan.size();
  std::vector<torch::Tensor> entries(L);
  std::vector<uint64_t> ids(L, 0);
  if (restored && cachedStack.defined() && cachedStack.numel() > 0) {
    debug_line(log,
               "[renderStripe] CACHE - Restored cache needs to be narrowed down to the common path jumps");
    const int64_t nc = cachedStack.size(0);
    const size_t Lc = cachedJumps.size();
    if (nc < static_cast<int64_t>(Lc) + 1) {
      debug_line(log, "[renderStripe] CACHE - ", stack_name(forwardStack),
                 " size is too small, invalidating cache!");
      b.cacheInvalid = true;
    } else {
      // Cached jumps in plan order (the spare entry dropped).
      torch::Tensor cachedOrder =
          forwardStack
              ? cachedStack.narrow(0, 0, static_cast<int64_t>(Lc))
              : cachedStack.narrow(0, nc - static_cast<int64_t>(Lc), static_cast<int64_t>(Lc)).flip(0);
      const char* tag = forwardStack ? "   < frame fw: " : "   < frame bw: ";
      const char* ctag = forwardStack ? ", channel fw: " : ", channel bw: ";
      size_t m = 0;
      // Jumps are shared only as a run from the reference end: a jump is the same when it starts
      // from the same frame with the same distance, and every jump nearer the reference matched.
      for (size_t i = 0; i < std::min(L, Lc); ++i) {
        const size_t j = referenceStart ? i : L - 1 - i;
        const size_t jc = referenceStart ? i : Lc - 1 - i;
        debug_line(log, "[renderStripe] CACHE - ", i, tag, plan.from[j], ctag, plan.distance[j]);
        debug_line(log, "[renderStripe] CACHE - ", i, "         comparing: ", plan.distance[j], " and ",
                   cachedJumps.distance[jc]);
        if (plan.from[j] != cachedJumps.from[jc] || plan.distance[j] != cachedJumps.distance[jc]) break;
        entries[j] = cachedOrder.narrow(0, static_cast<int64_t>(jc), 1);
        const size_t stackIndex = forwardStack ? jc : static_cast<size_t>(nc) - 1 - jc;
        ids[j] = cachedIds.size() == static_cast<size_t>(nc) ? cachedIds[stackIndex] : b.new_field_id();
        ++m;
        const int lands = cachedJumps.from[jc] + (b.side == 1 ? 1 : -1) * cachedJumps.distance[jc];
        if (referenceStart && lands == b.s.current) {
          debug_line(log, "[renderStripe] CACHE - Matching fully to current frame ", b.s.current,
                     " (cache retrieval)");
          break;
        }
      }
      const bool laterForward = forwardStack && b.side == 0;
      debug_line(log,
                 laterForward ? "[renderStripe] CACHE - Common path jumps match from offset index: "
                              : "[renderStripe] CACHE - Common path jumps match to offset index: ",
                 m);
      if (m > 0) {
        debug_line(log, "[renderStripe] CACHE - Will narrow ", stack_name(forwardStack));
        debug_line(log, "[renderStripe] CACHE - ", stack_name(forwardStack),
                   " shape (source): ", cachedStack.sizes());
        debug_line(log, "[renderStripe] CACHE - ", stack_name(forwardStack), " shape (narrowed): ",
                   std::vector<int64_t>{static_cast<int64_t>(m) + (referenceStart ? 0 : 1), 2,
                                        cachedStack.size(2), cachedStack.size(3)});
        const size_t anchorIndex = referenceStart ? m - 1 : L - m;
        debug_line(log, "[renderStripe] CACHE - Matching frame number ", plan.from[anchorIndex],
                   " from narrowed cache, break.");
      }
    }
  }

  std::vector<FetchItem> items;
  std::vector<size_t> slots;
  for (size_t j = 0; j < L; ++j) {
    if (entries[j].defined()) continue;
    items.push_back({plan.input[j], plan.from[j], plan.distance[j], forwardStack});
    slots.push_back(j);
  }
  debug_line(log, "[renderStripe] CACHE - valid_frames_count (raw) ", L);
  debug_line(log, "[renderStripe] CACHE - valid_frames_count (adjusted) ", items.size());
  for (const FetchItem& it : items)
    debug_line(log,
               forwardStack ? "[renderStripe]   < frame fw: " : "[renderStripe]   < frame bw: ", it.frame,
               ", input: ", it.split, forwardStack ? ", channel fw: " : ", channel bw: ", it.distance);
  if (!items.empty()) {
    torch::Tensor batch = b.fetch(items, /*negate=*/false);
    if (!batch.defined()) return false;
    for (size_t i = 0; i < slots.size(); ++i) {
      entries[slots[i]] = batch.narrow(0, static_cast<int64_t>(i), 1);
      ids[slots[i]] = b.new_field_id();
    }
  }

  std::vector<torch::Tensor> ordered;
  for (auto& e : entries) ordered.push_back(e.to(b.device, b.precision()));
  torch::Tensor spare = b.zero_field();
  const char* padBefore = restored
                              ? "[renderStripe] padding with an extra dummy frame (restored_cache, before): "
                              : "[renderStripe] padding with an extra dummy frame (before): ";
  const char* padAfter = restored
                             ? "[renderStripe] padding with an extra dummy frame (restored_cache, after): "
                             : "[renderStripe] padding with an extra dummy frame (after): ";
  if (ordered.empty()) {
    out = spare;
    outIds = {0};
    return true;
  }
  torch::Tensor jumps = torch::cat(ordered, 0);
  debug_line(log, padBefore, jumps.sizes());
  out = forwardStack ? torch::cat({jumps, spare}, 0) : torch::cat({spare, jumps.flip(0)}, 0);
  outIds = ids;
  if (forwardStack) {
    outIds.push_back(0);
  } else {
    std::reverse(outIds.begin(), outIds.end());
    outIds.insert(outIds.begin(), 0);
  }
  debug_line(log, padAfter, out.sizes());
  return true;
}

}  // namespace

VectorStacks build_vector_stacks(const StackSettings& s, const TraversalPlans& plans,
                                 const ProcessingSize& ps, torch::Device device, VectorCache& cache,
                                 bool& cacheInvalid, VectorSource& source, std::ostream* log) {
  VectorStacks out;
  const bool smart = s.vector_format == 1;
  const int side = s.current < s.reference ? 0 : 1;
  // The forward stack serves reference matching after the reference frame and the warp map before it.
  const bool need_forward = side == 1 ? s.reference_matching : s.warp_map;
  const bool need_backward = side == 1 ? s.warp_map : s.reference_matching;

  bool extend = smart || (side == 0 ? s.current < cache.cache_frame : s.current > cache.cache_frame);
  if (side != cache.side) {
    debug_line(log, "[renderStripe] CACHE - swapped side, throwing cache");
    cache.valid = false;
    extend = false;
  }
  if (cacheInvalid || !s.use_caching) {
    if (cacheInvalid) debug_line(log, "[renderStripe] CACHE - INVALIDATE CACHE");
    cache.valid = false;
    extend = false;
    cacheInvalid = false;
  }
  // A cache made for another vector format, reference frame or processing size cannot be reused,
  // whatever the flags say (scripts may change these without a panel event).
  auto fits = [&](const torch::Tensor& t, bool needed) {
    if (!needed) return true;
    return t.defined() && t.dim() == 4 && t.size(0) > 0 && t.size(2) == ps.Hs && t.size(3) == ps.Ws;
  };
  if (cache.vector_format != s.vector_format || cache.reference != s.reference ||
      !fits(cache.forward, need_forward) || !fits(cache.backward, need_backward)) {
    cache.valid = false;
    extend = false;
  }

  Builder b{s,   ps,           device, s.mixedprecision && !device.is_cpu(), source,
            log, cacheInvalid, side,   {&out.forward, &out.backward},        cache.last_field_id};
  // Ids of cached entries, or fresh ones when they do not describe the cached stack.
  auto cachedIds = [&](const torch::Tensor& stack, const std::vector<uint64_t>& ids) {
    const size_t n = stack.defined() && stack.dim() == 4 ? static_cast<size_t>(stack.size(0)) : 0;
    return ids.size() == n ? ids : b.new_field_ids(n);
  };
  const auto t0 = Clock::now();

  if (!smart && cache.valid && !extend) {
    debug_line(log, "[renderStripe] CACHE - there is a cache to use, current frame: ", s.current,
               ", cached up to cache_frame: ", cache.cache_frame);
    out.forward = need_forward ? b.adopt(cache.forward) : torch::Tensor();
    out.backward = need_backward ? b.adopt(cache.backward) : torch::Tensor();
    out.forward_ids = cachedIds(out.forward, cache.forward_ids);
    out.backward_ids = cachedIds(out.backward, cache.backward_ids);
    out.cache_frame = cache.cache_frame;
    out.device = b.device;
    out.precision = b.precision();
    return out;
  }

  if (extend) {
    if (smart)
      debug_line(log, "[renderStripe] CACHE - need cache addition");
    else
      debug_line(log, "[renderStripe] CACHE - need cache addition, cache_frame: ", cache.cache_frame);
    out.forward = need_forward ? b.adopt(cache.forward) : torch::Tensor();
    out.backward = need_backward ? b.adopt(cache.backward) : torch::Tensor();
    debug_line(log, "[renderStripe] CACHE - restored vectors from current cache to append to");
    out.restored = true;
    b.restore_placement();
    if (out.forward.defined())
      debug_line(log, "[renderStripe] CACHE - restored tensor_forward shape: ", out.forward.sizes(),
                 ", device: ", out.forward.device());
    if (out.backward.defined())
      debug_line(log, "[renderStripe] CACHE - restored tensor_backward shape: ", out.backward.sizes(),
                 ", device: ", out.backward.device());
    cache.valid = false;
  }
  debug_line(log, side == 1 ? "[renderStripe] Start to retrieve earlier frames"
                            : "[renderStripe] Start to retrieve later frames");

  if (smart) {
    const JumpPlan& fwPlan = side == 1 ? plans.earlierForwardPlan : plans.laterForwardPlan;
    const JumpPlan& bwPlan = side == 1 ? plans.earlierBackwardPlan : plans.laterBackwardPlan;
    torch::Tensor cachedFw = out.forward, cachedBw = out.backward;
    if (need_forward &&
        !build_smart_stack(b, fwPlan, true, side == 1, out.restored, cachedFw, cache.forward_jumps,
                           cache.forward_ids, out.forward, out.forward_ids)) {
      out.aborted = true;
      return out;
    }
    if (need_backward &&
        !build_smart_stack(b, bwPlan, false, side == 0, out.restored, cachedBw, cache.backward_jumps,
                           cache.backward_ids, out.backward, out.backward_ids)) {
      out.aborted = true;
      return out;
    }
    drop_unneeded_stacks(out, need_forward, need_backward);
    debug_line(log, "[renderStripe]   Earlier frames allocation time: ", ms_since(t0), "ms");
    debug_line(log, "[renderStripe] CACHE - updating cache");
    cache.forward = out.forward;
    cache.backward = out.backward;
    cache.forward_ids = out.forward_ids;
    cache.backward_ids = out.backward_ids;
    cache.forward_jumps = need_forward ? fwPlan : JumpPlan();
    cache.backward_jumps = need_backward ? bwPlan : JumpPlan();
    out.cache_frame = s.current;
  } else {
    // Motion vectors: one entry per frame, frames contiguous from the low end.
    int lo, hi;
    if (out.restored) {
      lo = side == 1 ? cache.cache_frame + 1 : s.current;
      hi = side == 1 ? s.current : cache.cache_frame - 1;
    } else {
      lo = std::min(s.current, s.reference);
      hi = std::max(s.current, s.reference);
    }
    auto splitOf = [&](int frame) {
      if (frame == s.current) return 0;
      return frame < s.current ? s.current - frame : s.preframes + (frame - s.current);
    };
    for (int pass = 0; pass < 2; ++pass) {
      const bool forward = pass == 0;
      if (!(forward ? need_forward : need_backward)) continue;
      std::vector<FetchItem> items;
      for (int f = lo; f <= hi; ++f) {
        items.push_back({splitOf(f), f, 0, forward});
        debug_line(log, forward ? "[renderStripe]   < frame fw: " : "[renderStripe]   < frame bw: ", f,
                   ", input: ", splitOf(f));
      }
      const auto tb = Clock::now();
      torch::Tensor batch = b.fetch(items, /*negate=*/true);
      if (!batch.defined()) {
        out.aborted = true;
        return out;
      }
      torch::Tensor& stack = forward ? out.forward : out.backward;
      std::vector<uint64_t>& ids = forward ? out.forward_ids : out.backward_ids;
      std::vector<uint64_t> batchIds = b.new_field_ids(items.size());
      if (out.restored && stack.defined()) {
        std::vector<uint64_t> kept = cachedIds(stack, forward ? cache.forward_ids : cache.backward_ids);
        stack = side == 1 ? torch::cat({stack.to(b.device, b.precision()), batch}, 0)
                          : torch::cat({batch, stack.to(b.device, b.precision())}, 0);
        const std::vector<uint64_t>& low = side == 1 ? kept : batchIds;
        const std::vector<uint64_t>& high = side == 1 ? batchIds : kept;
        ids = low;
        ids.insert(ids.end(), high.begin(), high.end());
      } else {
        stack = batch;
        ids = batchIds;
      }
      debug_line(log,
                 forward ? "[renderStripe] tensor_forward shape earlier: "
                         : "[renderStripe] tensor_backward shape earlier: ",
                 stack.sizes());
      debug_line(log,
                 forward ? "[renderStripe]   Earlier frames allocation time forward: "
                         : "[renderStripe]   Earlier frames allocation time backward: ",
                 ms_since(tb), "ms");
    }
    drop_unneeded_stacks(out, need_forward, need_backward);
    debug_line(log, "[renderStripe] CACHE - updating cache");
    cache.forward = out.forward;
    cache.backward = out.backward;
    cache.forward_ids = out.forward_ids;
    cache.backward_ids = out.backward_ids;
    cache.cache_frame = s.current;
    out.cache_frame = s.current;
  }
  cache.side = side;
  cache.reference = s.reference;
  cache.vector_format = s.vector_format;
  cache.valid = true;
  out.device = b.device;
  out.precision = b.precision();
  if (out.forward.defined())
    debug_line(log, "[renderStripe] tensor_forward shape: ", out.forward.sizes(), " on ",
               out.forward.device());
  if (out.backward.defined())
    debug_line(log, "[renderStripe] tensor_backward shape: ", out.backward.sizes(), " on ",
               out.backward.device());
  return out;
}

}  // namespace velloran
