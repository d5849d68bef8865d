/*
 * Tests how a fetched matte becomes the working record for the fill. align_matte places the matte
 * on the main box; prepareMatte chooses the working size and padding, derives the binary and
 * dilated mattes and brings the vector fields to the same size. The two functions are called
 * separately, on tensors whose expected values can be worked out by hand. Tests that compare
 * single pixels use scale 1 and sides that are multiples of 4, which keeps resampling out of the
 * result.
 */
#include "matte_fill/mask_preparation.h"

#include <gtest/gtest.h>

#include <vector>

namespace velloran {
namespace {

const torch::Device kCpu(torch::kCPU);

// A matte whose every pixel holds a distinct positive value, so that misplacements show.
torch::Tensor numbered_matte(const PixelBox& box) {
  // Numbering starts at 1 so that 0 can only mean a pixel the matte does not cover.
  return torch::arange(1, 1 + box.width() * box.height(), torch::kFloat32)
      .reshape({1, 1, box.height(), box.width()});
}

TEST(MaskPreparation, AlignMatteToTheMainBox) {
  // The r and t edges are exclusive: 140 - 100 = 40 columns and 80 - 50 = 30 rows.
  const PixelBox main{100, 50, 140, 80};  // 40 x 30
  struct Case {
    const char* name;
    PixelBox matte;
  };
  const Case cases[] = {
      {"equal", {100, 50, 140, 80}},
      {"10 right, 5 up", {110, 55, 150, 85}},
      {"7 left, 3 down", {93, 47, 133, 77}},
      {"larger on every side", {90, 40, 160, 95}},
      {"inside", {105, 60, 120, 70}},
      {"narrow on x, pad on r", {95, 50, 120, 80}},
      {"disjoint to the right", {300, 50, 340, 80}},
      {"disjoint below and left", {10, 0, 60, 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const torch::Tensor matte = numbered_matte(c.matte);
    const torch::Tensor out = align_matte(matte, main, c.matte, false);
    ASSERT_EQ(out.sizes(), torch::IntArrayRef({1, 1, 30, 40}));
    for (int row = 0; row < 30; ++row)
      for (int col = 0; col < 40; ++col) {
        // Host coordinates of this pixel, and where it sits in the matte box.
        const int mrow = main.y + row - c.matte.y, mcol = main.x + col - c.matte.x;
        // For "10 right, 5 up", output row 5, column 10 is matte pixel (0, 0), while row 4 gives
        // mrow = -1 and must read 0. The disjoint boxes never pass this test, so their whole
        // output must be 0.
        const bool covered = mrow >= 0 && mcol >= 0 && mrow < c.matte.height() && mcol < c.matte.width();
        const float expected = covered ? matte[0][0][mrow][mcol].item<float>() : 0.0f;
        ASSERT_EQ(out[0][0][row][col].item<float>(), expected) << "row " << row << ", col " << col;
      }
  }
}

TEST(MaskPreparation, AlignMatteRejectsATensorThatDoesNotMatchItsBox) {
  // The tensor has 4 rows and 5 columns, which fits the main box but not its own box, 4 wide and 5
  // high.
  EXPECT_THROW(align_matte(torch::zeros({1, 1, 4, 5}), {0, 0, 5, 4}, {0, 0, 4, 5}, false), c10::Error);
}

TEST(MaskPreparation, WorkingSizeScaleAndBorderPadding) {
  struct Case {
    int W, H;
    float scale;
    bool inpaint;
    int padding;
    bool touching;
    float expect_scale;
    int rw, rh;
    bool resampled;
    int pad;
  };
  // The scale is held to 0.2 to 1 and both sides end up as multiples of 4: 1080 * 0.35 = 378
  // becomes 380. The padding is also brought to a multiple of 4, within 0 and 200, so 30 becomes
  // 32. The resampled flag follows the rounding and not the scale: 400 x 300 at 0.2 is exactly 80
  // x 60, so it stays false.
  const Case cases[] = {
      {1920, 1080, 0.35f, true, 32, true, 0.35f, 672, 380, true, 32},
      {1920, 1080, 1.5f, true, 30, true, 1.0f, 1920, 1080, false, 32},
      {1920, 1080, 0.35f, true, 250, true, 0.35f, 672, 380, true, 200},
      {400, 300, 0.1f, true, -5, true, 0.2f, 80, 60, false, 0},
      {400, 300, 0.5f, false, 32, true, 0.5f, 200, 152, true, 0},  // inpainting off: no padding
      {400, 300, 0.5f, true, 32, false, 0.5f, 200, 152, true, 0},  // matte off the border: no padding
      {1918, 1080, 1.0f, true, 8, false, 1.0f, 1920, 1080, true, 0},
      // Frames too small for the padding: it shrinks to the largest multiple of 4 below the shorter side.
      {160, 90, 0.35f, true, 32, true, 0.35f, 56, 32, true, 28},
      {40, 40, 0.2f, true, 200, true, 0.2f, 8, 8, false, 4},
      {24, 200, 0.35f, true, 32, true, 0.35f, 8, 72, true, 4},
      {8, 8, 0.35f, true, 32, true, 0.35f, 4, 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << " x " << c.H << " at " << c.scale);
    MatteSettings s;
    s.matte_process_scale = c.scale;
    s.matte_inpaint = c.inpaint;
    s.matte_border_padding = c.padding;
    s.matte_dilation = 0;
    torch::Tensor mask = torch::zeros({1, 1, c.H, c.W});
    // One pixel in row 0 is enough to count as touching the border; the other branch puts it in
    // the middle of the frame.
    if (c.touching)
      mask[0][0][0][c.W / 2] = 1.0f;
    else
      mask[0][0][c.H / 2][c.W / 2] = 1.0f;
    const torch::Tensor acc = torch::zeros({1, 2, c.H, c.W});
    const MatteWork work = prepareMatte(s, mask, acc, torch::Tensor(), kCpu);
    EXPECT_FLOAT_EQ(work.scale, c.expect_scale);
    EXPECT_EQ(work.reformat_width, c.rw);
    EXPECT_EQ(work.reformat_height, c.rh);
    EXPECT_EQ(work.resampled, c.resampled);
    // Touching is reported even when inpainting is off and the padding is therefore 0.
    EXPECT_EQ(work.touchesBorder, c.touching);
    EXPECT_EQ(work.borderPad, c.pad);
    EXPECT_EQ(work.paddedWidth, c.rw + 2 * c.pad);
    EXPECT_EQ(work.paddedHeight, c.rh + 2 * c.pad);
    // The working fields drop the batch axis of the accumulators, while workMatte keeps its batch
    // and channel axes.
    EXPECT_EQ(work.forwardWork.sizes(), torch::IntArrayRef({2, c.rh + 2 * c.pad, c.rw + 2 * c.pad}));
    EXPECT_FALSE(work.backwardWork.defined());
    EXPECT_EQ(work.workMatte.sizes(), torch::IntArrayRef({1, 1, c.rh + 2 * c.pad, c.rw + 2 * c.pad}));
    EXPECT_EQ(work.binaryMatte.size(), size_t(work.paddedWidth) * work.paddedHeight);
  }
}

// At scale 1 on a size that needs no rounding nothing is resampled: the working fields equal the accumulators
// and own their storage; the accumulators and the matte are left as they were.
TEST(MaskPreparation, FullScaleCopiesWithoutResamplingOrSharing) {
  MatteSettings s;
  s.matte_process_scale = 1.0f;
  s.matte_dilation = 0;
  const torch::Tensor mask = torch::zeros({1, 1, 8, 12});
  // The pixel lies away from the border, so no padding is added and the fields can be compared at
  // their own size.
  mask[0][0][4][6] = 0.25f;
  const torch::Tensor forward = torch::randn({1, 2, 8, 12});
  const torch::Tensor backward = torch::randn({1, 2, 8, 12});
  const torch::Tensor forward_before = forward.clone(), mask_before = mask.clone();
  MatteWork work = prepareMatte(s, mask, forward, backward, kCpu);
  EXPECT_TRUE(torch::equal(work.forwardWork, forward[0]));
  EXPECT_TRUE(torch::equal(work.backwardWork, backward[0]));
  EXPECT_TRUE(torch::equal(work.fetchedMatte, mask));
  // If the record shared storage with the inputs, these writes would show up in the comparisons
  // below.
  work.forwardWork.fill_(5.0f);
  work.fetchedMatte.fill_(5.0f);
  EXPECT_TRUE(torch::equal(forward, forward_before));
  EXPECT_TRUE(torch::equal(mask, mask_before));
}

TEST(MaskPreparation, BinarisesStrictlyAboveZero) {
  MatteSettings s;
  s.matte_process_scale = 1.0f;
  s.matte_inpaint = false;
  s.matte_dilation = 0;
  const torch::Tensor mask =
      torch::tensor({0.0f, 1e-7f, -0.5f, 0.3f, 1.0f, 2.0f, -1e-7f, 0.0f}).reshape({1, 1, 2, 4});
  // The two rows are stacked twice to make a 4 x 4 matte. With only 2 rows the height would be
  // rounded, and resampling could alter the tiny values that this test depends on.
  const MatteWork work =
      prepareMatte(s, torch::cat({mask, mask}, 2), torch::zeros({1, 2, 4, 4}), torch::Tensor(), kCpu);
  EXPECT_EQ(work.binaryMatte, (std::vector<float>{0, 1, 0, 1, 1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 0}));
  // With dilation 0 the dilated matte must be an exact copy of the binary one.
  EXPECT_EQ(work.dilatedMatte, work.binaryMatte);
}

// Dilation n grows each matte pixel into a (2n + 1)^2 square, clipped at the working frame.
TEST(MaskPreparation, DilationGrowsSquaresClippedAtTheFrame) {
  const int w = 12, h = 8;
  struct Case {
    int dilation;
    int px, py;
  };
  // At (0, 1) with dilation 2, the square is cut to columns 0 to 2 and rows 0 to 3. The pixel at
  // (11, 7) is the last corner, where dilation 1 leaves a 2 x 2 block.
  const Case cases[] = {{2, 5, 4}, {2, 0, 1}, {0, 5, 4}, {1, 11, 7}, {-3, 5, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dilation " << c.dilation << " at " << c.px << ", " << c.py);
    MatteSettings s;
    s.matte_process_scale = 1.0f;
    s.matte_dilation = c.dilation;
    // Some of the pixels touch the border. Padding would widen the arrays, and the index y * w + x
    // below would then hit the wrong pixels.
    s.matte_inpaint = false;
    torch::Tensor mask = torch::zeros({1, 1, h, w});
    mask[0][0][c.py][c.px] = 1.0f;
    const MatteWork work = prepareMatte(s, mask, torch::zeros({1, 2, h, w}), torch::Tensor(), kCpu);
    // A negative dilation counts as 0, so the case with -3 must leave the single pixel as it is.
    const int n = std::max(0, c.dilation);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float expected = (std::abs(x - c.px) <= n && std::abs(y - c.py) <= n) ? 1.0f : 0.0f;
        EXPECT_EQ(work.dilatedMatte[size_t(y) * w + x], expected) << x << ", " << y;
        EXPECT_EQ(work.binaryMatte[size_t(y) * w + x], (x == c.px && y == c.py) ? 1.0f : 0.0f);
      }
  }
}

TEST(MaskPreparation, BorderPaddingReflectsTheFields) {
  MatteSettings s;
  s.matte_process_scale = 1.0f;
  s.matte_border_padding = 3;  // rounded up to 4
  s.matte_dilation = 0;
  const int w = 8, h = 8;
  torch::Tensor mask = torch::zeros({1, 1, h, w});
  mask[0][0][0][3] = 1.0f;
  // Each entry is 64 * channel + 8 * row + column, so every value names its own source position.
  const torch::Tensor forward = torch::arange(0, 2 * h * w, torch::kFloat32).reshape({1, 2, h, w});
  const MatteWork work = prepareMatte(s, mask, forward, torch::Tensor(), kCpu);
  ASSERT_EQ(work.borderPad, 4);
  ASSERT_EQ(work.forwardWork.sizes(), torch::IntArrayRef({2, 16, 16}));
  // The mirror excludes the edge: padded column 3 (one left of the frame) mirrors frame column 1.
  EXPECT_EQ(work.forwardWork[0][4][3].item<float>(), forward[0][0][0][1].item<float>());
  // Inside the frame the padding only shifts by 4: channel 1, row 2, column 5 keeps 64 + 16 + 5 =
  // 85.
  EXPECT_EQ(work.forwardWork[1][4 + 2][4 + 5].item<float>(), forward[0][1][2][5].item<float>());
  // The matte is mirrored too: row -1 (padded row 3) holds the pixel of frame row 1, which is 0; row 0 is 1.
  EXPECT_EQ(work.binaryMatte[size_t(4) * 16 + 4 + 3], 1.0f);
  EXPECT_EQ(work.binaryMatte[size_t(3) * 16 + 4 + 3], 0.0f);
}

TEST(MaskPreparation, ImpossibleInputsThrow) {
  torch::Tensor mask = torch::ones({1, 1, 40, 40});
  // The field is one column wider than the matte.
  EXPECT_THROW(prepareMatte(MatteSettings(), mask, torch::zeros({1, 2, 40, 41}), torch::Tensor(), kCpu),
               c10::Error);
  // This matte lacks the batch and channel axes, and neither direction is given.
  EXPECT_THROW(prepareMatte(MatteSettings(), torch::ones({40, 40}), torch::Tensor(), torch::Tensor(), kCpu),
               c10::Error);
}

}  // namespace
}  // namespace velloran
