// Structural checks of file headers before OpenImageIO sees them. Its 2.4 readers trust some header
// fields a corrupt or hostile file controls: the OpenEXR reader asserts (and so ends the process) on
// some malformed headers, a channel of an unknown pixel type among them, and the DPX reader allocates
// whatever user-data size the header claims (gigabytes, taking half a minute) before any check, and
// libpng allocates whatever length a chunk claims. A render host turns those into an error naming the
// file instead.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "image_file.h"

namespace vhost {
namespace {

// Headers beyond this are not images we write or read; the check then leaves them to the library.
constexpr size_t kMaxHeaderBytes = 16u << 20;
constexpr uint32_t kMagic = 20000630;
constexpr uint32_t kFlagTiled = 0x200, kFlagLongNames = 0x400, kFlagDeep = 0x800, kFlagMultiPart = 0x1000;

class Reader {
 public:
  explicit Reader(const std::vector<char>& bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }
  bool byte(uint8_t& out) {
    if (pos_ >= bytes_.size()) return false;
    out = static_cast<uint8_t>(bytes_[pos_++]);
    return true;
  }
  bool u32(uint32_t& out) {
    if (bytes_.size() - pos_ < 4 || pos_ > bytes_.size()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
    out = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    pos_ += 4;
    return true;
  }
  // A NUL-terminated name of at most `limit` characters.
  bool name(std::string& out, size_t limit) {
    out.clear();
    for (uint8_t c; byte(c);) {
      if (c == 0) return true;
      if (out.size() == limit) return false;
      out += static_cast<char>(c);
    }
    return false;
  }
  bool skip(size_t n) {
    if (bytes_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  size_t position() const { return pos_; }

 private:
  const std::vector<char>& bytes_;
  size_t pos_ = 0;
};

// Checks a "chlist" value: the channel records up to their terminating NUL.
std::string check_channel_list(const std::vector<char>& bytes, size_t begin, size_t size, size_t name_limit) {
  const std::vector<char> value(bytes.begin() + long(begin), bytes.begin() + long(begin + size));
  Reader r(value);
  for (int count = 0;; ++count) {
    std::string channel;
    if (!r.name(channel, name_limit)) return "malformed channel list";
    if (channel.empty()) return count == 0 ? "no channels" : "";
    uint32_t type = 0, x_sampling = 0, y_sampling = 0;
    if (!r.u32(type) || !r.skip(4) || !r.u32(x_sampling) || !r.u32(y_sampling))
      return "malformed channel list";
    // 0 uint, 1 half, 2 float: the only pixel types the format defines.
    if (type > 2) return "channel '" + channel + "' has unknown pixel type " + std::to_string(type);
    if (x_sampling < 1 || y_sampling < 1 || x_sampling > 1024 || y_sampling > 1024)
      return "channel '" + channel + "' has invalid sampling";
  }
}

}  // namespace

// The headers' problem, "" when they are well formed; `incomplete` when `bytes` ended first.
static std::string parse_headers(const std::vector<char>& bytes, bool whole_file, bool& incomplete) {
  incomplete = false;
  const auto cut_short = [&](const std::string& problem) -> std::string {
    if (whole_file) return problem;
    incomplete = true;
    return "";
  };
  Reader r(bytes);
  uint32_t magic = 0, version = 0;
  if (!r.u32(magic) || magic != kMagic || !r.u32(version)) return "not an OpenEXR file";
  if ((version & 0xff) != 2) return "unsupported OpenEXR version " + std::to_string(version & 0xff);
  if (version & ~uint32_t(0xff | kFlagTiled | kFlagLongNames | kFlagDeep | kFlagMultiPart))
    return "unknown OpenEXR flags";
  const bool multi_part = version & kFlagMultiPart;
  const size_t name_limit = (version & kFlagLongNames) ? 255 : 31;

  for (int part = 0;; ++part) {
    bool has_channels = false;
    for (int attributes = 0;; ++attributes) {
      std::string name, type;
      if (!r.name(name, name_limit)) return cut_short("header cut short");
      if (name.empty()) break;
      uint32_t size = 0;
      if (!r.name(type, name_limit) || !r.u32(size)) return cut_short("header cut short");
      if (size > bytes.size() - r.position()) return cut_short("attribute '" + name + "' runs past the file");
      if (type == "chlist") {
        const std::string problem = check_channel_list(bytes, r.position(), size, name_limit);
        if (!problem.empty()) return "part " + std::to_string(part) + ": " + problem;
        has_channels = true;
      }
      r.skip(size);
    }
    if (!has_channels) return "part " + std::to_string(part) + " has no channel list";
    if (!multi_part) return "";
    // Multi-part headers end with an empty header: a lone NUL where the next name would start.
    if (r.done()) return cut_short("header cut short");
    if (bytes[r.position()] == 0) return "";
    if (part > 100000) return "too many parts";
  }
}

namespace {

std::string check_exr_headers(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "cannot open";
  const std::streamoff file_size = in.tellg();
  if (file_size < 0) return "cannot open";
  // Headers are small next to the pixels: read a little, more only while the headers go on.
  for (size_t want = 64u << 10;; want *= 4) {
    const size_t n =
        size_t(std::min<std::streamoff>(file_size, std::streamoff(std::min(want, kMaxHeaderBytes))));
    std::vector<char> bytes(n);
    in.seekg(0);
    in.read(bytes.data(), long(n));
    if (size_t(in.gcount()) != n) return "cannot read";
    bool incomplete = false;
    const std::string problem = parse_headers(bytes, n == size_t(file_size), incomplete);
    if (!incomplete || want >= kMaxHeaderBytes) return problem;
  }
}

// The DPX file header's sizes, big- or little-endian as its magic says, must lie within the file.
std::string check_dpx_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff file_size = in.tellg();
  unsigned char h[36] = {};
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(h), sizeof(h))) return "header cut short";
  const bool big = std::memcmp(h, "SDPX", 4) == 0;
  const auto u32 = [&](int at) {
    return big ? uint32_t(h[at]) << 24 | uint32_t(h[at + 1]) << 16 | uint32_t(h[at + 2]) << 8 | h[at + 3]
               : uint32_t(h[at + 3]) << 24 | uint32_t(h[at + 2]) << 16 | uint32_t(h[at + 1]) << 8 | h[at];
  };
  const uint32_t undefined = 0xffffffffu;
  const uint32_t image_offset = u32(4), user_data = u32(32);
  if (image_offset != undefined && std::streamoff(image_offset) > file_size)
    return "image data past the end of the file";
  if (user_data != undefined && std::streamoff(user_data) > file_size)
    return "user data of " + std::to_string(user_data) + " bytes in a file of " + std::to_string(file_size);
  return "";
}

// Every PNG chunk must lie within the file: libpng allocates the length a text chunk claims (up to
// 2 GB, from a file of a few hundred bytes) before it finds the file ends. Each step moves on by at
// least a chunk header, so the walk ends.
std::string check_png_chunks(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff file_size = in.tellg();
  std::streamoff at = 8;  // after the signature
  unsigned char h[8] = {};
  while (at + 8 <= file_size) {
    in.seekg(at);
    if (!in.read(reinterpret_cast<char*>(h), sizeof(h))) return "cannot read";
    const uint32_t length = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    const std::string type(reinterpret_cast<const char*>(h + 4), 4);
    const std::streamoff end = at + 12 + std::streamoff(length);
    if (length > 0x7fffffffu || end > file_size)
      return "chunk '" + type + "' of " + std::to_string(length) + " bytes runs past the end of the file (" +
             std::to_string(file_size) + " bytes)";
    if (type == "IEND") break;
    at = end;
  }
  return "";
}

}  // namespace

std::string check_file_header(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  if (!in.read(magic, 4)) return "";
  if (std::memcmp(magic, "\x76\x2f\x31\x01", 4) == 0) {
    const std::string problem = check_exr_headers(path);
    return problem.empty() ? "" : "malformed OpenEXR header: " + problem;
  }
  if (std::memcmp(magic, "\x89PNG", 4) == 0) {
    const std::string problem = check_png_chunks(path);
    return problem.empty() ? "" : "malformed PNG: " + problem;
  }
  if (std::memcmp(magic, "SDPX", 4) == 0 || std::memcmp(magic, "XPDS", 4) == 0) {
    const std::string problem = check_dpx_header(path);
    return problem.empty() ? "" : "malformed DPX header: " + problem;
  }
  return "";
}

}  // namespace vhost
