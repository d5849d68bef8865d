/*
 * Checks the steps that prepare an image for the network: choosing the process size, resampling,
 * exposure and gamma, the working colour curve, and the rejection of non-finite pixels. Exposure
 * and gamma change the tensor in place, while the resampling and colour steps hand back a result.
 * Bad settings and bad pixels are reported as std::invalid_argument.
 */
#include "flow_node/preprocess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velloran {
namespace {

constexpr float kTol = 1e-4f;

// Lays the values out as one row of a single-channel image in batch, channel, height, width order.
torch::Tensor pixels(std::vector<float> values) {
  return torch::tensor(values).view({1, 1, 1, static_cast<int64_t>(values.size())});
}

TEST(Preprocess, ProcessSizeClampsAndTruncates) {
  struct Case {
    int w, h;
    double knob;
    float scale;
    int wp, hp;
  };
  // The knob is held to 0.25 to 2, and NaN falls back to 1.
  const Case cases[] = {{1000, 500, 0.33, 0.33f, 330, 165},
                        {1000, 500, 0.1, 0.25f, 250, 125},
                        {1000, 500, 3.0, 2.0f, 2000, 1000},
                        {1000, 500, 1.0, 1.0f, 1000, 500},
                        {1000, 500, std::nan(""), 1.0f, 1000, 500}};
  for (const Case& c : cases) {
    const ProcessingSize s = process_size(c.w, c.h, c.knob);
    EXPECT_EQ(s.scale, c.scale);
    EXPECT_EQ(s.Ws, c.wp);
    EXPECT_EQ(s.Hs, c.hp);
    // The ratio comes from the truncated size, not from 1 / scale, so it maps process pixels back
    // onto the real frame width.
    EXPECT_FLOAT_EQ(s.ratio_x(), float(c.w) / float(c.wp));
  }
  // 2 * 0.25 is 0.5, which truncates to an empty image.
  EXPECT_THROW(process_size(2, 2, 0.25), std::invalid_argument);
}

TEST(Preprocess, ResamplingOnlyWhenScaled) {
  const torch::Tensor image = torch::rand({1, 3, 40, 60});
  const torch::Tensor same = resample_to_process_size(image, process_size(60, 40, 1.0));
  // At scale 1 the very same tensor comes back, not a copy, so writing to the result in place
  // would also change the input.
  EXPECT_TRUE(same.is_same(image));
  const torch::Tensor half = resample_to_process_size(image, process_size(60, 40, 0.5));
  EXPECT_EQ(half.sizes(), (std::vector<int64_t>{1, 3, 20, 30}));
  // A flat image must stay flat right up to its borders, which holds only if the filter weights
  // sum to one there too.
  const torch::Tensor flat =
      resample_to_process_size(torch::full({1, 3, 40, 60}, 0.3f), process_size(60, 40, 0.5));
  EXPECT_NEAR(flat.min().item<float>(), 0.3f, kTol);
  EXPECT_NEAR(flat.max().item<float>(), 0.3f, kTol);
}

TEST(Preprocess, ExposureThenGammaKeepSign) {
  torch::Tensor x = pixels({0.5f, -0.25f, 0.0f});
  // Exposure is a plain multiplier applied before gamma: -0.25 * 2 = -0.5, then the root of the
  // magnitude with the sign put back gives -0.70711. Gamma first would turn 0.5 into 1.414 instead
  // of 1.
  apply_exposure_gamma(x, 2.0, 2.0);
  EXPECT_NEAR(x[0][0][0][0].item<float>(), 1.0f, kTol);
  EXPECT_NEAR(x[0][0][0][1].item<float>(), -0.70711f, kTol);
  EXPECT_NEAR(x[0][0][0][2].item<float>(), 0.0f, kTol);

  torch::Tensor untouched = pixels({0.42f});
  apply_exposure_gamma(untouched, 1.0, 1.0);
  EXPECT_EQ(untouched.item<float>(), 0.42f);

  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
    // A fresh tensor for each value, since the call writes into its argument.
    torch::Tensor y = pixels({0.5f});
    EXPECT_THROW(apply_exposure_gamma(y, 1.0, bad), std::invalid_argument) << bad;
  }
}

TEST(Preprocess, WorkingColourSpaceCurves) {
  struct Case {
    int colorspace;
    float in, out;
  };
  // Negative inputs follow the straight part of the curve, so no power or logarithm of a negative
  // number arises: sRGB gives -0.1 * 12.92 = -1.292.
  const Case cases[] = {{1, 0.002f, 0.02584f}, {1, 0.5f, 0.73536f},  {1, -0.1f, -1.292f},     // sRGB
                        {0, 0.0f, 0.092809f},  {0, 0.18f, 0.39101f}, {0, -1.0f, -5.274846f},  // LogC
                        {2, 0.37f, 0.37f},     {2, -3.0f, -3.0f}};                            // raw
  for (const Case& c : cases) {
    const float got = apply_working_colorspace(pixels({c.in}), c.colorspace).item<float>();
    EXPECT_NEAR(got, c.out, kTol) << "colorspace " << c.colorspace << " at " << c.in;
    EXPECT_FALSE(std::isnan(got));
  }
}

TEST(Preprocess, NonFinitePixelsAreRejectedNamingThePixel) {
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  // A 4 x 3 frame whose box starts at (10, 20); planes R, G, B, rows bottom-up.
  struct Case {
    int flat_index;  // into the W * H * 3 floats
    float value;
    const char* where;
  };
  // Index 4 * 3 + 5 skips the 12 red values, then 5 is row 1, column 1 of green, so the box origin
  // makes it 11, 21. The trailing space keeps 21 from matching a longer number.
  const Case cases[] = {
      {0, nan, "at 10, 20 "}, {4 * 3 + 5, inf, "at 11, 21 "}, {2 * 12 + 11, -inf, "at 13, 22 "}};
  for (const Case& c : cases) {
    torch::Tensor frame = torch::full({4 * 3 * 3}, 0.5f);
    EXPECT_NO_THROW(check_finite_pixels(frame, 4, 3, 10, 20, "current frame"));
    frame[c.flat_index] = c.value;
    // Caught by hand because the message has to be inspected as well as the exception type.
    try {
      check_finite_pixels(frame, 4, 3, 10, 20, "current frame");
      ADD_FAILURE() << "no error for " << c.where;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("current frame has non-finite pixels ") + c.where),
                std::string::npos)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace velloran
