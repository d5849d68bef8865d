#include "flow_node/flow_request.h"

#include <gtest/gtest.h>

#include "stand_in_networks.h"
#include "thread_count.h"

namespace velloran {
namespace {

using test::load_stand_in;
using test::pattern_frame;

// Tests below repeat this size in literal numbers, such as patch edges at 60 and 45 and the
// printed tensor size, so they have to change along with it.
constexpr int kH = 90;
constexpr int kW = 120;

// One request together with everything a run writes to. The accumulators start at zero, so a pixel
// that no patch reached can be told from one that was written.
struct Request {
  FlowRequestSettings settings;
  FrameImages frames{pattern_frame(kH, kW, 0.0f), pattern_frame(kH, kW, 1.0f), pattern_frame(kH, kW, 2.0f)};
  FlowAccumulators acc{torch::zeros({1, 2, kH, kW}), torch::zeros({1, 2, kH, kW})};
  std::vector<std::string> errors;
  std::vector<int> progress_steps;
  int abort_after_checks = -1;  // -1: never abort
  int abort_checks = 0;

  Request() {
    settings.inference.variant = FlowVariant::A;
    settings.colorspace = 2;  // raw: the probes echo pixel values
  }

  // Settings are read at the time of the call, including the debug flag for the log, so a test has
  // to set them before it.
  RequestOutcome run(const char* archive) {
    torch::jit::Module net = load_stand_in(archive);
    // Keeps only the running count, in call order, so two runs can be compared step by step.
    ProgressCounter progress([this](int done, int) { progress_steps.push_back(done); });
    RequestHooks hooks;
    hooks.error = [this](const std::string& m) { errors.push_back(m); };
    // The limit is the number of checks let through: 0 aborts at the first check, 2 at the third.
    // A negative limit ends the test before the counter moves.
    hooks.aborted = [this] { return abort_after_checks >= 0 && abort_checks++ >= abort_after_checks; };
    DebugLog log(settings.debug);
    return compute_flow_accumulators(net, settings, frames, acc, progress, hooks, log);
  }
};

TEST(FlowRequest, TiledRenderMatchesOnePatchRender) {
  // The probes are pixel-local, so any hole, misplaced patch or weight that does not sum to one shows.
  struct Case {
    FlowVariant variant;
    const char* archive;
    int max_size, overlap, padding;
    bool separate;
  };
  // The second case asks for more overlap and padding than a 50 px patch can hold, so oversized
  // settings must give the same picture too.
  const Case cases[] = {{FlowVariant::A, "probe_A.pt", 48, 20, 5, false},
                        {FlowVariant::A, "probe_A.pt", 50, 500, 100, true},
                        {FlowVariant::AA, "probe_AA.pt", 48, 16, 8, false},  // patches of 25 px at least
                        {FlowVariant::AAA, "probe_AAA.pt", 64, 25, 0, false}};
  for (const Case& c : cases) {
    Request whole;
    whole.settings.inference.variant = c.variant;
    whole.settings.inference.pyramid_levels = 1;
    // Far above 120 x 90, so the whole frame is one patch.
    whole.settings.max_size = 4000;
    ASSERT_EQ(whole.run(c.archive), RequestOutcome::completed);

    Request tiled;
    // Copying the settings keeps variant and pyramid levels equal, which leaves only the tiling to
    // differ.
    tiled.settings = whole.settings;
    tiled.settings.max_size = c.max_size;
    tiled.settings.overlap = c.overlap;
    tiled.settings.padding = c.padding;
    tiled.settings.inference.separate_inferences = c.separate;
    ASSERT_EQ(tiled.run(c.archive), RequestOutcome::completed);
    // Guards the comparison itself: if the frame were not really cut up, the tiled run would only
    // repeat the whole one and prove nothing.
    EXPECT_GT(tiled.progress_steps.size(), 10u);
    EXPECT_TRUE(torch::allclose(tiled.acc.first, whole.acc.first, 1e-5, 1e-5)) << c.archive;
    EXPECT_TRUE(torch::allclose(tiled.acc.second, whole.acc.second, 1e-5, 1e-5)) << c.archive;
    // And the one-patch render is the probe's output itself: forward u = red of frame t + 1.
    EXPECT_TRUE(
        torch::allclose(whole.acc.first.narrow(1, 0, 1), whole.frames.forward.narrow(1, 0, 1), 1e-5, 1e-5));
  }
}

TEST(FlowRequest, PatchesInferredInPairsMatchOneAtATime) {
  // With 4 threads "AAA" patches are inferred two at a time; neither the vectors nor the progress steps may
  // depend on that, also for the last of an odd number of patches, which has no partner.
  for (bool separate : {true, false}) {
    Request one_at_a_time, in_pairs;
    // Both requests get the same settings, so the thread count is the only difference between
    // them.
    for (Request* r : {&one_at_a_time, &in_pairs}) {
      r->settings.inference.variant = FlowVariant::AAA;
      r->settings.inference.pyramid_levels = 1;
      r->settings.inference.separate_inferences = separate;
      r->settings.max_size = 40;  // 3 x 3 patches
      r->settings.overlap = 0;
    }
    {
      // The braces end this object before the next run sets its own thread count.
      test::ThreadCount threads(1);
      ASSERT_EQ(one_at_a_time.run("probe_AAA.pt"), RequestOutcome::completed);
    }
    {
      test::ThreadCount threads(4);
      ASSERT_EQ(in_pairs.run("probe_AAA.pt"), RequestOutcome::completed);
    }
    // Compares exactly rather than with a tolerance, since pairing must not change a single value.
    EXPECT_TRUE(torch::equal(in_pairs.acc.first, one_at_a_time.acc.first)) << separate;
    EXPECT_TRUE(torch::equal(in_pairs.acc.second, one_at_a_time.acc.second)) << separate;
    EXPECT_EQ(in_pairs.progress_steps, one_at_a_time.progress_steps) << separate;
    // Pixel (110, 80) lies in the last row and column of the 3 x 3 patches. Without this check,
    // two runs that both dropped the unpaired patch would still agree.
    EXPECT_NE(one_at_a_time.acc.first[0][0][80][110].item<float>(), 0.0f);  // the ninth patch
  }
}

// A motion found on a reduced frame is shorter by the scale, so the result has to be divided by
// it: 1.5 becomes 3 at scale 0.5 and 6 at scale 0.25.
TEST(FlowRequest, ProcessScaleGivesFullSizePixels) {
  for (double scale : {0.5, 0.25}) {
    Request r;
    // Flat frames keep their value when resized, so any change in the result comes from the vector
    // scaling alone.
    r.frames.forward = torch::full({1, 3, kH, kW}, 1.5f);
    r.frames.current = torch::full({1, 3, kH, kW}, -0.25f);
    r.frames.backward = torch::full({1, 3, kH, kW}, 0.75f);
    r.settings.process_scale = scale;
    r.settings.max_size = 40;
    r.settings.overlap = 10;
    ASSERT_EQ(r.run("probe_A.pt"), RequestOutcome::completed);
    EXPECT_NEAR(r.acc.first[0][0][45][60].item<float>(), 1.5f / scale, 1e-4);
    // The second component echoes the current frame, so the negative value also shows that the
    // sign is kept.
    EXPECT_NEAR(r.acc.first[0][1][45][60].item<float>(), -0.25f / scale, 1e-4);
    EXPECT_NEAR(r.acc.second[0][0][10][100].item<float>(), 0.75f / scale, 1e-4);
  }
}

TEST(FlowRequest, SmartVectorsNegateAndOrderTheSlots) {
  for (bool n_first : {false, true}) {
    Request r;
    r.settings.smart_vectors = true;
    r.settings.n_first = n_first;
    ASSERT_EQ(r.run("probe_A.pt"), RequestOutcome::completed);
    const torch::Tensor fwd_red = r.frames.forward.narrow(1, 0, 1);
    const torch::Tensor bwd_red = r.frames.backward.narrow(1, 0, 1);
    // n_first only swaps the slots: off, p is in acc.first; on, it is in acc.second. The sign is
    // flipped in both cases.
    const torch::Tensor& p_pair = n_first ? r.acc.second : r.acc.first;
    const torch::Tensor& n_pair = n_first ? r.acc.first : r.acc.second;
    EXPECT_TRUE(torch::allclose(p_pair.narrow(1, 0, 1), -fwd_red, 1e-5, 1e-5));
    EXPECT_TRUE(torch::allclose(n_pair.narrow(1, 0, 1), -bwd_red, 1e-5, 1e-5));
  }
}

// With a max size of 60 and no overlap, the 120 x 90 frame is cut into 2 x 2 patches of 60 x 45.
// The setting 1 leaves only patch 0 in the result.
TEST(FlowRequest, DebugPatchSkipsLaterPatches) {
  Request r;
  r.settings.debug = true;
  r.settings.debug_patch = 1;
  r.settings.max_size = 60;
  r.settings.overlap = 0;
  // The debug log goes to stdout, so the capture has to start before the run.
  testing::internal::CaptureStdout();
  ASSERT_EQ(r.run("probe_A.pt"), RequestOutcome::completed);
  const std::string out = testing::internal::GetCapturedStdout();
  // Patch 3 is the last of the four: it is still announced although it adds nothing to the result.
  EXPECT_NE(out.find("Processing image patch: 3, with pixel coordinates:"), std::string::npos);
  EXPECT_NE(out.find("\nDone with all patches, will output the final comp tensor with size: [1, 2, 90, 120]"),
            std::string::npos);
  // Patch 0 covers [0, 60) x [0, 45); everything else stays zero.
  EXPECT_NE(r.acc.first[0][0][10][10].item<float>(), 0.0f);
  // Columns 60 to 119 here and rows 45 to 89 below together cover everything outside patch 0.
  EXPECT_EQ(r.acc.first.narrow(3, 60, 60).abs().max().item<float>(), 0.0f);
  EXPECT_EQ(r.acc.first.narrow(2, 45, 45).abs().max().item<float>(), 0.0f);
}

TEST(FlowRequest, EveryStageReportsItsOwnMessage) {
  struct Case {
    const char* archive;
    double gamma;
    int frame_w;
    const char* message;
    const char* printed_detail;
  };
  // The request stays at variant A, so the AA archive is a mismatch on purpose, and its failure
  // must surface as a patch error.
  const Case cases[] = {
      {"oom_A.pt", 1.0, kW, "Error during image patch processing (out of GPU memory)", "CUDA out of memory"},
      {"probe_AA.pt", 1.0, kW, "Error during image patch processing", "forward"},
      {"nan_A.pt", 1.0, kW, "Error during image patch processing",
       "returned non-finite flow (NaN or infinity)"},
      {"probe_A.pt", 0.0, kW, "Error during color space handling", "pre gamma must be a positive number"},
      {"probe_A.pt", 1.0, 2, "Error during process scale interpolation", "has no pixels at process scale"},
  };
  for (const Case& c : cases) {
    Request r;
    r.settings.gamma = c.gamma;
    // Harmless for the full-size frames, but a 2 x 2 frame shrinks to half a pixel per side, which
    // is what the last case needs.
    r.settings.process_scale = 0.25;
    if (c.frame_w != kW) {
      // The accumulators are replaced along with the frames so that their sizes keep matching.
      r.frames = FrameImages{torch::rand({1, 3, 2, c.frame_w}), torch::rand({1, 3, 2, c.frame_w}),
                             torch::rand({1, 3, 2, c.frame_w})};
      r.acc = FlowAccumulators{torch::zeros({1, 2, 2, c.frame_w}), torch::zeros({1, 2, 2, c.frame_w})};
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(r.run(c.archive), RequestOutcome::failed);
    const std::string out = testing::internal::GetCapturedStdout();
    // Exactly one report per failure; the assert also protects the index on the next line.
    ASSERT_EQ(r.errors.size(), 1u) << c.message;
    EXPECT_EQ(r.errors[0], c.message);
    // The fixed message (without the memory variant) goes first, then the exception's text.
    const std::string plain = std::string(c.message).substr(0, std::string(c.message).find(" (out of"));
    // rfind from position 0 can only match at the very start, so this tests that the output begins
    // with the message.
    EXPECT_EQ(out.rfind(plain + "\n", 0), 0u) << out;
    EXPECT_NE(out.find(c.printed_detail), std::string::npos) << out;
    // A failed request must leave the accumulators as they were, at zero.
    EXPECT_EQ(r.acc.first.abs().max().item<float>(), 0.0f);
  }
}

TEST(FlowRequest, FramesBelowTheNetworksMinimumNameIt) {
  struct Case {
    FlowVariant variant;
    const char* archive;
    int width, height;
    const char* cause;  // empty: the frame is large enough
    int max_size = 1500;
  };
  // The pairs probe which side counts: 9 x 2 passes because A looks at the longer side, while 2000
  // x 1 fails because AA needs 25 px on both.
  const Case cases[] = {
      {FlowVariant::A, "probe_A.pt", 1, 1,
       "frame (at the process scale) is smaller than the network's minimum of 9 px along its longer side"},
      {FlowVariant::A, "probe_A.pt", 3, 3,
       "frame (at the process scale) is smaller than the network's minimum of 9 px along its longer side"},
      {FlowVariant::A, "probe_A.pt", 9, 2, ""},
      {FlowVariant::AA, "probe_AA.pt", 2000, 1,
       "frame (at the process scale) is smaller than the network's minimum of 25 px on each side"},
      {FlowVariant::AA, "probe_AA.pt", 25, 25, ""},
      {FlowVariant::AAA, "probe_AAA.pt", 3, 3,
       "frame (at the process scale) is smaller than the network's minimum of 33 px along its longer side"},
      {FlowVariant::AAA, "probe_AAA.pt", 1, 33, ""},
      // A frame large enough, cut by a small max size into patches the network cannot take.
      {FlowVariant::AAA, "probe_AAA.pt", 60, 60,
       "patch (raise max size) is smaller than the network's minimum of 33 px along its longer side", 32},
  };
  for (const Case& c : cases) {
    Request r;
    r.settings.inference.variant = c.variant;
    // The minimums in the table are checked with this number of levels.
    r.settings.inference.pyramid_levels = 3;
    r.settings.max_size = c.max_size;
    r.settings.overlap = 0;
    r.frames = FrameImages{torch::rand({1, 3, c.height, c.width}), torch::rand({1, 3, c.height, c.width}),
                           torch::rand({1, 3, c.height, c.width})};
    r.acc =
        FlowAccumulators{torch::zeros({1, 2, c.height, c.width}), torch::zeros({1, 2, c.height, c.width})};
    testing::internal::CaptureStdout();
    const RequestOutcome outcome = r.run(c.archive);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string label = std::to_string(c.width) + " x " + std::to_string(c.height);
    // An empty cause marks a frame that must succeed, so the error checks below are skipped for
    // it.
    if (*c.cause == '\0') {
      EXPECT_EQ(outcome, RequestOutcome::completed) << label << out;
      continue;
    }
    EXPECT_EQ(outcome, RequestOutcome::failed) << label;
    ASSERT_EQ(r.errors.size(), 1u) << label;
    EXPECT_EQ(r.errors[0], "Error during image patch processing");
    // The leading " px " ties the cause to a size printed right before it.
    EXPECT_NE(out.find(std::string(" px ") + c.cause), std::string::npos) << out;
  }
}

TEST(FlowRequest, AbortStopsAfterTheCurrentPatch) {
  Request r;
  r.settings.max_size = 60;
  r.settings.overlap = 0;
  // The first check already asks for the stop.
  r.abort_after_checks = 0;
  EXPECT_EQ(r.run("probe_A.pt"), RequestOutcome::aborted);
  // An abort is an outcome of its own and must not be reported as an error.
  EXPECT_TRUE(r.errors.empty());
  // These columns belong to patches after the first, so they must still be zero.
  EXPECT_EQ(r.acc.first.narrow(3, 60, 60).abs().max().item<float>(), 0.0f);
}

}  // namespace
}  // namespace velloran
