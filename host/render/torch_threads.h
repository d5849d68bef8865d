#pragma once

namespace vhost {

// Sets libtorch's intra-op thread count for the whole process when a loaded plug-in brought libtorch
// in (the render host itself does not link it, so scripts without such plug-ins start fast).
// Call after the plug-ins are loaded. Returns false when libtorch is not in the process.
bool set_tensor_threads(int threads);

}  // namespace vhost
