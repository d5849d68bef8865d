/*
 * Folds selected two-channel fields of a stack into one map, starting from a pixel grid and
 * applying chainStep once per entry, and carries work between calls in a ChainCache. Blurred
 * fields are kept by field id, and the last referenceChain map is kept with the ids that produced
 * it. Both are matched by id alone, so an id must keep standing for the same field contents until
 * the cache is cleared.
 */
#include "VelloranWarp/chain_cache.h"

#include <algorithm>
#include <unordered_set>

#include "VelloranWarp/gaussian_blur.h"
#include "VelloranWarp/stmap_math.h"

namespace velloran {

void ChainCache::clear() {
  blurred.clear();
  prefixIds.clear();
  prefixMap = torch::Tensor();
}

// Null lists are skipped, and with no live ids every blurred field goes. The prefix map stays,
// because continuing from it needs no blurred fields of its earlier steps.
void ChainCache::retain(const std::vector<const std::vector<uint64_t>*>& stacks) {
  std::unordered_set<uint64_t> live;
  for (const auto* ids : stacks)
    if (ids) live.insert(ids->begin(), ids->end());
  for (auto it = blurred.begin(); it != blurred.end();)
    it = live.count(it->first) ? std::next(it) : blurred.erase(it);
}

torch::Tensor composeChainCached(const torch::Tensor& stack, const std::vector<uint64_t>& ids,
                                 const std::vector<int64_t>& entries, double preBlur, bool referenceChain,
                                 ChainCache& cache, ChainWork* work) {
  TORCH_CHECK(stack.dim() == 4 && stack.size(1) == 2, "composeChain: stack must be [n, 2, h, w]");
  TORCH_CHECK(static_cast<int64_t>(ids.size()) == stack.size(0), "composeChainCached: ", ids.size(),
              " field ids for a stack of ", stack.size(0));
  const int64_t h = stack.size(2), w = stack.size(3);
  // The ids record none of these settings, so a change in any one makes both the blurred fields
  // and the prefix map unusable.
  if (cache.preBlur != preBlur || cache.stackType != stack.scalar_type() || cache.device != stack.device() ||
      cache.h != h || cache.w != w) {
    cache.clear();
    cache.preBlur = preBlur;
    cache.stackType = stack.scalar_type();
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
  // The size test must come first, since std::equal reads prefixIds.size() elements of chainIds.
  // With prefix {7, 9}, chain {7, 9, 4} resumes at first = 2 and runs one step, while chain {7}
  // restarts from the grid.
  if (referenceChain && cache.prefixMap.defined() && cache.prefixIds.size() <= chainIds.size() &&
      std::equal(cache.prefixIds.begin(), cache.prefixIds.end(), chainIds.begin())) {
    first = cache.prefixIds.size();
    P = cache.prefixMap;
  } else {
    P = makePixelGrid(h, w, 0, 0, stack.device(), torch::kFloat32);
  }
  std::vector<int64_t> rest(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end());

  // Fields of the remaining steps, blurred once per field id and kept for the next render.
  int64_t blurredCount = 0;
  if (preBlur > 0 && !rest.empty()) {
    std::vector<int64_t> missing;
    for (int64_t k : rest) {
      const uint64_t id = ids[static_cast<size_t>(k)];
      // An entry repeated in the chain is queued for blurring once, though it still takes a chain
      // step each time.
      if (!cache.blurred.count(id) && std::find(missing.begin(), missing.end(), k) == missing.end())
        missing.push_back(k);
    }
    if (!missing.empty()) {
      auto index = torch::tensor(missing, torch::TensorOptions().dtype(torch::kLong)).to(stack.device());
      auto blurred = gaussianBlurRadius(stack.index_select(0, index), preBlur);
      for (size_t i = 0; i < missing.size(); ++i)
        cache.blurred[ids[static_cast<size_t>(missing[i])]] = blurred.narrow(0, static_cast<int64_t>(i), 1);
      blurredCount = static_cast<int64_t>(missing.size());
    }
  }
  for (int64_t k : rest) {
    const torch::Tensor field =
        preBlur > 0 ? cache.blurred.at(ids[static_cast<size_t>(k)]) : stack.narrow(0, k, 1);
    P = chainStep(P, field.to(torch::kFloat32));
  }

  // Other chains leave the prefix alone, so the next reference chain can still continue from it.
  if (referenceChain) {
    cache.prefixIds = chainIds;
    cache.prefixMap = P;
  }
  if (work) {
    work->steps = static_cast<int64_t>(rest.size());
    work->blurred = blurredCount;
  }
  return P;
}

}  // namespace velloran
