// The warp node in the host engine, fed by a synthetic sequence with exact vectors.
#include <gtest/gtest.h>

#include <cstring>

#include "DDImage/Knob.h"
#include "DDImage/Sampler.h"
#include "plugin_frame/registration.h"
#include "test_vectors_node.h"
#include "vhost/Engine.h"
#include "warp_node/host_planes.h"
#include "warp_node/warp_node.h"

namespace velloran {
namespace {

using namespace DD::Image;

const float kA = 1.5f, kB = -1.0f;  // motion of the synthetic sequence, pixels per frame
const int kW = 48, kH = 32;

bool isVectorPlane(const ChannelSet& set) {
  for (Channel z : set) {
    if (z >= Chan_U && z <= Chan_Backward_V) return true;
    const char* name = getName(z);
    if (name && std::strncmp(name, "smartvector_", 12) == 0) return true;
  }
  return false;
}

struct Graph {
  vhost::Engine engine;
  Node* vectors = nullptr;
  Node* warp = nullptr;
  size_t vectorPlanes = 0;

  explicit Graph(bool smart, std::vector<std::pair<std::string, std::string>> knobs = {}) {
    testing::registerTestVectorsNode();
    static Op::Description warpDescription("VelloranWarp", "Transform/VelloranWarp", build_warp_node);
    vectors = engine.create_node("WarpTestVectors", "vec");
    warp = engine.create_node("VelloranWarp", "warp");
    EXPECT_TRUE(vectors && warp);
    vectors->set_knob("smart", smart ? "true" : "false");
    warp->set_input(0, vectors);
    warp->set_input(1, vectors);
    set("vector_format", smart ? "smart vectors" : "motion vectors");
    set("reference_frame", "10");
    set("process_scale", "1");
    set("pre_blur", "0");
    set("post_blur", "0");
    for (auto& [k, v] : knobs) set(k, v);
    // Without the host's plane cache every frame really renders, so the counts below are the node's.
    engine.set_plane_cache_limit(0);
    engine.set_fetch_observer([this](const Iop&, const ImagePlane& p) {
      if (isVectorPlane(p.channels())) ++vectorPlanes;
    });
  }

  void set(const std::string& knob, const std::string& value) {
    std::string error;
    EXPECT_TRUE(warp->set_knob(knob, value, &error)) << error;
  }

  VelloranWarp& node() { return *static_cast<VelloranWarp*>(warp->panel_op()); }

  // Renders the node at `frame`; returns [C, H, W] in host row order, or an undefined tensor.
  torch::Tensor render(int frame, std::string* error = nullptr) {
    const bool stmap = node().output_mode == 1 || node().output_mode == 3;
    ImagePlane plane(Box(0, 0, kW, kH), false, stmap ? Mask_RGB : Mask_RGBA);
    std::string err;
    if (!engine.render(warp, frame, stmap ? Mask_RGB : Mask_RGBA, plane, &err)) {
      if (error) *error = err;
      return torch::Tensor();
    }
    auto t = torch::empty({plane.nComps(), kH, kW});
    for (int z = 0; z < plane.nComps(); ++z)
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) t[z][y][x] = plane.at(x, y, z);
    return t;
  }

  size_t planesFor(int frame) {
    vectorPlanes = 0;
    EXPECT_TRUE(render(frame).defined()) << "frame " << frame;
    return vectorPlanes;
  }
};

torch::Tensor interior(const torch::Tensor& t, int margin) {
  return t.narrow(1, margin, kH - 2 * margin).narrow(2, margin, kW - 2 * margin);
}

// The synthetic image of frame t as [4, H, W].
torch::Tensor imageAt(float t) {
  auto img = torch::empty({4, kH, kW});
  for (int c = 0; c < 4; ++c)
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) img[c][y][x] = testing::testImageValue(c, x, y, t, kA, kB);
  return img;
}

// Identity STMap shifted by (dx, dy) pixels, as [2, H, W].
torch::Tensor shiftedStmap(float dx, float dy) {
  auto st = torch::empty({2, kH, kW});
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      st[0][y][x] = (x + dx + 0.5f) / kW;
      st[1][y][x] = (y + dy + 0.5f) / kH;
    }
  return st;
}

float maxDiff(const torch::Tensor& a, const torch::Tensor& b) {
  return (a - b).abs().max().item<float>();
}

