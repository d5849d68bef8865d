#include "nodes/colour_management.h"

#include <OpenImageIO/color.h>
#include <OpenImageIO/imagebuf.h>
#include <OpenImageIO/imagebufalgo.h>
#include <OpenImageIO/imageio.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#ifndef VELLORAN_COLOUR_CONFIG
#define VELLORAN_COLOUR_CONFIG ""
#endif

namespace vhost {
namespace {

struct ColourState {
  std::mutex mutex;
  std::string path;
  std::unique_ptr<OIIO::ColorConfig> config;
  std::map<std::pair<std::string, std::string>, OIIO::ColorProcessorHandle> processors;
  std::string int8 = "sRGB", int16 = "sRGB", float_space = "linear", log = "Cineon";
};

ColourState& state() {
  static ColourState s;
  return s;
}

std::string own_config_path() {
  return VELLORAN_COLOUR_CONFIG;
}

// Opens `path` as the configuration; the caller holds the mutex.
bool open_config(ColourState& s, const std::string& path, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "colour configuration '" + path + "' is not a readable file";
    return false;
  }
  auto config = std::make_unique<OIIO::ColorConfig>(path);
  if (config->has_error() || config->getNumColorSpaces() <= 0) {
    const std::string why =
        config->has_error() ? config->geterror() : std::string("it defines no colour spaces");
    error = "colour configuration '" + path + "' cannot be used: " + why;
    return false;
  }
  s.config = std::move(config);
  s.path = path;
  s.processors.clear();
  return true;
}

// The configuration, opened on first use; the caller holds the mutex.
OIIO::ColorConfig* config(ColourState& s, std::string& error) {
  if (!s.config && !open_config(s, own_config_path(), error)) return nullptr;
  return s.config.get();
}

std::string list_spaces(const OIIO::ColorConfig& c) {
  std::string out;
  for (const std::string& n : c.getColorSpaceNames()) out += (out.empty() ? "" : ", ") + n;
  return out;
}

bool has_space(const OIIO::ColorConfig& c, const std::string& name) {
  for (const std::string& n : c.getColorSpaceNames()) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

bool configure_colour_management(const RootKnobs& root, std::string& error) {
  ColourState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string ocio_config, custom;
  bool explicit_int8 = false, explicit_int16 = false, explicit_float = false, explicit_log = false;
  s.int8 = s.int16 = "sRGB";
  s.float_space = "linear";
  s.log = "Cineon";
  for (const auto& [name, value] : root) {
    if (name == "OCIO_config") ocio_config = value;
    if (name == "customOCIOConfigPath") custom = value;
    if (name == "int8Lut") s.int8 = value, explicit_int8 = true;
    if (name == "int16Lut") s.int16 = value, explicit_int16 = true;
    if (name == "floatLut") s.float_space = value, explicit_float = true;
    if (name == "logLut") s.log = value, explicit_log = true;
  }
  std::string path = own_config_path();
  if (const char* env = std::getenv("OCIO"); env && *env) {
    path = env;  // the host lets $OCIO override the project's choice
  } else if (!custom.empty() && (ocio_config.empty() || ocio_config == "custom")) {
    path = custom;
  } else if (!ocio_config.empty() && ocio_config != "nuke-default" && ocio_config != "custom") {
    error = "Root: OCIO_config '" + ocio_config +
            "' is not available to this render host; set $OCIO or customOCIOConfigPath to its config.ocio";
    return false;
  }
  if (path == own_config_path()) {
    // The render host's own configuration is only needed for a conversion: a render of linear files
    // goes on without it, and a conversion names the missing file.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return true;
  }
  if (!open_config(s, path, error)) return false;
  // A default the Root names must exist; the host's defaults fall back to the configuration's own
  // roles when it lacks them (a project configuration need not call anything "sRGB").
  const char* fallback = s.config->getColorSpaceNameByRole("default");
  if (!fallback || !has_space(*s.config, fallback))
    fallback = s.config->getColorSpaceNameByRole("scene_linear");
  for (auto& [space, named] : {std::pair<std::string*, bool>{&s.int8, explicit_int8},
                               {&s.int16, explicit_int16},
                               {&s.float_space, explicit_float},
                               {&s.log, explicit_log}}) {
    if (has_space(*s.config, *space)) continue;
    if (named || !fallback) {
      error = "Root: colour space '" + *space + "' is not in " + path + " (" + list_spaces(*s.config) + ")";
      return false;
    }
    *space = fallback;
  }
  return true;
}

std::string colour_config_path() {
  ColourState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.path.empty() ? own_config_path() : s.path;
}

std::vector<std::string> colour_space_names() {
  ColourState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::string error;
  const OIIO::ColorConfig* c = config(s, error);
  return c ? c->getColorSpaceNames() : std::vector<std::string>();
}

std::string default_colour_space(int bits, bool is_float, const std::string& format_name) {
  ColourState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (format_name == "dpx" || format_name == "cineon") return s.log;
  if (is_float) return s.float_space;
  return bits <= 8 ? s.int8 : s.int16;
}

bool resolve_colour_space(const std::string& knob_value, const std::string& fallback, std::string& space,
                          std::string& error) {
  if (knob_value.empty() || knob_value == "default" || knob_value.rfind("default (", 0) == 0) {
    space = fallback;
    return true;
  }
  ColourState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  const OIIO::ColorConfig* c = config(s, error);
  if (!c) return false;
  if (knob_value == "raw" || has_space(*c, knob_value)) {
    space = knob_value;
    return true;
  }
  // Scripts saved with an OCIO configuration may name a role ("scene_linear", "color_picking").
  if (const char* role = c->getColorSpaceNameByRole(knob_value); role && *role) {
    space = role;
    return true;
  }
  error = "unknown colorspace '" + knob_value + "' (one of: default, " + list_spaces(*c) + ")";
  return false;
}

bool convert_colour(ImageData& image, const std::string& from, const std::string& to, std::string& error) {
  if (from == to || from == "raw" || to == "raw") return true;
  const int channel[3] = {image.channel_index("rgba.red"), image.channel_index("rgba.green"),
                          image.channel_index("rgba.blue")};
  int present = 0;
  for (int c : channel) present += c >= 0;
  const size_t pixels = size_t(image.width()) * size_t(image.height());
  if (present == 0 || pixels == 0) return true;

  OIIO::ColorProcessorHandle processor;
  {
    ColourState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    OIIO::ColorConfig* c = config(s, error);
    if (!c) return false;
    auto& cached = s.processors[{from, to}];
    if (!cached) cached = c->createColorProcessor(from, to);
    if (!cached) {
      error = "cannot convert colours from '" + from + "' to '" + to + "': " + c->geterror();
      s.processors.erase({from, to});
      return false;
    }
    processor = cached;
  }
  // The conversion mixes the three channels, so it runs on interleaved rgb; a missing channel
  // reads as 0 and stays absent.
  std::vector<float> rgb(pixels * 3, 0.0f);
  for (int k = 0; k < 3; ++k) {
    if (channel[k] < 0) continue;
    const float* p = image.plane(size_t(channel[k]));
    for (size_t i = 0; i < pixels; ++i) rgb[i * 3 + k] = p[i];
  }
  OIIO::ImageSpec spec(image.width(), image.height(), 3, OIIO::TypeDesc::FLOAT);
  OIIO::ImageBuf buffer(spec, rgb.data());
  if (!OIIO::ImageBufAlgo::colorconvert(buffer, buffer, processor.get(), false)) {
    error = "colour conversion from '" + from + "' to '" + to + "' failed: " + buffer.geterror();
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    if (channel[k] < 0) continue;
    float* p = image.plane(size_t(channel[k]));
    for (size_t i = 0; i < pixels; ++i) p[i] = rgb[i * 3 + k];
  }
  return true;
}

bool file_pixel_kind(const std::string& path, int& bits, bool& is_float, std::string& format_name,
                     std::string& error) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) {
    error = path + ": cannot open: " + OIIO::geterror();
    return false;
  }
  const OIIO::ImageSpec& spec = in->spec();
  is_float = spec.format.is_floating_point();
  bits = spec.get_int_attribute("oiio:BitsPerSample", static_cast<int>(spec.format.size()) * 8);
  format_name = in->format_name();
  return true;
}

}  // namespace vhost
