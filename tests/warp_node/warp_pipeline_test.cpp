// The warp pipeline without the host: vector stacks from a fake source, through the maps, to the
// STMap output, in every output mode.
#include "warp_node/warp_pipeline.h"

#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "warp_node/stmap_math.h"
#include "warp_node/vector_stacks.h"
#include "warp_node/warp_modes.h"

namespace velloran {
namespace {

const int64_t kH = 10, kW = 12;
const float kA = 0.75f, kB = -0.5f;  // motion of the sequence, pixels per frame
const float kTolerance = 1e-5f;      // STMap units: float rounding of a few grid samples

// Exact vectors of a translation by (kA, kB) per frame: forward (kA, kB) per frame of distance,
// backward the opposite; smart vectors are stored negated, as the flow node writes them.
class TranslationSource : public VectorSource {
 public:
  torch::Tensor fetch(const std::vector<FetchItem>& items) override {
    std::vector<torch::Tensor> fields;
    for (const auto& it : items) {
      const float d = it.distance == 0 ? 1.0f : static_cast<float>(it.distance);
      const float sign = (it.forward ? 1.0f : -1.0f) * (it.distance == 0 ? 1.0f : -1.0f);
      auto f = torch::empty({1, 2, kH, kW});
      f.select(1, 0).fill_(sign * kA * d);
      f.select(1, 1).fill_(sign * kB * d);
      fields.push_back(f);
    }
    return torch::cat(fields, 0);
  }
};

struct Frame {
  StackSettings stacks;
  WarpSettings warp;
  TraversalPlans plans;
};

Frame frame(int format, int mode, int method, int reference, int current) {
  Frame f;
  StackSettings& s = f.stacks;
  s.vector_format = format;
  s.reference = reference;
  s.current = current;
  s.preframes = current > reference ? current - reference : 0;
  s.postframes = current < reference ? reference - current : 0;
  s.reference_matching = reference_matching_needed(mode, method);
  s.warp_map = warp_map_needed(mode, method);
  WarpSettings& w = f.warp;
  w.vector_format = format;
  w.output_mode = mode;
  w.stabilize_method = method;
  w.current = current;
  w.reference = reference;
  w.process_scale = 1.0f;
  w.pre_blur = 0;
  w.post_blur = 0;
  w.mask_smooth = 0;
  w.ps = compute_processing_size(kW, kH, 1.0f);
  w.bx = 3;
  w.by = 2;
  w.fw = 20;
  w.fh = 16;
  if (format == 1) {
    PlannerInputs in;
    in.max_distance = 4;
    in.first = std::min(current, reference);
    in.last = std::max(current, reference);
    in.frames_to_use = {in.first, in.last};
    std::map<int, int> input_for_frame;
    for (int t = in.first; t <= in.last; ++t) {
      in.distanceAtFrame[t] = 4;
      input_for_frame[t] = t == current ? 0 : (t < current ? current - t : s.preframes + t - current);
    }
    f.plans = plan_traversals(reference, current, s.reference_matching, s.warp_map, in, input_for_frame,
                              DebugLog(false));
  }
  return f;
}

// The STMap of the vector box moved by (dx, dy) pixels.
torch::Tensor shifted_stmap(const WarpSettings& w, float dx, float dy) {
  auto grid = makePixelGrid(kH, kW, w.bx + dx, w.by + dy, torch::kCPU, torch::kFloat32);
  return gridToStmap(grid, w.fw, w.fh);
}

float max_abs(const torch::Tensor& t) {
  return t.abs().max().item<float>();
}

// Over both formats and every mode, before and after the reference frame: the warp map points
// each pixel to where it was at the reference frame, every stabilize method to where the
// reference pixel went; the STMap output carries blue and alpha as the modes want them.
TEST(WarpPipeline, TranslationGivesTheChainedShiftInEveryMode) {
  struct Case {
    int mode, method;
    float sign;  // of the expected shift per frame of current - reference
  };
  const std::vector<Case> cases = {{kStmapWarp, 0, -1},
                                   {kStmapInverse, kPrioRoundTrip, 1},
                                   {kStmapInverse, kPrioReferenceMatching, 1},
                                   {kStmapInverse, kHybridMethod, 1},
                                   {kWarpedSrc, 0, -1},
                                   {kStabilizedSrc, kHybridMethod, 1}};
  for (int format : {0, 1})
    for (int current : {15, 4})
      for (const Case& c : cases) {
        const int reference = 9;
        const std::string what = "format " + std::to_string(format) + " mode " + std::to_string(c.mode) +
                                 " method " + std::to_string(c.method) + " frame " + std::to_string(current);
        Frame f = frame(format, c.mode, c.method, reference, current);
        VectorCache cache;
        bool invalid = false;
        TranslationSource source;
        VectorStacks st = build_vector_stacks(f.stacks, f.plans, f.warp.ps, torch::kCPU, cache, invalid,
                                              source, DebugLog(false));
        int stages = 0;
        WarpMaps maps = build_warp_maps(
            st, f.warp, cache.chains, [&] { return ++stages > 0; }, DebugLog(false));
        ASSERT_FALSE(maps.aborted) << what;
        EXPECT_EQ(stages, 4) << what;
        const float n = static_cast<float>(current - reference);
        EXPECT_LT(max_abs(maps.stmap - shifted_stmap(f.warp, c.sign * n * kA, c.sign * n * kB)), kTolerance)
            << what;
        auto out = stmap_output(maps, /*with_mask=*/true, 4, DebugLog(false));
        ASSERT_EQ(out.sizes(), (std::vector<int64_t>{1, 4, kH, kW})) << what;
        // The hybrid's blue is its split mask (0 where the round trip leaves the frame), else 1; the image
        // modes, which never output it, get none.
        const bool hybrid = is_stmap_mode(c.mode) && c.method == kHybridMethod;
        EXPECT_EQ(maps.mask.defined(), hybrid) << what;
        const torch::Tensor blue = hybrid ? maps.mask : torch::ones({1, 1, kH, kW});
        EXPECT_TRUE(torch::equal(out.narrow(1, 2, 1), blue)) << what;
        EXPECT_TRUE(torch::equal(out.narrow(1, 3, 1), torch::ones({1, 1, kH, kW}))) << what;
      }
}

TEST(WarpPipeline, StopsWhenAStageReportsAnAbort) {
  Frame f = frame(0, kStmapInverse, kHybridMethod, 1, 4);
  VectorCache cache;
  bool invalid = false;
  TranslationSource source;
  VectorStacks st =
      build_vector_stacks(f.stacks, f.plans, f.warp.ps, torch::kCPU, cache, invalid, source, DebugLog(false));
  int stages = 0;
  WarpMaps maps = build_warp_maps(
      st, f.warp, cache.chains, [&] { return ++stages < 2; }, DebugLog(false));
  EXPECT_TRUE(maps.aborted);
  EXPECT_EQ(stages, 2);
  EXPECT_FALSE(maps.stmap.defined());
}

// The passes of the pipeline split their rows with at::parallel_for, a header template that runs on the
// calling thread alone in code compiled without OpenMP: this is compiled the way the engines are.
TEST(WarpPipeline, RowLoopsRunOnLibtorchsThreads) {
  const int before = at::get_num_threads();
  at::set_num_threads(2);
  std::mutex m;
  std::set<int> threads;
  at::parallel_for(0, 64, 1, [&](int64_t, int64_t) {
    std::lock_guard<std::mutex> lock(m);
    threads.insert(at::get_thread_num());
  });
  at::set_num_threads(before);
  EXPECT_EQ(threads.size(), 2u);
}

}  // namespace
}  // namespace velloran
