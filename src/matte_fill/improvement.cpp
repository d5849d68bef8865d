/*
 * Completes the filled flow fields with the matte network, or passes them through when it is off,
 * and then blends them into the full-size accumulators. runImprovement leaves its fields at the
 * padded working size; compositeMatte undoes the padding and the resize recorded in the same
 * MatteWork. Both handle forward as index 0 and backward as index 1, and an undefined tensor marks
 * a direction to skip.
 */
#include "matte_fill/improvement.h"

#include <ATen/autocast_mode.h>

#include <chrono>
#include <iostream>

namespace velloran {

namespace F = torch::nn::functional;

namespace {
// The network runs in float32 whatever mixed-precision state the flow inference left on this thread.
class AutocastOff {
 public:
  // The current state is saved before it is switched off, so the destructor can put it back.
  AutocastOff() : gpu_(at::autocast::is_enabled()), cpu_(at::autocast::is_cpu_enabled()) {
    at::autocast::set_enabled(false);
    at::autocast::set_cpu_enabled(false);
  }
  // Runs on exceptions too, so a failed check or network call does not leave autocast disabled on
  // this thread.
  ~AutocastOff() {
    at::autocast::set_enabled(gpu_);
    at::autocast::set_cpu_enabled(cpu_);
  }

 private:
  bool gpu_, cpu_;
};
}  // namespace

FilledFields runImprovement(MatteWork& work, const MatteSettings& settings, torch::jit::Module* matte_model,
                            const torch::Device& device) {
  const std::vector<int64_t> shape{1, 2, work.paddedHeight, work.paddedWidth};
  FilledFields filled;
  torch::Tensor* out[2] = {&filled.forward, &filled.backward};
  const torch::Tensor* fields[2] = {&work.forwardWork, &work.backwardWork};
  torch::Tensor on_device[2];
  // The view adds the batch dimension to the [2, h, w] working field. When the field is already on
  // `device`, to() makes no copy, so the result shares its storage with the working field.
  for (int d = 0; d < 2; ++d)
    if (fields[d]->defined()) on_device[d] = fields[d]->to(device).view(shape);

  if (!settings.matte_network) {
    for (int d = 0; d < 2; ++d) *out[d] = on_device[d];
    return filled;
  }

  TORCH_CHECK(matte_model != nullptr, "runImprovement: the matte network is not loaded");
  torch::NoGradGuard no_grad;
  AutocastOff autocast_off;
  const auto start = std::chrono::steady_clock::now();
  for (int d = 0; d < 2; ++d) {
    if (!on_device[d].defined()) continue;
    const torch::IValue result = matte_model->forward({on_device[d], work.workMatte});
    TORCH_CHECK(result.isTuple(), "runImprovement: the matte network did not return a tuple");
    const torch::Tensor completed = result.toTuple()->elements().at(0).toTensor();
    TORCH_CHECK(completed.dim() == 4 && completed.size(1) == 2 && completed.size(2) == shape[2] &&
                    completed.size(3) == shape[3],
                "runImprovement: the matte network returned ", completed.sizes(), ", expected ", shape);
    // Damaged weights answer with NaN or infinity; those must never reach the composite inside the matte.
    const torch::Tensor bad = torch::isfinite(completed).logical_not().any(1, true).logical_and(
        work.workMatte.to(completed.device()) > 0);
    TORCH_CHECK(
        !bad.any().item<bool>(),
        "runImprovement: the matte network returned non-finite flow (NaN or infinity) inside the matte");
    *out[d] = completed[0].unsqueeze(0);
  }
  // Reading the finite check's result with item() waits for queued GPU work, so this time covers
  // the network's real run and the checks.
  if (settings.debug) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::cout << "    Mask improvement network: " << ms << "ms" << std::endl;
  }
  return filled;
}

void compositeMatte(const MatteWork& work, const FilledFields& filled, torch::Tensor& forward,
                    torch::Tensor& backward, bool debug) {
  const torch::Tensor& matte = work.fetchedMatte;
  const int64_t H = matte.size(2), W = matte.size(3);
  // Must match the resampling test in prepareMatte. The flag matters at scale 1 too, where
  // rounding the sides up to multiples of 4 can still change the size.
  const bool resample = work.scale < 1.0f || work.resampled;
  const char* names[2] = {"tensor_forward", "tensor_backward"};
  const torch::Tensor* fills[2] = {&filled.forward, &filled.backward};
  torch::Tensor* accumulators[2] = {&forward, &backward};
  for (int d = 0; d < 2; ++d) {
    if (!fills[d]->defined()) continue;
    // Drops borderPad rows and columns on each side; with a padding of 0 the whole field remains.
    // The vectors need no rescaling after the resize because they stayed in full-size pixel units.
    torch::Tensor field = fills[d]
                              ->narrow(2, work.borderPad, work.reformat_height)
                              .narrow(3, work.borderPad, work.reformat_width);
    if (resample)
      field = F::interpolate(field, F::InterpolateFuncOptions()
                                        .size(std::vector<int64_t>{H, W})
                                        .mode(torch::kBilinear)
                                        .align_corners(false));
    if (debug) std::cout << "Reformatted back the " << names[d] << ", sizes: " << field.sizes() << std::endl;
    torch::Tensor& acc = *accumulators[d];
    TORCH_CHECK(acc.sizes() == field.sizes(), "compositeMatte: accumulator ", acc.sizes(), " does not match ",
                field.sizes());
    // Written with where() so that a pixel outside the matte keeps its vector bit for bit even when the fill
    // holds a non-finite value there.
    const torch::Tensor blended = acc * (1 - matte) + field.to(acc.device()) * matte;
    acc.copy_(torch::where(matte == 0, acc, blended));
  }
}

}  // namespace velloran
