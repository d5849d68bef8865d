// Colour management of the render host, as the host does it: values inside the graph are scene
// linear; a Read converts from its file's colour space and a Write to its file's, through
// OpenColorIO (OpenImageIO's colour conversion). Every process has one configuration:
//   $OCIO, else the Root's `customOCIOConfigPath` (with `OCIO_config custom`), else the
//   render host's own configuration (host/color/velloran.ocio: linear, sRGB, rec709, Gamma1.8,
//   Gamma2.2, Gamma2.4, Cineon, raw; the names of the host's default configuration).
// Default colour spaces follow the Root's `int8Lut`, `int16Lut`, `floatLut` and `logLut` (sRGB,
// sRGB, linear, Cineon): 8-bit and 16-bit integer files are sRGB, half and float files linear,
// DPX and Cineon files Cineon.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "nodes/image_file.h"

namespace vhost {

// The Root's colour knobs (name, value), as a script gives them.
using RootKnobs = std::vector<std::pair<std::string, std::string>>;

// Chooses the configuration for this process. Returns false with `error` set when the chosen
// file cannot be read or a Root default names a space the configuration lacks.
bool configure_colour_management(const RootKnobs& root, std::string& error);

// Path of the configuration in use ("" before configure_colour_management: the render host's own).
std::string colour_config_path();

// The colour spaces of the configuration, in its order.
std::vector<std::string> colour_space_names();

// The default colour space of a file: `bits` per channel of its pixels, `is_float` for half and
// float data, `format_name` OpenImageIO's name of the file format ("openexr", "dpx", "png").
std::string default_colour_space(int bits, bool is_float, const std::string& format_name);

// The colour space a Read or Write knob names: "default" and "default (<space>)" give
// `fallback`; anything else must be a space or a role of the configuration. Returns false with an
// error that lists the configuration's spaces.
bool resolve_colour_space(const std::string& knob_value, const std::string& fallback, std::string& space,
                          std::string& error);

// Converts the rgb channels (rgba.red, .green, .blue) of `image` in place from one space to
// another; alpha and every other channel stay as they are. Same spaces, or "raw" on either side,
// change nothing. Returns false with `error` set when the configuration cannot convert.
bool convert_colour(ImageData& image, const std::string& from, const std::string& to, std::string& error);

// Pixel data type of a file as the default colour space needs it; false with `error` when the
// file cannot be opened.
bool file_pixel_kind(const std::string& path, int& bits, bool& is_float, std::string& format_name,
                     std::string& error);

}  // namespace vhost
