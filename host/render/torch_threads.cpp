#include "render/torch_threads.h"

#include <ATen/Parallel.h>

namespace velloran {

void set_tensor_threads(int threads) {
  at::set_num_threads(threads);
}

}  // namespace velloran
