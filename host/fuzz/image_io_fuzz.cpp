// libFuzzer entry for image files: any bytes, read as an EXR, PNG, JPEG, TIFF or DPX file (the first
// byte picks the name's extension, the rest is the file), must read or fail with ImageFileError;
// what reads must write back to EXR and PNG or fail the same way, leaving no temporary file.
#include <OpenImageIO/imageio.h>
#include <unistd.h>

#include <algorithm>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "nodes/image_file.h"

namespace {

const std::string& folder() {
  static const std::string path = [] {
    std::string p =
        (std::filesystem::temp_directory_path() / ("image_io_fuzz." + std::to_string(getpid()))).string();
    std::filesystem::create_directories(p);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One thread: the library's pools cost more than they save on images this small.
  // Each input goes to the reader its first byte names: trying every other reader on a file the
  // named one rejects costs more than the read itself and fuzzes nothing of ours.
  static const bool single_threaded = OIIO::attribute("threads", 1) && OIIO::attribute("exr_threads", 1) &&
                                      OIIO::attribute("try_all_readers", 0);
  (void)single_threaded;
  if (size < 1) return 0;
  static const char* const kExtensions[] = {"exr", "png", "jpg", "tif", "dpx"};
  const std::string input = folder() + "/in." + kExtensions[data[0] % 5];
  if (FILE* f = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
  }
  // Headers claiming large images within the limits are legal and allocate what they claim: slow
  // fuzzing (zero-filling fresh pages took most of the time at a million values), and the limits
  // themselves are the bad-input suite's to test. Small images reach every path the large ones do.
  constexpr double kMaxValues = 1 << 18;
  // The header check comes first here as in the reader: the library must not see what it rejects.
  const bool malformed = !vhost::check_file_header(input).empty();
  if (auto probe = malformed ? nullptr : OIIO::ImageInput::open(input)) {
    // Every part counts: a small first part may come before a huge second one. In double: a crafted
    // header's width and height can overflow any integer product. The display window counts too: PNG
    // has no data window, so a tiny image in a huge format is written whole.
    double data_values = 0, format_values = 0;
    for (int part = 0; probe->seek_subimage(part, 0); ++part) {
      const OIIO::ImageSpec& spec = probe->spec();
      const double channels = std::max(1, spec.nchannels);
      data_values += static_cast<double>(spec.width) * spec.height * channels;
      format_values =
          std::max(format_values, static_cast<double>(spec.full_width) * spec.full_height * channels);
      if (data_values > kMaxValues || format_values > kMaxValues) return 0;
    }
  }
  try {
    const vhost::ImageData image = vhost::read_image_file(input);
    // Large images are legal but make slow fuzzing; the reader's own limits are what is under test.
    const double format_values =
        static_cast<double>(image.format_width) * image.format_height * image.channels.size();
    if (image.pixels.size() <= size_t(kMaxValues) && format_values <= kMaxValues) {
      for (const char* type : {"exr", "png"}) {
        vhost::WriteOptions options;
        options.file_type = type;
        options.pixel_type = type == std::string("png") ? vhost::PixelType::UInt8 : vhost::PixelType::Half;
        try {
          vhost::write_image_file(folder() + "/out." + type, image, options);
        } catch (const vhost::ImageFileError&) {
        }
      }
    }
  } catch (const vhost::ImageFileError&) {
  }
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    if (entry.path().filename().string().find(".tmp-") != std::string::npos) __builtin_trap();
  }
  return 0;
}
