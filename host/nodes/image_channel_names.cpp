/*
 * Translates channel names between files and the host, with one table serving both directions so
 * that the listed names survive a round trip.
 */
#include "image_file.h"

namespace vhost {

namespace {
struct NamePair {
  const char* file;
  const char* host;
};
constexpr NamePair kKnownNames[] = {
    {"R", "rgba.red"}, {"G", "rgba.green"}, {"B", "rgba.blue"}, {"A", "rgba.alpha"}, {"Z", "depth.Z"},
};
}  // namespace

std::string host_channel_name(const std::string& file_name) {
  for (const NamePair& pair : kKnownNames) {
    if (file_name == pair.file) return pair.host;
  }
  // A dot means the name already has a layer: "forward.u" stays, "u" becomes "other.u".
  if (file_name.find('.') != std::string::npos) return file_name;
  return "other." + file_name;
}

std::string file_channel_name(const std::string& host_name) {
  for (const NamePair& pair : kKnownNames) {
    if (host_name == pair.host) return pair.file;
  }
  // Matches at position 0 only; 6 is the length of "other.".
  if (host_name.rfind("other.", 0) == 0) return host_name.substr(6);
  return host_name;
}

int ImageData::channel_index(const std::string& name) const {
  for (size_t i = 0; i < channels.size(); ++i) {
    if (channels[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace vhost
