// Helpers shared by the built-in nodes: the project format, channel selections by name, formats
// from script text, and copies between ImageData and image planes.
#pragma once

#include <string>

#include "DDImage/ChannelSet.h"
#include "DDImage/Format.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/Op.h"
#include "nodes/image_file.h"

namespace vhost {

// The project format (the script's Root) of the engine that runs `op`.
const DD::Image::Format& project_format(const DD::Image::Op& op);

// Channels of `available` named by `text`: "all", "none", "rgb", "rgba", "alpha", layer names
// ("forward", "motion" = forward + backward, "smartvector_f01_v01") and full channel names
// ("forward.u"), space separated. Names are looked up, never created. Returns false with `error`
// set for a word that names nothing in `available`, unless `allow_missing`.
bool select_channels(const std::string& text, const DD::Image::ChannelSet& available,
                     DD::Image::ChannelSet& out, std::string& error, bool allow_missing = false);

// Channels of one layer in layer order (rgba: red, green, blue, alpha). Creates the channel
// names of the standard layers (rgba, rgb, alpha, depth, forward, backward, motion); another name
// gives the channels of `available` in that layer.
std::vector<DD::Image::Channel> layer_channels(const std::string& layer,
                                               const DD::Image::ChannelSet& available);

// A format from script text: "W H [x y r t] [pixel_aspect] [name]" or a standard name (HD_1080,
// square_256, ...). Returns false with `error` set for bad text or absurd sizes.
bool parse_format(const std::string& text, DD::Image::Format& out, std::string& error);

// Numbers of a multi-value knob ("0 0 10 10"): exactly `count` finite values, or a single value
// repeated when `count` > 1 and `allow_single`.
bool parse_numbers(const std::string& text, size_t count, std::vector<double>& out,
                   bool allow_single = false);

// Fills every channel of `plane` over its bounds from `image`, zero outside the image's data
// window and for channels the image lacks.
void copy_image_to_plane(const ImageData& image, DD::Image::ImagePlane& plane);

// Copies a plane into an ImageData over the plane's bounds with host channel names.
ImageData image_from_plane(const DD::Image::ImagePlane& plane, const DD::Image::Format& format);

}  // namespace vhost
