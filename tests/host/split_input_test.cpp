// Split inputs: frame-shifted copies of an upstream node, each its own op.
#include <gtest/gtest.h>

#include "DDImage/ImagePlane.h"
#include "DDImage/Iop.h"
#include "test_ops.h"
#include "vhost/Engine.h"

using namespace DD::Image;

namespace {

// Gives each test its own engine with Ramp connected to input 0 of Split. The plug-in is loaded
// again for each test, which relies on repeated loads being harmless.
class SplitInput : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(vhost::load_plugin(HOST_TEST_PLUGIN, &error)) << error;
    ramp = engine.create_node("FrameRamp", "Ramp", &error);
    split = engine.create_node("HostTestSplit", "Split", &error);
    ASSERT_TRUE(ramp && split) << error;
    ASSERT_TRUE(split->set_input(0, ramp));
  }
  vhost::Engine engine;
  Node* ramp = nullptr;
  Node* split = nullptr;
};

TEST_F(SplitInput, DeliversFramesBeforeAtAndAfterTheOutputFrame) {
  // Covers a whole, a fractional and a negative frame. At t = 2.5 red, green and blue must hold
  // frames 1.5, 2.5 and 3.5. One frame changes ramp_value by 1000, far more than the 37 that x and
  // y can add in an 8 x 4 image, so a wrong frame cannot pass for a wrong pixel.
  for (double t : {5.0, 2.5, -1.0}) {
    ImagePlane out;
    std::string error;
    ASSERT_TRUE(engine.render(split, t, Mask_RGB, out, &error)) << error;
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 8; ++x)
        for (int k = 0; k < 3; ++k)
          EXPECT_FLOAT_EQ(out.at(x, y, k), host_test::ramp_value(t - 1 + k, 0.0f, x, y, Chan_Red))
              << "t " << t << " split " << k;

    Op* op = split->panel_op();
    ASSERT_EQ(op->num_split_inputs(), 3);
    for (int k = 0; k < 3; ++k) {
      ASSERT_NE(op->input(0, k), nullptr);
      // The flattened index equals k only because the split input is the first one.
      EXPECT_EQ(op->input(0, k), op->input(k)) << "flattened and (input, split) forms agree";
      EXPECT_DOUBLE_EQ(op->input(0, k)->outputContext().frame(), t - 1 + k);
    }
    // Each copy stands at its own frame, so the copies must be separate objects, and their hashes
    // must differ with the frame.
    EXPECT_NE(op->input(0, 0), op->input(0, 1));
    EXPECT_NE(op->input(0, 1), op->input(0, 2));
    EXPECT_NE(op->input(0, 0)->hash(), op->input(0, 2)->hash());
  }
}

TEST_F(SplitInput, PanelEventsSeeTheirInputsPlacedAndValidated) {
  engine.set_frame_range(10, 20);
  split->show_panel();  // before any render
  Op* op = split->panel_op();
  ASSERT_NE(op->node_input(0), nullptr);
  // Copy 1 has a shift of 0, so it sits on the frame of the op itself, here the start of the
  // range.
  Iop* middle = op->input(0, 1)->iop();
  EXPECT_TRUE(middle->valid());
  EXPECT_EQ(middle->format().width(), 8);
  EXPECT_DOUBLE_EQ(middle->outputContext().frame(), 10.0) << "placed at the first frame";
}

TEST_F(SplitInput, UnconnectedImageInputDeliversBlackAndNodeInputIsNull) {
  // Undoes the connection made in SetUp. The node is then null but the split copies still exist,
  // which lets renderStripe fetch from them without a null check.
  split->set_input(0, nullptr);
  ImagePlane out;
  std::string error;
  ASSERT_TRUE(engine.render(split, 3, Mask_RGB, out, &error)) << error;
  Op* op = split->panel_op();
  EXPECT_EQ(op->node_input(0), nullptr);
  ASSERT_NE(op->input(0, 1), nullptr);
  for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out.readable()[i], 0.0f);
}

}  // namespace
