// Whether the libtorch a plug-in brought into the process can use a CUDA device, for the warning
// `--gpu` gives on a machine where the render falls back to the CPU.
#pragma once

namespace vhost {

// True when torch::cuda::is_available() says yes; false when it says no. `known` is false when no
// loaded plug-in brought libtorch in (nothing would use the GPU).
bool cuda_available(bool& known);

}  // namespace vhost
