// GPU placement of the vector stacks, driven by a fake CUDA device and fake free memory: no test
// here needs a GPU, and every path that would touch one on a CPU-only libtorch fails loudly.
#include "warp_node/gpu_memory.h"

#include <gtest/gtest.h>

#include <sstream>

#include "warp_node/vector_stacks.h"
#include "warp_node/warp_modes.h"
#include "warp_node/warp_pipeline.h"

namespace velloran {
namespace {

const torch::Device kFakeGpu(torch::kCUDA, 0);
const int64_t kH = 8, kW = 10;
const uint64_t kFieldBytes = 2 * kH * kW * sizeof(float);  // one full-size vector pair

class FakeMemory : public detail::GpuMemoryQueries {
 public:
  explicit FakeMemory(uint64_t free) : free_(free) { detail::set_gpu_memory_queries(this); }
  ~FakeMemory() override { detail::set_gpu_memory_queries(nullptr); }
  std::pair<uint64_t, uint64_t> free_memory() const override { return {free_, uint64_t(1) << 34}; }
  void prepare_check() const override { ++checks; }
  mutable int checks = 0;

 private:
  uint64_t free_;
};

class ConstantSource : public VectorSource {
 public:
  torch::Tensor fetch(const std::vector<FetchItem>& items) override {
    return torch::full({static_cast<int64_t>(items.size()), 2, kH, kW}, 0.25f);
  }
};

// The restore check counts the cached stacks where they are stored (before anything moves them),
// and the batch check the batch to come: over plenty, just enough and too little free memory.
TEST(GpuPlacement, ChecksDecideFromTheBytesWhereTheyLive) {
  const torch::Tensor cpu_stack = torch::zeros({4, 2, kH, kW});  // 4 fields on the CPU
  const uint64_t stack_bytes = 4 * kFieldBytes;
  struct Case {
    const char* what;
    uint64_t free;
    bool restore;  // restore check of cpu_stack, else batch check of one stack's bytes
    bool stays_on_gpu;
    const char* line;
  };
  const Case cases[] = {
      {"restore, plenty", stack_bytes * 2, true, true, "Will process on GPU (moving CPU vectors over)"},
      {"restore, short", stack_bytes, true, false, "Will keep vectors on CPU & RAM as a fallback"},
      {"restore, none free", 0, true, false, "Will keep vectors on CPU & RAM as a fallback"},
      {"batch, plenty", stack_bytes * 2, false, true, "Will continue to process on GPU"},
      {"batch, short", stack_bytes, false, false, "Will fallback to CPU & RAM due to lack of GPU VRAM"},
  };
  for (const Case& c : cases) {
    FakeMemory memory(c.free);
    std::ostringstream text;
    StackPlacement placement(kFakeGpu, /*mixedprecision=*/true, /*cpu_render_fallback=*/true, 1.25,
                             DebugLog(&text));
    EXPECT_TRUE(placement.half()) << c.what;
    torch::Tensor built = cpu_stack.clone();  // a stack built so far, on the CPU for this test
    if (c.restore)
      placement.check_restore({&cpu_stack, nullptr});
    else
      placement.check_batch(stack_bytes, {&built});
    EXPECT_EQ(memory.checks, 1) << c.what;
    EXPECT_EQ(placement.device().is_cuda(), c.stays_on_gpu) << c.what;
    EXPECT_EQ(placement.half(), c.stays_on_gpu) << c.what << ": the CPU works in float";
    EXPECT_NE(text.str().find(c.line), std::string::npos) << c.what << ":\n" << text.str();
  }

  // Stacks already on the device count nothing; without the fallback knob nothing is checked.
  FakeMemory none(0);
  StackPlacement off(kFakeGpu, true, /*cpu_render_fallback=*/false, 1.25, DebugLog(false));
  off.check_restore({&cpu_stack});
  off.check_batch(stack_bytes, {});
  EXPECT_TRUE(off.device().is_cuda());
  EXPECT_EQ(none.checks, 0);
}

// A render that falls back to the CPU finishes there in every output mode and both formats, also
// when it restores a cache: nothing it builds is left on (or sent to) the GPU.
TEST(GpuPlacement, AfterAFallbackEveryModeFinishesOnTheCpu) {
  FakeMemory memory(0);
  struct Mode {
    int mode, method;
  };
  const Mode modes[] = {{kWarpedSrc, 0},
                        {kStmapWarp, 0},
                        {kStabilizedSrc, kPrioReferenceMatching},
                        {kStmapInverse, kPrioRoundTrip},
                        {kStmapInverse, kHybridMethod}};
  for (int format : {0, 1})
    for (const Mode& m : modes) {
      const std::string what = "format " + std::to_string(format) + " mode " + std::to_string(m.mode);
      VectorCache cache;
      bool invalid = false;
      ConstantSource source;
      for (int current : {4, 5}) {  // the second render restores the first one's cache
        StackSettings s;
        s.vector_format = format;
        s.reference = 1;
        s.current = current;
        s.preframes = current - 1;
        s.reference_matching = reference_matching_needed(m.mode, m.method);
        s.warp_map = warp_map_needed(m.mode, m.method);
        TraversalPlans plans;
        if (format == 1) {
          PlannerInputs in;
          in.max_distance = 2;
          in.first = 1;
          in.last = current;
          in.frames_to_use = {1, current};
          std::map<int, int> splits;
          for (int t = 1; t <= current; ++t) {
            in.distanceAtFrame[t] = 2;
            splits[t] = current - t;
          }
          plans = plan_traversals(1, current, s.reference_matching, s.warp_map, in, splits, DebugLog(false));
        }
        std::ostringstream text;
        const ProcessingSize ps = compute_processing_size(kW, kH, 1.0f);
        VectorStacks st =
            build_vector_stacks(s, plans, ps, kFakeGpu, cache, invalid, source, DebugLog(&text));
        ASSERT_TRUE(st.device.is_cpu()) << what << " frame " << current;
        EXPECT_EQ(st.precision, torch::kFloat32) << what;
        if (current == 5) {
          EXPECT_NE(text.str().find("Will keep vectors on CPU & RAM as a fallback"), std::string::npos)
              << what << ":\n"
              << text.str();
        }
        WarpSettings w;
        w.vector_format = format;
        w.output_mode = m.mode;
        w.stabilize_method = m.method;
        w.current = current;
        w.reference = 1;
        w.process_scale = 1.0f;
        w.ps = ps;
        w.fw = kW;
        w.fh = kH;
        WarpMaps maps = build_warp_maps(
            st, w, cache.chains, [] { return true; }, DebugLog(false));
        ASSERT_TRUE(maps.stmap.device().is_cpu()) << what;
        if (is_stmap_mode(m.mode)) {
          auto out = stmap_output(maps, true, 4, DebugLog(false));
          EXPECT_TRUE(out.device().is_cpu()) << what;
          EXPECT_EQ(out.size(1), 4) << what;
        }
      }
    }
}

}  // namespace
}  // namespace velloran
