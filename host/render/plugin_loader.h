// Finding node classes on the plug-in path, the way the host does, loading only files that can
// define the class asked for:
//   1. "<Class>.so" in each folder, in search order;
//   2. "<Class>.tcl" in each folder: the host's alias for a class that another plug-in file
//      registers, whose "load <Name>" lines name that file ("VelloranWarp.tcl": "load Velloran").
// Every file is checked to be a plug-in before it is loaded (vhost::load_plugin), and a loaded file
// registers all of its classes at once, which are found from then on. Nothing else on the path is
// ever loaded: not the model library, not a stray library, not every ".so" of a folder.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace vhost {

// The plug-in folders in search order: the command line's, then $VELLORAN_PLUGIN_PATH
// (colon-separated), then the build's plug-in folder (see build_plugin_folder).
std::vector<std::string> plugin_search_path(const std::vector<std::string>& from_command_line,
                                            const char* environment_value, const std::string& build_folder);

// `compiled_in` (the plug-in folder of the build that made this executable) when this executable
// runs from that build's bin/ folder, else "": an installed or copied render host never searches a
// build tree it happened to be compiled in.
std::string build_plugin_folder(const std::string& compiled_in);

class PluginLoader {
 public:
  explicit PluginLoader(std::vector<std::string> folders);

  // True when `class_name` is registered, loading plug-ins as needed.
  bool ensure_class(const std::string& class_name);

  const std::vector<std::string>& folders() const { return folders_; }
  // Plug-in files that failed to load ("<file>: <reason>"), for the error message of an unknown class.
  const std::vector<std::string>& failures() const { return failures_; }
  // "searched <folder>, <folder> for <Class>.so and <Class>.tcl", plus the failures: the text an
  // unknown class's error carries.
  std::string search_note(const std::string& class_name) const;

 private:
  bool load(const std::string& file, const std::string& class_name);
  std::vector<std::string> folders_;
  std::set<std::string> tried_;
  std::vector<std::string> failures_;
};

}  // namespace vhost
