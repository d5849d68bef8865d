#include "warp_node/vector_stacks.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "warp_node/gaussian_blur.h"
#include "warp_node/gpu_memory.h"
#include "warp_node/stmap_math.h"
#include "warp_node/warp_modes.h"

namespace velloran {
namespace {

const int64_t kH = 6, kW = 8;

// Serves a distinct, spatially varying field for every (frame, distance, direction) and counts
// the vector pairs it was asked for.
class FakeSource : public VectorSource {
 public:
  std::vector<FetchItem> asked;
  bool abortNext = false;

  static torch::Tensor field(int frame, int distance, bool forward) {
    auto f = torch::empty({1, 2, kH, kW});
    auto xs = torch::arange(kW, torch::kFloat32).view({1, kW}).expand({kH, kW});
    f[0][0] = 0.01f * frame + 0.1f * distance + (forward ? 0.0f : 0.5f) + 0.001f * xs;
    f[0][1] = -0.02f * frame + (forward ? 0.3f : -0.3f);
    return f;
  }

  torch::Tensor fetch(const std::vector<FetchItem>& items) override {
    if (abortNext) return torch::Tensor();
    std::vector<torch::Tensor> fields;
    for (const auto& it : items) {
      asked.push_back(it);
      fields.push_back(field(it.frame, it.distance, it.forward));
    }
    return torch::cat(fields, 0);
  }
  size_t take() {
    size_t n = asked.size();
    asked.clear();
    return n;
  }
};

// Cadence of the flow node: distance d exists on frames where (frame - 1) % d == 0, up to 8.
std::map<int, int> cadence(int first, int last) {
  std::map<int, int> m;
  for (int f = first; f <= last; ++f) {
    int d = 1;
    while (d < 8 && (f - 1) % (d * 2) == 0) d *= 2;
    m[f] = d;
  }
  return m;
}

struct Render {
  StackSettings s;
  TraversalPlans plans;
};

// What validation would have produced for a frame.
Render prepare(int format, int mode, int method, int reference, int current, bool caching = true) {
  Render r;
  r.s.vector_format = format;
  r.s.reference = reference;
  r.s.current = current;
  r.s.preframes = current > reference ? current - reference : 0;
  r.s.postframes = current < reference ? reference - current : 0;
  r.s.reference_matching = reference_matching_needed(mode, method);
  r.s.warp_map = warp_map_needed(mode, method);
  r.s.use_caching = caching;
  if (format == 1 && current != reference) {
    PlannerInputs in;
    in.max_distance = 4;
    in.hold_single = 2;
    in.first = std::min(current, reference);
    in.last = std::max(current, reference);
    in.frames_to_use = {in.first, in.last};
    in.distanceAtFrame = cadence(1, 100);
    std::map<int, int> inputForFrame;
    for (int f = in.first; f <= in.last; ++f)
      inputForFrame[f] = f == current ? 0 : (f < current ? current - f : r.s.preframes + f - current);
    r.plans = plan_traversals(reference, current, r.s.reference_matching, r.s.warp_map, in, inputForFrame,
                              DebugLog(false));
  }
  return r;
}

struct Session {
  VectorCache cache;
  bool invalid = false;
  FakeSource source;
  ProcessingSize ps = compute_processing_size(kW, kH, 1.0f);

