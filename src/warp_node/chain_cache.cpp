/*
 * Composes a chain of per-frame vector fields into one sampling map and keeps the costly parts for
 * the next render. The entry functions choose which stack fields to chain and in what order; the
 * composer blurs the fields that are not cached yet and then applies the steps to a pixel grid.
 * Blurred fields are cached by field id, and the last reference chain is kept as a finished map
 * that a longer chain can continue. Both are valid only for one blur radius, scalar type, device
 * and size.
 */
#include "warp_node/chain_cache.h"

#include <algorithm>
#include <unordered_set>

#include "warp_node/field_sampling.h"
#include "warp_node/gaussian_blur.h"
#include "warp_node/stmap_math.h"

namespace velloran {

// With format 0, current 5, reference 10, cache_frame 3 and n = 8, the entries are 2, 3, 4, 5, 6.
// Current 12 with reference 10 gives 2, 1, and equal frames give an empty chain. In the other
// format the whole stack is used: n = 4 gives 0, 1, 2 or 3, 2, 1.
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

// Walks the opposite way. With format 0, current 12 and reference 10 give 0, 1, and current 13
// gives 0, 1, 2. The new step lands at the end, which is what lets the composer continue the
// previous map.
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

void ChainCache::clear() {
  blurred.clear();
  prefix_ids.clear();
  prefix_map = torch::Tensor();
}

// Drops blurred fields whose id is in none of the given stacks; null stacks are skipped. The
// stored prefix map is left alone.
void ChainCache::retain(const std::vector<const std::vector<uint64_t>*>& stacks) {
  std::unordered_set<uint64_t> live;
  for (const auto* ids : stacks)
    if (ids) live.insert(ids->begin(), ids->end());
  for (auto it = blurred.begin(); it != blurred.end();)
    it = live.count(it->first) ? std::next(it) : blurred.erase(it);
}

torch::Tensor compose_chain_cached(const torch::Tensor& stack, const std::vector<uint64_t>& ids,
                                   const std::vector<int64_t>& entries, double pre_blur, bool referenceChain,
                                   ChainCache& cache, ChainWork* work) {
  TORCH_CHECK(stack.dim() == 4 && stack.size(1) == 2, "composeChain: stack must be [n, 2, h, w]");
  TORCH_CHECK(static_cast<int64_t>(ids.size()) == stack.size(0), "compose_chain_cached: ", ids.size(),
              " field ids for a stack of ", stack.size(0));
  const int64_t h = stack.size(2), w = stack.size(3);
  // A change in any of these makes every cached tensor unusable, so the cache is emptied before
  // the new settings are recorded.
  if (cache.pre_blur != pre_blur || cache.stack_type != stack.scalar_type() ||
      cache.device != stack.device() || cache.h != h || cache.w != w) {
    cache.clear();
    cache.pre_blur = pre_blur;
    cache.stack_type = stack.scalar_type();
    cache.device = stack.device();
    cache.h = h;
    cache.w = w;
  }
  std::vector<uint64_t> chainIds;
  for (int64_t k : entries) {
    TORCH_CHECK(k >= 0 && k < stack.size(0), "composeChain: entry ", k, " outside a stack of ",
                stack.size(0));
    chainIds.push_back(ids[static_cast<size_t>(k)]);
  }

  // Continue the previous reference-matching chain when it is the beginning of this one.
  size_t first = 0;
  torch::Tensor P;
  // The size test must precede `std::equal`, which would otherwise read past the end of a shorter
  // chain. With ids 7, 8 cached and 7, 8, 9 wanted, only the step for 9 remains; an identical
  // chain leaves no steps and returns the stored map.
  if (referenceChain && cache.prefix_map.defined() && cache.prefix_ids.size() <= chainIds.size() &&
      std::equal(cache.prefix_ids.begin(), cache.prefix_ids.end(), chainIds.begin())) {
    first = cache.prefix_ids.size();
    P = cache.prefix_map;
  } else {
    P = makePixelGrid(h, w, 0, 0, stack.device(), torch::kFloat32);
  }
  std::vector<int64_t> rest(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end());

  // Fields of the remaining steps, blurred once per field id and kept for the next render.
  // On the CPU they are kept paired (paired_field) for the chain steps, which are all that read them.
  const bool paired = stack.device().is_cpu() && stack.scalar_type() == torch::kFloat32;
  int64_t blurredCount = 0;
  if (pre_blur > 0 && !rest.empty()) {
    std::vector<int64_t> missing;
    for (int64_t k : rest) {
      const uint64_t id = ids[static_cast<size_t>(k)];
      // An entry that occurs twice in the chain is blurred once.
      if (!cache.blurred.count(id) && std::find(missing.begin(), missing.end(), k) == missing.end())
        missing.push_back(k);
    }
    // A few fields a blur: a whole chain blurred at once (the first frame, or no caching) would hold its
    // blurred batch and the paired copies together, twice its size.
    const size_t kBlurBatch = 8;
    for (size_t start = 0; start < missing.size(); start += kBlurBatch) {
      const std::vector<int64_t> some(
          missing.begin() + static_cast<std::ptrdiff_t>(start),
          missing.begin() + static_cast<std::ptrdiff_t>(std::min(missing.size(), start + kBlurBatch)));
      auto index = torch::tensor(some, torch::TensorOptions().dtype(torch::kLong)).to(stack.device());
      auto blurred = gaussianBlurRadius(stack.index_select(0, index), pre_blur);
      for (size_t i = 0; i < some.size(); ++i) {
        auto field = blurred.narrow(0, static_cast<int64_t>(i), 1);
        // Without pairing, the stored field is a view into its batch, so the batch's memory stays
        // allocated while any field from it is cached.
        cache.blurred[ids[static_cast<size_t>(some[i])]] = paired ? paired_field(field) : field;
      }
    }
    blurredCount = static_cast<int64_t>(missing.size());
  }
  std::vector<torch::Tensor> fields;
  if (paired && pre_blur > 0) {
    // `at` cannot miss here, because the loop above has cached every remaining id.
    for (int64_t k : rest) fields.push_back(cache.blurred.at(ids[static_cast<size_t>(k)]));
    if (!fields.empty()) P = chain_steps_paired(P, fields);
  } else {
    bool fused = true;
    for (int64_t k : rest) {
      const torch::Tensor field =
          pre_blur > 0 ? cache.blurred.at(ids[static_cast<size_t>(k)]) : stack.narrow(0, k, 1);
      fields.push_back(field.to(torch::kFloat32));
      // One field that does not qualify sends the whole chain through the step-by-step path.
      fused = fused && fused_sampling_applies(fields.back(), P);
    }
    // On the CPU all steps run in one pass over the map (the same values as one pass per step).
    if (fused && !fields.empty()) {
      P = chain_steps_fused(P, fields);
    } else {
      for (const auto& field : fields) P = chain_step(P, field);
    }
  }

  if (referenceChain) {
    // Stores the ids of the full chain, not just the remaining steps, because the map covers all
    // of them. The returned tensor shares its storage with the cache, so writing into it in place
    // would alter the stored prefix.
    cache.prefix_ids = chainIds;
    cache.prefix_map = P;
  }
  if (work) {
    // Counts only the steps run in this call; those covered by a reused prefix are left out.
    work->steps = static_cast<int64_t>(rest.size());
    work->blurred = blurredCount;
  }
  return P;
}

}  // namespace velloran
