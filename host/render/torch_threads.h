#pragma once

namespace velloran {

// Sets libtorch's intra-op thread count for the whole process (plug-ins share the library).
void set_tensor_threads(int threads);

}  // namespace velloran
