// Finding node classes on the plug-in path, the way the host does: an unknown class first loads
// "<Class>.so" from the path, then every plug-in of the path once (a plug-in file may register
// several classes, e.g. Velloran.so also registers VelloranWarp).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace vhost {

// The plug-in folders in search order: the command line's, then $VELLORAN_PLUGIN_PATH
// (colon-separated), then the build's plug-in folder.
std::vector<std::string> plugin_search_path(const std::vector<std::string>& from_command_line,
                                            const char* environment_value, const std::string& build_folder);

class PluginLoader {
 public:
  explicit PluginLoader(std::vector<std::string> folders);

  // True when `class_name` is registered, loading plug-ins as needed.
  bool ensure_class(const std::string& class_name);

  const std::vector<std::string>& folders() const { return folders_; }
  // Plug-in files that failed to load ("<file>: <reason>"), for the error message of an unknown class.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  std::vector<std::string> folders_;
  std::set<std::string> tried_;
  bool loaded_all_ = false;
  std::vector<std::string> failures_;
};

}  // namespace vhost
