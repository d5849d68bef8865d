/*
 * Builds the plug-in folder list and loads plug-in files on demand until a wanted class is
 * registered. ensure_class asks the engine first, then tries files through load, which remembers
 * each file tried and collects the failures that search_note adds to an error. The folder order,
 * fixed at construction, decides which file is tried first.
 */
#include "render/plugin_loader.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "vhost/Engine.h"

namespace vhost {

std::vector<std::string> plugin_search_path(const std::vector<std::string>& from_command_line,
                                            const char* environment_value, const std::string& build_folder) {
  std::vector<std::string> folders = from_command_line;
  if (environment_value) {
    const std::string text = environment_value;
    size_t start = 0;
    // Empty parts add no folder: "/a::/b" gives "/a" and "/b".
    while (start <= text.size()) {
      size_t end = text.find(':', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) folders.push_back(text.substr(start, end - start));
      start = end + 1;
    }
  }
  if (!build_folder.empty()) folders.push_back(build_folder);
  return folders;
}

std::string build_plugin_folder(const std::string& compiled_in) {
  namespace fs = std::filesystem;
  if (compiled_in.empty()) return "";
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  // An executable at /b/bin/velloran-render gives /b/plugins. The two paths are compared as files
  // on disk, so a symbolic link or another spelling still matches; a missing folder gives no
  // match.
  const fs::path beside = exe.parent_path().parent_path() / "plugins";
  return fs::equivalent(beside, compiled_in, ec) && !ec ? compiled_in : "";
}

PluginLoader::PluginLoader(std::vector<std::string> folders) : folders_(std::move(folders)) {
  vhost::set_plugin_path(folders_);
}

bool PluginLoader::load(const std::string& file, const std::string& class_name) {
  // A file is tried once, even when it failed, so its failure is listed once; later calls only ask
  // whether the class exists.
  if (!tried_.insert(file).second) return vhost::Engine::class_exists(class_name);
  std::string error;
  if (!vhost::load_plugin(file, &error)) failures_.push_back(error);
  // A file can load without registering this class, so the registry decides, not the load's
  // result.
  return vhost::Engine::class_exists(class_name);
}

bool PluginLoader::ensure_class(const std::string& class_name) {
  if (vhost::Engine::class_exists(class_name)) return true;
  namespace fs = std::filesystem;
  // Class names become file names here: keep them to plain names.
  if (class_name.empty() || class_name.find('/') != std::string::npos ||
      class_name.find("..") != std::string::npos)
    return false;
  std::error_code ec;
  for (const std::string& folder : folders_) {
    const std::string file = (fs::path(folder) / (class_name + ".so")).string();
    if (fs::is_regular_file(file, ec) && load(file, class_name)) return true;
  }
  // Aliases come after every folder's direct file: a "<Class>.so" in the last folder is tried
  // before a "<Class>.tcl" in the first.
  for (const std::string& folder : folders_) {
    const fs::path alias = fs::path(folder) / (class_name + ".tcl");
    // A failed file_size returns the largest value, so such a file is skipped as too big.
    if (!fs::is_regular_file(alias, ec) || fs::file_size(alias, ec) > 65536) continue;
    std::ifstream in(alias);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string command, name;
      if (!(words >> command >> name) || command != "load") continue;
      if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) continue;
      const std::string file = (fs::path(folder) / (name + ".so")).string();
      if (fs::is_regular_file(file, ec) && load(file, class_name)) return true;
    }
  }
  return false;
}

std::string PluginLoader::search_note(const std::string& class_name) const {
  std::string note = "searched ";
  for (size_t i = 0; i < folders_.size(); ++i) note += (i ? ", " : "") + folders_[i];
  if (folders_.empty()) note += "no plug-in folder";
  note += " for " + class_name + ".so and " + class_name + ".tcl";
  for (const std::string& failure : failures_) note += "; not loaded: " + failure;
  return note;
}

}  // namespace vhost
