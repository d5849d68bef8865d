// The whole matte path on analytic fields: a moving object over a background whose motion is linear.
#include "matte_fill/matte_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace velloran {
namespace {

const torch::Device kCpu(torch::kCPU);

struct Recorder {
  std::vector<std::string> errors;
  int progress = 0;
  MatteHooks hooks() {
    return {[this](const std::string& e) { errors.push_back(e); }, [this] { ++progress; },
            [] { return false; }};
  }
};

float background_u(int x, int y) {
  return 1.5f + 0.02f * x - 0.01f * y;
}
float background_v(int x, int y) {
  return -0.5f + 0.015f * y + 0.005f * x;
}

// Background motion everywhere, the object's motion (8, -6) inside a disc; the matte covers the disc.
struct Scene {
  torch::Tensor forward, backward, mask;
};

Scene make_scene(int W, int H, float cx, float cy, float radius) {
  Scene s;
  s.forward = torch::empty({1, 2, H, W});
  s.mask = torch::zeros({1, 1, H, W});
  auto f = s.forward.accessor<float, 4>();
  auto m = s.mask.accessor<float, 4>();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const float d = std::hypot(x - cx, y - cy);
      const bool object = d < radius;
      f[0][0][y][x] = object ? 8.0f : background_u(x, y);
      f[0][1][y][x] = object ? -6.0f : background_v(x, y);
      m[0][0][y][x] = d < radius + 2.0f ? 1.0f : 0.0f;  // a hard matte a little larger than the object
    }
  s.backward = -s.forward;
  return s;
}

// Mean distance of the filled vectors from the background motion over the matte.
float error_inside(const torch::Tensor& field, const torch::Tensor& mask, float sign) {
  double sum = 0;
  int n = 0;
  auto f = field.accessor<float, 4>();
  auto m = mask.accessor<float, 4>();
  for (int y = 0; y < field.size(2); ++y)
    for (int x = 0; x < field.size(3); ++x)
      if (m[0][0][y][x] > 0) {
        sum +=
            std::hypot(f[0][0][y][x] - sign * background_u(x, y), f[0][1][y][x] - sign * background_v(x, y));
        ++n;
      }
  return float(sum / n);
}

TEST(MatteChain, FillFollowsTheBackgroundAndKeepsEverythingOutsideTheMatte) {
  struct Case {
    const char* name;
    float cx, cy, radius;
    float scale;
    float tolerance;  // mean end-point error against the background motion, pixels
  };
  // Along the border the inpainting sets the fill's boundary values from one side only, which leaves a small
  // bias on a sloped field; inside the frame the fill of a linear field is exact.
  const Case cases[] = {
      {"inside the frame, full scale", 40, 30, 9, 1.0f, 1e-3f},
      {"inside the frame, working scale", 40, 30, 9, 0.35f, 0.02f},
      {"touching the border, full scale", 3, 30, 10, 1.0f, 0.1f},
      {"touching the border, working scale", 3, 30, 10, 0.5f, 0.15f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = make_scene(96, 64, c.cx, c.cy, c.radius);
    const Scene before{scene.forward.clone(), scene.backward.clone(), scene.mask.clone()};
    MatteSettings s;
    s.matte_process_scale = c.scale;
    s.matte_border_padding = 8;  // the reflection needs a padding below the working size
    s.matte_network = false;
    Recorder rec;
    ASSERT_TRUE(run_matte_stages(s, scene.mask, nullptr, scene.forward, scene.backward, kCpu, rec.hooks()));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(rec.progress, 3);
    EXPECT_LT(error_inside(scene.forward, scene.mask, 1.0f), c.tolerance);
    EXPECT_LT(error_inside(scene.backward, scene.mask, -1.0f), c.tolerance);
    const torch::Tensor outside = (scene.mask == 0).expand_as(scene.forward);
    EXPECT_TRUE(torch::equal(scene.forward.masked_select(outside), before.forward.masked_select(outside)));
    EXPECT_TRUE(torch::equal(scene.backward.masked_select(outside), before.backward.masked_select(outside)));
    EXPECT_TRUE(torch::equal(scene.mask, before.mask));
  }
}

TEST(MatteChain, OnlyTheComputedDirectionIsFilled) {
  Scene scene = make_scene(48, 32, 20, 16, 5);
  MatteSettings s;
  s.matte_network = false;
  Recorder rec;
  torch::Tensor none;
  ASSERT_TRUE(run_matte_stages(s, scene.mask, nullptr, none, scene.backward, kCpu, rec.hooks()));
  EXPECT_FALSE(none.defined());
  EXPECT_LT(error_inside(scene.backward, scene.mask, -1.0f), 0.05f);
}

// Each failing stage prints and raises its own message, and the render is told to stop.
TEST(MatteChain, FailuresRaiseTheirStageMessage) {
  Scene scene = make_scene(48, 32, 2, 16, 5);
  struct Case {
    const char* name;
    MatteSettings settings;
    std::string network_body;
    std::string expected;
    bool misfit_mask = false;  // a matte one column narrower than the fields: preparing it must fail
  };
  MatteSettings network;
  network.matte_border_padding = 8;
  const Case cases[] = {
      {"matte and fields of different sizes", network, "", kPrepareMatteError, true},
      {"network out of memory", network,
       "    assert False, 'CUDA out of memory. Tried to allocate'\n    return (flows, masks)\n",
       kNetworkOutOfMemoryError},
      {"network failure", network, "    assert False, 'bad input'\n    return (flows, masks)\n",
       kNetworkError},
      {"network returns another size", network, "    return (flows[:, :, 1:, :], masks)\n", kNetworkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    torch::jit::Module net("Model");
    if (!c.network_body.empty())
      net.define("def forward(self, flows, masks, edges: Optional[Tensor] = None):\n" + c.network_body);
    torch::Tensor forward = scene.forward.clone(), backward = scene.backward.clone();
    Recorder rec;
    testing::internal::CaptureStdout();
    const torch::Tensor mask = c.misfit_mask ? scene.mask.narrow(3, 1, scene.mask.size(3) - 1) : scene.mask;
    EXPECT_FALSE(run_matte_stages(c.settings, mask, c.network_body.empty() ? nullptr : &net, forward,
                                  backward, kCpu, rec.hooks()));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rec.errors, std::vector<std::string>{c.expected});
    EXPECT_EQ(
        out.rfind(c.settings.matte_network && c.expected == kNetworkOutOfMemoryError ? kNetworkError
                                                                                     : c.expected.c_str(),
                  0),
        0u)
        << out;
  }
}

TEST(MatteChain, AbortStopsBetweenStages) {
  Scene scene = make_scene(48, 32, 20, 16, 5);
  MatteSettings s;
  s.matte_network = false;
  Recorder rec;
  MatteHooks hooks = rec.hooks();
  hooks.aborted = [] { return true; };
  const torch::Tensor before = scene.forward.clone();
  EXPECT_FALSE(run_matte_stages(s, scene.mask, nullptr, scene.forward, scene.backward, kCpu, hooks));
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_TRUE(torch::equal(scene.forward, before));
}

}  // namespace
}  // namespace velloran
