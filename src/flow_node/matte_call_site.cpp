/*
 * Connects the node's knobs and hooks to the matte stages. The mask fetched by the first function
 * is the one the second needs, so the fetch has to succeed before the matte path runs on the
 * accumulators.
 */
#include "flow_node/matte_call_site.h"

#include "flow_node/Velloran.h"
#include "matte_fill/fetch_matte.h"
#include "matte_fill/mask_preparation.h"
#include "matte_fill/matte_stages.h"
#include "plugin_frame/stage_guard.h"

namespace velloran {

using namespace DD::Image;

bool fetch_request_matte(Velloran& node, int x, int y, int r, int t, const torch::Device& device,
                         torch::Tensor& tensor_mask, const RequestHooks& hooks) {
  return run_guarded_stage(
      kFetchMatteError,
      [&] {
        Iop* matte = node.input(1, 0);
        // Throwing inside the guarded lambda turns a missing input into a failed stage under the
        // matte message, and the pointer is never dereferenced.
        TORCH_CHECK(matte != nullptr, "the matte input is not connected");
        tensor_mask = fetchMatte(*matte, PixelBox{x, y, r, t}, device, node.debug);
      },
      hooks.error);
}

bool run_request_matte_path(Velloran& node, const torch::Tensor& tensor_mask, torch::Tensor& first,
                            torch::Tensor& second, const torch::Device& device, ProgressCounter& progress,
                            const RequestHooks& hooks) {
  MatteSettings settings;
  settings.matte_process_scale = node.matte_process_scale;
  settings.matte_inpaint = node.matte_inpaint;
  settings.matte_border_padding = node.matte_border_padding;
  settings.matte_dilation = node.matte_dilation;
  settings.matte_fill = node.matte_fill;
  settings.matte_network = node.matte_network;
  settings.debug = node.debug;
  MatteHooks matte_hooks;
  matte_hooks.raise_error = hooks.error;
  matte_hooks.aborted = hooks.aborted;
  // The lambda holds `progress` by reference, so the counter must outlive every use of these
  // hooks.
  matte_hooks.advance_progress = [&progress] { progress.step(); };
  // A null model pointer tells the stages that no matte network is loaded.
  return run_matte_stages(settings, tensor_mask, node.matte_model_loaded ? &node.matte_model : nullptr, first,
                          second, device, matte_hooks);
}

}  // namespace velloran
