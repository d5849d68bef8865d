// Image planes: layouts, copy-on-write, and fetching into either layout.
#include <gtest/gtest.h>

#include <algorithm>

#include "DDImage/ImagePlane.h"
#include "DDImage/Iop.h"
#include "test_ops.h"
#include "vhost/Engine.h"

using namespace DD::Image;

namespace {

TEST(ImagePlane, PackedAndUnpackedStridesAddressTheSamePixels) {
  const Box box(2, 3, 6, 5);  // 4 x 2
  for (bool packed : {false, true}) {
    ImagePlane p(box, packed, Mask_RGB);
    EXPECT_EQ(p.nComps(), 3);
    EXPECT_EQ(p.colStride(), packed ? 3 : 1);
    EXPECT_EQ(p.rowStride(), packed ? 12 : 4);
    EXPECT_EQ(p.chanStride(), packed ? 1 : 8);
    EXPECT_EQ(p.readable(), nullptr) << "nothing allocated yet";
    p.makeWritable();
    for (int y = box.y(); y < box.t(); ++y)
      for (int x = box.x(); x < box.r(); ++x)
        for (int z = 0; z < 3; ++z) p.writableAt(x, y, z) = float(100 * z + 10 * y + x);
    const float* d = p.readable();
    EXPECT_EQ(d[0], 32.0f);  // (2, 3), red: row 0 is the bottom row
    EXPECT_EQ(d[p.chanStride()], 132.0f);
    EXPECT_EQ(d[p.rowStride()], 42.0f);
    EXPECT_EQ(d[p.colStride()], 33.0f);
    EXPECT_EQ(p.chanNo(Chan_Blue), 2);
    EXPECT_EQ(p.chanNo(Chan_Alpha), -1);
  }
  EXPECT_THROW(ImagePlane(box, true, Mask_RGBA, 3), std::invalid_argument);
}

TEST(ImagePlane, CopiesShareUntilOneIsWritten) {
  ImagePlane a(Box(0, 0, 3, 3), false, Mask_Red);
  a.writable()[4] = 7.0f;
  ImagePlane b = a;
  EXPECT_EQ(a.readable(), b.readable()) << "a copy shares the buffer";
  EXPECT_TRUE(b.shared());
  b.writableAt(1, 1, 0) = 9.0f;
  EXPECT_NE(a.readable(), b.readable());
  EXPECT_EQ(a.at(1, 1, 0), 7.0f) << "writing the copy left the original alone";
  EXPECT_EQ(b.at(1, 1, 0), 9.0f);

  ImagePlane c = a;
  c.makeUnique();
  EXPECT_NE(c.readable(), a.readable());
  EXPECT_EQ(c.at(1, 1, 0), 7.0f);

  ImagePlane packed(Box(0, 0, 3, 3), true, ChannelSet(Mask_Red) + Chan_Green);
  packed.copyIntersectionFrom(a);
  EXPECT_EQ(packed.at(1, 1, 0), 7.0f);
  EXPECT_EQ(packed.at(1, 1, 1), 0.0f) << "a channel the source lacks stays 0";
}

// A stripe copied into its plane: same layout, other bounds. Only the intersection changes, every channel
// lands in its own place, in both layouts.
// Frame-sized buffers are handed on from planes that were dropped: a new plane must still start black,
// and a buffer that some plane still holds must never be handed on.
TEST(ImagePlane, FrameSizedPlanesStartBlackAndNeverShareALiveBuffer) {
  const Box frame(0, 0, 1024, 1024);  // 1 M values a channel: large enough to be handed on
  const float* dropped = nullptr;
  {
    ImagePlane first(frame, false, Mask_Red);
    float* d = first.writable();
    std::fill(d, d + 1024 * 1024, 3.0f);
    dropped = first.readable();
  }
  ImagePlane held(frame, false, Mask_Red);
  const float* d = held.writable();
  EXPECT_EQ(d, dropped) << "the dropped plane's buffer is reused";
  EXPECT_EQ(std::count(d, d + 1024 * 1024, 0.0f), 1024 * 1024);
  held.writable()[5] = 9.0f;
  ImagePlane other(frame, false, Mask_Red);
  EXPECT_NE(other.writable(), held.readable());
  EXPECT_EQ(other.readable()[5], 0.0f);
  EXPECT_EQ(held.readable()[5], 9.0f);
}

TEST(ImagePlane, CopyBetweenBoundsOfOneLayoutTouchesOnlyTheIntersection) {
  const ChannelSet rgb(Mask_RGB);
  for (bool packed : {false, true}) {
    ImagePlane dst(Box(0, 0, 6, 5), packed, rgb);
    ImagePlane src(Box(2, 1, 9, 3), packed, rgb);
    for (int z = 0; z < 3; ++z) {
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) dst.writableAt(x, y, z) = -1.0f;
      for (int y = 1; y < 3; ++y)
        for (int x = 2; x < 9; ++x) src.writableAt(x, y, z) = 100.0f * z + 10.0f * y + x;
    }
    dst.copyIntersectionFrom(src, true);
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
          const bool inside = x >= 2 && y >= 1 && y < 3;
          ASSERT_EQ(dst.at(x, y, z), inside ? 100.0f * z + 10.0f * y + x : -1.0f)
              << (packed ? "packed" : "planar") << " at " << x << "," << y << " channel " << z;
        }
  }
}

