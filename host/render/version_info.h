// What `velloran-render --version` prints: the render host's version and libraries, the plug-in
// found on the plug-in path and the model archives beside it (size and a content checksum, which
// tells two builds of an archive apart).
#pragma once

#include <string>
#include <vector>

namespace vhost {

std::string version_text(const std::vector<std::string>& plugin_folders);

}  // namespace vhost
