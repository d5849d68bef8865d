// The process-wide channel table: built-in channels plus "layer.channel" names created on demand.
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "DDImage/Channel.h"
#include "detail/channel_table.h"

namespace DD {
namespace Image {

namespace {

// A channel's number is its index in both full and layer, which grow together and never shrink, so
// a number stays valid once given out. The mutex guards all three containers.
struct Table {
  std::mutex mutex;
  std::deque<std::string> full;  // index = channel number; deque keeps c_str() stable
  std::deque<std::string> layer;
  // Holds full names and short aliases; several keys may lead to one number.
  std::unordered_map<std::string, int> by_name;

  Table() {
    // The position in this list is the channel number, and the alias numbers below depend on it:
    // depth.Z is entry 5. A new entry in the middle would shift all that follow.
    static const char* builtins[] = {"none",
                                     "rgba.red",
                                     "rgba.green",
                                     "rgba.blue",
                                     "rgba.alpha",
                                     "depth.Z",
                                     "forward.u",
                                     "forward.v",
                                     "backward.u",
                                     "backward.v",
                                     "disparityL.x",
                                     "disparityL.y",
                                     "disparityR.x",
                                     "disparityR.y",
                                     "mask.a",
                                     "rotopaint_mask.a",
                                     "deep.front",
                                     "deep.back",
                                     "mask_planartrack.a",
                                     "mask_splinewarp.a"};
    for (const char* n : builtins) add(n);
    // Short forms that scripts and plug-ins use for the colour and depth channels.
    static const std::pair<const char*, int> aliases[] = {
        {"r", 1},     {"red", 1},   {"g", 2}, {"green", 2}, {"b", 3}, {"blue", 3}, {"a", 4},
        {"alpha", 4}, {"depth", 5}, {"z", 5}, {"Z", 5},     {"u", 6}, {"v", 7},    {"black", 0}};
    // Aliases go into the lookup only, so they add no channel and getName(1) stays `rgba.red`.
    for (const auto& a : aliases) by_name.emplace(a.first, a.second);
  }

  // The caller must hold the mutex, except in the constructor, and must have checked that the name
  // is new: emplace keeps an existing key, so a duplicate would get a second number that lookup
  // never returns. The layer is the part before the last dot, so `a.b.c` is in layer `a.b`.
  int add(const std::string& full_name) {
    int id = int(full.size());
    full.push_back(full_name);
    size_t dot = full_name.rfind('.');
    layer.push_back(dot == std::string::npos ? std::string() : full_name.substr(0, dot));
    by_name.emplace(full_name, id);
    return id;
  }
};

Table& table() {
  static Table* t = new Table;  // never destroyed: names must outlive static destructors
  return *t;
}

}  // namespace

// Looks the name up as given, which covers aliases, then under `other.` when it has no dot, and
// only then adds it. One lock spans lookup and add, so two threads asking for the same new name
// get the same number.
Channel getChannel(const char* name, bool /*sort*/) {
  if (!name || !*name) return Chan_Black;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.by_name.find(name);
  if (it != t.by_name.end()) return Channel(it->second);
  std::string full(name);
  if (full.find('.') == std::string::npos) {
    full = "other." + full;
    auto again = t.by_name.find(full);
    if (again != t.by_name.end()) return Channel(again->second);
  }
  return Channel(t.add(full));
}

// Never creates a channel. The `other.` retry finds names that getChannel stored from a word
// without a dot. Chan_Black means not found, but is also the result for `none` and `black`.
Channel findChannel(const char* name) {
  if (!name) return Chan_Black;
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.by_name.find(name);
  if (it != t.by_name.end()) return Channel(it->second);
  it = t.by_name.find(std::string("other.") + name);
  return it != t.by_name.end() ? Channel(it->second) : Chan_Black;
}

// The pointer stays usable after the lock is released, because entries are neither removed nor
// changed. Null means the number is not in the table.
const char* getName(Channel c) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (int(c) < 0 || size_t(c) >= t.full.size()) return nullptr;
  return t.full[size_t(c)].c_str();
}

// Unlike getName, this gives null for channel 0 as well.
const char* getLayerName(Channel c) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  if (int(c) <= 0 || size_t(c) >= t.layer.size()) return nullptr;
  return t.layer[size_t(c)].c_str();
}

// Includes entry 0, so real channels run from 1 to the count minus 1.
size_t getChannelCount() {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  return t.full.size();
}

std::ostream& operator<<(std::ostream& o, Channel c) {
  const char* n = getName(c);
  if (n)
    o << n;
  else
    o << int(c);
  return o;
}

}  // namespace Image
}  // namespace DD

namespace vhost {
namespace detail {

// Must not be called with the table's mutex held: the functions used here lock it themselves, and
// it is not recursive. Members come in ascending order, and the whole layer name has to match, so
// `mask` does not pick up mask_splinewarp.a.
std::vector<DD::Image::Channel> layer_channels(const std::string& layer) {
  std::vector<DD::Image::Channel> out;
  size_t n = DD::Image::getChannelCount();
  for (size_t c = 1; c < n; ++c) {
    const char* l = DD::Image::getLayerName(DD::Image::Channel(c));
    if (l && layer == l) out.push_back(DD::Image::Channel(c));
  }
  return out;
}

}  // namespace detail
}  // namespace vhost
