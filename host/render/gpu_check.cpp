#include "render/gpu_check.h"

#include <dlfcn.h>

namespace vhost {

bool cuda_available(bool& known) {
  // torch::cuda::is_available(), looked up in the global scope the plug-ins were loaded into: the
  // render host itself does not link libtorch.
  using IsAvailable = bool (*)();
  const auto is_available =
      reinterpret_cast<IsAvailable>(dlsym(RTLD_DEFAULT, "_ZN5torch4cuda12is_availableEv"));
  known = is_available != nullptr;
  return known && is_available();
}

}  // namespace vhost
