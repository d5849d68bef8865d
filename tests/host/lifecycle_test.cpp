// The lifecycle as the host drives it: one op object per place reused across frames, validation
// skipped while the hash is unchanged, open/close, plane cache, errors, abort and progress.
#include <gtest/gtest.h>

#include "DDImage/Iop.h"
#include "test_ops.h"
#include "vhost/Engine.h"

using namespace DD::Image;
using host_test::life_counts;
using host_test::LifeProbe;

namespace {

// Renders small node graphs and counts what the engine does to the ops: constructions, validates,
// opens, closes, renders and destructions. The counters in life_counts outlive an engine, so SetUp
// clears them before the new engine exists, and a test that needs a difference notes the counter
// first. The base graph is Ramp feeding Probe. The unique_ptr lets a test destroy the engine early
// and check the counts afterwards; ramp and probe must not be used after that.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    life_counts() = host_test::LifeCounts();
    engine.reset(new vhost::Engine);
    ramp = engine->create_node("FrameRamp", "Ramp");
    probe = engine->create_node("LifeProbe", "Probe");
    ASSERT_TRUE(probe->set_input(0, ramp));
  }
  // Renders RGBA of Probe into a local plane, so callers that want only the result flag can pass
  // no plane. out is assigned even when the render fails, so check the return value before reading
  // it.
  bool render(double frame, ImagePlane* out = nullptr, std::string* error = nullptr) {
    ImagePlane p;
    bool ok = engine->render(probe, frame, Mask_RGBA, p, error);
    if (out) *out = p;
    return ok;
  }
  std::unique_ptr<vhost::Engine> engine;
  Node* ramp = nullptr;
  Node* probe = nullptr;
};

TEST_F(Lifecycle, OneOpObjectServesEveryFrameAndValidatesOnlyWhenItsHashChanges) {
  std::string error;
  ASSERT_TRUE(render(1, nullptr, &error)) << error;
  Op* first = engine->op_at(probe, 1.0);
  const int constructed = life_counts().constructed;
  int validates = life_counts().validates;

  ASSERT_TRUE(render(1));
  EXPECT_EQ(life_counts().validates, validates) << "same frame, same knobs: no validate";
  // Going back to 1.0 validates again, because the op last stood at 3.5, but its planes are still
  // in the cache. That gives three validates here and only 2.0 and 3.5 as new entries in
  // frames_rendered.
  for (double t : {2.0, 3.5, 1.0}) {
    ImagePlane out;
    ASSERT_TRUE(render(t, &out));
    EXPECT_FLOAT_EQ(out.at(1, 2, 0), host_test::ramp_value(t, 0.0f, 1, 2, Chan_Red));
  }
  EXPECT_EQ(life_counts().validates, validates + 3) << "each new frame validates once";
  EXPECT_EQ(engine->op_at(probe, 4.0), first) << "the same op object at every frame";
  EXPECT_EQ(life_counts().constructed, constructed);
  auto* op = dynamic_cast<LifeProbe*>(first);
  EXPECT_EQ(op->frames_rendered, (std::vector<double>{1.0, 2.0, 3.5})) << "frame 1 again came from the cache";

  validates = life_counts().validates;
  ASSERT_TRUE(probe->set_knob("gain", "2"));
  ImagePlane out;
  ASSERT_TRUE(render(1, &out));
  EXPECT_EQ(life_counts().validates, validates + 1) << "a knob change changes the hash";
  EXPECT_FLOAT_EQ(out.at(0, 0, 0), 2 * host_test::ramp_value(1, 0.0f, 0, 0, Chan_Red));
  EXPECT_FLOAT_EQ(op->gain, 2.0f) << "the store pass reached the panel op";

  validates = life_counts().validates;
  ASSERT_TRUE(ramp->set_knob("offset", "0.5"));
  ASSERT_TRUE(render(1, &out));
  EXPECT_EQ(life_counts().validates, validates + 1) << "an upstream change changes the hash too";
  EXPECT_FLOAT_EQ(out.at(0, 0, 0), 2 * host_test::ramp_value(1, 0.5f, 0, 0, Chan_Red));
}

TEST_F(Lifecycle, OpenFollowsValidateCloseAndDestructionEndIt) {
  ASSERT_TRUE(render(1));
  EXPECT_EQ(life_counts().opens, 1);
  ASSERT_TRUE(render(1));
  EXPECT_EQ(life_counts().opens, 1) << "still open, nothing changed";
  ASSERT_TRUE(render(2));
  EXPECT_EQ(life_counts().opens, 2) << "_open again after a validate that ran";
  engine->close_all();
  // Two opens but one close: the second _open followed a validate without a close in between.
  EXPECT_EQ(life_counts().closes, 1);
  engine->close_all();
  EXPECT_EQ(life_counts().closes, 1) << "closing a closed op does nothing";
  // At least one op must be alive here, or the final comparison would prove nothing about the
  // engine's destruction.
  const int alive = life_counts().constructed - life_counts().destroyed;
  EXPECT_GE(alive, 1);
  engine.reset();
  EXPECT_EQ(life_counts().constructed, life_counts().destroyed) << "every op was destroyed";
}

