/*
 * Checks the two steps that turn a working record into final vectors: runImprovement builds the
 * filled fields, with or without a network, and compositeMatte blends them into the full-frame
 * fields in place. The records are built by hand, so neither step depends on a prepared matte.
 * Small TorchScript modules take the network's place, which makes its results and failures
 * predictable.
 */
#include "matte_fill/improvement.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "matte_fixtures.h"

namespace velloran {
namespace {

const torch::Device kCpu(torch::kCPU);

// A stand-in for the matte network with its calling convention: forward(flows, masks) -> (flows, edges).
torch::jit::Module fake_network(const std::string& body) {
  // The body is pasted under the def line and compiled as TorchScript, so its lines must come
  // already indented.
  torch::jit::Module m("Model");
  m.define("def forward(self, flows, masks, edges: Optional[Tensor] = None):\n" + body);
  return m;
}

// Sizes and flags are taken as given, not checked against each other. The matte starts empty at
// the padded size, and the caller sets the fields it needs.
MatteWork padded_work(int rw, int rh, int pad, float scale, bool resampled) {
  MatteWork work;
  work.scale = scale;
  work.resampled = resampled;
  work.reformat_width = rw;
  work.reformat_height = rh;
  work.borderPad = pad;
  work.paddedWidth = rw + 2 * pad;
  work.paddedHeight = rh + 2 * pad;
  work.workMatte = torch::zeros({1, 1, work.paddedHeight, work.paddedWidth});
  return work;
}

TEST(Improvement, WithoutTheNetworkTheFillIsTheWorkingField) {
  MatteWork work = padded_work(8, 4, 0, 1.0f, false);
  work.forwardWork = torch::randn({2, 4, 8});
  MatteSettings s;
  s.matte_network = false;
  // A null network is accepted while matte_network is off. The result only gains a batch axis: [2,
  // 4, 8] becomes [1, 2, 4, 8].
  const FilledFields filled = runImprovement(work, s, nullptr, kCpu);
  EXPECT_TRUE(torch::equal(filled.forward, work.forwardWork.unsqueeze(0)));
  EXPECT_FALSE(filled.backward.defined());
}

TEST(Improvement, TheNetworkCompletesEachComputedDirection) {
  MatteWork work = padded_work(8, 4, 0, 1.0f, false);
  work.forwardWork = torch::full({2, 4, 8}, 1.0f);
  work.backwardWork = torch::full({2, 4, 8}, -1.0f);
  work.workMatte[0][0][1][2] = 1.0f;
  // Writes 7 where the mask is 1 and returns the flow unchanged elsewhere, so a result shows which
  // pixels the mask selected.
  torch::jit::Module net = fake_network("    return (flows * (1 - masks) + 7.0 * masks, masks)\n");
  MatteSettings s;
  s.matte_network = true;
  const FilledFields filled = runImprovement(work, s, &net, kCpu);
  ASSERT_EQ(filled.forward.sizes(), torch::IntArrayRef({1, 2, 4, 8}));
  EXPECT_EQ(filled.forward[0][1][1][2].item<float>(), 7.0f);
  EXPECT_EQ(filled.forward[0][1][0][0].item<float>(), 1.0f);
  EXPECT_EQ(filled.backward[0][0][1][2].item<float>(), 7.0f);
  EXPECT_EQ(filled.backward[0][0][3][7].item<float>(), -1.0f);
}

TEST(Improvement, NetworkFailuresAndMisshapenResultsThrow) {
  MatteWork work = padded_work(8, 4, 0, 1.0f, false);
  work.forwardWork = torch::zeros({2, 4, 8});
  work.workMatte[0][0][1][2] = 1.0f;
  MatteSettings s;
  s.matte_network = true;
  // In turn: a script error, two rows where four are due, and a result of the right shape full of
  // NaN, which a check of the shape alone would let through.
  const char* bodies[] = {
      "    assert False, 'CUDA out of memory. Tried to allocate 2 GiB'\n    return (flows, masks)\n",
      "    return (flows[:, :, :2, :], masks)\n",
      "    return (flows + float('nan'), masks)\n",  // damaged weights
  };
  for (const char* body : bodies) {
    torch::jit::Module net = fake_network(body);
    EXPECT_THROW(runImprovement(work, s, &net, kCpu), std::exception) << body;
  }
  EXPECT_THROW(runImprovement(work, s, nullptr, kCpu), c10::Error);
}

// The composite only moves pixels where the fetched matte is non-zero: elsewhere every bit stays, even when
// the fill holds non-finite values there.
TEST(Improvement, CompositeLeavesPixelsOutsideTheMatteBitForBit) {
  const int W = 10, H = 6;
  MatteWork work = padded_work(W, H, 4, 1.0f, false);
  work.fetchedMatte = torch::zeros({1, 1, H, W});
  work.fetchedMatte[0][0][2][3] = 1.0f;
  work.fetchedMatte[0][0][2][4] = 0.25f;
  FilledFields filled;
  // Frame pixel (row, column) sits at (row + 4, column + 4) of the fill, so reading it without the
  // crop would pick up NaN at the matte pixels.
  filled.forward = torch::full({1, 2, H + 8, W + 8}, std::numeric_limits<float>::quiet_NaN());
  filled.forward.narrow(2, 4, H).narrow(3, 4, W).fill_(8.0f);
  filled.forward[0][0][4][0] = std::numeric_limits<float>::infinity();           // in the cropped border
  filled.forward[0][0][4 + 1][4 + 1] = std::numeric_limits<float>::quiet_NaN();  // outside the matte
  torch::Tensor forward = torch::randn({1, 2, H, W});
  torch::Tensor backward = torch::randn({1, 2, H, W});
  const torch::Tensor forward_before = forward.clone(), backward_before = backward.clone();
  compositeMatte(work, filled, forward, backward, false);

  EXPECT_EQ(forward[0][0][2][3].item<float>(), 8.0f);
  // A matte of 0.25 takes 0.25 * 8 = 2 from the fill and 0.75 of the old value.
  EXPECT_NEAR(forward[0][1][2][4].item<float>(), 0.75f * forward_before[0][1][2][4].item<float>() + 2.0f,
              1e-6f);
  const torch::Tensor outside = (work.fetchedMatte == 0).expand({1, 2, H, W});
  const torch::Tensor a = forward.masked_select(outside), b = forward_before.masked_select(outside);
  // The fill is NaN at frame pixel (1, 1) and 0 * NaN is NaN, so a plain blend would fail here.
  // Comparing bytes also catches a change from 0 to -0.
  EXPECT_EQ(std::memcmp(a.data_ptr<float>(), b.data_ptr<float>(), a.numel() * sizeof(float)), 0);
  EXPECT_TRUE(torch::equal(backward, backward_before)) << "a direction without a fill is not touched";
}

TEST(Improvement, CompositeResamplesTheFillBackToTheFrame) {
  const int W = 20, H = 10;
  MatteWork work = padded_work(8, 4, 0, 0.4f, false);
  work.fetchedMatte = torch::ones({1, 1, H, W});
  FilledFields filled;
  // The vectors keep their length when the 8 x 4 grid grows to 20 x 10: 2.5 must not become 2.5 /
  // 0.4 = 6.25.
  filled.forward = torch::full({1, 2, 4, 8}, 2.5f);
  torch::Tensor forward = torch::zeros({1, 2, H, W}), backward = torch::zeros({1, 2, H, W});
  compositeMatte(work, filled, forward, backward, false);
  EXPECT_TRUE(torch::allclose(forward, torch::full({1, 2, H, W}, 2.5f)));
}

}  // namespace
}  // namespace velloran
