#pragma once

#include <string>
#include <vector>

#include "DDImage/Channel.h"
#include "DDImage/ChannelSet.h"

namespace vhost {
namespace detail {

// Channels of a layer in channel-number order (empty for an unknown layer).
std::vector<DD::Image::Channel> layer_channels(const std::string& layer);

// Parses the text form of a channel set (see ChannelSet.h; also accepts "all" and "none"). Returns
// false with a reason in `error` for a word that names no layer and no channel form.
bool parse_channel_set(const std::string& text, DD::Image::ChannelSet& out, std::string* error);

}  // namespace detail
}  // namespace vhost
