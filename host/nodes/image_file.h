// Whole images in the host's layout, read from and written to files through OpenImageIO.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vhost {

// An image in host conventions: the format is the file's display window; the data window is a box
// inside (or around) it in host coordinates, y up from the format's bottom row, r and t exclusive.
// Pixels are planar float32: pixels[(c * height() + row) * width() + col], row 0 = bottom row (y).
struct ImageData {
  int format_width = 0;
  int format_height = 0;
  double pixel_aspect = 1.0;
  int x = 0, y = 0, r = 0, t = 0;
  std::vector<std::string> channels;  // host channel names: "rgba.red", "forward.u", ...
  std::vector<float> pixels;
  std::vector<std::pair<std::string, std::string>> metadata;  // file attributes as text

  int width() const { return r - x; }
  int height() const { return t - y; }
  float* plane(size_t c) { return pixels.data() + c * size_t(width()) * size_t(height()); }
  const float* plane(size_t c) const { return pixels.data() + c * size_t(width()) * size_t(height()); }
  int channel_index(const std::string& name) const;  // -1 when absent
};

// Error of a file read or write; what() names the file.
class ImageFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// File channel name to host name: R, G, B, A to rgba.red/green/blue/alpha, Z to depth.Z, a name
// with a layer ("layer.chan") kept, any other bare name put in the "other" layer.
std::string host_channel_name(const std::string& file_name);
// The inverse, used when writing: rgba.red to R, ..., depth.Z to Z, other.X to X, "layer.chan" kept.
std::string file_channel_name(const std::string& host_name);

// Reads every part (subimage) of a file into one image. Parts with their own name label their bare
// channels with it ("forward" + "u" = "forward.u"); the data window is the union of the parts'.
// Throws ImageFileError (missing file, not a regular file, malformed header, deep data, an image
// larger than 2^31 pixels or values, unreadable pixels), checking sizes before allocating.
ImageData read_image_file(const std::string& path);

// Header checks run before the library opens a file (OpenEXR: structure and channel types; DPX: the
// sizes it allocates): "" when the header is well formed, of another format or too large to check,
// else what is wrong. The library's readers abort or allocate gigabytes on some malformed headers.
std::string check_file_header(const std::string& path);

enum class PixelType { UInt8, UInt16, Half, Float };

struct WriteOptions {
  std::string file_type = "exr";  // exr, png, tiff, jpeg
  PixelType pixel_type = PixelType::Half;
  std::string compression = "zips";  // OpenImageIO compression name (EXR, TIFF)
  // EXR only: one part per layer instead of one part for everything.
  bool part_per_layer = false;
  std::string first_part = "rgba";  // layer written as the first part when part_per_layer
  bool full_layer_names = false;    // channels inside a layer's part keep their layer prefix
  bool write_metadata = true;       // write ImageData::metadata as attributes
  int jpeg_quality = 95;
};

// Writes `image` to `path` atomically: the pixels go to a temporary file in the same folder, created
// exclusively under an unpredictable name ("<path>.tmp-<pid>-<random>"), that is renamed over `path`
// only once complete and flushed, so a failed write (a full disk included) never leaves a partial
// frame, and a name planted in the folder is never written through.
// Formats without data windows (png, jpeg) get the format area, zero outside the data window.
// Throws ImageFileError.
void write_image_file(const std::string& path, const ImageData& image, const WriteOptions& options);

}  // namespace vhost
