// What makes a file a plug-in the host may load: an ELF shared object of this machine's class,
// whole (every loadable segment within the file), that links the host library libDDImage.so, as
// every plug-in built against the SDK does. Anything else (a model library, a stray file named
// .so, a copy cut short) is refused before dlopen runs any of its code.
#pragma once

#include <string>

namespace vhost {
namespace detail {

// True for a plug-in file; false with the reason in `why` otherwise.
bool is_plugin_file(const std::string& path, std::string* why);

}  // namespace detail
}  // namespace vhost
