// Writing the node's results into the host's planes, whatever the two layouts.
#include "warp_node/host_planes.h"

#include <gtest/gtest.h>

#include "DDImage/ImagePlane.h"

using namespace DD::Image;

namespace {

// Every source layout the node makes (planar, the sampler's channels-last buffer, its RGB view) into
// packed and unpacked RGB and RGBA planes, over a box that only partly covers the plane.
TEST(WritePlane, EveryLayoutLandsOnTheSamePixels) {
  const Box box(1, 2, 6, 5);  // 5 x 3, its left column outside the plane
  const Box bounds(2, 0, 8, 6);
  auto value = [](int64_t c, int64_t y, int64_t x) { return float(100 * c + 10 * y + x); };
  auto result = torch::empty({1, 4, box.h(), box.w()});
  for (int64_t c = 0; c < 4; ++c)
    for (int64_t y = 0; y < box.h(); ++y)
      for (int64_t x = 0; x < box.w(); ++x) result[0][c][y][x] = value(c, y, x);
  const auto channels_last = result.contiguous(at::MemoryFormat::ChannelsLast);
  const struct {
    const char* name;
    torch::Tensor source;
  } sources[] = {{"planar", result},
                 {"channels-last", channels_last},
                 {"channels-last RGB", channels_last.narrow(1, 0, 3)},
                 {"planar RGB", result.narrow(1, 0, 3)}};
  for (const auto& s : sources)
    for (bool packed : {false, true})
      for (const ChannelSet& mask : {ChannelSet(Mask_RGB), ChannelSet(Mask_RGBA)}) {
        ImagePlane plane(bounds, packed, mask);
        plane.writable()[0] = -1.0f;
        velloran::write_plane(plane, s.source, box);
        const int64_t C = std::min<int64_t>(s.source.size(1), int64_t(mask.size()));
        for (int y = bounds.y(); y < bounds.t(); ++y)
          for (int x = bounds.x(); x < bounds.r(); ++x)
            for (int64_t c = 0; c < int64_t(mask.size()); ++c) {
              const bool inside = x < box.r() && y >= box.y() && y < box.t() && c < C;
              const float expected =
                  inside ? value(c, y - box.y(), x - box.x()) : (x == 2 && y == 0 && c == 0 ? -1.0f : 0.0f);
              ASSERT_EQ(plane.at(x, y, int(c)), expected)
                  << s.name << (packed ? " packed " : " unpacked ") << mask.size() << " channels at " << x
                  << "," << y << " channel " << c;
            }
      }
}

}  // namespace
