// Read: an image sequence through OpenImageIO, one frame per op instance.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "nodes/builtin_nodes.h"
#include "nodes/colour_management.h"
#include "nodes/file_metadata.h"
#include "nodes/image_sequence.h"
#include "nodes/node_support.h"

namespace vhost {
namespace {

using namespace DD::Image;

// The knobs store an index into these lists, so kOutside must keep the order of enum Outside, and
// 0 in `on_error_` means "error".
const char* const kOutside[] = {"hold", "loop", "bounce", "black", nullptr};
const char* const kOnError[] = {"error", "black", nullptr};
enum Outside { kHold, kLoop, kBounce, kBlack };

// The first and last frame of the files on disk that match `pattern` (its first placeholder: a
// run of '#' or %0Nd, at least N digits). False when the pattern has no placeholder or nothing matches.
bool frames_on_disk(const std::string& pattern, int& first, int& last) {
  namespace fs = std::filesystem;
  const fs::path whole(pattern);
  // Only the file name is searched for a placeholder; the folder is scanned exactly as spelled.
  const std::string name = whole.filename().string();
  size_t begin = name.find('#'), end = begin;
  int width = 0;
  if (begin != std::string::npos) {
    while (end < name.size() && name[end] == '#') ++end;
    width = static_cast<int>(end - begin);
  } else {
    for (begin = name.find('%'); begin != std::string::npos; begin = name.find('%', begin + 1)) {
      if (size_t n = printf_placeholder(name, begin, width)) {
        end = begin + n;
        break;
      }
    }
    if (begin == std::string::npos) return false;
  }
  const std::string prefix = name.substr(0, begin), suffix = name.substr(end);
  const fs::path folder = whole.has_parent_path() ? whole.parent_path() : fs::path(".");
  // With an error_code, a missing or unreadable folder ends the scan instead of throwing.
  std::error_code ec;
  bool found = false;
  for (fs::directory_iterator it(folder, ec), stop; !ec && it != stop; it.increment(ec)) {
    const std::string file = it->path().filename().string();
    // The size test demands at least one character between prefix and suffix. Without it the two
    // could overlap in a short name, and digits[0] below would have nothing to read.
    if (file.size() <= prefix.size() + suffix.size() || file.compare(0, prefix.size(), prefix) != 0 ||
        file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string digits = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
    const size_t sign = digits[0] == '-' ? 1 : 0;
    // For "a.###.exr", "a.0012.exr" counts as frame 12 but "a.12.exr" has too few digits. "%d" has
    // width 0 and still needs one digit, which also rejects a lone "-". The limit of nine digits
    // keeps stoi within int.
    if (digits.size() - sign < static_cast<size_t>(std::max(width, 1)) || digits.size() - sign > 9 ||
        digits.find_first_not_of("0123456789", sign) != std::string::npos)
      continue;
    const int frame = std::stoi(digits);
    first = found ? std::min(first, frame) : frame;
    last = found ? std::max(last, frame) : frame;
    found = true;
  }
  return found;
}

// _validate does the real work: it settles the range, picks the file frame, and reads and converts
// the whole image into `image_`. renderStripe and file_metadata only hand out what is there, so
// they depend on a preceding _validate.
class ReadNode : public PlanarIop, public FileMetadataSource {
 public:
  explicit ReadNode(Node* node) : PlanarIop(node) { inputs(0); }
  const char* Class() const override { return "Read"; }
  const char* node_help() const override { return "Reads an image sequence (EXR, PNG, TIFF, JPEG, DPX)."; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  PackedPreference packedPreference() const override { return ePackedPreferenceUnpacked; }

  void knobs(Knob_Callback f) override {
    File_knob(f, &file_, "file", "file");
    Int_knob(f, &first_, "first", "frame range");
    Int_knob(f, &last_, "last", "");
    String_knob(f, &colorspace_, "colorspace", "input transform");
    Bool_knob(f, &raw_, "raw", "raw data");
    // Saved by the host; the file itself decides its type, and every read is fresh here.
    String_knob(f, &file_type_, "file_type", "file type");
    Int_knob(f, &reload_, "reload", "reload");
    Int_knob(f, &version_, "version", "");
    String_knob(f, &localization_, "localizationPolicy", "localization policy");
    Enumeration_knob(f, &before_, kOutside, "before", "before");
    Enumeration_knob(f, &after_, kOutside, "after", "after");
    Enumeration_knob(f, &on_error_, kOnError, "on_error", "missing frames");
    // Saved by the host with every Read; the file decides the format and range here.
    String_knob(f, &format_text_, "format", "format");
    Int_knob(f, &orig_first_, "origfirst", "original range");
    Int_knob(f, &orig_last_, "origlast", "");
    Bool_knob(f, &orig_set_, "origset", "");
  }

  void getRequests(const Box&, const ChannelSet&, int, RequestOutput&) const override {}
  const FileMetadata& file_metadata() const override { return image_.metadata; }

 protected:
  void _validate(bool) override {
    // Drops the previous frame first, so a black or failed frame keeps no old pixels or metadata;
    // renderStripe then fills its plane with zeros.
    image_ = ImageData();
    // Must run before file_frame, which compares against `first_` and would otherwise see kUnset.
    range_from_disk();
    // A `last` before `first` shrinks the range to one frame: 10 and 5 give 10 to 10.
    const int last = std::max(first_, last_);
    bool black = false;
    const int frame = file_frame(last, black);
    std::string problem;
    if (file_.empty()) {
      problem = "no file name";
    } else if (!black) {
      const std::string path = expand_frame_pattern(file_, frame);
      try {
        image_ = read_image_file(path);
        // A failed colour conversion is an error whatever `on_error` says; that knob governs an
        // empty file name and a thrown ImageFileError.
        if (!linearise(path, problem)) {
          error("%s", problem.c_str());
          return;
        }
      } catch (const ImageFileError& e) {
        problem = e.what();
      }
    }
    if (!problem.empty()) {
      if (on_error_ == 0) {
        error("%s", problem.c_str());
        return;
      }
      black = true;
    }
    if (black) {
      // A missing frame keeps the Read's own format when the script gives one.
      Format f = project_format(*this);
      std::string ignored;
      // The result is ignored on purpose: bad text leaves `f` at the project format.
      if (!format_text_.empty()) parse_format(format_text_, f, ignored);
      // Only size and aspect are kept. A box given in the format text is dropped, so the black
      // frame spans 0, 0 to the full size.
      format_ = Format(f.width(), f.height(), f.pixel_aspect());
      info_.setBox(Box(0, 0, f.width(), f.height()));
      info_.channels(Mask_RGBA);
    } else {
      format_ = Format(image_.format_width, image_.format_height, image_.pixel_aspect);
      info_.setBox(Box(image_.x, image_.y, image_.r, image_.t));
      ChannelSet channels;
      for (const std::string& name : image_.channels) channels += getChannel(name.c_str());
      info_.channels(channels);
    }
    info_.format(format_);
    info_.full_size_format(format_);
    info_.setFirstLastFrame(first_, last);
  }

  void renderStripe(ImagePlane& plane) override {
    copy_image_to_plane(image_, plane);
    progressFraction(1.0);
  }

 private:
  // Pixels inside the graph are linear: converts from the file's colour space (the knob, else
  // the default for the file's data type) unless `raw`.
  bool linearise(const std::string& path, std::string& problem) {
    // Raw files skip even the look at the pixel kind, so their values stay as read.
    if (raw_) return true;
    int bits = 8;
    bool is_float = false;
    std::string format_name;
    // Needed even when the knob names a space, because resolve_colour_space takes the default for
    // this kind of file along with the knob's text.
    if (!file_pixel_kind(path, bits, is_float, format_name, problem)) return false;
    std::string space;
    if (!resolve_colour_space(colorspace_, default_colour_space(bits, is_float, format_name), space, problem))
      return false;
    return convert_colour(image_, space, "linear", problem);
  }

  // With neither `first` nor `last` in the script, the range is the frames on disk.
  void range_from_disk() {
    if (first_ != kUnset && last_ != kUnset) return;
    // The folder is listed again only when the pattern changes, so repeated validation of one op
    // does not rescan the disk.
    if (scanned_pattern_ != file_) {
      scanned_pattern_ = file_;
      scanned_ = frames_on_disk(file_, scanned_first_, scanned_last_);
    }
    // Without matching files the range falls back to the single frame 1.
    const int first = scanned_ ? scanned_first_ : 1, last = scanned_ ? scanned_last_ : 1;
    // A limit set in the script wins over the disk. With files 10 to 20, only `last` = 5 gives 5
    // to 5, and only `first` = 30 gives 30 to 30. `last_` is settled second because it builds on
    // `first_`.
    if (first_ == kUnset) first_ = last_ == kUnset ? first : std::min(first, last_);
    if (last_ == kUnset) last_ = std::max(first_, last);
  }

  // The file frame for the output frame, following `before` / `after` outside the range.
  int file_frame(int last, bool& black) const {
    // Rounds to the nearest frame with halves going up: 10.5 reads 11 and -0.5 reads 0.
    const int frame = static_cast<int>(std::floor(outputContext().frame() + 0.5));
    if (frame >= first_ && frame <= last) return frame;
    const int mode = frame < first_ ? before_ : after_;
    // Computed in long long because the distance between two int frames may not fit in an int.
    const long long n = static_cast<long long>(last) - first_ + 1;
    const long long offset = static_cast<long long>(frame) - first_;
    switch (mode) {
      case kLoop:
        // Adding `n` turns the negative remainder of a frame before the range into a valid one:
        // for 1 to 10, frame 0 has offset -1, which becomes 9 and reads frame 10.
        return first_ + static_cast<int>(((offset % n) + n) % n);
      case kBounce: {
        // The end frames are not repeated at the turn. For 1 to 4 the period is 6: frame 5 has
        // offset 4, which folds to 6 - 4 = 2 and reads frame 3. A single frame gets period 1,
        // since 0 would divide by zero.
        const long long period = n > 1 ? 2 * (n - 1) : 1;
        long long p = ((offset % period) + period) % period;
        return first_ + static_cast<int>(p < n ? p : period - p);
      }
      case kBlack:
        // _validate skips the read when this is set, so the returned frame goes unused.
        black = true;
        return frame;
      default:
        return frame < first_ ? first_ : last;
    }
  }

  // Marks a range knob the script did not set; 0 and negative numbers remain usable as frames.
  static constexpr int kUnset = std::numeric_limits<int>::min();
  std::string file_;
  int first_ = kUnset, last_ = kUnset;
  std::string colorspace_ = "default";
  bool raw_ = false;
  std::string file_type_, localization_;
  int reload_ = 0, version_ = 0;
  // The pattern of the last scan and its result, kept for range_from_disk.
  std::string scanned_pattern_;
  bool scanned_ = false;
  int scanned_first_ = 1, scanned_last_ = 1;
  int before_ = kHold, after_ = kHold;
  int on_error_ = 0;
  std::string format_text_;
  int orig_first_ = 1, orig_last_ = 1;
  bool orig_set_ = false;
  Format format_;
  ImageData image_;
};

}  // namespace

Op* build_read_node(Node* node) {
  return new ReadNode(node);
}

}  // namespace vhost