  VectorStacks render(const Render& r) {
    return build_vector_stacks(r.s, r.plans, ps, torch::kCPU, cache, invalid, source, DebugLog(false));
  }
};

void expectSameStacks(const VectorStacks& a, const VectorStacks& b, const std::string& what) {
  for (int i = 0; i < 2; ++i) {
    const torch::Tensor& x = i == 0 ? a.forward : a.backward;
    const torch::Tensor& y = i == 0 ? b.forward : b.backward;
    ASSERT_EQ(x.defined(), y.defined()) << what;
    if (x.defined()) {
      EXPECT_TRUE(torch::equal(x, y)) << what << (i == 0 ? " forward" : " backward");
    }
  }
}

TEST(VectorCache, MotionVectorsFetchOnlyTheNewFrames) {
  Session s;
  auto frame = [&](int current) { return s.render(prepare(0, 1, 0, 10, current)); };
  frame(11);
  EXPECT_EQ(s.source.take(), 2u);  // reference and current frame
  frame(12);
  EXPECT_EQ(s.source.take(), 1u);
  VectorStacks at13 = frame(13);
  EXPECT_EQ(s.source.take(), 1u);
  EXPECT_EQ(s.cache.cache_frame, 13);
  EXPECT_EQ(at13.backward.size(0), 4);
  frame(12);  // inside the cached range: nothing new
  EXPECT_EQ(s.source.take(), 0u);
  EXPECT_EQ(s.cache.cache_frame, 13);
  frame(8);  // crossing the reference frame rebuilds from scratch
  EXPECT_EQ(s.source.take(), 3u);
  EXPECT_EQ(s.cache.side, 0);
  frame(7);
  EXPECT_EQ(s.source.take(), 1u);

  Session off;
  std::set<uint64_t> ids;  // without the cache no field is reused, so no id comes back
  for (int current : {11, 12, 13, 12}) {
    VectorStacks v = off.render(prepare(0, 1, 0, 10, current, /*caching=*/false));
    EXPECT_EQ(off.source.take(), static_cast<size_t>(current - 10 + 1)) << current;
    for (uint64_t id : v.backward_ids) EXPECT_TRUE(ids.insert(id).second) << current;
  }
}

// Moving away from the reference frame, the stacks grow where they are: the fields already read move
// only when the stack outgrows its buffer (which has room for as many fields again), and every stack
// handed out before keeps its values (the cache's, a chain's views).
TEST(VectorCache, MotionStacksGrowWithoutCopyingTheirFields) {
  const int kFrames = 12;
  for (int step : {1, -1}) {
    Session s;
    std::vector<VectorStacks> earlier;
    for (int k = 1; k <= kFrames; ++k) earlier.push_back(s.render(prepare(0, 3, 2, 10, 10 + step * k)));
    std::set<const void*> forward_places, backward_places;
    for (int k = 1; k <= kFrames; ++k) {
      Session fresh;
      const VectorStacks& v = earlier[size_t(k - 1)];
      expectSameStacks(v, fresh.render(prepare(0, 3, 2, 10, 10 + step * k)),
                       "step " + std::to_string(step) + " frame " + std::to_string(10 + step * k));
      // Where the reference frame's field lies.
      forward_places.insert(v.forward[step == 1 ? 0 : v.forward.size(0) - 1].data_ptr());
      backward_places.insert(v.backward[step == 1 ? 0 : v.backward.size(0) - 1].data_ptr());
    }
    // Read fresh, moved into a buffer of 6 fields, then into one of 14: 3 places in 12 frames.
    EXPECT_EQ(forward_places.size(), 3u) << "step " << step;
    EXPECT_EQ(backward_places.size(), 3u) << "step " << step;
  }
}

// Whatever order the frames come in, a cached render gives the same stacks and maps as one
// without a cache: over both formats and every kind of chain.
TEST(VectorCache, CachedStacksEqualUncachedOnes) {
  struct Case {
    int format, mode, method;
  };
  const std::vector<Case> cases = {{0, 1, 0}, {0, 3, 2}, {0, 2, 1}, {1, 1, 0},
                                   {1, 3, 2}, {1, 2, 1}, {1, 2, 0}};
  const std::vector<int> order = {21, 22, 23, 25, 24, 28, 27, 30, 19, 18, 15, 16, 12, 20, 21};
  for (const auto& c : cases) {
    Session cached;
    std::map<uint64_t, torch::Tensor> seen;  // field id -> the field it named when first seen
    size_t reused = 0;
    for (int current : order) {
      Session fresh;
      Render r = prepare(c.format, c.mode, c.method, 20, current);
      if (current == 20) continue;  // the reference frame reads no vectors
      VectorStacks a = cached.render(r);
      VectorStacks b = fresh.render(r);
      const std::string what = "format " + std::to_string(c.format) + " mode " + std::to_string(c.mode) +
                               " method " + std::to_string(c.method) + " frame " + std::to_string(current);
      // Equal field ids name equal fields, across renders.
      for (int i = 0; i < 2; ++i) {
        const torch::Tensor& st = i == 0 ? a.forward : a.backward;
        const std::vector<uint64_t>& ids = i == 0 ? a.forward_ids : a.backward_ids;
        if (!st.defined()) continue;
        ASSERT_EQ(ids.size(), static_cast<size_t>(st.size(0))) << what;
        for (size_t k = 0; k < ids.size(); ++k) {
          auto [it, added] = seen.emplace(ids[k], st[static_cast<int64_t>(k)]);
          if (!added) {
            ++reused;
            EXPECT_TRUE(torch::equal(it->second, st[static_cast<int64_t>(k)])) << what << " id " << ids[k];
          }
        }
      }
      // Motion stacks may reach past the current frame; the chains must agree, also when the cached
      // session continues its reference chain and reuses blurred fields.
      const double blur = 1.0;
      auto chain = [&](const VectorStacks& v, bool warp, ChainCache* chains) {
        bool fwd = (current < 20) == warp;
        const torch::Tensor& st = fwd ? v.forward : v.backward;
        auto k = warp ? warp_chain_entries(c.format, current, 20, v.cache_frame, st.size(0))
                      : reference_chain_entries(c.format, current, 20, v.cache_frame, st.size(0));
        if (chains)
          return compose_chain_cached(st, fwd ? v.forward_ids : v.backward_ids, k, blur, !warp, *chains);
        return composeChain(gaussianBlurRadius(st, blur), k);
      };
      if (r.s.warp_map) {
        EXPECT_TRUE(torch::allclose(chain(a, true, &cached.cache.chains), chain(b, true, nullptr), 0, 1e-5))
            << what;
      }
      if (r.s.reference_matching) {
        EXPECT_TRUE(torch::allclose(chain(a, false, &cached.cache.chains), chain(b, false, nullptr), 0, 1e-5))
            << what;
      }
      if (c.format == 1) expectSameStacks(a, b, what);
    }
    EXPECT_GT(reused, 0u) << "format " << c.format << " mode " << c.mode;
  }
}

// Smart stacks are built in kept buffers, written only while nothing else holds them: when each render lets
// its stacks go, later renders build in the same memory again, and the stacks still equal fresh ones (the
// test above holds views of every stack, so there nothing may be reused).
TEST(VectorCache, SmartStacksReuseTheirMemoryAndEqualFreshOnes) {
  for (int mode : {1, 2}) {
    Session cached;
    std::set<const void*> memory;
    size_t reused = 0;
    for (int current : {21, 22, 23, 25, 24, 28, 27, 30, 19, 18}) {
      Session fresh;
      Render r = prepare(1, mode, 0, 20, current);
      VectorStacks a = cached.render(r);
      expectSameStacks(a, fresh.render(r),
                       "mode " + std::to_string(mode) + " frame " + std::to_string(current));
      for (const torch::Tensor* st : {&a.forward, &a.backward})
        if (st->defined() && st->numel() > 0) reused += memory.insert(st->storage().data()).second ? 0 : 1;
    }
    EXPECT_GT(reused, 0u) << "mode " << mode;
  }
}

TEST(VectorCache, SmartVectorsKeepTheJumpsSharedFromTheReferenceEnd) {
  Session s;
  // Reference 1, warp: frame 10 plans 10 9 8 7 5 (distances 1 1 1 2 4); frame 11 plans 11 10 9 5
  // (1 1 4 4): only the jump 5 -> 1 is shared.
  Render r10 = prepare(1, 1, 0, 1, 10);
  ASSERT_EQ(r10.plans.earlierBackwardPlan.from, (std::vector<int>{10, 9, 8, 7, 5}));
  s.render(r10);
  EXPECT_EQ(s.source.take(), 5u);
  Render r11 = prepare(1, 1, 0, 1, 11);
  ASSERT_EQ(r11.plans.earlierBackwardPlan.from, (std::vector<int>{11, 10, 9, 5}));
  VectorStacks at11 = s.render(r11);
  std::vector<int> frames;
  for (auto& it : s.source.asked) frames.push_back(it.frame);
  EXPECT_EQ(frames, (std::vector<int>{11, 10, 9}));
  s.source.take();
  EXPECT_EQ(at11.backward.size(0), 5);  // spare + 4 jumps
  // Rendering frame 11 again fetches nothing.
  s.render(r11);
  EXPECT_EQ(s.source.take(), 0u);
}

TEST(VectorCache, InvalidFlagAbortAndShortStacks) {
  Session s;
  Render r = prepare(1, 3, 2, 1, 6);
  s.render(r);
  const size_t all = s.source.take();
  EXPECT_GT(all, 0u);
  s.invalid = true;  // e.g. upstream change at the reference frame
  s.render(r);
  EXPECT_EQ(s.source.take(), all);
  EXPECT_FALSE(s.invalid);

  // An aborted render leaves the stored cache as it was.
  Render r7 = prepare(1, 3, 2, 1, 7);
  torch::Tensor before = s.cache.backward;
  s.source.abortNext = true;
  EXPECT_TRUE(s.render(r7).aborted);
  EXPECT_TRUE(s.cache.backward.is_same(before));
  s.source.abortNext = false;

  // A stored stack shorter than its jump list is not trusted: the cache is flagged invalid.
  s.render(r);
  s.source.take();
  s.cache.backward = s.cache.backward.narrow(0, 0, 1);
  s.render(r);
  EXPECT_TRUE(s.invalid);
  EXPECT_EQ(s.source.take(), r.plans.earlierBackwardPlan.size());
}

TEST(VectorCache, ProcessScaleResizesAndScalesVectors) {
  auto ps = compute_processing_size(1920, 1080, 0.5f);
  EXPECT_EQ(ps.Ws, 960);
  EXPECT_EQ(ps.Hs, 540);
  auto odd = compute_processing_size(5, 3, 0.5f);  // 2.5 and 1.5 round away from zero
  EXPECT_EQ(odd.Ws, 3);
  EXPECT_EQ(odd.Hs, 2);
  auto raw = torch::ones({1, 2, 4, 8}) * 4.0f;
  auto read = read_vector_batch(raw, torch::kCPU, false, true, compute_processing_size(8, 4, 0.5f));
  ASSERT_EQ(read.sizes(), (std::vector<int64_t>{1, 2, 2, 4}));
  EXPECT_TRUE(torch::allclose(read, torch::full({1, 2, 2, 4}, -2.0f)));
}

TEST(VectorCache, GpuPlacementRule) {
  EXPECT_TRUE(fits_on_gpu(100, 126, 1.25));
  EXPECT_FALSE(fits_on_gpu(100, 125, 1.25));
  EXPECT_FALSE(fits_on_gpu(uint64_t(1) << 62, uint64_t(1) << 62, 1.25));  // no wrap at 64 bits
  EXPECT_FALSE(fits_on_gpu(1, 0, 1.25));
}

TEST(VectorCache, FlushEmptiesTheTensors) {
  VectorCache c;
  c.forward = torch::ones({3, 2, 4, 4});
  c.flush();
  EXPECT_TRUE(c.forward.defined());
  EXPECT_EQ(c.forward.numel(), 0);
  EXPECT_FALSE(c.backward.defined());
}

}  // namespace
}  // namespace velloran
