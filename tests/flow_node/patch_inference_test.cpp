#include "flow_node/patch_inference.h"

#include <gtest/gtest.h>

#include "stand_in_networks.h"

namespace velloran {
namespace {

using test::load_stand_in;
using test::pattern_frame;

constexpr float kTol = 1e-5f;

struct Fixture {
  FrameImages frames{pattern_frame(40, 48, 0.0f), pattern_frame(40, 48, 1.0f), pattern_frame(40, 48, 2.0f)};
  DebugLog quiet{false};
  ProgressCounter progress;
};

PatchRecord patch_box(int x, int y, int r, int t) {
  PatchRecord p;
  p.start_x = x;
  p.start_y = y;
  p.end_x = r;
  p.end_y = t;
  return p;
}

// What the probes compute: u from the second image's red, v from the first image's green.
torch::Tensor expected_flow(const torch::Tensor& first, const torch::Tensor& second, const PatchRecord& p) {
  auto crop = [&](const torch::Tensor& t, int ch) {
    return t.narrow(1, ch, 1).narrow(2, p.start_y, p.height()).narrow(3, p.start_x, p.width());
  };
  return torch::cat({crop(second, 0), crop(first, 1)}, 1);
}

TEST(PatchInference, EveryVariantPairsFramesAndCropsBackToThePatch) {
  struct Variant {
    FlowVariant variant;
    const char* archive;
  };
  struct Pairing {
    bool forward, backward, separate;
  };
  // The shared probes take both directions' separate passes through their per-image encodings.
  const Variant variants[] = {{FlowVariant::A, "probe_A.pt"},
                              {FlowVariant::AA, "probe_AA.pt"},
                              {FlowVariant::AAA, "probe_AAA.pt"},
                              {FlowVariant::AAA, "probe_AAA_shared.pt"},
                              {FlowVariant::A, "probe_A_shared.pt"}};
  const Pairing pairings[] = {{true, true, false},  {true, true, true},  {true, false, false},
                              {false, true, false}, {true, false, true}, {false, true, true}};
  // Interior patches are widened with real pixels; the one on the right and top edges is replicate-padded.
  const PatchRecord patches[] = {patch_box(5, 3, 30, 20), patch_box(30, 25, 48, 40), patch_box(0, 0, 48, 40)};
  Fixture fx;
  for (const Variant& v : variants) {
    torch::jit::Module net = load_stand_in(v.archive);
    for (const Pairing& pairing : pairings) {
      for (const PatchRecord& patch : patches) {
        InferenceSettings s;
        s.variant = v.variant;
        s.forward = pairing.forward;
        s.backward = pairing.backward;
        s.separate_inferences = pairing.separate;
        s.pyramid_levels = 2;  // "AAA" stride 16
        const PatchFlow out = infer_patch(net, s, patch, fx.frames, fx.quiet, fx.progress);
        SCOPED_TRACE(std::string(v.archive) + " fwd " + std::to_string(pairing.forward) + " bwd " +
                     std::to_string(pairing.backward) + " sep " + std::to_string(pairing.separate) + " x " +
                     std::to_string(patch.start_x));
        ASSERT_EQ(out.forward.defined(), pairing.forward);
        ASSERT_EQ(out.backward.defined(), pairing.backward);
        if (pairing.forward) {
          ASSERT_EQ(out.forward.sizes(), (std::vector<int64_t>{1, 2, patch.height(), patch.width()}));
          EXPECT_TRUE(torch::allclose(out.forward, expected_flow(fx.frames.current, fx.frames.forward, patch),
                                      kTol, kTol));
        }
        if (pairing.backward) {
          ASSERT_EQ(out.backward.sizes(), (std::vector<int64_t>{1, 2, patch.height(), patch.width()}));
          EXPECT_TRUE(torch::allclose(
              out.backward, expected_flow(fx.frames.current, fx.frames.backward, patch), kTol, kTol));
        }
      }
    }
  }
}

TEST(PatchInference, BothDirectionsEncodeTheCurrentFrameOnce) {
  // Separate passes of both directions share the current frame's encoding; one direction, or both in one
  // batched pass, go through forward as before.
  struct Case {
    bool forward, backward, separate;
    int64_t contexts;
  };
  const Case cases[] = {{true, true, true, 1}, {true, false, true, 0}, {true, true, false, 0}};
  const std::pair<FlowVariant, const char*> probes[] = {{FlowVariant::AAA, "probe_AAA_shared.pt"},
                                                        {FlowVariant::A, "probe_A_shared.pt"}};
  Fixture fx;
  for (const auto& probe : probes) {
    for (const Case& c : cases) {
      torch::jit::Module net = load_stand_in(probe.second);
      InferenceSettings s;
      s.variant = probe.first;
      s.forward = c.forward;
      s.backward = c.backward;
      s.separate_inferences = c.separate;
      s.pyramid_levels = 2;
      const PatchRecord patch = patch_box(0, 0, 48, 40);
      const PatchFlow out = infer_patch(net, s, patch, fx.frames, fx.quiet, fx.progress);
      SCOPED_TRACE(std::string(probe.second) + " bwd " + std::to_string(c.backward) + " sep " +
                   std::to_string(c.separate));
      EXPECT_EQ(net.attr("contexts").toInt(), c.contexts);
      EXPECT_TRUE(torch::allclose(out.forward, expected_flow(fx.frames.current, fx.frames.forward, patch),
                                  kTol, kTol));
      if (c.backward) {
        EXPECT_TRUE(torch::allclose(out.backward, expected_flow(fx.frames.current, fx.frames.backward, patch),
                                    kTol, kTol));
      }
    }
  }
}

TEST(PatchInference, IterationsAndPyramidLevelsReachTheNetwork) {
  struct Case {
    FlowVariant variant;
    const char* archive;
    int levels_knob;
    bool levels_auto;
    int iterations_knob;
    bool iterations_auto;
    float u, v;
  };
  const Case cases[] = {
      {FlowVariant::A, "echo_A.pt", 3, true, 12, true, 25, 0},
      {FlowVariant::A, "echo_A.pt", 3, true, 12, false, 12, 0},
      {FlowVariant::A, "echo_A.pt", 3, true, -5, false, 1, 0},  // at least one iteration
      {FlowVariant::AAA, "echo_AAA.pt", 2, false, 9, false, 2, 9},
      {FlowVariant::AAA, "echo_AAA.pt", 2, false, 9, true, 2, 4},
      {FlowVariant::AAA, "echo_AAA.pt", 2, true, 9, true, 3, 4},  // 48 x 40 format recommends 3 levels
  };
  Fixture fx;
  for (const Case& c : cases) {
    torch::jit::Module net = load_stand_in(c.archive);
    InferenceSettings base;
    base.variant = c.variant;
    base.forward = true;
    base.backward = false;
    const InferenceSettings s = resolve_inference_settings(base, c.levels_knob, c.levels_auto,
                                                           c.iterations_knob, c.iterations_auto, 48, 40);
    const PatchFlow out = infer_patch(net, s, patch_box(0, 0, 48, 40), fx.frames, fx.quiet, fx.progress);
    EXPECT_EQ(out.forward[0][0][5][5].item<float>(), c.u) << c.archive;
    // v is measured downwards by the network, so the flip back leaves the echoed value as it is.
    EXPECT_EQ(out.forward[0][1][5][5].item<float>(), c.v) << c.archive;
  }
}

TEST(PatchInference, NetworkSeesTopDownImages) {
  // Green grows towards the top of the frame (host rows run bottom-up). Seen top-down, the row below is
  // darker, so the gradient stand-in reports a negative (upward) v.
  const int h = 32;
  const int w = 16;
  const auto rows = torch::arange(h, torch::kFloat32).view({1, 1, h, 1}).expand({1, 3, h, w}) / h;
  FrameImages frames{rows.contiguous(), rows.contiguous(), torch::Tensor()};
  torch::jit::Module net = load_stand_in("vgrad_A.pt");
  InferenceSettings s;
  s.variant = FlowVariant::A;
  s.forward = true;
  s.backward = false;
  DebugLog quiet(false);
  ProgressCounter progress;
  const PatchFlow out = infer_patch(net, s, patch_box(0, 0, w, h), frames, quiet, progress);
  EXPECT_NEAR(out.forward[0][1][10][4].item<float>(), -1.0f / h, kTol);
}

TEST(PatchInference, NetworkFailuresAndBadShapesThrow) {
  Fixture fx;
  InferenceSettings s;
  s.variant = FlowVariant::A;
  torch::jit::Module failing = load_stand_in("oom_A.pt");
  EXPECT_THROW(infer_patch(failing, s, patch_box(0, 0, 48, 40), fx.frames, fx.quiet, fx.progress),
               std::exception);
  // The "AA" probe given the "AAA" contract: the module rejects the call.
  torch::jit::Module wrong = load_stand_in("probe_AA.pt");
  s.variant = FlowVariant::AAA;
  s.pyramid_levels = 1;
  EXPECT_THROW(infer_patch(wrong, s, patch_box(0, 0, 48, 40), fx.frames, fx.quiet, fx.progress),
               std::exception);
  // An empty module (no network loaded) fails at its first call.
  torch::jit::Module empty("empty");
  EXPECT_THROW(infer_patch(empty, s, patch_box(0, 0, 48, 40), fx.frames, fx.quiet, fx.progress),
               std::exception);
}

}  // namespace
}  // namespace velloran
