#include "flow_node/patch_stitch.h"

#include <gtest/gtest.h>

#include <string>

#include "flow_node/preprocess.h"

namespace velloran {
namespace {

constexpr float kTol = 1e-5f;

PatchRecord patch_at(int column, int row, bool last_in_row, bool last_row) {
  PatchRecord p;
  p.column = column;
  p.row = row;
  p.last_in_row = last_in_row;
  p.last_row = last_row;
  return p;
}

FullSizePatch fades(int px, int ox, int py = 0, int oy = 0) {
  FullSizePatch g;
  g.px = px;
  g.ox = ox;
  g.py = py;
  g.oy = oy;
  return g;
}

TEST(PatchStitch, SinglePatchWeighsOneEverywhere) {
  const torch::Tensor w = cross_fade_weights(30, 40, fades(0, 0), patch_at(0, 0, true, true));
  EXPECT_EQ(w.min().item<float>(), 1.0f);
}

TEST(PatchStitch, SideBySideFadeInAndFadeOut) {
  const int cols = 900;
  // Second (last) patch of a row: zero, then a ramp over the overlap, then one.
  const torch::Tensor second = cross_fade_weights(4, cols, fades(100, 400), patch_at(1, 0, true, true));
  struct Sample {
    int col;
    float weight;
  };
  for (const Sample& s : {Sample{0, 0}, Sample{99, 0}, Sample{100, 0}, Sample{101, 0.005f}, Sample{200, 0.5f},
                          Sample{299, 0.995f}, Sample{300, 1}, Sample{899, 1}}) {
    EXPECT_NEAR(second[2][s.col].item<float>(), s.weight, kTol) << "col " << s.col;
  }
  // First patch: fades from 1 at C - 100 down to 0 at C - 51, zero after.
  const torch::Tensor first = cross_fade_weights(4, cols, fades(100, 400), patch_at(0, 0, false, true));
  for (const Sample& s : {Sample{0, 1}, Sample{cols - 101, 1}, Sample{cols - 100, 1}, Sample{cols - 51, 0},
                          Sample{cols - 50, 0}, Sample{cols - 1, 0}}) {
    EXPECT_NEAR(first[1][s.col].item<float>(), s.weight, kTol) << "col " << s.col;
  }
  EXPECT_NEAR(first[1][cols - 100 + 49 / 2].item<float>(), 1.0f - float(49 / 2) / 49.0f, kTol);
}

TEST(PatchStitch, HalfOverlapPaddingGivesAHardSwitch) {
  const torch::Tensor w = cross_fade_weights(1, 600, fades(200, 400), patch_at(1, 0, true, true));
  EXPECT_EQ(w[0][199].item<float>(), 0.0f);
  EXPECT_EQ(w[0][200].item<float>(), 1.0f);
}

TEST(PatchStitch, RowFadesMultiplyColumnFades) {
  // A middle patch (row 1 of 3, column 1 of 3): the weight is the product of both axes' fades.
  const FullSizePatch g = fades(10, 40, 10, 40);
  const torch::Tensor w = cross_fade_weights(100, 100, g, patch_at(1, 1, false, false));
  EXPECT_NEAR(w[25][25].item<float>(), 0.75f * 0.75f, kTol);
  EXPECT_EQ(w[5][50].item<float>(), 0.0f);
  EXPECT_EQ(w[50][99].item<float>(), 0.0f);
  EXPECT_EQ(w[50][50].item<float>(), 1.0f);
  // Tiny fade paddings (1 or 2 px) have an empty fade span: the weight stays a number in [0, 1].
  for (int p : {1, 2}) {
    const torch::Tensor t =
        cross_fade_weights(20, 20, fades(p, 4 * p, p, 4 * p), patch_at(1, 1, false, false));
    EXPECT_TRUE(torch::isfinite(t).all().item<bool>());
    EXPECT_GE(t.min().item<float>(), 0.0f);
    EXPECT_LE(t.max().item<float>(), 1.0f);
  }
}

TEST(PatchStitch, FullSizeGeometryAndUpscale) {
  TileGrid grid;
  grid.overlap_x = 200;
  grid.padding_x = 50;
  PatchRecord p;
  p.start_x = 250;
  p.end_x = 700;
  p.start_y = 0;
  p.end_y = 300;
  const FullSizePatch g = full_size_patch(p, grid, 2.0f, 2.0f, 4000, 3000);
  EXPECT_EQ(g.sx, 500);
  EXPECT_EQ(g.ex, 1400);
  EXPECT_EQ(g.ey, 600);
  EXPECT_EQ(g.ox, 400);
  EXPECT_EQ(g.px, 100);
  // s = 0.5: a 450 x 300 patch becomes 900 x 600 and its vectors double.
  const torch::Tensor flow = torch::full({1, 2, 300, 450}, 1.5f);
  const torch::Tensor up = upscale_patch_flow(flow, g.height(), g.width(), 0.5f);
  EXPECT_EQ(up.sizes(), (std::vector<int64_t>{1, 2, 600, 900}));
  EXPECT_NEAR(up.min().item<float>(), 3.0f, kTol);
  EXPECT_NEAR(up.max().item<float>(), 3.0f, kTol);
}

// Blends a flow of ones through the grid of a W x H frame at `scale`, the way a render lays its patches,
// and returns how many accumulator pixels stay below full weight. With `axis` "x" (or "y") only the first
// row (column) of patches is laid over a frame one pixel high (wide), without fades along the other axis:
// the weights are a product of the two axes' fades, so a 2-D pixel is fully covered exactly when its
// column and its row are.
int64_t uncovered_pixels(int width, int height, double scale, const char* axis = "xy") {
  const ProcessingSize size = process_size(width, height, scale);
  const TileGrid grid = plan_tile_grid(1500, 500, 100, static_cast<int>(size.Ws), static_cast<int>(size.Hs));
  const bool only_x = std::string(axis) == "x";
  const bool only_y = std::string(axis) == "y";
  torch::Tensor acc = torch::zeros({1, 2, only_x ? 1 : height, only_y ? 1 : width});
  for (PatchRecord p : place_patches(grid, static_cast<int>(size.Ws), static_cast<int>(size.Hs))) {
    if ((only_x && p.row != 0) || (only_y && p.column != 0)) continue;
    FullSizePatch g = full_size_patch(p, grid, size.ratio_x(), size.ratio_y(), width, height);
    if (only_x) g.sy = 0, g.ey = 1, g.py = g.oy = 0, p.last_row = true;
    if (only_y) g.sx = 0, g.ex = 1, g.px = g.ox = 0, p.last_in_row = true;
    const torch::Tensor ones = torch::ones({1, 2, g.height(), g.width()});
    blend_patch(acc, ones, cross_fade_weights(g.height(), g.width(), g, p), g.sx, g.ey);
  }
  return (acc < 1.0f - kTol).sum().item<int64_t>();
}

TEST(PatchStitch, EveryPixelOfTheFrameIsCovered) {
  // 1920 x 1080 at 0.66 once left the last column unwritten: the truncated full-size end fell short.
  EXPECT_EQ(uncovered_pixels(1920, 1080, 0.66), 0);
  const int sizes[][2] = {{1920, 1080}, {2048, 1556}, {3840, 2160}, {997, 541}};
  for (const auto& size : sizes) {
    for (int step = 25; step <= 200; ++step) {
      const double scale = step / 100.0;
      for (const char* axis : {"x", "y"}) {
        EXPECT_EQ(uncovered_pixels(size[0], size[1], scale, axis), 0)
            << size[0] << " x " << size[1] << " at process scale " << scale << " along " << axis;
      }
    }
  }
}

TEST(PatchStitch, BlendReplacesWhereWeightIsOneAndMixesInBetween) {
  torch::Tensor acc = torch::full({1, 2, 6, 8}, 2.0f);
  const torch::Tensor flow = torch::full({1, 2, 3, 4}, 6.0f);
  torch::Tensor w = torch::tensor({0.0f, 0.25f, 0.5f, 1.0f}).repeat({3, 1});
  blend_patch(acc, flow, w, /*left=*/4, /*top=*/5);
  EXPECT_EQ(acc[0][0][2][4].item<float>(), 2.0f);
  EXPECT_EQ(acc[0][1][3][5].item<float>(), 3.0f);
  EXPECT_EQ(acc[0][0][4][7].item<float>(), 6.0f);
  EXPECT_EQ(acc[0][0][5][7].item<float>(), 2.0f);  // above the patch: untouched
  EXPECT_EQ(acc[0][0][1][7].item<float>(), 2.0f);  // below
  EXPECT_THROW(blend_patch(acc, flow, w, 6, 5), c10::Error);
}

TEST(PatchStitch, HostConventionsFlipVAndStretchU) {
  struct Case {
    bool first_on, second_on;
    float aspect;
    float expected[4];
  };
  const Case cases[] = {{true, true, 1.0f, {3, -2, -5, -7}},
                        {true, true, 2.0f, {6, -2, -10, -7}},
                        {true, false, 1.0f, {3, -2, 0, 0}}};  // a direction not computed stays zero
  for (const Case& c : cases) {
    torch::Tensor first = torch::stack({torch::full({3, 4}, 3.0f), torch::full({3, 4}, 2.0f)}).unsqueeze(0);
    torch::Tensor second =
        c.second_on ? torch::stack({torch::full({3, 4}, -5.0f), torch::full({3, 4}, 7.0f)}).unsqueeze(0)
                    : torch::zeros({1, 2, 3, 4});
    const torch::Tensor out = to_host_vectors(first, second, c.first_on, c.second_on, c.aspect);
    ASSERT_EQ(out.sizes(), (std::vector<int64_t>{3, 4, 4}));
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(out[1][2][ch].item<float>(), c.expected[ch]) << ch;
  }
}

TEST(PatchStitch, PlaneCopyHonoursPackedAndUnpackedStrides) {
  const torch::Tensor v = torch::arange(2 * 3 * 4, torch::kFloat32).view({2, 3, 4});
  std::vector<float> packed(24, -1.0f);
  copy_to_plane_buffer(v, packed.data(), 12, 4, 1);
  EXPECT_EQ(packed[1 * 12 + 2 * 4 + 3], v[1][2][3].item<float>());
  std::vector<float> unpacked(24, -1.0f);
  copy_to_plane_buffer(v, unpacked.data(), 3, 1, 6);
  EXPECT_EQ(unpacked[3 * 6 + 1 * 3 + 2], v[1][2][3].item<float>());
}

}  // namespace
}  // namespace velloran
