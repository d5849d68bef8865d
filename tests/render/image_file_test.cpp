/*
 * Writes images with the host's writer and reads them back, either through the host's reader or
 * directly through OpenImageIO where the layout in the file itself matters. sample_image supplies
 * a picture whose box is smaller than its format, so a mix-up of offsets, rows or channels changes
 * a compared value. Each file test works in its own TempDir, which also lets the failure tests
 * check exactly what a write left on disk. Frame patterns and channel names are checked as plain
 * text conversions.
 */
#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "nodes/image_file.h"
#include "nodes/image_sequence.h"

namespace vhost {
namespace {

namespace fs = std::filesystem;

// Owns a folder for the length of one scope. The process id separates concurrent runs and the
// counter separates folders within one run, so two live objects never share a path.
class TempDir {
 public:
  TempDir()
      : path_(fs::temp_directory_path() /
              ("velloran_io_" + std::to_string(::getpid()) + "_" + std::to_string(n_++))) {
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
    return names;
  }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

// A 6 x 4 image at (2, 1) in an 8 x 6 format; every value distinct and exact in half precision.
ImageData sample_image(const std::vector<std::string>& channels) {
  ImageData image;
  image.format_width = 8;
  image.format_height = 6;
  // The right and top edges are exclusive: 8 - 2 = 6 columns and 5 - 1 = 4 rows, which is where
  // the 6 * 4 below comes from.
  image.x = 2, image.y = 1, image.r = 8, image.t = 5;
  image.channels = channels;
  image.pixels.resize(channels.size() * 6 * 4);
  // Eight channels give 192 values from -7 to 191 * 0.25 - 7 = 40.75. Half precision holds quarter
  // steps exactly up to 512, so the round trip can be compared with == instead of a tolerance.
  for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<float>(i) * 0.25f - 7.0f;
  return image;
}

TEST(ImageSequence, ExpandsEveryPlaceholderKind) {
  // The placeholder gives a minimum width, so 12345 keeps all its digits in ##, and a minus sign
  // counts towards that width, giving -01 for ###. A percent sign that starts no valid placeholder
  // stays as it is.
  const struct {
    const char* pattern;
    int frame;
    const char* expected;
  } cases[] = {
      {"a.####.exr", 7, "a.0007.exr"},     {"a.%04d.exr", 1001, "a.1001.exr"}, {"a.%d.exr", 12, "a.12.exr"},
      {"a.##.exr", 12345, "a.12345.exr"},  {"a.###.exr", -1, "a.-01.exr"},     {"still.exr", 3, "still.exr"},
      {"d#/f.%02d.png", 5, "d5/f.05.png"}, {"100%.exr", 3, "100%.exr"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_frame_pattern(c.pattern, c.frame), c.expected) << c.pattern;
  EXPECT_TRUE(has_frame_placeholder("x.####.exr"));
  EXPECT_FALSE(has_frame_placeholder("x.exr"));
}

TEST(ImageChannelNames, MapBetweenFileAndHostNames) {
  const struct {
    const char* file;
    const char* host;
  } cases[] = {{"R", "rgba.red"},
               {"A", "rgba.alpha"},
               {"Z", "depth.Z"},
               {"forward.u", "forward.u"},
               {"smartvector_f01_v01.p_u", "smartvector_f01_v01.p_u"},
               {"mask", "other.mask"}};
  // Each pair is checked in both directions, so a name survives being written and read again. A
  // bare name without a layer, such as mask, goes to the layer other and loses it again on the way
  // out.
  for (const auto& c : cases) {
    EXPECT_EQ(host_channel_name(c.file), c.host);
    EXPECT_EQ(file_channel_name(c.host), c.file);
  }
}

const std::vector<std::string> kVectorChannels = {"rgba.red",  "rgba.green", "rgba.blue",  "rgba.alpha",
                                                  "forward.u", "forward.v",  "backward.u", "backward.v"};

// Channels are looked up by name and not by position, because a file split into parts may return
// them in another order. The size check comes first; together they make sure that no channel is
// missing or extra.
void expect_same_image(const ImageData& a, const ImageData& b) {
  EXPECT_EQ(a.format_width, b.format_width);
  EXPECT_EQ(a.format_height, b.format_height);
  EXPECT_EQ(std::vector<int>({a.x, a.y, a.r, a.t}), std::vector<int>({b.x, b.y, b.r, b.t}));
  ASSERT_EQ(a.channels.size(), b.channels.size());
  for (size_t c = 0; c < a.channels.size(); ++c) {
    const int j = b.channel_index(a.channels[c]);
    // A missing channel gives a negative index, so the test has to stop here before plane(j) is
    // used.
    ASSERT_GE(j, 0) << a.channels[c];
    for (int i = 0; i < a.width() * a.height(); ++i)
      ASSERT_EQ(a.plane(c)[i], b.plane(j)[i]) << a.channels[c] << " pixel " << i;
  }
}

TEST(ImageFile, MultiLayerExrRoundTripsInEveryPartLayout) {
  const struct {
    bool part_per_layer, full_names;
    PixelType type;
  } layouts[] = {{false, false, PixelType::Half},
                 {false, false, PixelType::Float},
                 {true, false, PixelType::Half},
                 {true, true, PixelType::Float}};
  for (const auto& layout : layouts) {
    TempDir dir;
    const ImageData image = sample_image(kVectorChannels);
    WriteOptions options;
    options.pixel_type = layout.type;
    options.part_per_layer = layout.part_per_layer;
    options.full_layer_names = layout.full_names;
    // The layer forward is not first in the image, so finding it in the first part shows that the
    // option took effect.
    options.first_part = "forward";
    write_image_file(dir.file("v.exr"), image, options);
    expect_same_image(image, read_image_file(dir.file("v.exr")));

    auto in = OIIO::ImageInput::open(dir.file("v.exr"));
    ASSERT_TRUE(in);
    if (!layout.part_per_layer) {
      // Without a part per layer there must be no second part, and the checks below do not apply.
      EXPECT_FALSE(in->seek_subimage(1, 0));
      continue;
    }
    // One part per layer, the chosen layer first, its channels named with or without the layer.
    EXPECT_EQ(in->spec().get_string_attribute("name"), "forward");
    EXPECT_EQ(in->spec().channelnames[0], layout.full_names ? "forward.u" : "u");
    ASSERT_TRUE(in->seek_subimage(1, 0));
    EXPECT_EQ(in->spec().get_string_attribute("name"), "rgba");
    EXPECT_EQ(in->spec().channelnames[0], "R");
    // rgba, forward and backward make three parts, so index 2 exists and index 3 does not.
    EXPECT_TRUE(in->seek_subimage(2, 0));
    EXPECT_FALSE(in->seek_subimage(3, 0));
  }
}

TEST(ImageFile, DataWindowKeepsHostOrientation) {
  // Host row 0 is the bottom: the pixel at host (2, 1) is the bottom-left corner of the data window,
  // which a top-down file stores at display row 6 - 1 - 1 = 4.
  TempDir dir;
  ImageData image = sample_image({"rgba.red"});
  write_image_file(dir.file("o.exr"), image, WriteOptions{"exr", PixelType::Float});
  auto in = OIIO::ImageInput::open(dir.file("o.exr"));
  ASSERT_TRUE(in);
  const OIIO::ImageSpec& spec = in->spec();
  EXPECT_EQ(spec.x, 2);
  EXPECT_EQ(spec.y, 1);  // 6 - t
  EXPECT_EQ(spec.full_width, 8);
  std::vector<float> pixels(size_t(spec.width) * spec.height);
  // Reads through OpenImageIO directly, because the host's own reader would turn the rows back and
  // hide a wrong orientation.
  ASSERT_TRUE(in->read_image(0, 0, 0, 1, OIIO::TypeDesc::FLOAT, pixels.data()));
  // The last stored row must start with the first value of the plane, since the plane begins at
  // the bottom row of the box.
  EXPECT_EQ(pixels[size_t(spec.height - 1) * spec.width], image.plane(0)[0]);
}

TEST(ImageFile, PngGetsTheFormatAreaWithZerosOutsideTheBox) {
  TempDir dir;
  ImageData image = sample_image({"rgba.red", "rgba.green", "rgba.blue"});
  // 1.0 survives the conversion to eight bits exactly, and it differs from the zeros expected
  // outside the box.
  for (float& v : image.pixels) v = 1.0f;
  WriteOptions options;
  options.file_type = "png";
  options.pixel_type = PixelType::UInt8;
  write_image_file(dir.file("p.png"), image, options);
  const ImageData back = read_image_file(dir.file("p.png"));
  // The box read back is the whole 8 x 6 format, so the indices below use a row length of 8: host
  // (2, 1) is 1 * 8 + 2 = 10.
  EXPECT_EQ(std::vector<int>({back.x, back.y, back.r, back.t}), std::vector<int>({0, 0, 8, 6}));
  EXPECT_EQ(back.plane(0)[0], 0.0f);          // host (0, 0): outside the box
  EXPECT_EQ(back.plane(0)[1 * 8 + 2], 1.0f);  // host (2, 1): inside
  EXPECT_EQ(back.channels, (std::vector<std::string>{"rgba.red", "rgba.green", "rgba.blue"}));
}

TEST(ImageFile, FailedWritesLeaveNoFileBehind) {
  TempDir dir;
  const ImageData image = sample_image(kVectorChannels);
  // Missing folder, a type that cannot hold several parts, an unknown type.
  WriteOptions jpeg_parts;
  jpeg_parts.file_type = "jpeg";
  jpeg_parts.part_per_layer = true;
  WriteOptions unknown;
  unknown.file_type = "gif89";
  const struct {
    std::string path;
    WriteOptions options;
  } cases[] = {{dir.file("missing/v.exr"), WriteOptions{}},
               {dir.file("v.jpg"), jpeg_parts},
               {dir.file("v.x"), unknown}};
  for (const auto& c : cases) {
    EXPECT_THROW(write_image_file(c.path, image, c.options), ImageFileError) << c.path;
  }
  // The folder must be empty after all three failures, which rules out leftover temporary files as
  // well as a partial image.
  EXPECT_TRUE(dir.entries().empty());

  // A failing rewrite keeps the previous good frame intact.
  write_image_file(dir.file("v.exr"), image, WriteOptions{});
  ImageData bad = image;
  // One value short of what the channels and the box call for, so the write has to fail although
  // path and options are good.
  bad.pixels.pop_back();
  EXPECT_THROW(write_image_file(dir.file("v.exr"), bad, WriteOptions{}), ImageFileError);
  expect_same_image(image, read_image_file(dir.file("v.exr")));
  // The single entry shows that the failed rewrite left nothing beside the earlier file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"v.exr"});
}

TEST(ImageFile, UnreadableFilesAreErrorsNamingTheFile) {
  TempDir dir;
  std::ofstream(dir.file("junk.exr")) << "this is not an image";
  // One path exists but holds no image, the other does not exist; both must fail with a message
  // that starts with the path.
  for (const std::string& path : {dir.file("junk.exr"), dir.file("none.exr")}) {
    try {
      read_image_file(path);
      ADD_FAILURE() << path;
    } catch (const ImageFileError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(path, 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace vhost
