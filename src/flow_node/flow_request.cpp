#include "flow_node/flow_request.h"

#include "flow_node/patch_grid.h"
#include "flow_node/patch_stitch.h"
#include "flow_node/preprocess.h"
#include "flow_node/side_by_side.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace velloran {
namespace {

bool aborted(const RequestHooks& hooks) {
  return hooks.aborted && hooks.aborted();
}

void for_each_image(FrameImages& frames, const std::function<void(torch::Tensor&)>& fn) {
  for (torch::Tensor* t : {&frames.current, &frames.forward, &frames.backward}) {
    if (t->defined()) fn(*t);
  }
}

// Blends one patch's flows into the accumulators (full-size geometry, cross-fade weights).
void stitch_patch(const FlowRequestSettings& s, const TileGrid& grid, const PatchRecord& patch,
                  const ProcessingSize& size, PatchFlow flow, FlowAccumulators& acc,
                  ProgressCounter& progress, const DebugLog& log) {
  const FullSizePatch g =
      full_size_patch(patch, grid, size.ratio_x(), size.ratio_y(), static_cast<int>(acc.first.size(3)),
                      static_cast<int>(acc.first.size(2)));
  if (size.scale != 1.0f) {
    log.line("patch width/height scaled: ", g.width(), ", ", g.height());
    if (flow.forward.defined())
      flow.forward = upscale_patch_flow(flow.forward, g.height(), g.width(), size.scale);
    if (flow.backward.defined()) {
      flow.backward = upscale_patch_flow(flow.backward, g.height(), g.width(), size.scale);
    }
    log.line("scale up compensation: ", 1.0f / size.scale);
  }
  if (flow.forward.defined()) log.line("upscaled flow_result_forward sizes: ", sizes_text(flow.forward));

  torch::Tensor slot_a = flow.forward;
  torch::Tensor slot_b = flow.backward;
  if (s.smart_vectors && s.n_first) std::swap(slot_a, slot_b);
  progress.step();
  const torch::Tensor& shape_source = slot_a.defined() ? slot_a : slot_b;
  if (!shape_source.defined()) return;
  const int rows = static_cast<int>(shape_source.size(2));
  const int cols = static_cast<int>(shape_source.size(3));
  const torch::Tensor weights = cross_fade_weights(rows, cols, g, patch);

  const int frame_w = static_cast<int>(acc.first.size(3));
  const int frame_h = static_cast<int>(acc.first.size(2));
  if (slot_a.defined()) log.line("Patch size before reformatting to fullsize: ", sizes_text(slot_a));
  const int a = g.sx + s.box_x;
  const int b = frame_w - cols - g.sx - s.box_x;
  const int c = g.ey - rows - s.box_y;
  const int d = frame_h + s.box_y - g.ey;
  log.line("Padding with sizes: ", a, ", ", b, ", ", c, ", ", d);
  log.line("Patch fading x: ", a, ", ", b, ", ", c, ", ", d);
  if (slot_a.defined()) blend_patch(acc.first, slot_a, weights, g.sx, g.ey);
  if (slot_b.defined()) blend_patch(acc.second, slot_b, weights, g.sx, g.ey);
}

// Throws when the processing frame is too small for the network of `settings.variant`. "A" and "AAA"
// normalise their features over the coarsest grid (cells of the stride), which needs more than one cell;
// "AA" slides 8-cell windows over quarter-size features, so each side must pad to at least 32 px.
void check_network_minimum(const InferenceSettings& settings, int width, int height, const char* what) {
  const int stride = static_cast<int>(output_stride(settings));
  const bool per_side = settings.variant == FlowVariant::AA;
  const int minimum = per_side ? 32 - stride + 1 : stride + 1;
  const int measured = per_side ? std::min(width, height) : std::max(width, height);
  if (measured >= minimum) return;
  std::ostringstream text;
  text << "a " << width << " x " << height << " px " << what << " is smaller than the network's minimum of "
       << minimum << " px " << (per_side ? "on each side" : "along its longer side");
  throw std::invalid_argument(text.str());
}

// Throws when a network answered with NaN or infinite flow (damaged weights do that): such vectors must
// never reach the output. `start_x`, `start_y` place the patch in the processing frame.
void check_finite_flow(const PatchFlow& flow, const PatchRecord& patch) {
  for (const torch::Tensor* t : {&flow.forward, &flow.backward}) {
    if (!t->defined() || torch::isfinite(*t).all().item<bool>()) continue;
    const torch::Tensor bad = torch::isfinite(*t).logical_not_().any(1);  // [1, h, w]
    const torch::Tensor at = bad.nonzero()[0];                            // (batch, row, column)
    std::ostringstream text;
    text << "the flow network returned non-finite flow (NaN or infinity) for the "
         << (t == &flow.forward ? "forward" : "backward") << " direction at "
         << patch.start_x + at[2].item<int64_t>() << ", " << patch.start_y + at[1].item<int64_t>()
         << " of the processing frame (patch " << patch.index << ")";
    throw std::runtime_error(text.str());
  }
}

// Checks a patch's flows, applies the smart-vector sign and blends them in.
void finish_patch(const FlowRequestSettings& s, const TileGrid& grid, const PatchRecord& patch,
                  const ProcessingSize& size, PatchFlow flow, FlowAccumulators& acc,
                  ProgressCounter& progress, const DebugLog& log) {
  check_finite_flow(flow, patch);
  if (s.smart_vectors) {
    // Smart vectors store where a pixel comes from, the negated motion.
    if (flow.forward.defined()) flow.forward = -flow.forward;
    if (flow.backward.defined()) flow.backward = -flow.backward;
  }
  stitch_patch(s, grid, patch, size, std::move(flow), acc, progress, log);
  progress.step();
}

// Two patches are inferred side by side on the CPU when the variant's passes are worth running at once
// and there are threads for two such pairs of directions. Not in debug mode, whose log follows one
// patch at a time.
bool patches_in_pairs(const FlowRequestSettings& s) {
  return !s.debug && passes_side_by_side(s.inference) && at::get_num_threads() >= 4;
}

}  // namespace

