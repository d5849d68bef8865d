// Plug-in files: the plug-in path and lookups on it.
#pragma once

#include <vector>

namespace DD {
namespace Image {

// Full path of the plug-in file `name`: a file loaded through plugin_load() or the host's loader
// whose file name is `name` (with or without one of the extensions), else the first directory of
// the plug-in path holding it. nullptr when not found. The returned text lives until exit.
// `extensions`: nullptr-terminated list, default plugin_default_extensions().
const char* plugin_find(const char* name, const char* const* extensions = nullptr);
// Loads the plug-in file `name` (found as plugin_find does) with dlopen. Returns its path, or
// nullptr on failure (the reason is printed to standard error).
const char* plugin_load(const char* name, const char* altname = nullptr);
// Directory n of the plug-in path, nullptr past the end.
const char* plugin_path(int n);
const char* const* plugin_default_extensions();
const std::vector<const char*>& getPluginPath();

}  // namespace Image
}  // namespace DD
