#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "image_file.h"
#include "nodes/image_file_temporary.h"

namespace vhost {
namespace {

using OIIO::ImageOutput;
using OIIO::ImageSpec;
using OIIO::TypeDesc;

[[noreturn]] void fail(const std::string& path, const std::string& message) {
  throw ImageFileError(path + ": " + message);
}

TypeDesc type_desc(PixelType type) {
  switch (type) {
    case PixelType::UInt8:
      return TypeDesc::UINT8;
    case PixelType::UInt16:
      return TypeDesc::UINT16;
    case PixelType::Half:
      return TypeDesc::HALF;
    case PixelType::Float:
      return TypeDesc::FLOAT;
  }
  return TypeDesc::FLOAT;
}

std::string oiio_format(const std::string& file_type) {
  if (file_type == "exr") return "openexr";
  if (file_type == "tiff" || file_type == "tif") return "tiff";
  if (file_type == "jpeg" || file_type == "jpg") return "jpeg";
  if (file_type == "png") return "png";
  return "";
}

std::string layer_of(const std::string& host_name) {
  const size_t dot = host_name.find('.');
  return dot == std::string::npos ? host_name : host_name.substr(0, dot);
}

// One part of the output: its name and the image channels it carries, in order.
struct Part {
  std::string name;
  std::vector<size_t> channels;
};

std::vector<Part> plan_parts(const ImageData& image, const WriteOptions& options) {
  std::vector<Part> parts;
  if (!options.part_per_layer) {
    Part all;
    for (size_t c = 0; c < image.channels.size(); ++c) all.channels.push_back(c);
    parts.push_back(all);
    return parts;
  }
  for (size_t c = 0; c < image.channels.size(); ++c) {
    const std::string layer = layer_of(image.channels[c]);
    auto found = std::find_if(parts.begin(), parts.end(), [&](const Part& p) { return p.name == layer; });
    if (found == parts.end()) {
      parts.push_back({layer, {}});
      found = parts.end() - 1;
    }
    found->channels.push_back(c);
  }
  std::stable_partition(parts.begin(), parts.end(),
                        [&](const Part& p) { return p.name == options.first_part; });
  return parts;
}

// Name of a channel inside its part: rgba stays R, G, B, A; another layer's channel drops its
// layer prefix unless full names are asked for (the part name carries the layer then).
std::string channel_name_in_part(const std::string& host_name, const WriteOptions& options) {
  const std::string name = file_channel_name(host_name);
  if (!options.part_per_layer || options.full_layer_names || name.find('.') == std::string::npos) return name;
  return name.substr(name.find('.') + 1);
}

struct Window {
  int x, y, r, t;
};

ImageSpec part_spec(const ImageData& image, const Part& part, const Window& w, const WriteOptions& options) {
  ImageSpec spec(w.r - w.x, w.t - w.y, static_cast<int>(part.channels.size()), type_desc(options.pixel_type));
  spec.x = w.x;
  spec.y = image.format_height - w.t;  // file rows run top-down
  spec.full_x = 0;
  spec.full_y = 0;
  spec.full_width = image.format_width;
  spec.full_height = image.format_height;
  spec.channelnames.clear();
  spec.alpha_channel = -1;
  for (size_t i = 0; i < part.channels.size(); ++i) {
    const std::string name = channel_name_in_part(image.channels[part.channels[i]], options);
    if (name == "A") spec.alpha_channel = static_cast<int>(i);
    spec.channelnames.push_back(name);
  }
  if (options.write_metadata) {
    for (const auto& [key, value] : image.metadata) spec.attribute(key, value);
  }
  spec.attribute("PixelAspectRatio", static_cast<float>(image.pixel_aspect));
  if (options.file_type == "exr" || options.file_type == "tiff")
    spec.attribute("compression", options.compression);
  if (options.file_type == "jpeg") spec.attribute("CompressionQuality", options.jpeg_quality);
  if (!part.name.empty()) spec.attribute("name", part.name);
  return spec;
}

// Interleaved, top-down pixels of a part over window `w`, zero outside the image's data window.
std::vector<float> part_pixels(const ImageData& image, const Part& part, const Window& w) {
  const size_t nc = part.channels.size();
  const int width = w.r - w.x, height = w.t - w.y;
  std::vector<float> out(size_t(width) * height * nc, 0.0f);
  for (int row = 0; row < height; ++row) {
    const int y = w.t - 1 - row;
    if (y < image.y || y >= image.t) continue;
    for (int col = 0; col < width; ++col) {
      const int x = w.x + col;
      if (x < image.x || x >= image.r) continue;
      const size_t src = size_t(y - image.y) * image.width() + (x - image.x);
      for (size_t i = 0; i < nc; ++i)
        out[(size_t(row) * width + col) * nc + i] = image.plane(part.channels[i])[src];
    }
  }
  return out;
}

// Writes the parts to `target`, through `proxy` when there is one.
void write_parts(OIIO::Filesystem::IOProxy* proxy, const std::string& target, const std::string& path,
                 const ImageData& image, const WriteOptions& options) {
  const std::string format = oiio_format(options.file_type);
  if (format.empty()) fail(path, "unsupported file type '" + options.file_type + "'");
  auto out = ImageOutput::create(format);
  if (!out) fail(path, "no writer for '" + options.file_type + "': " + OIIO::geterror());

  const bool has_windows = options.file_type == "exr" || options.file_type == "tiff";
  const Window window = has_windows && image.width() > 0 && image.height() > 0
                            ? Window{image.x, image.y, image.r, image.t}
                            : Window{0, 0, image.format_width, image.format_height};
  // Formats without data windows are written over the whole format, which a small data window in a
  // huge format would blow up: the same limit as for reading.
  const long long pixels = static_cast<long long>(window.r - window.x) * (window.t - window.y);
  if (window.r < window.x || window.t < window.y || pixels > 2147483647LL ||
      pixels * static_cast<long long>(image.channels.size()) > (1LL << 31))
    fail(path, "image of " + std::to_string(window.r - window.x) + " x " +
                   std::to_string(window.t - window.y) + " pixels and " +
                   std::to_string(image.channels.size()) +
                   " channels is larger than the limit of 2^31 values");
  const std::vector<Part> parts = plan_parts(image, options);
  if (parts.size() > 1 && !out->supports("multiimage")) fail(path, "this file type holds only one part");
  std::vector<ImageSpec> specs;
  for (const Part& part : parts) specs.push_back(part_spec(image, part, window, options));

  if (proxy && !out->set_ioproxy(proxy))
    fail(path, "the writer for '" + options.file_type + "' cannot write to memory");
  if (!out->open(target, static_cast<int>(specs.size()), specs.data())) fail(path, out->geterror());
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0 && !out->open(target, specs[i], ImageOutput::AppendSubimage)) fail(path, out->geterror());
    const std::vector<float> pixels = part_pixels(image, parts[i], window);
    if (!out->write_image(TypeDesc::FLOAT, pixels.data())) fail(path, out->geterror());
  }
  if (!out->close()) fail(path, out->geterror());
}

}  // namespace

void write_image_file(const std::string& path, const ImageData& image, const WriteOptions& options) {
  if (image.channels.empty()) fail(path, "no channels to write");
  if (image.pixels.size() !=
      image.channels.size() * size_t(std::max(0, image.width())) * size_t(std::max(0, image.height())))
    fail(path, "pixel buffer does not match the data window");
  // A single part is encoded in memory and written with checked system calls: a library writer
  // that misses a short write, or one that ends the process on it (libjpeg's default error exit),
  // never sees the disk. The library writes several parts only to a file of its own opening
  // (through a proxy the parts come out unreadable), so it is given our temporary file through its
  // descriptor, never by its name, which someone may have replaced in the meantime; OpenEXR fails
  // on every short write itself.
  if (options.part_per_layer && plan_parts(image, options).size() > 1) {
    TemporaryFile file(path);
    write_parts(nullptr, file.descriptor_path(), path, image, options);
    file.commit();
    return;
  }
  std::vector<unsigned char> encoded;
  {
    OIIO::Filesystem::IOVecOutput proxy(encoded);
    write_parts(&proxy, path, path, image, options);
  }
  TemporaryFile file(path);
  file.write(encoded.data(), encoded.size());
  file.commit();
}

}  // namespace vhost
