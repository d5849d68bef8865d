/*
 * Assembles the version report from the host's own version and the first folder that holds the
 * plug-in. models_text then loads the library beside it and asks exported getters for the
 * archives. Missing pieces become lines of text, so a partial installation still gives a report.
 */
#include "render/version_info.h"

#include <dlfcn.h>

#include <OpenImageIO/oiioversion.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "nodes/colour_management.h"

#ifndef VELLORAN_VERSION
#define VELLORAN_VERSION "unknown"
#endif

namespace vhost {
namespace {

// FNV-1a over the archive bytes: cheap, and enough to tell archives apart (not a security check).
uint64_t checksum(const unsigned char* data, uint64_t size) {
  uint64_t h = 1469598103934665603ull;
  // Mixing in the byte before multiplying makes the order of bytes count. The unsigned product
  // wraps modulo 2^64 by design of the hash.
  for (uint64_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

std::string models_text(const std::filesystem::path& library) {
  // RTLD_NOW makes unresolved functions fail here, where dlerror can explain them, and RTLD_LOCAL
  // keeps the library's symbols out of the global scope.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return "  models: " + library.string() + ": cannot load: " + dlerror() + "\n";
  std::string out = "  models: " + library.string() + "\n";
  for (const char* name : {"A", "AA", "AAA", "masking"}) {
    using Getter = const unsigned char* (*)(uint64_t*);
    const std::string symbol = std::string("pm_get_model_") + name;
    const auto getter = reinterpret_cast<Getter>(dlsym(handle, symbol.c_str()));
    char line[160];
    uint64_t size = 0;
    // An absent getter and one that returns null both end up as "missing".
    const unsigned char* data = getter ? getter(&size) : nullptr;
    if (!data) {
      std::snprintf(line, sizeof(line), "    %-8s missing\n", name);
    } else {
      // Megabytes are decimal: 2500000 bytes print as 2.5 MB.
      std::snprintf(line, sizeof(line), "    %-8s %.1f MB, checksum %016" PRIx64 "\n", name, size / 1e6,
                    checksum(data, size));
    }
    out += line;
  }
  // The library stays loaded: the process ends right after, and the plug-in may hold it too.
  return out;
}

}  // namespace

std::string version_text(const std::vector<std::string>& plugin_folders) {
  std::string out = std::string("velloran-render ") + VELLORAN_VERSION +
                    " (OpenImageIO " OIIO_VERSION_STRING + ", colour configuration " + colour_config_path() +
                    ")\n";
  for (const std::string& folder : plugin_folders) {
    const std::filesystem::path plugin = std::filesystem::path(folder) / "Velloran.so";
    // The error_code overload reports an unreadable folder as "not a file" instead of throwing, so
    // the search moves on.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(plugin, ec)) continue;
    out += std::string("  plug-in: ") + plugin.string() + " (Velloran " + VELLORAN_VERSION + ")\n";
    const std::filesystem::path models = std::filesystem::path(folder) / "VelloranModels.so";
    if (std::filesystem::is_regular_file(models, ec)) out += models_text(models);
    // Stops at the first match, so copies in later folders are not listed.
    return out;
  }
  return out + "  plug-in: Velloran.so not found on the plug-in path\n";
}

}  // namespace vhost