TEST(WarpNodeCache, MotionVectorsFetchOneNewFrameEachStep) {
  Graph g(false);
  EXPECT_EQ(g.planesFor(11), 2u);  // the reference frame's and the current frame's vectors
  EXPECT_EQ(g.planesFor(12), 1u);
  EXPECT_EQ(g.planesFor(13), 1u);
  EXPECT_EQ(g.node().cache.cache_frame, 13);
  EXPECT_EQ(g.planesFor(12), 0u);  // inside the cached range
  EXPECT_EQ(g.planesFor(8), 3u);   // the other side of the reference: rebuilt
  EXPECT_EQ(g.planesFor(7), 1u);

  Graph off(false, {{"use_caching", "false"}});
  for (int frame : {11, 12, 13, 12}) EXPECT_EQ(off.planesFor(frame), static_cast<size_t>(frame - 10 + 1));
}

// Fetches write into the node's kept buffer only once nothing holds the pairs it gave before (a stack at
// process scale 1 keeps them as they are, and the cache keeps the stack).
TEST(WarpNodeCache, FetchesReuseTheirBufferOnlyWhenItIsFree) {
  Graph g(false);
  ASSERT_TRUE(g.render(13).defined());
  torch::Tensor buffer;
  HostVectorSource source(g.node(), Box(0, 0, kW, kH), false, buffer);
  FetchItem item;
  item.frame = 13;
  const torch::Tensor forward = source.fetch({item});
  item.forward = false;
  torch::Tensor backward = source.fetch({item});
  EXPECT_EQ(forward.select(1, 0).min().item<float>(), kA);
  EXPECT_EQ(forward.select(1, 0).max().item<float>(), kA);
  EXPECT_EQ(backward.select(1, 0).max().item<float>(), -kA);
  const float* freed = backward.data_ptr<float>();
  backward = torch::Tensor();
  EXPECT_EQ(source.fetch({item}).data_ptr<float>(), freed);
}

TEST(WarpNodeCache, SmartVectorsKeepTheCommonJumps) {
  // Reference 1, jumps up to 4: frame 10 chains 10 9 8 7 5 -> 1, frame 11 chains 11 10 9 5 -> 1.
  Graph g(true, {{"reference_frame", "1"}, {"frame_distance", "4 frames"}});
  EXPECT_EQ(g.planesFor(10), 5u);
  EXPECT_EQ(g.node().earlierBackwardPlan.from, (std::vector<int>{10, 9, 8, 7, 5}));
  EXPECT_EQ(g.planesFor(11), 3u);  // only 5 -> 1 is shared
  EXPECT_EQ(g.planesFor(11), 0u);
}

// Every mode on a translation of (1.5, -1) px per frame, both vector formats, at the reference
// frame and three frames after it, at full and at half processing resolution.
TEST(WarpNodeOutput, ModesOnATranslation) {
  const float kStmapTolerance = 1e-4f;  // in s, t units (about 0.005 px here)
  const float kImageTolerance = 0.03f;  // Keys resampling of a smooth pattern
  for (bool smart : {false, true}) {
    for (const char* scale : {"1", "0.5"}) {
      for (int mode = 0; mode < 4; ++mode) {
        Graph g(smart, {{"output_mode", std::to_string(mode)},
                        {"process_scale", scale},
                        {"hold_frame", "true"},
                        {"stabilize_method", "prio round-trip/reversability"}});
        const std::string what =
            std::string(smart ? "smart" : "motion") + " scale " + scale + " mode " + std::to_string(mode);
        auto ref = g.render(10);
        ASSERT_TRUE(ref.defined()) << what;
        auto later = g.render(13);
        ASSERT_TRUE(later.defined()) << what;
        const float dx = 3 * kA, dy = 3 * kB;
        switch (mode) {
          case 1:
          case 3: {
            EXPECT_LT(maxDiff(ref.narrow(0, 0, 2), shiftedStmap(0, 0)), 1e-6f) << what;
            EXPECT_EQ(ref[2].min().item<float>(), 1.0f) << what;
            const float sign = mode == 1 ? -1.0f : 1.0f;  // warp looks back, stabilise forward
            EXPECT_LT(
                maxDiff(interior(later.narrow(0, 0, 2), 6), interior(shiftedStmap(sign * dx, sign * dy), 6)),
                kStmapTolerance)
                << what;
            break;
          }
          case 0:  // the reference image lands on frame 13
            EXPECT_LT(maxDiff(interior(ref, 2), interior(imageAt(10), 2)), 1e-3f) << what;
            EXPECT_LT(maxDiff(interior(later, 8), interior(imageAt(13), 8)), kImageTolerance) << what;
            break;
          case 2:  // frame 13 stabilised onto the reference frame
            EXPECT_LT(maxDiff(interior(later, 8), interior(imageAt(10), 8)), kImageTolerance) << what;
            break;
        }
      }
    }
  }
}

