#include "render/torch_threads.h"

#include <dlfcn.h>

namespace vhost {

bool set_tensor_threads(int threads) {
  // at::set_num_threads(int), looked up in the global scope the plug-ins were loaded into.
  using SetThreads = void (*)(int);
  const auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "_ZN2at15set_num_threadsEi"));
  if (!set) return false;
  set(threads);
  return true;
}

}  // namespace vhost
