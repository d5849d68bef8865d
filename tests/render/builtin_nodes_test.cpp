/*
 * Renders a Read node through the engine and checks which file of a short sequence ends up in the
 * picture. The fixture writes three tiny files whose red value equals their frame number, so one
 * red sample identifies the file that was read. make_read points a fresh node at those files, and
 * red_at renders it at any frame and reduces the result to a single number.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "DDImage/ImagePlane.h"
#include "nodes/builtin_nodes.h"
#include "nodes/image_file.h"
#include "vhost/Engine.h"

namespace vhost {
namespace {

namespace fs = std::filesystem;
using namespace DD::Image;

// Frames 1 to 3 of a 2 x 2 sequence whose red channel holds the frame number.
class ReadNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    register_builtin_nodes();
    // The process id keeps test runs that overlap on one machine out of each other's folder.
    dir_ = fs::temp_directory_path() / ("velloran_read_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    for (int frame = 1; frame <= 3; ++frame) {
      ImageData image;
      image.format_width = image.format_height = 2;
      image.r = image.t = 2;
      image.channels = {"rgba.red", "rgba.alpha"};
      // Pixels lie plane after plane in the order of channels: four red values, then four alpha
      // values.
      image.pixels = {float(frame), float(frame), float(frame), float(frame), 1, 1, 1, 1};
      write_image_file((dir_ / ("in." + std::to_string(frame) + ".exr")).string(), image, WriteOptions{});
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Red at (0, 0) of the Read at `frame`, or -1 with the engine's message on failure.
  float red_at(Node* node, int frame, std::string& error) {
    ImagePlane plane;
    // -1 cannot be mistaken for a picture here, since the files hold 1 to 3 and black gives 0.
    if (!engine_.render(node, frame, ChannelSet(Mask_RGBA), plane, &error)) return -1.0f;
    return plane.at(0, 0, plane.chanNo(Chan_Red));
  }

  Node* make_read(const std::string& before, const std::string& after) {
    Node* node = engine_.create_node("Read", "");
    for (const auto& [knob, value] :
         std::vector<std::pair<std::string, std::string>>{{"file", (dir_ / "in.%d.exr").string()},
                                                          {"first", "1"},
                                                          {"last", "3"},
                                                          {"before", before},
                                                          {"after", after}}) {
      EXPECT_TRUE(node->set_knob(knob, value)) << knob;
    }
    return node;
  }

  fs::path dir_;
  vhost::Engine engine_;
};

TEST_F(ReadNodeTest, FramesOutsideTheRangeFollowBeforeAndAfter) {
  // Loop repeats 1 2 3, so frame 4 reads 1 and frame 0 reads 3. Bounce runs 1 2 3 2 1 without
  // doubling the ends, so frame 4 reads 2, frame 0 reads 2 and frame -1 reads 3.
  const struct {
    const char* mode;
    int frame;
    float red;
  } cases[] = {
      {"hold", -1, 1},   {"hold", 2, 2},  {"hold", 5, 3},   {"loop", 4, 1},   {"loop", 5, 2},
      {"loop", 0, 3},    {"loop", -1, 2}, {"bounce", 4, 2}, {"bounce", 5, 1}, {"bounce", 0, 2},
      {"bounce", -1, 3}, {"black", 4, 0}, {"black", 0, 0},
  };
  for (const auto& c : cases) {
    Node* node = make_read(c.mode, c.mode);
    std::string error;
    EXPECT_EQ(red_at(node, c.frame, error), c.red) << c.mode << " frame " << c.frame << " " << error;
    engine_.delete_node(node);
  }
}

TEST_F(ReadNodeTest, MissingFileIsANodeErrorNamingThePath) {
  Node* node = make_read("hold", "hold");
  ASSERT_TRUE(node->set_knob("file", (dir_ / "none.%d.exr").string()));
  std::string error;
  EXPECT_EQ(red_at(node, 2, error), -1.0f);
  EXPECT_NE(error.find("none.2.exr"), std::string::npos) << error;
  // rfind with position 0 matches only at the start, so the message has to begin with the node's
  // name.
  EXPECT_EQ(error.rfind(node->name() + ": ", 0), 0u) << error;
}

}  // namespace
}  // namespace vhost