// The STMap of the warp, applied to the source by the host's sampler, is the warped source; the
// grid-sample path (nuke_stmap off) agrees within bilinear accuracy.
TEST(WarpNodeOutput, StmapAppliedByTheHostSamplerEqualsWarpedSrc) {
  Graph stmap(true, {{"output_mode", "STMap (warp)"}, {"hold_frame", "true"}});
  auto map = stmap.render(14);
  ASSERT_TRUE(map.defined());
  Graph warped(true, {{"output_mode", "Warped src"}, {"hold_frame", "true"}});
  auto image = warped.render(14);
  ASSERT_TRUE(image.defined());

  // Apply the map to the reference frame's image through a host Sampler with the node's filter.
  Iop* source = static_cast<Iop*>(warped.engine.op_at(warped.vectors, 10));
  ASSERT_NE(source, nullptr);
  Filter keys(Filter::Keys);
  keys.initialize();
  Sampler sampler(source, Box(0, 0, kW, kH), Mask_RGBA, &keys, Sampler::eEdgeClamp);
  Pixel px(Mask_RGBA);
  float worst = 0;
  for (int y = 0; y < kH - 1; ++y)
    for (int x = 0; x < kW - 1; ++x) {
      const float s = map[0][y][x].item<float>(), t = map[1][y][x].item<float>();
      Vector2 dU((map[0][y][x + 1].item<float>() - s) * kW, (map[1][y][x + 1].item<float>() - t) * kH);
      Vector2 dV((map[0][y + 1][x].item<float>() - s) * kW, (map[1][y + 1][x].item<float>() - t) * kH);
      sampler.sample(Vector2(s * kW, t * kH), dU, dV, px);
      for (int c = 0; c < 4; ++c)
        worst =
            std::max(worst, std::abs(px[static_cast<Channel>(Chan_Red + c)] - image[c][y][x].item<float>()));
    }
  EXPECT_LT(worst, 1e-5f);

  Graph grid(true, {{"output_mode", "Warped src"}, {"hold_frame", "true"}, {"nuke_stmap", "false"}});
  auto viaGrid = grid.render(14);
  ASSERT_TRUE(viaGrid.defined());
  EXPECT_LT(maxDiff(interior(viaGrid, 8), interior(image, 8)), 0.03f);
}

// The sampler's kernel table gives the weights of the exact kernel up to float rounding: a Sampler
// and Iop::sample (which evaluates the kernel) agree for every filter, position and footprint.
TEST(WarpNodeOutput, HostSamplerTableMatchesTheExactKernel) {
  Graph g(true);
  ASSERT_TRUE(g.render(10).defined());
  Iop* source = static_cast<Iop*>(g.engine.op_at(g.vectors, 10));
  ASSERT_NE(source, nullptr);
  torch::manual_seed(5);
  auto where = torch::rand({200, 4});
  for (int type = 0; type < Filter::NumFilters; ++type) {
    Filter filter(type);
    filter.initialize();
    Sampler sampler(source, Box(0, 0, kW, kH), Mask_RGBA, &filter, Sampler::eEdgeClamp);
    float worst = 0;
    for (int i = 0; i < where.size(0); ++i) {
      const float cx = where[i][0].item<float>() * (kW + 4) - 2,
                  cy = where[i][1].item<float>() * (kH + 4) - 2;
      const float w = 1 + 2 * where[i][2].item<float>(), h = 1 + 2 * where[i][3].item<float>();
      Pixel fast(Mask_RGBA), exact(Mask_RGBA);
      sampler.sample(cx, cy, w, h, fast);
      source->sample(cx, cy, w, h, &filter, exact);
      for (int c = 0; c < 4; ++c) {
        const Channel z = static_cast<Channel>(Chan_Red + c);
        worst = std::max(worst, std::abs(fast[z] - exact[z]));
      }
    }
    EXPECT_LT(worst, 1e-6f) << filter.name();
  }
}

TEST(WarpNodeOutput, BadInputGivesAClearError) {
  std::string error;
  Graph nan(false, {{"output_mode", "STMap (warp)"}});
  nan.vectors->set_knob("nan_frame", "12");
  EXPECT_FALSE(nan.render(13, &error).defined());
  EXPECT_NE(error.find("the vectors of frame 12 contain NaN or infinite values"), std::string::npos) << error;

  Graph scale(false, {{"output_mode", "STMap (warp)"}, {"process_scale", "0"}});
  EXPECT_FALSE(scale.render(12, &error).defined());
  EXPECT_NE(error.find("process scale"), std::string::npos) << error;

  // A reference frame outside the vector sequence renders nothing (black).
  Graph outside(false, {{"output_mode", "STMap (warp)"}, {"reference_frame", "500"}});
  auto black = outside.render(12);
  ASSERT_TRUE(black.defined());
  EXPECT_EQ(black.abs().max().item<float>(), 0.0f);
}

