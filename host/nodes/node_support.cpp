/*
 * Turns script text into channels, formats and numbers for the built-in nodes, and moves pixels
 * between ImageData and image planes. The parsers report bad text through their return value, and
 * select_channels resolves its words with findChannel and layer_channels before checking them
 * against the available set. Both copy functions use the same layout: one run of floats per
 * channel, rows in increasing y, counted from the corner of the data window.
 */
#include "nodes/node_support.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "DDImage/Op.h"
#include "vhost/Engine.h"

namespace vhost {

using namespace DD::Image;

const Format& project_format(const Op& op) {
  // An op without a node has no engine to ask, so the default engine's root format stands in.
  return op.node() ? op.node()->engine().root_format() : vhost::Engine::default_engine().root_format();
}

namespace {

// Limits the magnitude of sides and box corners alike, which keeps the double to int casts in
// parse_format in range.
constexpr int kMaxFormatSide = 65536;

// A name without a dot is its own layer, because substr up to npos takes the whole string; null
// gives an empty layer.
std::string layer_of(const char* name) {
  const std::string s = name ? name : "";
  return s.substr(0, s.find('.'));
}

}  // namespace

// The fixed layers come back whole even if `available` lacks some of their channels, so a caller
// that needs existing channels must filter the result, as select_channels does.
std::vector<Channel> layer_channels(const std::string& layer, const ChannelSet& available) {
  if (layer == "rgba") return {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha};
  if (layer == "rgb") return {Chan_Red, Chan_Green, Chan_Blue};
  if (layer == "alpha") return {Chan_Alpha};
  if (layer == "depth") return {Chan_Z};
  if (layer == "forward") return {Chan_U, Chan_V};
  if (layer == "backward") return {Chan_Backward_U, Chan_Backward_V};
  if (layer == "motion") return {Chan_U, Chan_V, Chan_Backward_U, Chan_Backward_V};
  std::vector<Channel> out;
  foreach (z, available) {
    if (layer_of(getName(z)) == layer) out.push_back(z);
  }
  return out;
}

bool select_channels(const std::string& text, const ChannelSet& available, ChannelSet& out,
                     std::string& error, bool allow_missing) {
  // Words add up from an empty set, so "none" adds nothing but does not undo earlier words. On
  // failure `out` keeps what the words before the bad one selected.
  out.clear();
  std::istringstream words(text);
  std::string word;
  while (words >> word) {
    if (word == "all") {
      out += available;
      continue;
    }
    if (word == "none") continue;
    if (word.find('.') != std::string::npos) {
      const Channel z = findChannel(word.c_str());
      if (z != Chan_Black && available.contains(z)) {
        out += z;
        continue;
      }
    } else {
      // One available channel is enough for a layer word: "rgba" on an input with only red, green
      // and blue selects those three without an error.
      bool any = false;
      for (Channel z : layer_channels(word, available)) {
        if (available.contains(z)) {
          out += z;
          any = true;
        }
      }
      if (any) continue;
    }
    if (!allow_missing) {
      error = "no channels named '" + word + "' in the input";
      return false;
    }
  }
  return true;
}

bool parse_numbers(const std::string& text, size_t count, std::vector<double>& out, bool allow_single) {
  out.clear();
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    // The whole word must be a number, so "10px" fails; strtod accepts "inf" and "nan", which
    // isfinite turns away.
    if (end == word.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    out.push_back(v);
  }
  // With `count` 4, "5" becomes 5 5 5 5, while "5 6" still fails the size test below.
  if (allow_single && count > 1 && out.size() == 1) out.assign(count, out[0]);
  return out.size() == count;
}

// `out` is assigned only on success, so a default the caller put there survives bad text; ReadNode
// counts on this for its black frames.
bool parse_format(const std::string& text, Format& out, std::string& error) {
  static const struct {
    const char* name;
    int w, h;
    double pa;
  } kNamed[] = {{"HD_1080", 1920, 1080, 1},   {"HD_720", 1280, 720, 1},
                {"UHD_4K", 3840, 2160, 1},    {"2K_Super_35(full-ap)", 2048, 1556, 1},
                {"PAL", 720, 576, 1.09},      {"NTSC", 720, 486, 0.91},
                {"square_256", 256, 256, 1},  {"square_512", 512, 512, 1},
                {"square_1K", 1024, 1024, 1}, {"square_2K", 2048, 2048, 1}};
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // A single word is always looked up as a name, so "1920" alone is an unknown format.
  if (words.size() == 1) {
    for (const auto& f : kNamed) {
      if (words[0] == f.name) {
        out = Format(f.w, f.h, f.pa);
        return true;
      }
    }
    error = "unknown format '" + text + "'";
    return false;
  }
  std::vector<double> v;
  for (const std::string& w : words) {
    char* end = nullptr;
    const double d = std::strtod(w.c_str(), &end);
    if (end == w.c_str() || *end != '\0' || !std::isfinite(d)) break;  // the rest is the name
    v.push_back(d);
  }
  // The counts stand for size, size and aspect, size and box, or all of these. "1920 1080 0 0 1920
  // 1080 1 HD" gives seven numbers and stops at "HD".
  if (v.size() != 2 && v.size() != 3 && v.size() != 6 && v.size() != 7) {
    error = "bad format '" + text + "' (expected \"width height [x y r t] [pixel aspect] [name]\")";
    return false;
  }
  const bool has_aspect = v.size() == 3 || v.size() == 7;
  for (size_t i = 0; i < v.size(); ++i) {
    if (has_aspect && i + 1 == v.size()) continue;  // the pixel aspect may be fractional
    if (std::fabs(v[i]) > kMaxFormatSide || v[i] != std::floor(v[i])) {
      error = "bad format '" + text + "'";
      return false;
    }
  }
  const int w = int(v[0]), h = int(v[1]);
  const double pa = has_aspect ? v.back() : 1.0;
  if (w <= 0 || h <= 0 || !(pa > 0) || pa > 100) {
    error = "bad format '" + text + "'";
    return false;
  }
  // Only a reversed box is refused; one whose sides meet, and so is empty, passes.
  if (v.size() >= 6 && (v[4] < v[2] || v[5] < v[3])) {
    error = "bad format '" + text + "' (its box ends before it starts)";
    return false;
  }
  // The host counts a format's pixels in an int.
  if (static_cast<long long>(w) * h > std::numeric_limits<int>::max()) {
    // Sides within kMaxFormatSide can still get here: 65536 x 65536 is 2^32.
    error = "format '" + text + "' has more than 2^31 - 1 pixels";
    return false;
  }
  out = v.size() >= 6 ? Format(w, h, int(v[2]), int(v[3]), int(v[4]), int(v[5]), pa) : Format(w, h, pa);
  return true;
}

void copy_image_to_plane(const ImageData& image, ImagePlane& plane) {
  plane.makeWritable();
  const Box b = plane.bounds();
  foreach (chan, plane.channels()) {
    const int z = plane.chanNo(chan);
    const int c = image.channel_index(getName(chan) ? getName(chan) : "");
    for (int y = b.y(); y < b.t(); ++y) {
      for (int x = b.x(); x < b.r(); ++x) {
        // Testing `c` first keeps a negative index away from image.plane(). In a data window 10
        // pixels wide that starts at (10, 5), pixel (12, 6) is value 1 * 10 + 2 = 12 of its plane.
        const bool inside = c >= 0 && x >= image.x && x < image.r && y >= image.y && y < image.t;
        plane.writableAt(x, y, z) =
            inside ? image.plane(c)[size_t(y - image.y) * image.width() + (x - image.x)] : 0.0f;
      }
    }
  }
}

ImageData image_from_plane(const ImagePlane& plane, const Format& format) {
  ImageData image;
  image.format_width = format.width();
  image.format_height = format.height();
  image.pixel_aspect = format.pixel_aspect();
  const Box b = plane.bounds();
  image.x = b.x(), image.y = b.y(), image.r = b.r(), image.t = b.t();
  // The buffer gets its full size before the loop because `dst` points into it, and a later resize
  // could move it.
  image.pixels.resize(size_t(plane.channels().size()) * image.width() * image.height());
  foreach (chan, plane.channels()) {
    const int z = plane.chanNo(chan);
    // The number of channels stored so far is the index of the plane to fill, so this has to come
    // before the push_back.
    float* dst = image.plane(image.channels.size());
    image.channels.push_back(getName(chan));
    for (int y = b.y(); y < b.t(); ++y)
      for (int x = b.x(); x < b.r(); ++x) *dst++ = plane.at(x, y, z);
  }
  return image;
}

}  // namespace vhost