TEST_F(Lifecycle, PlaneCacheServesRepeatsAndRespectsItsLimit) {
  ASSERT_TRUE(render(1));
  const int renders = life_counts().renders;
  ASSERT_TRUE(render(1));
  EXPECT_EQ(life_counts().renders, renders);
  EXPECT_GT(engine->plane_cache_usage(), 0u);

  // Room for about one frame of the two ops: frame 2 pushes frame 1 out.
  engine->set_plane_cache_limit(engine->plane_cache_usage());
  ASSERT_TRUE(render(2));
  EXPECT_LE(engine->plane_cache_usage(), engine->plane_cache_limit());
  ASSERT_TRUE(render(1));
  // Two renders more than the baseline: frame 2, then frame 1 again.
  EXPECT_EQ(life_counts().renders, renders + 2) << "frame 1 was evicted and rendered again";

  // Lowering the limit drops planes already held, not just later ones.
  engine->set_plane_cache_limit(0);
  EXPECT_EQ(engine->plane_cache_usage(), 0u);
  ASSERT_TRUE(render(1));
  ASSERT_TRUE(render(1));
  EXPECT_EQ(life_counts().renders, renders + 4) << "without a cache every fetch renders";
}

TEST_F(Lifecycle, PlacesComeAndGoWithTheSplitCount) {
  // VarSplit reads (t mod 4) + 1 copies of Probe, each its own op; a copy that disappears is closed and
  // destroyed, one that stays keeps its op object.
  Node* var = engine->create_node("VarSplit", "Var");
  ASSERT_TRUE(var->set_input(0, probe));
  Op* root = nullptr;
  // The copy counts for these times are 4, 1, 4, 2, 3, 4 and 1, so places both appear and vanish
  // between renders.
  for (double t : {3.0, 0.0, 7.0, 5.0, 2.0, 11.0, 4.0}) {
    ImagePlane out;
    std::string error;
    ASSERT_TRUE(engine->render(var, t, Mask_RGBA, out, &error)) << error;
    const int copies = int(t) % 4 + 1;
    float expected = 0;
    // Copy k reads Probe at frame t - k: at t = 5 there are two copies, reading frames 5 and 4,
    // and the output is their sum.
    for (int k = 0; k < copies; ++k) expected += host_test::ramp_value(t - k, 0.0f, 2, 1, Chan_Green);
    EXPECT_FLOAT_EQ(out.at(2, 1, 1), expected) << "t " << t;
    if (!root) root = var->panel_op();
    EXPECT_EQ(var->panel_op()->num_split_inputs(), copies);
    const int probes_alive = life_counts().constructed - life_counts().destroyed;
    EXPECT_EQ(probes_alive, copies) << "one probe op per place, the first is the node's own";
  }
  // The last loop time, 4, left a single copy; 15 asks for four, so three places are new while the
  // first must keep its op.
  Op* first_copy = root->input(0, 0);
  ImagePlane out;
  ASSERT_TRUE(engine->render(var, 15.0, Mask_RGBA, out));
  EXPECT_EQ(root->input(0, 0), first_copy) << "a place that stays keeps its op";
  engine.reset();
  EXPECT_EQ(life_counts().constructed, life_counts().destroyed);
}

TEST_F(Lifecycle, ScanlineOpsReadTheirInputRowByRow) {
  Node* rows = engine->create_node("RowAdd", "Rows");
  ASSERT_TRUE(rows->set_input(0, ramp));
  ASSERT_TRUE(rows->set_knob("add", "0.5"));
  // Probe now reads Ramp through RowAdd, so render() can stay as it is and the fetch from Probe
  // drives the row-based op.
  ASSERT_TRUE(probe->set_input(0, rows));
  ImagePlane out;
  std::string error;
  ASSERT_TRUE(render(4, &out, &error)) << error;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x)
      ASSERT_FLOAT_EQ(out.at(x, y, 3), host_test::ramp_value(4, 0.0f, x, y, Chan_Alpha) + 0.5f);
}

TEST_F(Lifecycle, ErrorsComeBackWithTheNodeNameAndStopTheRender) {
  // A failed validate, an error reported while rendering and a thrown exception all have to end as
  // a false return and one message with the node's name in front.
  const std::pair<const char*, const char*> cases[] = {{"validate", "Probe: cannot validate at frame 3"},
                                                       {"render", "Probe: render failed"},
                                                       {"throw", "Probe: exception from renderStripe"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(probe->set_knob("fail", c.first));
    std::string error;
    EXPECT_FALSE(render(3, nullptr, &error)) << c.first;
    EXPECT_EQ(error, c.second);
    // One entry, although earlier cases failed too: the list starts afresh with each render.
    ASSERT_EQ(engine->errors().size(), 1u);
    EXPECT_EQ(engine->errors()[0].node, "Probe");
    EXPECT_FALSE(render(3, nullptr, &error)) << "the same failing frame fails again, not from a cache";
  }
  ASSERT_TRUE(probe->set_knob("fail", "none"));
  std::string error;
  EXPECT_TRUE(render(3, nullptr, &error)) << error;
  EXPECT_TRUE(engine->errors().empty());
}

TEST_F(Lifecycle, AbortAndProgressReachEveryOp) {
  std::vector<std::pair<std::string, double>> progress;
  // The callback refers to the local vector, so it must not be called after this test returns.
  engine->set_progress_callback([&](const std::string& n, double f) { progress.emplace_back(n, f); });
  Op* op = engine->op_at(probe, 1.0);
  op->progressFraction(1, 4);
  op->progressFraction(7.0);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], std::make_pair(std::string("Probe"), 0.25));
  EXPECT_EQ(progress[1].second, 1.0) << "clamped";

  // The abort stays in force until clear_abort, so a render begun after it fails too.
  engine->abort();
  EXPECT_TRUE(op->aborted());
  EXPECT_TRUE(op->input(0)->aborted());
  std::string error;
  EXPECT_FALSE(render(2, nullptr, &error));
  EXPECT_EQ(error, "Probe: render aborted");
  engine->clear_abort();
  EXPECT_TRUE(render(2, nullptr, &error)) << error;
}

}  // namespace
