/*
 * Builds the forward and backward stacks of vector fields for one frame and refetches only what
 * the cache cannot supply. The cache first decides whether its stacks serve as they are, can be
 * extended, or must be built anew. Smart vectors are then assembled jump by jump from matching
 * cached entries and fetched ones, motion vectors by joining new frames to one end of the old
 * stack. Both fetch through Builder, whose memory check may move the placement to the CPU, so
 * device and precision are asked for again after a fetch. The cache is stored only once the needed
 * directions have succeeded.
 */
#include "warp_node/vector_stacks.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "plugin_frame/debug_log.h"
#include "warp_node/gpu_memory.h"
#include "warp_node/split_layout.h"
#include "warp_node/stack_growth.h"

namespace velloran {

namespace F = torch::nn::functional;

torch::Tensor read_vector_batch(const torch::Tensor& raw, torch::Device device, bool half, bool negate,
                                const ProcessingSize& ps) {
  // An asynchronous copy is requested only from pinned memory.
  auto t = raw.to(device, /*non_blocking=*/raw.is_pinned());
  if (half) t = t.to(torch::kHalf);
  // The conversions hand back the same tensor when device and type already match, so an unscaled
  // result can share memory with `raw`. Negation therefore makes a new tensor here instead of
  // writing in place.
  if (!ps.scaled()) return negate ? -t : t;
  t = F::interpolate(t, F::InterpolateFuncOptions()
                            .size(std::vector<int64_t>{ps.Hs, ps.Ws})
                            .mode(torch::kBilinear)
                            .align_corners(false));
  // Negation is exact and commutes with the resize's weighted sums, so it rides on the scale factors
  // instead of costing a pass over the full-resolution fields. The resize's result is this batch's own,
  // so the factors apply in place.
  const float sign = negate ? -1.0f : 1.0f;
  // Displacements shrink with the picture: at sx 0.5 a horizontal value of 8 becomes 4, or -4 when
  // negated.
  t.select(1, 0).mul_(sign * ps.sx);
  t.select(1, 1).mul_(sign * ps.sy);
  return t;
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Render-local state shared by the stack builders.
struct Builder {
  // The reference members and the pointers in `stacks` belong to the running build_vector_stacks
  // call, so a Builder must not outlive it.
  const StackSettings& s;
  const ProcessingSize& ps;
  StackPlacement& placement;
  VectorSource& source;
  const DebugLog& log;
  bool& cache_invalid;
  // 0 when the current frame lies before the reference, 1 when it lies after; this decides which
  // end of a stack is nearest the reference.
  int side;
  std::vector<torch::Tensor*> stacks;  // forward, backward stacks built so far (moved on CPU fallback)
  VectorCache& cache;

  torch::Device device() const { return placement.device(); }
  torch::ScalarType precision() const { return placement.precision(); }

  torch::Tensor zero_field() const {
    return torch::zeros({1, 2, ps.Hs, ps.Ws}, torch::TensorOptions().dtype(precision()).device(device()));
  }

  static constexpr size_t kPairsPerFetch = 8;

  // Fetches and reads a batch; undefined on abort. At a process scale the pairs are fetched and read
  // down a few at a time, so that a long motion-vector stack never holds all of its full-resolution
  // fields at once (51 pairs of a 1080p frame are 850 MB before the resize).
  torch::Tensor fetch(const std::vector<FetchItem>& items, bool negate) {
    // An empty request gives the same undefined tensor as an abort, so a caller with nothing to
    // fetch has to skip the call.
    if (items.empty()) return torch::Tensor();
    // Checks the whole batch at full resolution in float, before anything is fetched and before
    // the device is chosen for reading. One 1920 x 1080 pair counts 2 * 1920 * 1080 * 4 =
    // 16,588,800 bytes; the leading cast keeps the product in 64 bits.
    placement.check_batch(static_cast<uint64_t>(items.size()) * 2 * ps.W * ps.H * sizeof(float), stacks);
    // With scaling, 51 pairs become six fetches of 8 and one of 3; without it a single fetch takes
    // them all.
    const size_t chunk = ps.scaled() ? kPairsPerFetch : items.size();
    std::vector<torch::Tensor> parts;
    for (size_t begin = 0; begin < items.size(); begin += chunk) {
      const std::vector<FetchItem> some(
          items.begin() + static_cast<std::ptrdiff_t>(begin),
          items.begin() + static_cast<std::ptrdiff_t>(std::min(begin + chunk, items.size())));
      torch::Tensor raw = source.fetch(some);
      // An abort in a later chunk also discards the chunks already read.
      if (!raw.defined()) return raw;
      // Callers match batch entries to their items by position, so a wrong count must stop here
      // rather than shift fields onto other frames.
      TORCH_CHECK(raw.dim() == 4 && raw.size(0) == static_cast<int64_t>(some.size()) && raw.size(1) == 2,
                  "vector batch has shape ", raw.sizes(), " for ", some.size(), " vector pairs");
      parts.push_back(read_vector_batch(raw, device(), placement.half(), negate, ps));
    }
    // A single chunk is returned directly, which spares the copy of a concatenation.
    return parts.size() == 1 ? parts.front() : torch::cat(parts, 0);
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
  // `entries` and `ids` stay in plan order until the final assembly. Cached fields fill their
  // slots first, the fetch fills those still undefined, and the spare entry is added last.
  // `referenceStart` tells whether jump 0 leaves from the reference or the last jump arrives
  // there.
  const DebugLog& log = b.log;
  const size_t L = plan.size();
  std::vector<torch::Tensor> entries(L);
  std::vector<uint64_t> ids(L, 0);
  if (restored && cachedStack.defined() && cachedStack.numel() > 0) {
    log.line("[renderStripe] CACHE - Restored cache needs to be narrowed down to the common path jumps");
    const int64_t nc = cachedStack.size(0);
    const size_t Lc = cachedJumps.size();
    // A usable stack holds one entry per cached jump plus the spare, so 4 jumps need at least 5
    // entries. A shorter one sets the caller's flag and leaves every slot empty, and the whole
    // plan is fetched.
    if (nc < static_cast<int64_t>(Lc) + 1) {
      log.line("[renderStripe] CACHE - ", stack_name(forwardStack),
               " size is too small, invalidating cache!");
      b.cache_invalid = true;
    } else {
      const char* tag = forwardStack ? "   < frame fw: " : "   < frame bw: ";
      const char* ctag = forwardStack ? ", channel fw: " : ", channel bw: ";
      size_t m = 0;
      // Jumps are shared only as a run from the reference end: a jump is the same when it starts
      // from the same frame with the same distance, and every jump nearer the reference matched.
      for (size_t i = 0; i < std::min(L, Lc); ++i) {
        // Both plans are walked from the reference end. When that is the tail, L = 5 and Lc = 3
        // compare jump 4 with 2, then 3 with 1, then 2 with 0.
        const size_t j = referenceStart ? i : L - 1 - i;
        const size_t jc = referenceStart ? i : Lc - 1 - i;
        log.line("[renderStripe] CACHE - ", i, tag, plan.from[j], ctag, plan.distance[j]);
        log.line("[renderStripe] CACHE - ", i, "         comparing: ", plan.distance[j], " and ",
                 cachedJumps.distance[jc]);
        if (plan.from[j] != cachedJumps.from[jc] || plan.distance[j] != cachedJumps.distance[jc]) break;
        // Cached jump jc in plan order sits at jc in a forward stack and counts from the end in a
        // backward one (whose spare entry comes first).
        const size_t stackIndex = forwardStack ? jc : static_cast<size_t>(nc) - 1 - jc;
        // A view into the cached stack, not yet a copy. With nc = 4 and three cached jumps,
        // backward jump 0 is at index 3 and jump 2 at index 1, behind the spare at 0.
        entries[j] = cachedStack.narrow(0, static_cast<int64_t>(stackIndex), 1);
        // Ids carry over only if the list has one per stack entry; otherwise the field gets a new
        // id, since the index could point at the wrong one.
        ids[j] = cachedIds.size() == static_cast<size_t>(nc) ? cachedIds[stackIndex] : b.cache.new_field_id();
        ++m;
        // Jumps from the reference go up on side 1 and down on side 0: from 100 by 4 they land on
        // 104 or 96. Landing on the current frame completes the chain, so the search ends there.
        const int lands = cachedJumps.from[jc] + (b.side == 1 ? 1 : -1) * cachedJumps.distance[jc];
        if (referenceStart && lands == b.s.current) {
          log.line("[renderStripe] CACHE - Matching fully to current frame ", b.s.current,
                   " (cache retrieval)");
          break;
        }
      }
      const bool laterForward = forwardStack && b.side == 0;
      log.line(laterForward ? "[renderStripe] CACHE - Common path jumps match from offset index: "
                            : "[renderStripe] CACHE - Common path jumps match to offset index: ",
               m);
      // This block only logs, as the shared entries were already taken in the loop.
      if (m > 0) {
        log.line("[renderStripe] CACHE - Will narrow ", stack_name(forwardStack));
        log.line("[renderStripe] CACHE - ", stack_name(forwardStack),
                 " shape (source): ", cachedStack.sizes());
        log.line("[renderStripe] CACHE - ", stack_name(forwardStack), " shape (narrowed): ",
                 std::vector<int64_t>{static_cast<int64_t>(m) + (referenceStart ? 0 : 1), 2,
                                      cachedStack.size(2), cachedStack.size(3)});
        // Index of the matched jump farthest from the reference: with L = 5 and m = 2 it is 1 when
        // the plan starts there and 3 otherwise.
        const size_t anchorIndex = referenceStart ? m - 1 : L - m;
        log.line("[renderStripe] CACHE - Matching frame number ", plan.from[anchorIndex],
                 " from narrowed cache, break.");
      }
    }
  }

  std::vector<FetchItem> items;
  // Runs parallel to `items`: batch entry i belongs to plan position slots[i].
  std::vector<size_t> slots;
  for (size_t j = 0; j < L; ++j) {
    if (entries[j].defined()) continue;
    items.push_back({plan.input[j], plan.from[j], plan.distance[j], forwardStack});
    slots.push_back(j);
  }
  log.line("[renderStripe] CACHE - valid_frames_count (raw) ", L);
  log.line("[renderStripe] CACHE - valid_frames_count (adjusted) ", items.size());
  for (const FetchItem& it : items)
    log.line(forwardStack ? "[renderStripe]   < frame fw: " : "[renderStripe]   < frame bw: ", it.frame,
             ", input: ", it.split, forwardStack ? ", channel fw: " : ", channel bw: ", it.distance);
  if (!items.empty()) {
    torch::Tensor batch = b.fetch(items, /*negate=*/false);
    // Leaves before `out` and `outIds` are assigned.
    if (!batch.defined()) return false;
    for (size_t i = 0; i < slots.size(); ++i) {
      entries[slots[i]] = batch.narrow(0, static_cast<int64_t>(i), 1);
      ids[slots[i]] = b.cache.new_field_id();
    }
  }

  std::vector<torch::Tensor> ordered;
  // Has to follow the fetch, which may have moved the placement while cached views are still on
  // the former device. Concatenation needs all parts on one device.
  for (auto& e : entries) ordered.push_back(e.to(b.device(), b.precision()));
  torch::Tensor spare = b.zero_field();
  const char* padBefore = restored
                              ? "[renderStripe] padding with an extra dummy frame (restored_cache, before): "
                              : "[renderStripe] padding with an extra dummy frame (before): ";
  const char* padAfter = restored
                             ? "[renderStripe] padding with an extra dummy frame (restored_cache, after): "
                             : "[renderStripe] padding with an extra dummy frame (after): ";
  // A plan without jumps still yields a one-entry stack, the zero spare with id 0.
  if (ordered.empty()) {
    out = spare;
    outIds = {0};
    return true;
  }
  log.line(padBefore,
           std::vector<int64_t>{static_cast<int64_t>(ordered.size()), 2, spare.size(2), spare.size(3)});
  // One copy into the stack: the spare entry and the jumps (reversed for a backward stack) concatenated
  // at once, instead of joining the jumps, flipping them and joining again.
  std::vector<torch::Tensor> parts;
  parts.reserve(ordered.size() + 1);
  // Jumps a, b, c become a, b, c, spare in a forward stack and spare, c, b, a in a backward one.
  if (forwardStack) {
    parts = ordered;
    parts.push_back(spare);
  } else {
    parts.push_back(spare);
    parts.insert(parts.end(), ordered.rbegin(), ordered.rend());
  }
  out = concatenate_into(forwardStack ? b.cache.forward_buffers : b.cache.backward_buffers, parts);
  // The ids repeat the order of the fields, with 0 at the spare's position.
  outIds = ids;
  if (forwardStack) {
    outIds.push_back(0);
  } else {
    std::reverse(outIds.begin(), outIds.end());
    outIds.insert(outIds.begin(), 0);
  }
  log.line(padAfter, out.sizes());
  return true;
}

}  // namespace

VectorStacks build_vector_stacks(const StackSettings& s, const TraversalPlans& plans,
                                 const ProcessingSize& ps, torch::Device device, VectorCache& cache,
                                 bool& cache_invalid, VectorSource& source, const DebugLog& log) {
  VectorStacks out;
  const bool smart = s.vector_format == 1;
  // Equal frames would count as side 1, so the caller has to handle the reference frame itself.
  const int side = s.current < s.reference ? 0 : 1;
  // The forward stack serves reference matching after the reference frame and the warp map before it.
  const bool need_forward = side == 1 ? s.reference_matching : s.warp_map;
  // The mirror of the forward case: with both chains wanted both stacks are needed on either side,
  // with one chain just one of them.
  const bool need_backward = side == 1 ? s.warp_map : s.reference_matching;

  const VectorCache::Use use = cache.plan_use(s, ps, need_forward, need_backward, cache_invalid, log);
  StackPlacement placement(device, s.mixedprecision, s.cpu_render_fallback, s.cpu_fallback_memfactor, log);
  // The builder keeps the addresses of out's two stacks, so that the stack built first can be
  // moved too if fetching the second does not fit.
  Builder b{s, ps, placement, source, log, cache_invalid, side, {&out.forward, &out.backward}, cache};
  const auto t0 = Clock::now();
  // Device and precision are recorded at the end because a fetch can change them; the aborted
  // returns leave without this step.
  auto finish = [&] {
    out.device = placement.device();
    out.precision = placement.precision();
  };

  // The cached stacks already cover this frame, so nothing is fetched and the cache is not stored
  // again.
  if (use.as_is) {
    log.line("[renderStripe] CACHE - there is a cache to use, current frame: ", s.current,
             ", cached up to cache_frame: ", cache.cache_frame);
    out.forward = need_forward ? placement.adopt(cache.forward) : torch::Tensor();
    out.backward = need_backward ? placement.adopt(cache.backward) : torch::Tensor();
    out.forward_ids = cache.ids_of(out.forward, cache.forward_ids);
    out.backward_ids = cache.ids_of(out.backward, cache.backward_ids);
    out.cache_frame = cache.cache_frame;
    finish();
    return out;
  }

  if (use.extend) {
    if (smart)
      log.line("[renderStripe] CACHE - need cache addition");
    else
      log.line("[renderStripe] CACHE - need cache addition, cache_frame: ", cache.cache_frame);
    // The placement counts the cached stacks where they are stored, before they are brought over.
    placement.check_restore(
        {need_forward ? &cache.forward : nullptr, need_backward ? &cache.backward : nullptr});
    out.forward = need_forward ? placement.adopt(cache.forward) : torch::Tensor();
    out.backward = need_backward ? placement.adopt(cache.backward) : torch::Tensor();
    log.line("[renderStripe] CACHE - restored vectors from current cache to append to");
    // Says only that cached stacks were taken over; for smart vectors the comparison may still
    // find no shared jump.
    out.restored = true;
    if (out.forward.defined())
      log.line("[renderStripe] CACHE - restored tensor_forward shape: ", out.forward.sizes(),
               ", device: ", out.forward.device());
    if (out.backward.defined())
      log.line("[renderStripe] CACHE - restored tensor_backward shape: ", out.backward.sizes(),
               ", device: ", out.backward.device());
  }
  log.line(side == 1 ? "[renderStripe] Start to retrieve earlier frames"
                     : "[renderStripe] Start to retrieve later frames");

  if (smart) {
    // On side 1 the forward plan starts at the reference and the backward plan at the current
    // frame; on side 0 it is the other way round. The referenceStart arguments below must agree
    // with this.
    const JumpPlan& fw_plan = side == 1 ? plans.earlierForwardPlan : plans.laterForwardPlan;
    const JumpPlan& bw_plan = side == 1 ? plans.earlierBackwardPlan : plans.laterBackwardPlan;
    // Separate handles keep the cached stacks readable while a fetch moves, or the call replaces,
    // the tensors in `out`.
    torch::Tensor cached_fw = out.forward, cached_bw = out.backward;
    if (need_forward &&
        !build_smart_stack(b, fw_plan, true, side == 1, out.restored, cached_fw, cache.forward_jumps,
                           cache.forward_ids, out.forward, out.forward_ids)) {
      out.aborted = true;
      return out;
    }
    if (need_backward &&
        !build_smart_stack(b, bw_plan, false, side == 0, out.restored, cached_bw, cache.backward_jumps,
                           cache.backward_ids, out.backward, out.backward_ids)) {
      out.aborted = true;
      return out;
    }
    // Runs before the store, so the cache is handed an undefined tensor and no ids for a direction
    // this frame did not need.
    drop_unneeded_stacks(out, need_forward, need_backward);
    log.line("[renderStripe]   Earlier frames allocation time: ", ms_since(t0), "ms");
    log.line("[renderStripe] CACHE - updating cache");
    out.cache_frame = s.current;
    // The plans go along with the stacks, as the next frame compares its own jumps with them.
    cache.store(out, s, need_forward ? &fw_plan : nullptr, need_backward ? &bw_plan : nullptr);
  } else {
    // Motion vectors: one entry per frame, frames contiguous from the low end.
    int lo, hi;
    // Only frames missing from the cache are fetched. With reference 10, cached up to 14 and
    // current 16, that is 15 and 16; with reference 20, cached down to 16 and current 14, it is 14
    // and 15. Without a restored cache both ends count, so 10 to 16 gives 7 entries.
    if (out.restored) {
      lo = side == 1 ? cache.cache_frame + 1 : s.current;
      hi = side == 1 ? s.current : cache.cache_frame - 1;
    } else {
      lo = std::min(s.current, s.reference);
      hi = std::max(s.current, s.reference);
    }
    const SplitLayout layout(s.current, s.reference);
    for (int pass = 0; pass < 2; ++pass) {
      const bool forward = pass == 0;
      if (!(forward ? need_forward : need_backward)) continue;
      std::vector<FetchItem> items;
      for (int f = lo; f <= hi; ++f) {
        // Motion vectors have no jump length, so the distance is passed as 0.
        items.push_back({layout.split_of(f), f, 0, forward});
        log.line(forward ? "[renderStripe]   < frame fw: " : "[renderStripe]   < frame bw: ", f,
                 ", input: ", layout.split_of(f));
      }
      const auto tb = Clock::now();
      // Motion vectors are stacked with their sign turned in both directions, unlike smart
      // vectors.
      torch::Tensor batch = b.fetch(items, /*negate=*/true);
      if (!batch.defined()) {
        out.aborted = true;
        return out;
      }
      torch::Tensor& stack = forward ? out.forward : out.backward;
      std::vector<uint64_t>& ids = forward ? out.forward_ids : out.backward_ids;
      std::vector<uint64_t> batch_ids = cache.new_field_ids(items.size());
      if (out.restored && stack.defined()) {
        // The old ids are looked up while `stack` is still the restored tensor, before growing
        // replaces it.
        std::vector<uint64_t> kept = cache.ids_of(stack, forward ? cache.forward_ids : cache.backward_ids);
        stack = grow_stack(stack.to(b.device(), b.precision()), batch, side == 1,
                           forward ? cache.forward_room : cache.backward_room);
        // Ids follow the frames upward. On side 1 five kept ids for 10 to 14 come before the new
        // ones for 15 and 16; on side 0 the new frames are the lower ones and go first.
        const std::vector<uint64_t>& low = side == 1 ? kept : batch_ids;
        const std::vector<uint64_t>& high = side == 1 ? batch_ids : kept;
        ids = low;
        ids.insert(ids.end(), high.begin(), high.end());
      } else {
        stack = batch;
        ids = batch_ids;
      }
      log.line(forward ? "[renderStripe] tensor_forward shape earlier: "
                       : "[renderStripe] tensor_backward shape earlier: ",
               stack.sizes());
      log.line(forward ? "[renderStripe]   Earlier frames allocation time forward: "
                       : "[renderStripe]   Earlier frames allocation time backward: ",
               ms_since(tb), "ms");
    }
    drop_unneeded_stacks(out, need_forward, need_backward);
    log.line("[renderStripe] CACHE - updating cache");
    // Set before the store, which receives `out`; the next motion-vector extension continues from
    // this frame.
    out.cache_frame = s.current;
    cache.store(out, s, nullptr, nullptr);
  }
  finish();
  if (out.forward.defined())
    log.line("[renderStripe] tensor_forward shape: ", out.forward.sizes(), " on ", out.forward.device());
  if (out.backward.defined())
    log.line("[renderStripe] tensor_backward shape: ", out.backward.sizes(), " on ", out.backward.device());
  return out;
}

}  // namespace velloran
