// Filters and sampling: every filter keeps constants and linear ramps, footprints widen filters.
#include <gtest/gtest.h>

#include <cmath>

#include "DDImage/Filter.h"
#include "DDImage/Iop.h"
#include "DDImage/Pixel.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/Sampler.h"
#include "test_ops.h"
#include "vhost/Engine.h"

using namespace DD::Image;

namespace {

constexpr float kTolerance = 1e-3f;

class Sampling : public ::testing::Test {
 protected:
  void SetUp() override {
    node = engine.create_node("FrameRamp", "Ramp");
    ASSERT_TRUE(node->set_knob("width", "16"));
    ASSERT_TRUE(node->set_knob("height", "12"));
    iop = engine.op_at(node, 0.0)->iop();
    ASSERT_NE(iop, nullptr);
  }
  vhost::Engine engine;
  Node* node = nullptr;
  Iop* iop = nullptr;
};

// The ramp at frame 0 is x + 10 y + 100 z: linear in x and y. Away from the edges (the support of
// the widest filter is 4 pixels), every filter must give back the ramp at pixel centres.
TEST_F(Sampling, EveryFilterReproducesALinearRampAtPixelCentres) {
  for (int type = 0; type < Filter::NumFilters; ++type) {
    Filter f(type);
    f.initialize();
    Sampler s(iop, iop->info().box(), Mask_RGB, &f, Sampler::eEdgeClamp);
    for (int y = 4; y < 8; ++y)
      for (int x = 4; x < 12; ++x) {
        Pixel p(Mask_RGB);
        s.sample(Vector2(x + 0.5f, y + 0.5f), Vector2(1, 0), Vector2(0, 1), p);
        for (Channel z : ChannelSet(Mask_RGB))
          ASSERT_NEAR(p[z], host_test::ramp_value(0, 0, x, y, int(z)), kTolerance)
              << Filter::NAMES[type] << " at " << x << "," << y;
      }
  }
}

TEST_F(Sampling, EveryFilterKeepsAConstantEverywhere) {
  Node* flat = engine.create_node("FrameRamp", "Flat");
  ASSERT_TRUE(flat->set_knob("width", "1"));
  ASSERT_TRUE(flat->set_knob("height", "1"));
  Iop* one = engine.op_at(flat, 2.0)->iop();  // one pixel, clamped outward: a constant image
  const float expected = host_test::ramp_value(2.0, 0, 0, 0, Chan_Red);
  const float positions[][2] = {{0.5f, 0.5f}, {0.1f, 0.9f}, {-3.3f, 7.25f}, {12.7f, -0.4f}};
  const float footprints[][4] = {{1, 0, 0, 1}, {0.3f, 0.1f, -0.2f, 0.4f}, {5, 1, -2, 7}};
  for (int type = 0; type < Filter::NumFilters; ++type) {
    Filter f(type);
    f.initialize();
    Sampler s(one, Box(-10, -10, 20, 20), Mask_Red, &f, Sampler::eEdgeClamp);
    for (const auto& pos : positions)
      for (const auto& fp : footprints) {
        Pixel p(Mask_Red);
        s.sample(Vector2(pos[0], pos[1]), Vector2(fp[0], fp[1]), Vector2(fp[2], fp[3]), p);
        ASSERT_NEAR(p[Chan_Red], expected, kTolerance) << Filter::NAMES[type];
        Pixel q(Mask_Red);
        one->sample(Vector2(pos[0], pos[1]), Vector2(fp[0], fp[1]), Vector2(fp[2], fp[3]), &f, q);
        ASSERT_NEAR(q[Chan_Red], expected, kTolerance) << Filter::NAMES[type] << " through Iop::sample";
      }
  }
}

TEST_F(Sampling, FootprintWidensTheFilterAndInterpolatingFiltersHitSamplesBetweenCentres) {
  // Between two centres an interpolating filter of a linear ramp gives the midpoint value.
  for (int type : {Filter::Cubic, Filter::Keys, Filter::Lanczos6, Filter::Parzen, Filter::Mitchell}) {
    Filter f(type);
    Sampler s(iop, iop->info().box(), Mask_Red, &f);
    Pixel p(Mask_Red);
    s.sample(Vector2(6.0f, 5.5f), Vector2(1, 0), Vector2(0, 1), p);
    EXPECT_NEAR(p[Chan_Red], 5.5f + 50.0f + 100.0f, kTolerance) << Filter::NAMES[type];
  }
  // A footprint wider than a pixel widens the filter: an Impulse becomes a box of the footprint's
  // width. At the right edge (column 15, clamped outward) a 6-pixel box averages columns 12 ... 18,
  // i.e. 12, 13, 14, 15, 15, 15, 15.
  Filter impulse(Filter::Impulse);
  Sampler s(iop, iop->info().box(), Mask_Red, &impulse, Sampler::eEdgeClamp);
  Pixel narrow(Mask_Red), wide(Mask_Red);
  s.sample(Vector2(15.5f, 5.5f), Vector2(1, 0), Vector2(0, 1), narrow);
  s.sample(Vector2(15.5f, 5.5f), Vector2(6, 0), Vector2(0, 0.5f), wide);
  EXPECT_NEAR(narrow[Chan_Red], 15 + 50 + 100, kTolerance);
  EXPECT_NEAR(wide[Chan_Red], 99.0f / 7.0f + 150.0f, kTolerance);
  // The footprint is the parallelogram's extent: dV's x part widens the x filter as well.
  Pixel skewed(Mask_Red);
  s.sample(Vector2(15.5f, 5.5f), Vector2(3, 0), Vector2(3, 0.5f), skewed);
  EXPECT_NEAR(skewed[Chan_Red], wide[Chan_Red], kTolerance);

  Sampler zero(iop, iop->info().box(), Mask_Red, &impulse, Sampler::eEdgeZero);
  EXPECT_EQ(zero.at(-1, 3, Chan_Red), 0.0f);
  EXPECT_EQ(s.at(-1, 3, Chan_Red), s.at(0, 3, Chan_Red));
}

// A smooth but curved RGBA image (no filter reproduces it exactly), channels told apart by phase.
class Waves : public PlanarIop {
 public:
  explicit Waves(Node* n) : PlanarIop(n) { inputs(0); }
  const char* Class() const override { return "SamplerWaves"; }
  const char* node_help() const override { return ""; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void _validate(bool) override {
    info_ = IopInfo();
    info_.format(Format(23, 17));
    info_.setBox(Box(0, 0, 23, 17));
    info_.channels(Mask_RGBA);
  }
  void renderStripe(ImagePlane& plane) override {
    const Box& b = plane.bounds();
    for (Channel z : plane.channels())
      for (int y = b.y(); y < b.t(); ++y)
        for (int x = b.x(); x < b.r(); ++x)
          plane.writableAt(x, y, plane.chanNo(z)) =
              100.0f * std::sin(0.7f * x + 1.3f * int(z)) * std::cos(0.45f * y - 0.2f * int(z)) +
              20.0f * int(z);
  }
};

Op* build_waves(Node* n) {
  return new Waves(n);
}
const Op::Description waves_d("SamplerWaves", nullptr, build_waves);

// A sampler's RGBA reads with clamped edges (the warp node's read of every output pixel) take their own
// path; they must equal Iop::sample's general filtering, which computes every kernel value exactly, for
// every filter, inside and outside the box, at natural width, barely widened (what float rounding of an
// STMap's derivatives gives), widened and skewed, and past the widest footprint that path handles.
TEST(SamplerRgba, EqualsTheGeneralPathForEveryFilterFootprintAndEdge) {
  vhost::Engine engine;
  Iop* waves = engine.op_at(engine.create_node("SamplerWaves", "W"), 0.0)->iop();
  ASSERT_NE(waves, nullptr);
  const float positions[][2] = {{11.5f, 8.5f}, {3.27f, 12.81f}, {0.1f, 0.2f},   {22.9f, 16.7f},
                                {-4.2f, 9.3f}, {30.5f, -6.1f},  {7.999f, 5.0f}, {1.5f, 15.49f}};
  const float footprints[][4] = {{1, 0, 0, 1},       {1.0003f, 0.0001f, -0.0002f, 0.9998f},
                                 {2.5f, 0, 0, 1.5f}, {0.6f, 0.8f, -0.8f, 0.6f},
                                 {3, 1, -2, 7},      {21, 0, 0, 1}};
  const ChannelSet rgba(Mask_RGBA);
  for (int type = 0; type < Filter::NumFilters; ++type) {
    Filter f(type);
    f.initialize();
    for (auto edges : {Sampler::eEdgeClamp, Sampler::eEdgeFromIop}) {
      Sampler s(waves, waves->info().box(), rgba, &f, edges);
      for (const auto& pos : positions)
        for (const auto& fp : footprints) {
          const Vector2 c(pos[0], pos[1]), dU(fp[0], fp[1]), dV(fp[2], fp[3]);
          Pixel fast(rgba), general(rgba);
          s.sample(c, dU, dV, fast);
          waves->sample(c, dU, dV, &f, general);
          for (Channel z : rgba)
            ASSERT_NEAR(fast[z], general[z], 2e-4f * (1.0f + std::fabs(general[z])))
                << Filter::NAMES[type] << " channel " << int(z) << " at " << pos[0] << "," << pos[1]
                << " footprint " << fp[0] << "," << fp[1] << "," << fp[2] << "," << fp[3];
        }
      // A pixel asking for fewer channels gets exactly those.
      Pixel red(Mask_Red), all(rgba);
      s.sample(Vector2(5.3f, 6.6f), Vector2(1, 0), Vector2(0, 1), red);
      s.sample(Vector2(5.3f, 6.6f), Vector2(1, 0), Vector2(0, 1), all);
      EXPECT_EQ(red[Chan_Red], all[Chan_Red]) << Filter::NAMES[type];
    }
  }
}

TEST(FilterList, NamesAndOrderOfTheHostMenu) {
  const char* expected[] = {"Impulse", "Cubic", "Keys",     "Simon",    "Rifman", "Mitchell",
                            "Parzen",  "Notch", "Lanczos4", "Lanczos6", "Sinc4"};
  for (int i = 0; i < Filter::NumFilters; ++i) EXPECT_STREQ(Filter::NAMES[i], expected[i]);
  EXPECT_EQ(Filter::NAMES[Filter::NumFilters], nullptr);
  EXPECT_EQ(Filter::NumFilters, 11);
  EXPECT_EQ(Filter().type(), Filter::Cubic);
}

}  // namespace
