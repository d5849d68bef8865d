/*
 * Turns the image arriving at the single input into one encoded file for the current frame.
 * render_image() derives pixel type and channels from the knobs, pulls the plane and converts its
 * colours; write_image() later encodes the result. Both build their options afresh through
 * write_options(), so the knobs must stay the same between the two calls, or the pixels would be
 * prepared for one format and encoded as another. Rendered as an ordinary op, the node hands its
 * input through and writes no file.
 */
#include "nodes/write_node.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "DDImage/Knobs.h"
#include "nodes/builtin_nodes.h"
#include "nodes/colour_management.h"
#include "nodes/file_metadata.h"
#include "nodes/image_sequence.h"
#include "nodes/node_support.h"

namespace vhost {

using namespace DD::Image;

namespace {

// The blank entry at index 0 leaves the choice to the file extension. The other strings are
// compared literally in write_options(), and file_type_text() hard-codes the count of five, so a
// new type needs changes in all three places.
const char* const kFileTypes[] = {" ", "exr", "jpeg", "png", "tiff", nullptr};
const char* const kDatatypes[] = {"16 bit half", "32 bit float", "8 bit", "16 bit", nullptr};
// The knob's index is cast straight to this enum, so its order must match kDatatypes.
enum Datatype { kHalf16, kFloat32, kInt8, kInt16 };
const char* const kCompressions[] = {"none",
                                     "Zip (1 scanline)",
                                     "Zip (16 scanlines)",
                                     "PIZ Wavelet (32 scanlines)",
                                     "RLE",
                                     "B44",
                                     "B44A",
                                     "DWAA",
                                     "DWAB",
                                     nullptr};
// Runs parallel to kCompressions: index 2, "Zip (16 scanlines)", gives "zip". There is no closing
// nullptr because the index is clamped to 0..8, a bound that must grow with the table.
const char* const kCompressionNames[] = {"none", "zips", "zip", "piz", "rle", "b44", "b44a", "dwaa", "dwab"};
const char* const kInterleave[] = {"channels, layers and views", "channels and layers", "channels", nullptr};
const char* const kMetadata[] = {"no metadata",
                                 "default metadata",
                                 "default metadata and exr/*",
                                 "all metadata except input/*",
                                 "all metadata",
                                 nullptr};

// Only the last extension counts, without its dot and in lower case: "shot.0001.JPG" gives "jpeg".
// A path without an extension gives an empty string, which write_options() rejects as unsupported.
std::string extension_type(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg") return "jpeg";
  if (ext == "tif") return "tiff";
  return ext;
}

}  // namespace

WriteNode::WriteNode(Node* node) : PlanarIop(node) {
  inputs(1);
}

const char* WriteNode::node_help() const {
  return "Writes the input's channels to an image sequence (EXR, PNG, TIFF, JPEG).";
}

void WriteNode::knobs(Knob_Callback f) {
  String_knob(f, &channels_, "channels", "channels");
  File_knob(f, &file_, "file", "file");
  Enumeration_knob(f, &file_type_, kFileTypes, "file_type", "file type");
  Enumeration_knob(f, &datatype_, kDatatypes, "datatype", "datatype");
  Enumeration_knob(f, &compression_, kCompressions, "compression", "compression");
  Enumeration_knob(f, &interleave_, kInterleave, "interleave", "interleave");
  String_knob(f, &first_part_, "first_part", "first part");
  Bool_knob(f, &full_layer_names_, "write_full_layer_names", "write full layer names");
  Enumeration_knob(f, &metadata_, kMetadata, "metadata", "metadata");
  Double_knob(f, &jpeg_quality_, "_jpeg_quality", "quality");
  String_knob(f, &colorspace_, "colorspace", "output transform");
  Bool_knob(f, &raw_, "raw", "raw data");
  Bool_knob(f, &create_directories_, "create_directories", "create directories");
  // Saved by the host; nothing to do here.
  Int_knob(f, &version_, "version", "");
  Bool_knob(f, &check_hash_on_read_, "checkHashOnRead", "");
  Bool_knob(f, &use_limit_, "use_limit", "limit to range");
  Int_knob(f, &first_, "first", "");
  Int_knob(f, &last_, "last", "");
}

void WriteNode::_validate(bool for_real) {
  copy_info();
}

void WriteNode::getRequests(const Box& box, const ChannelSet& channels, int count, RequestOutput& out) const {
  if (input(0)) out.request(input(0), box, channels, count);
}

// Passes the input through, so a Write can sit in the middle of a graph.
void WriteNode::renderStripe(ImagePlane& plane) {
  input0().fetchPlane(plane);
}

// Accepts the two ends in either order: first 20 and last 10 give 10 to 20. Without a limit the
// arguments are left untouched, so the caller must look at the return value first.
bool WriteNode::frame_limit(int& first, int& last) const {
  if (!use_limit_) return false;
  first = std::min(first_, last_);
  last = std::max(first_, last_);
  return true;
}

std::string WriteNode::file_type_text() const {
  if (file_type_ > 0 && file_type_ < 5) return kFileTypes[file_type_];
  return extension_type(file_);
}

std::string WriteNode::output_path() const {
  // Rounds to the nearest frame with halves going up: 10.5 gives 11. The floor matters below zero,
  // where -1.2 gives -1 but a bare cast of -0.7 would give 0.
  return expand_frame_pattern(file_, static_cast<int>(std::floor(outputContext().frame() + 0.5)));
}

bool WriteNode::write_options(WriteOptions& options, std::string& error) const {
  // Starts from defaults so that nothing survives from an earlier use of the caller's object.
  options = WriteOptions();
  options.file_type = file_type_text();
  const Datatype datatype = static_cast<Datatype>(datatype_);
  if (options.file_type == "exr") {
    // Each format falls back when it lacks the chosen datatype. For EXR, both integer choices
    // become half.
    options.pixel_type = datatype == kFloat32 ? PixelType::Float : PixelType::Half;
  } else if (options.file_type == "png") {
    // The default datatype, 16 bit half, ends up as 8 bit here; only "16 bit" gives more.
    options.pixel_type = datatype == kInt16 ? PixelType::UInt16 : PixelType::UInt8;
  } else if (options.file_type == "tiff") {
    // TIFF takes float and 16 bit as chosen, while half falls to 8 bit.
    options.pixel_type = datatype == kFloat32 ? PixelType::Float
                         : datatype == kInt16 ? PixelType::UInt16
                                              : PixelType::UInt8;
  } else if (options.file_type == "jpeg") {
    options.pixel_type = PixelType::UInt8;
  } else {
    error = "unsupported file type '" + options.file_type + "' (exr, png, tiff or jpeg)";
    return false;
  }
  options.compression = kCompressionNames[std::clamp(compression_, 0, 8)];
  // For TIFF the choice narrows to two: both Zip entries (1 and 2) become "zip", and anything
  // else, such as PIZ at 3, becomes "none".
  if (options.file_type == "tiff" && (compression_ < 1 || compression_ > 2)) options.compression = "none";
  if (options.file_type == "tiff" && compression_ >= 1 && compression_ <= 2) options.compression = "zip";
  // Index 2 is "channels" in kInterleave; the other two choices give the same result as each
  // other.
  options.part_per_layer = options.file_type == "exr" && interleave_ == 2;
  options.first_part = first_part_;
  options.full_layer_names = full_layer_names_;
  options.write_metadata = metadata_ != 0;
  // Rounding rather than truncating keeps 0.29 at 29, since 0.29 * 100 falls just below 29 in
  // binary floating point.
  options.jpeg_quality = static_cast<int>(std::lround(std::clamp(jpeg_quality_, 0.0, 1.0) * 100));
  return true;
}

bool WriteNode::render_image(ImageData& image, std::string& error) {
  // An unconnected input reads as the host's black op; a Write must not write that.
  Iop* in = node_input(0) ? input(0) : nullptr;
  if (!in) {
    error = "Write has no input";
    return false;
  }
  if (file_.empty()) {
    error = "no file name";
    return false;
  }
  WriteOptions options;
  // Comes before the channel choice and the colour conversion because both depend on the file type
  // or pixel type it settles.
  if (!write_options(options, error)) return false;
  ChannelSet channels;
  if (!select_channels(channels_, in->channels(), channels, error)) return false;
  if (options.file_type != "exr") {
    // These formats carry colour only: keep rgba (or rgb) and say so when asked for more.
    ChannelSet colour;
    foreach (z, channels) {
      if (z >= Chan_Red && z <= Chan_Alpha) colour += z;
    }
    // JPEG has no alpha channel.
    if (options.file_type == "jpeg") colour -= Chan_Alpha;
    channels = colour;
  }
  // Also reached when the format filter removed everything, for example alpha alone for a JPEG.
  if (channels.empty()) {
    error = "no channels to write (channels '" + channels_ + "')";
    return false;
  }
  Box box = in->info().box();
  // An input with an empty box still gives a full image, covering the format from the origin.
  if (box.w() <= 0 || box.h() <= 0) box = Box(0, 0, in->format().width(), in->format().height());
  ImagePlane plane(box, false, channels);
  plane.makeWritable();
  in->fetchPlane(plane);
  image = image_from_plane(plane, in->format());
  // Filtered here, while the input is at hand; write_image() sees only the finished ImageData.
  image.metadata = output_metadata(upstream_metadata(in));
  // Raw skips the name lookup as well as the conversion, so the colorspace knob has no effect
  // here.
  if (!raw_) {
    // Half counts as 32 bits, and is_float separates it from integers. The default space is thus
    // looked up with (32, true, "exr") for a half EXR and (16, false, "tiff") for a 16 bit TIFF.
    const int bits = options.pixel_type == PixelType::UInt8    ? 8
                     : options.pixel_type == PixelType::UInt16 ? 16
                                                               : 32;
    const bool is_float = options.pixel_type == PixelType::Half || options.pixel_type == PixelType::Float;
    std::string space;
    if (!resolve_colour_space(colorspace_, default_colour_space(bits, is_float, options.file_type), space,
                              error))
      return false;
    if (!convert_colour(image, "linear", space, error)) return false;
  }
  return true;
}

// What the `metadata` knob keeps of the input file's attributes. Attributes that describe the
// input's own encoding (compression, tiling, format-specific fields) never carry over: the writer
// sets its own.
FileMetadata WriteNode::output_metadata(const FileMetadata& input) const {
  FileMetadata out;
  if (metadata_ == 0) return out;
  const auto encoding = [](const std::string& key) {
    static const char* const kPrefixes[] = {
        "oiio:",       "openexr:",      "tiff:",       "png:",           "jpeg:",        "dpx:",
        "Exif:",       "exif:",         "IPTC:",       "ICCProfile",     "compression",  "PixelAspectRatio",
        "Orientation", "XResolution",   "YResolution", "ResolutionUnit", "planarconfig", "screenWindow",
        "worldTo",     "chromaticities"};
    for (const char* p : kPrefixes) {
      // rfind with position 0 can match only at the very start, which makes this a prefix test.
      if (key.rfind(p, 0) == 0) return true;
    }
    return false;
  };
  for (const auto& [key, value] : input) {
    // The input's Software is dropped because the host's own is appended below; keeping both would
    // leave a duplicate key.
    if (key == "Software" || encoding(key)) continue;
    const bool exr = key.rfind("exr/", 0) == 0;
    const bool input_key = key.rfind("input/", 0) == 0;
    // The numbers are indices into kMetadata. Mode 1 keeps nothing from the input and so yields
    // Software alone, 2 keeps "exr/" keys, 3 drops "input/" keys and 4 keeps whatever passed the
    // encoding filter.
    if (!(metadata_ == 4 || (metadata_ == 3 && !input_key) || (metadata_ == 2 && exr))) continue;
    // Text attributes come from the reader in quotes.
    const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    // The size test protects front() and back() on an empty value and leaves a lone quote as it
    // is.
    out.emplace_back(key, quoted ? value.substr(1, value.size() - 2) : value);
  }
  out.emplace_back("Software", "Velloran render host");
  return out;
}

bool WriteNode::write_image(const ImageData& image, std::string& error) const {
  WriteOptions options;
  if (!write_options(options, error)) return false;
  const std::string path = output_path();
  try {
    // The temporary file sits beside the frame, so a missing folder is told by its own name.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    // An empty folder means a bare file name in the current directory, so there is nothing to
    // check. The error_code overload reports a failed lookup as false instead of throwing.
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
      if (!create_directories_) {
        error =
            "the folder " + folder.string() + " does not exist (create it, or turn on create_directories)";
        return false;
      }
      // Creates every missing level of the path, not just the last.
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        error = "cannot create the folder " + folder.string() + ": " + ec.message();
        return false;
      }
    }
    write_image_file(path, image, options);
  } catch (const std::exception& e) {
    // Exceptions from the path handling and the encoder become an error text, so the caller has
    // one way of failing to deal with.
    error = e.what();
    return false;
  }
  return true;
}

Op* build_write_node(Node* node) {
  return new WriteNode(node);
}

}  // namespace vhost
namespace vhost {

// Follows input 0 only and stops at the first metadata source, so for an op with several inputs
// the others contribute nothing. A null op or a chain without a source gives empty metadata.
FileMetadata upstream_metadata(const DD::Image::Op* op) {
  // Bounded: a graph is a tree here, but a hostile plug-in could report itself as its input.
  for (int depth = 0; op && depth < 10000; ++depth) {
    if (const auto* source = dynamic_cast<const FileMetadataSource*>(op)) return source->file_metadata();
    op = op->inputs() > 0 ? op->input(0) : nullptr;
  }
  return {};
}

}  // namespace vhost
