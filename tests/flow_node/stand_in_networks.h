#pragma once
// Loading the TorchScript stand-ins written by make_stand_in_networks.py, and frames whose pixels tell
// the probes' outputs apart.

#include <torch/script.h>

#include <string>

namespace velloran::test {

inline torch::jit::Module load_stand_in(const std::string& name) {
  return torch::jit::load(std::string(VELLORAN_STAND_IN_DIR) + "/" + name);
}

// [1, 3, h, w] with every channel a distinct smooth pattern of the pixel position, offset by `seed`.
inline torch::Tensor pattern_frame(int h, int w, float seed) {
  const auto ys = torch::arange(h, torch::kFloat32).view({h, 1}).expand({h, w});
  const auto xs = torch::arange(w, torch::kFloat32).view({1, w}).expand({h, w});
  const auto r = torch::sin(xs * 0.37f + ys * 0.11f + seed);
  const auto g = torch::cos(xs * 0.05f - ys * 0.29f + 2 * seed);
  const auto b = xs / w + ys / h + seed;
  return torch::stack({r, g, b}).unsqueeze(0).contiguous();
}

}  // namespace velloran::test
