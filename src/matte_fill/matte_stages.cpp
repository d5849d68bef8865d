/*
 * Runs the matte path in a fixed order, with each stage under a guard that turns a failure into a
 * false return. The stages pass their results along in one MatteWork, and the host's abort flag is
 * polled between most of them. The accumulators are written only by the final composite, so an
 * abort or an earlier failure leaves them as they were.
 */
#include "matte_fill/matte_stages.h"

#include <optional>

#include "matte_fill/improvement.h"
#include "matte_fill/mask_preparation.h"
#include "matte_fill/region_fill.h"
#include "matte_fill/telea_inpaint.h"
#include "plugin_frame/stage_guard.h"

namespace velloran {

bool run_matte_stages(const MatteSettings& s, const torch::Tensor& tensor_mask,
                      torch::jit::Module* matte_model, torch::Tensor& forward, torch::Tensor& backward,
                      const torch::Device& device, const MatteHooks& hooks) {
  torch::NoGradGuard no_grad;
  // Both the progress and the abort hook are optional; without an abort hook the render counts as
  // not aborted.
  auto step = [&] {
    if (hooks.advance_progress) hooks.advance_progress();
  };
  auto aborted = [&] { return hooks.aborted && hooks.aborted(); };
  auto guarded = [&](const char* message, const std::function<void()>& stage, const char* oom_message = "") {
    return run_guarded_stage(message, stage, hooks.raise_error, oom_message);
  };

  // The working record is a local: whatever way this function returns, nothing of it survives the render.
  std::optional<MatteWork> work;
  if (!guarded(kPrepareMatteError, [&] { work = prepareMatte(s, tensor_mask, forward, backward, device); }))
    return false;
  step();
  step();
  if (aborted()) return false;

  if (s.matte_inpaint && work->touchesBorder) {
    if (!guarded(kInpaintError, [&] { inpaintTelea(*work); })) return false;
    if (aborted()) return false;
  }
  if (s.matte_fill) {
    if (!guarded(kRegionFillError, [&] { regionFill(*work); })) return false;
  }
  // Neither remaining stage reads these host copies: the network uses workMatte and the composite
  // uses fetchedMatte.
  work->binaryMatte = {};
  work->dilatedMatte = {};
  step();
  if (aborted()) return false;

  FilledFields filled;
  // Both branches make the same call, since runImprovement also moves the fields to the device
  // when the network is off; only the reported messages differ.
  const bool improved =
      s.matte_network
          ? guarded(
                kNetworkError, [&] { filled = runImprovement(*work, s, matte_model, device); },
                kNetworkOutOfMemoryError)
          : guarded(kNoNetworkError, [&] { filled = runImprovement(*work, s, matte_model, device); });
  if (!improved || aborted()) return false;

  return guarded(kCompositeError, [&] { compositeMatte(*work, filled, forward, backward, s.debug); });
}

}  // namespace velloran
