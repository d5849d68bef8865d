#include "matte_stages.h"

#include <exception>
#include <iostream>
#include <optional>

#include "improvement.h"
#include "mask_preparation.h"
#include "region_fill.h"
#include "telea_inpaint.h"

namespace velloran {

bool runGuarded(const char* message, const MatteHooks& hooks, const std::function<void()>& stage,
                const char* outOfMemoryError) {
  std::string text;
  try {
    stage();
    return true;
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  std::cout << message << std::endl << text << std::endl;
  const bool outOfMemory = outOfMemoryError && text.find("CUDA out of memory") != std::string::npos;
  if (hooks.raiseError) hooks.raiseError(outOfMemory ? outOfMemoryError : message);
  return false;
}

bool runMatteStages(const MatteSettings& s, const torch::Tensor& tensor_mask, torch::jit::Module* matteModel,
                    torch::Tensor& forward, torch::Tensor& backward, const torch::Device& device,
                    const MatteHooks& hooks) {
  torch::NoGradGuard noGrad;
  auto step = [&] {
    if (hooks.advanceProgress) hooks.advanceProgress();
  };
  auto aborted = [&] { return hooks.aborted && hooks.aborted(); };

  // The working record is a local: whatever way this function returns, nothing of it survives the render.
  std::optional<MatteWork> work;
  if (!runGuarded(kPrepareMatteError, hooks,
                  [&] { work = prepareMatte(s, tensor_mask, forward, backward, device); }))
    return false;
  step();
  step();
  if (aborted()) return false;

  if (s.matte_inpaint && work->touchesBorder) {
    if (!runGuarded(kInpaintError, hooks, [&] { inpaintTelea(*work); })) return false;
    if (aborted()) return false;
  }
  if (s.matte_fill) {
    if (!runGuarded(kRegionFillError, hooks, [&] { regionFill(*work); })) return false;
  }
  work->binaryMatte = {};
  work->dilatedMatte = {};
  step();
  if (aborted()) return false;

  FilledFields filled;
  const bool improved =
      s.matte_network
          ? runGuarded(
                kNetworkError, hooks, [&] { filled = runImprovement(*work, s, matteModel, device); },
                kNetworkOutOfMemoryError)
          : runGuarded(kNoNetworkError, hooks,
                       [&] { filled = runImprovement(*work, s, matteModel, device); });
  if (!improved || aborted()) return false;

  return runGuarded(kCompositeError, hooks,
                    [&] { compositeMatte(*work, filled, forward, backward, s.debug); });
}

}  // namespace velloran
