#include "render/plugin_loader.h"

#include <filesystem>

#include "vhost/Engine.h"

namespace vhost {

std::vector<std::string> plugin_search_path(const std::vector<std::string>& from_command_line,
                                            const char* environment_value, const std::string& build_folder) {
  std::vector<std::string> folders = from_command_line;
  if (environment_value) {
    const std::string text = environment_value;
    size_t start = 0;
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

PluginLoader::PluginLoader(std::vector<std::string> folders) : folders_(std::move(folders)) {
  vhost::set_plugin_path(folders_);
}

bool PluginLoader::ensure_class(const std::string& class_name) {
  if (vhost::Engine::class_exists(class_name)) return true;
  namespace fs = std::filesystem;
  // Class names become file names here: keep them to plain names.
  const bool plain = class_name.find('/') == std::string::npos && class_name.find("..") == std::string::npos;
  for (const std::string& folder : folders_) {
    const std::string file = (fs::path(folder) / (class_name + ".so")).string();
    std::error_code ec;
    if (!plain || tried_.count(file) || !fs::is_regular_file(file, ec)) continue;
    tried_.insert(file);
    std::string error;
    if (!vhost::load_plugin(file, &error)) failures_.push_back(error);
    if (vhost::Engine::class_exists(class_name)) return true;
  }
  if (!loaded_all_) {
    loaded_all_ = true;
    for (const std::string& folder : folders_) {
      std::error_code ec;
      if (!fs::is_directory(folder, ec)) continue;
      std::vector<std::string> errors;
      vhost::load_plugin_directory(folder, &errors);
      failures_.insert(failures_.end(), errors.begin(), errors.end());
    }
  }
  return vhost::Engine::class_exists(class_name);
}

}  // namespace vhost