// Vectors the node cannot use leave the output it is meant to give there (the unwarped map, or
// nothing at a reference frame outside the sequence) and a warning naming the node, which a
// batch render prints on standard error.
TEST(WarpNodeOutput, UnusableVectorsKeepTheirOutputAndSaySo) {
  struct Case {
    const char* what;
    bool smart_input;
    const char* format;
    const char* reference;
    const char* warning;
    bool identity;  // the output is the unwarped STMap; else nothing is written (black)
  };
  const Case cases[] = {
      {"motion vectors asked of smart vectors", true, "motion vectors", "10", "has no motion vectors", true},
      {"smart vectors asked of motion vectors", false, "smart vectors", "10", "has no smart vectors", true},
      {"reference frame far outside", false, "motion vectors", "2000000000", "outside the vector input",
       false},
      {"reference frame far before", true, "smart vectors", "-2147483647", "outside the vector input", false},
  };
  for (const Case& c : cases) {
    Graph g(c.smart_input, {{"output_mode", "STMap (warp)"}});
    g.set("vector_format", c.format);
    g.set("reference_frame", c.reference);
    std::vector<vhost::OpMessage> warnings;
    g.engine.set_warning_callback([&](const vhost::OpMessage& m) { warnings.push_back(m); });
    auto out = g.render(12);
    ASSERT_TRUE(out.defined()) << c.what;
    if (c.identity)
      EXPECT_LT(maxDiff(out.narrow(0, 0, 2), shiftedStmap(0, 0)), 1e-6f) << c.what;
    else
      EXPECT_EQ(out.abs().max().item<float>(), 0.0f) << c.what;
    ASSERT_FALSE(warnings.empty()) << c.what;
    EXPECT_EQ(warnings.back().node, "warp") << c.what;
    EXPECT_NE(warnings.back().message.find(c.warning), std::string::npos)
        << c.what << ": " << warnings.back().message;
    // The traversal stays within the vector sequence: no split toward a reference frame it lacks.
    if (!c.identity) {
      EXPECT_EQ(g.node().split_input(0), 1) << c.what;
    }
  }
}

TEST(WarpNodePanel, EnableRulesButtonsAndCacheFlag) {
  Graph g(false);
  auto enabled = [&](const char* name) { return g.node().knob(name)->isEnabled(); };
  g.set("output_mode", "STMap inverse (stabilize)");
  g.set("stabilize_method", "hybrid method");
  g.warp->show_panel();
  EXPECT_TRUE(enabled("output_stabilize_mask"));
  EXPECT_FALSE(enabled("hold_frame"));
  EXPECT_FALSE(enabled("frame_distance"));  // motion vectors
  ASSERT_TRUE(g.warp->change_knob("output_mode", "Stabilized src"));
  EXPECT_FALSE(enabled("output_stabilize_mask"));
  EXPECT_TRUE(enabled("filter"));

  // Hybrid chosen while warping: the stabilize rule runs on its own.
  ASSERT_TRUE(g.warp->change_knob("output_mode", "Warped src"));
  EXPECT_FALSE(enabled("invert_iterations"));
  ASSERT_TRUE(g.warp->change_knob("stabilize_method", "prio reference matching"));
  ASSERT_TRUE(g.warp->change_knob("stabilize_method", "hybrid method"));
  for (const char* k : {"invert_iterations", "error_threshold", "mask_dilate", "mask_smooth"})
    EXPECT_TRUE(enabled(k)) << k;
  EXPECT_FALSE(enabled("stabilize_method"));

  // Buttons and the cache flag.
  ASSERT_TRUE(g.render(12).defined());
  g.engine.op_at(g.warp, 1042);
  g.node().cache_invalid = false;
  ASSERT_TRUE(g.warp->press("button_set_to_current"));
  EXPECT_EQ(g.warp->knob_text("reference_frame"), "1042");
  EXPECT_TRUE(g.node().cache_invalid);
  ASSERT_TRUE(g.warp->change_knob("cuda_deviceid", "0"));
  EXPECT_FALSE(g.node().cache_invalid);
  ASSERT_TRUE(g.warp->press("button_flush_cache"));
  EXPECT_TRUE(g.node().cache_invalid);
  EXPECT_EQ(g.node().cache.backward.numel(), 0);
  ASSERT_TRUE(g.warp->change_knob("use_caching", "false"));
  EXPECT_FALSE(enabled("button_flush_cache"));
}

}  // namespace
}  // namespace velloran