RequestOutcome compute_flow_accumulators(torch::jit::Module& network, const FlowRequestSettings& s,
                                         FrameImages frames, FlowAccumulators& acc, ProgressCounter& progress,
                                         const RequestHooks& hooks, const DebugLog& log) {
  const int width = static_cast<int>(frames.current.size(3));
  const int height = static_cast<int>(frames.current.size(2));

  ProcessingSize size;
  const bool scaled = run_guarded_stage(
      "Error during process scale interpolation",
      [&] {
        size = process_size(width, height, s.process_scale);
        log.line("input tensor_image sizes: ", sizes_text(frames.current));
        for_each_image(frames, [&](torch::Tensor& t) { t = resample_to_process_size(t, size); });
        log.line("downscaled tensor_image sizes: ", sizes_text(frames.current));
      },
      hooks.error);
  if (!scaled) return RequestOutcome::failed;

  const bool converted = run_guarded_stage(
      "Error during color space handling",
      [&] {
        for_each_image(frames, [&](torch::Tensor& t) {
          apply_exposure_gamma(t, s.exposure, s.gamma);
          t = apply_working_colorspace(t, s.colorspace);
        });
      },
      hooks.error);
  if (!converted) return RequestOutcome::failed;

  if (!run_guarded_stage(
          "Error during image patch processing",
          [&] {
            check_network_minimum(s.inference, static_cast<int>(size.Ws), static_cast<int>(size.Hs),
                                  "frame (at the process scale)");
          },
          hooks.error)) {
    return RequestOutcome::failed;
  }

  const TileGrid grid =
      plan_tile_grid(s.max_size, s.overlap, s.padding, static_cast<int>(size.Ws), static_cast<int>(size.Hs));
  progress.start(progress_total(grid, s.matte_connected));
  const std::vector<PatchRecord> patches =
      place_patches(grid, static_cast<int>(size.Ws), static_cast<int>(size.Hs));
  const bool in_pairs = patches_in_pairs(s);
  for (size_t i = 0; i < patches.size(); i += in_pairs ? 2 : 1) {
    const PatchRecord& patch = patches[i];
    // The pair's second patch, inferred beside the first; blended after it, in grid order.
    const PatchRecord* partner = in_pairs && i + 1 < patches.size() ? &patches[i + 1] : nullptr;
    PatchFlow partner_flow;
    bool skipped = false;
    const bool done = run_guarded_stage(
        "Error during image patch processing",
        [&] {
          log.line("Processing image patch: ", patch.index, ", with pixel coordinates:");
          log.line("    ", patch.start_x, ", ", patch.start_y, " - ", patch.end_x, ", ", patch.end_y);
          if (s.debug && s.debug_patch >= 0 && patch.index >= s.debug_patch) {
            skipped = true;
            return;
          }
          log.line("source patch sizes (width, height): ", patch.width(), ", ", patch.height());
          // Patches are cut from a frame that is large enough, but a small max size can still cut them
          // below what the network accepts.
          check_network_minimum(s.inference, patch.width(), patch.height(), "patch (raise max size)");
          PatchFlow flow;
          if (partner) {
            check_network_minimum(s.inference, partner->width(), partner->height(), "patch (raise max size)");
            // The partner's progress steps are counted on its own thread and reported here, on the host's.
            ProgressCounter partner_steps;
            run_side_by_side([&] { flow = infer_patch(network, s.inference, patch, frames, log, progress); },
                             [&] {
                               partner_flow =
                                   infer_patch(network, s.inference, *partner, frames, log, partner_steps);
                             });
            for (int k = 0; k < partner_steps.done(); ++k) progress.step();
          } else {
            flow = infer_patch(network, s.inference, patch, frames, log, progress);
          }
          finish_patch(s, grid, patch, size, std::move(flow), acc, progress, log);
        },
        hooks.error, "Error during image patch processing (out of GPU memory)");
    if (!done) return RequestOutcome::failed;
    if (!skipped && aborted(hooks)) return RequestOutcome::aborted;
    if (!partner) continue;
    const bool partner_done = run_guarded_stage(
        "Error during image patch processing",
        [&] { finish_patch(s, grid, *partner, size, std::move(partner_flow), acc, progress, log); },
        hooks.error, "Error during image patch processing (out of GPU memory)");
    if (!partner_done) return RequestOutcome::failed;
    if (aborted(hooks)) return RequestOutcome::aborted;
  }
  log.line("\nDone with all patches, will output the final comp tensor with size: ", sizes_text(acc.first));
  return RequestOutcome::completed;
}

}  // namespace velloran
