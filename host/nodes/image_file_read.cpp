#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image_file.h"

namespace vhost {
namespace {

using OIIO::ImageInput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

// Limits a corrupt header cannot push us past: 64k x 64k and a few thousand channels.
constexpr long long kMaxSide = 65536;
constexpr int kMaxChannels = 4096;
// The host counts pixels in an int, and planes hold at most 2^31 values.
constexpr long long kMaxPixels = 2147483647;
constexpr long long kMaxValues = 1LL << 31;

struct PartBox {
  int x, y, r, t;
};

// Data window of a part in host coordinates (y up from the format's bottom row).
PartBox host_box(const ImageSpec& spec, int format_height) {
  PartBox box;
  box.x = spec.x - spec.full_x;
  box.r = box.x + spec.width;
  box.t = format_height - (spec.y - spec.full_y);
  box.y = box.t - spec.height;
  return box;
}

[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw ImageFileError(path + ": " + message);
}

// Host names of a part's channels. A named part of a multi-part file labels its bare channels
// ("forward" + "u" = "forward.u"), except the colour channels of the first part, which stay rgba
// whatever the part is called (writers name unnamed parts "subimage00" and the like).
std::vector<std::string> part_channel_names(const ImageSpec& spec, size_t index, bool multi_part) {
  const std::string part = spec.get_string_attribute("name");
  const bool named = multi_part && !part.empty() && part != "rgba" && part != "rgb";
  std::vector<std::string> names;
  for (const std::string& name : spec.channelnames) {
    const bool colour = name == "R" || name == "G" || name == "B" || name == "A" || name == "Z";
    const bool label = named && name.find('.') == std::string::npos && !(colour && index == 0);
    names.push_back(host_channel_name(label ? part + "." + name : name));
  }
  return names;
}

void check_spec(const std::string& path, const ImageSpec& spec) {
  if (spec.deep) fail(path, "deep images are not supported");
  if (spec.width <= 0 || spec.height <= 0 || spec.width > kMaxSide || spec.height > kMaxSide ||
      spec.full_width <= 0 || spec.full_height <= 0 || spec.full_width > kMaxSide ||
      spec.full_height > kMaxSide)
    fail(path, "unsupported image size");
  if (spec.nchannels <= 0 || spec.nchannels > kMaxChannels) fail(path, "unsupported channel count");
  if (std::abs(static_cast<long long>(spec.x) - spec.full_x) > kMaxSide ||
      std::abs(static_cast<long long>(spec.y) - spec.full_y) > kMaxSide)
    fail(path, "data window too far outside the display window");
}

// Decodes the last rows of a part into a small buffer: a file cut short or a header without its
// pixels fails here, before the whole image is allocated.
void probe_last_rows(const std::string& path, ImageInput& in, int part, const ImageSpec& spec) {
  const int rows = spec.tile_height > 0 ? spec.tile_height : 1;
  const int ybegin = spec.y + std::max(0, (spec.height - 1) / rows * rows);
  const int yend = std::min(spec.y + spec.height, ybegin + rows);
  std::vector<float> buffer(size_t(spec.width) * size_t(yend - ybegin) * size_t(spec.nchannels));
  const bool ok = spec.tile_width > 0 ? in.read_tiles(part, 0, spec.x, spec.x + spec.width, ybegin, yend,
                                                      spec.z, spec.z + std::max(1, spec.depth), 0,
                                                      spec.nchannels, TypeDesc::FLOAT, buffer.data())
                                      : in.read_scanlines(part, 0, ybegin, yend, spec.z, 0, spec.nchannels,
                                                          TypeDesc::FLOAT, buffer.data());
  if (!ok) fail(path, "cannot read pixels: " + in.geterror());
}

}  // namespace

ImageData read_image_file(const std::string& path) {
  // Devices and pipes never end (/dev/zero) or block: only regular files are images.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) fail(path, "no such file");
  if (!std::filesystem::is_regular_file(status)) fail(path, "not a regular file");
  if (const std::string problem = check_file_header(path); !problem.empty()) fail(path, problem);
  auto in = ImageInput::open(path);
  if (!in) fail(path, "cannot open: " + OIIO::geterror());

  std::vector<ImageSpec> parts;
  for (int s = 0; in->seek_subimage(s, 0); ++s) {
    check_spec(path, in->spec());
    parts.push_back(in->spec());
  }
  if (parts.empty()) fail(path, "no image in the file");

  ImageData image;
  image.format_width = parts[0].full_width;
  image.format_height = parts[0].full_height;
  image.pixel_aspect = parts[0].get_float_attribute("PixelAspectRatio", 1.0f);
  if (!(image.pixel_aspect > 0)) image.pixel_aspect = 1.0;
  for (const OIIO::ParamValue& p : parts[0].extra_attribs) {
    image.metadata.emplace_back(p.name().string(), parts[0].metadata_val(p));
  }

  // Channels of every part, the first part winning when two parts carry the same name.
  struct Source {
    int part, channel;
  };
  std::vector<Source> sources;
  PartBox all = host_box(parts[0], image.format_height);
  for (size_t s = 0; s < parts.size(); ++s) {
    const std::vector<std::string> names = part_channel_names(parts[s], s, parts.size() > 1);
    for (size_t c = 0; c < names.size(); ++c) {
      if (image.channel_index(names[c]) >= 0) continue;
      image.channels.push_back(names[c]);
      sources.push_back({static_cast<int>(s), static_cast<int>(c)});
    }
    const PartBox b = host_box(parts[s], image.format_height);
    all = {std::min(all.x, b.x), std::min(all.y, b.y), std::max(all.r, b.r), std::max(all.t, b.t)};
  }
  if (image.channels.size() > size_t(kMaxChannels)) fail(path, "unsupported channel count");
  image.x = all.x, image.y = all.y, image.r = all.r, image.t = all.t;
  if (image.width() > kMaxSide || image.height() > kMaxSide) fail(path, "unsupported image size");
  const long long pixels = static_cast<long long>(image.width()) * image.height();
  if (pixels > kMaxPixels || pixels * static_cast<long long>(image.channels.size()) > kMaxValues)
    fail(path, "image of " + std::to_string(image.width()) + " x " + std::to_string(image.height()) +
                   " pixels and " + std::to_string(image.channels.size()) +
                   " channels is larger than the limit of 2^31 values");
  for (size_t s = 0; s < parts.size(); ++s) probe_last_rows(path, *in, static_cast<int>(s), parts[s]);
  image.pixels.assign(image.channels.size() * size_t(image.width()) * size_t(image.height()), 0.0f);

  std::vector<float> buffer;
  for (size_t s = 0; s < parts.size(); ++s) {
    const ImageSpec& spec = parts[s];
    buffer.resize(size_t(spec.width) * spec.height * spec.nchannels);
    if (!in->read_image(static_cast<int>(s), 0, 0, spec.nchannels, TypeDesc::FLOAT, buffer.data()))
      fail(path, "cannot read pixels: " + in->geterror());
    const PartBox b = host_box(spec, image.format_height);
    for (size_t i = 0; i < sources.size(); ++i) {
      if (sources[i].part != static_cast<int>(s)) continue;
      float* plane = image.plane(i);
      for (int row = 0; row < spec.height; ++row) {
        // File rows run top-down, host rows bottom-up.
        const int host_row = (b.t - 1 - row) - image.y;
        float* dst = plane + size_t(host_row) * image.width() + (b.x - image.x);
        const float* src = buffer.data() + size_t(row) * spec.width * spec.nchannels + sources[i].channel;
        for (int col = 0; col < spec.width; ++col) dst[col] = src[size_t(col) * spec.nchannels];
      }
    }
  }
  return image;
}

}  // namespace vhost