TEST(ImagePlane, FetchGivesTheSamePixelsInBothLayoutsAndRenderStripeGetsItsPreference) {
  vhost::Engine engine;
  // An op that prefers a layout renders in it whatever the fetch asks for (the host converts); one
  // without a preference renders in the layout of the plane being fetched.
  enum class Preference { unpacked, packed, none };
  for (Preference preference : {Preference::unpacked, Preference::packed, Preference::none}) {
    const std::string name = "Ramp" + std::to_string(int(preference));
    Node* n = engine.create_node("FrameRamp", name.c_str());
    ASSERT_TRUE(n->set_knob("packed", preference == Preference::packed ? "true" : "false"));
    ASSERT_TRUE(n->set_knob("any_layout", preference == Preference::none ? "true" : "false"));
    auto* ramp = dynamic_cast<host_test::FrameRamp*>(n->panel_op());
    Iop* iop = engine.op_at(n, 7.0)->iop();
    std::vector<bool> expected_layouts;
    for (bool plane_packed : {false, true}) {
      // A box reaching past the 8 x 4 bounding box: outside pixels repeat the edge. The offset moves
      // the ramp, so the second fetch is not answered from the first one's cached planes.
      ASSERT_TRUE(n->set_knob("offset", plane_packed ? "0.5" : "0"));
      iop = engine.op_at(n, 7.0)->iop();
      ImagePlane p(Box(-1, 0, 9, 5), plane_packed, ChannelSet(Mask_RGBA) + Mask_MoVec);
      iop->fetchPlane(p);
      for (int y = 0; y < 5; ++y)
        for (int x = -1; x < 9; ++x)
          for (Channel z : p.channels())
            ASSERT_FLOAT_EQ(p.at(x, y, p.chanNo(z)),
                            host_test::ramp_value(7.0, plane_packed ? 0.5f : 0.0f,
                                                  std::min(std::max(x, 0), 7), std::min(y, 3), int(z)))
                << "preference " << int(preference) << " plane packed " << plane_packed << " at " << x << ","
                << y;
      const bool rendered = preference == Preference::none ? plane_packed : preference == Preference::packed;
      expected_layouts.insert(expected_layouts.end(), 2, rendered);
    }
    EXPECT_EQ(ramp->planes_packed, expected_layouts) << "one renderStripe per plane (rgba, motion) and fetch";
    EXPECT_EQ(ramp->planes_text, (std::vector<std::string>{"rgba", "motion", "rgba", "motion"}));
  }
}

}  // namespace
