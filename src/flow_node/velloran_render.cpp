// The flow node's render entry: decides what the requested plane needs, fetches the frames, hands the
// tensors to the engines and writes the vectors into the plane.
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>

#include "DDImage/Application.h"
#include "DDImage/Channel.h"
#include "flow_node/Velloran.h"
#include "flow_node/flow_request.h"
#include "flow_node/frame_cadence.h"
#include "flow_node/matte_call_site.h"
#include "flow_node/patch_stitch.h"
#include "flow_node/preprocess.h"
#include "plugin_frame/compute_device.h"

namespace velloran {

using namespace DD::Image;

namespace {

using Clock = std::chrono::steady_clock;

// Differences come from a steady clock, so changes to the system time can't skew them. The cast
// truncates: 1.9 ms is reported as 1.
long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// What one plane request asks of the node.
struct RequestKind {
  bool compute = false;
  bool smart = false;
  int first_split = 1;  // split holding frame t + d (or t - d when only backward is computed)
  bool want_forward = false;
  bool want_backward = false;
};

// Sorts by layer name: "motion" follows the node's direction switches, a smart-vector layer that
// is due needs both directions, and anything else keeps compute false, which makes renderStripe
// pass the input through.
RequestKind classify(const Velloran& node, const std::string& layer, int frame) {
  RequestKind kind;
  if (layer == "motion") {
    kind.compute = true;
    kind.want_forward = node.forward;
    kind.want_backward = node.backward;
    return kind;
  }
  // A negative index marks a name that is no smart-vector layer; the test below relies on this
  // before it uses k.
  const int k = smart_vector_layer_index(layer);
  // Smart-vector layers are computed only in smart-vector mode, where validation set up their splits.
  if (k >= 0 && node.mode == 1 && smart_vector_layer_due(k, node.framedistance, frame, node.first_frame)) {
    kind.compute = true;
    kind.smart = true;
    // Each smart-vector layer owns two neighbouring splits after split 0, the current frame: k = 0
    // uses 1 and 2, k = 2 uses 5 and 6.
    kind.first_split = 2 * k + 1;
    kind.want_forward = kind.want_backward = true;
  }
  return kind;
}

// Copies an unpacked RGB plane of `iop` over its info box into a [1, 3, H, W] tensor on `device`.
torch::Tensor fetch_rgb(Iop& iop, int width, int height, const torch::Device& device, const char* what) {
  const Box& box = iop.info().box();
  // The plane is unpacked, so each channel lies in one contiguous block. That matches the [3, H,
  // W] order of the tensor and lets a single memcpy move all three.
  ImagePlane plane(iop.info().box(), false, ChannelSet(Mask_RGB), 3);
  iop.fetchPlane(plane);
  TORCH_CHECK(plane.readable() != nullptr, "the image input delivered no pixels for the ", what);
  // The 64-bit cast comes first in the product because 40000 x 20000 x 3 is 2.4 billion, more than
  // an int holds.
  torch::Tensor image = torch::empty({static_cast<int64_t>(width) * height * 3});
  // The byte count comes from the caller's width and height, not from this input's box, so the two
  // must agree. renderStripe compares the boxes before it fetches any frame.
  std::memcpy(image.data_ptr<float>(), plane.readable(), sizeof(float) * width * height * 3);
  check_finite_pixels(image, width, height, box.x(), box.y(), what);
  image.requires_grad_(false);
  // The flat tensor already holds 3 * height * width elements, so resize_ only gives it a new
  // shape and keeps the data.
  return image.to(device).resize_({1, 3, height, width});
}

void print_box(const DebugLog& log, const char* suffix, const Box& b) {
  log.line("    fx", suffix, ": ", b.x(), ", fy", suffix, ": ", b.y(), ", fr", suffix, ": ", b.r(), ", ft",
           suffix, ": ", b.t());
}

// Writes [H, W, 4] vectors whose row 0 is row `box_y` of the frame into `plane`, over the overlap of the two.
void write_plane(const torch::Tensor& vectors, int box_x, int box_y, ImagePlane& plane) {
  const Box& pb = plane.bounds();
  TORCH_CHECK(plane.nComps() == 4, "the output plane holds ", plane.nComps(), " channels instead of 4");
  const int height = static_cast<int>(vectors.size(0));
  const int width = static_cast<int>(vectors.size(1));
  // The overlap is in frame coordinates, with right and top exclusive. For box_x = 10, a width of
  // 100 and a plane from 50 to 200, x runs from 50 to 110.
  const int x0 = std::max(pb.x(), box_x);
  const int y0 = std::max(pb.y(), box_y);
  const int x1 = std::min(pb.r(), box_x + width);
  const int y1 = std::min(pb.t(), box_y + height);
  // If the vectors leave part of the plane uncovered, it is zeroed first so that part holds no
  // leftover values. With full coverage the copy overwrites every pixel and the fill is skipped.
  if (x0 != pb.x() || y0 != pb.y() || x1 != pb.r() || y1 != pb.t()) {
    std::fill(plane.writable(), plane.writable() + plane.size(), 0.0f);
  }
  if (x1 <= x0 || y1 <= y0) return;
  // Frame coordinates become tensor indices by subtracting the box origin: y0 = 12 with box_y = 10
  // starts at row 2. narrow returns views, so nothing is copied here.
  const torch::Tensor part = vectors.narrow(0, y0 - box_y, y1 - y0).narrow(1, x0 - box_x, x1 - x0);
  copy_to_plane_buffer(part, plane.writable() + plane.offset(x0, y0, 0), plane.rowStride(), plane.colStride(),
                       plane.chanStride());
}

}  // namespace

// Runs in stages that each end the request on failure: classify, check the boxes, fetch the frames
// and matte, compute the flow, apply the matte, write the plane. The box checks precede all tensor
// work because every later stage uses the one width and height taken from the current frame.
void Velloran::renderStripe(ImagePlane& plane) {
  if (aborted()) return;
  const auto started = Clock::now();
  std::ostringstream layer_text;
  layer_text << plane.channels();
  const std::string layer = layer_text.str();
  // The cast drops a fractional frame, so 12.5 is classified as frame 12.
  const RequestKind kind = classify(*this, layer, static_cast<int>(outputContext().frame()));
  if (!kind.compute) {
    input0().fetchPlane(plane);
    return;
  }

  const DebugLog log(debug);
  RequestHooks hooks;
  hooks.aborted = [this] { return aborted(); };
  // The message goes through "%s" so that a percent sign inside it isn't read as a format
  // directive.
  hooks.error = [this](const std::string& message) { error("%s", message.c_str()); };

  // Every frame of the request must share the current frame's box.
  plane.makeUnique();
  const Box main = input0().info().box();
  const int width = main.r() - main.x();
  const int height = main.t() - main.y();
  log.line(" ");
  log.line("Got format (main):");
  log.line("    fx: ", main.x(), ", fy: ", main.y(), ", fr: ", main.r(), ", ft: ", main.t(),
           ", height: ", height, ", width: ", width);
  const int neighbour_count = (kind.want_forward ? 1 : 0) + (kind.want_backward ? 1 : 0);
  Iop* neighbours[2] = {nullptr, nullptr};
  for (int i = 0; i < neighbour_count; ++i) {
    // Forward comes first when both directions are wanted. With backward alone, i = 0 is the
    // backward frame and it sits in first_split itself.
    const int split = kind.first_split + i;
    neighbours[i] = input(0, split);
    if (!neighbours[i]) {
      error("%s", i == 0 && kind.want_forward ? "Error allocating the forward frame"
                                              : "Error allocating the backward frame");
      return;
    }
    log.line("Got format (input: ", split, ")");
    print_box(log, i == 0 ? "1" : "2", neighbours[i]->info().box());
    const Box& b = neighbours[i]->info().box();
    // All four edges must match, not just the size: a shifted box of equal size would pair
    // different pixels of the two frames.
    if (b.x() != main.x() || b.y() != main.y() || b.r() != main.r() || b.t() != main.t()) {
      const char* message =
          "The node doesn't support dynamically changing format/bbox between frames. Try adding a constant "
          "Crop "
          "(with reformat checked) before the Velloran node to commit to the same constant input format.";
      log.line(message);
      error("%s", message);
      return;
    }
  }
  // An empty or inverted box stops here, before width and height are used as tensor sizes.
  if (width <= 0 || height <= 0) {
    error("%s", "Error allocating the current frame");
    return;
  }

  // Stays in force until the method returns, so no operation below records an autograd graph.
  torch::NoGradGuard no_grad;
  const c10::Device device = choose_compute_device(*this, DeviceCaller::flow_render);
  const bool on_gpu = device.is_cuda();
  if (!Application::IsGUIActive()) {
    std::ostringstream line;
    line << node_name() << ": Running inference for layer '" << layer << "'";
    if (on_gpu) {
      line << " on GPU (" << gpu_name << ")";
    } else {
      line << " on CPU";
    }
    std::cout << line.str() << std::endl;
  }
  plane.makeWritable();
  if (aborted()) return;

  const Channel first_channel = plane.channels().first();
  // The name is tested for null before it is examined. For "motion" requests the flag is always
  // false.
  const bool n_first = kind.smart && getName(first_channel) && is_n_channel_name(getName(first_channel));
  FrameImages frames;
  FlowAccumulators acc;
  if (!run_guarded_stage(
          "Error allocating the current frame",
          [&] {
            frames.current = fetch_rgb(input0(), width, height, device, "current frame");
            log.line("Filled the tensors with image data");
            // Both accumulators are allocated at full frame size and start at zero, even when only
            // one direction is wanted, so later stages can read the shape of either.
            acc.first = torch::zeros({1, 2, height, width}, torch::TensorOptions().device(device));
            acc.second = torch::zeros({1, 2, height, width}, torch::TensorOptions().device(device));
          },
          hooks.error)) {
    return;
  }
  if (aborted()) return;

  torch::Tensor tensor_mask;
  if (matte_connected) {
    // The matte is fetched with the current frame's box, so it covers the same area as the images.
    // A false result ends the request.
    if (!fetch_request_matte(*this, main.x(), main.y(), main.r(), main.t(), device, tensor_mask, hooks))
      return;
    if (aborted()) return;
  }

  if (kind.want_forward &&
      !run_guarded_stage(
          "Error allocating the forward frame",
          [&] { frames.forward = fetch_rgb(*neighbours[0], width, height, device, "forward frame"); },
          hooks.error)) {
    return;
  }
  if (kind.want_backward && !run_guarded_stage(
                                "Error allocating the backward frame",
                                [&] {
                                  // The backward frame is in slot 1 only if a forward frame took
                                  // slot 0; otherwise it is in slot 0.
                                  Iop& source = *neighbours[kind.want_forward ? 1 : 0];
                                  frames.backward =
                                      fetch_rgb(source, width, height, device, "backward frame");
                                },
                                hooks.error)) {
    return;
  }
  log.line("full tensor_image sizes: ", sizes_text(frames.current));

  FlowRequestSettings settings;
  InferenceSettings base;
  // Clamping keeps the cast within the known variants: a negative value becomes 0 and a too large
  // one becomes variant_count - 1.
  base.variant = static_cast<FlowVariant>(std::clamp(variant, 0, variant_count - 1));
  base.forward = kind.want_forward;
  base.backward = kind.want_backward;
  base.separate_inferences = separateinferences;
  base.mixed_precision = mixedprecision;
  base.use_bfloat16 = use_bfloat16;
  base.bf16_capable = bf16_capable;
  base.on_gpu = on_gpu;
  settings.inference = resolve_inference_settings(base, pyramid_levels, pyramid_levels_auto, iterations,
                                                  iterations_auto, format_width, format_height);
  settings.process_scale = process_scale;
  settings.exposure = exposure;
  settings.gamma = gamma;
  settings.colorspace = colorspace;
  settings.max_size = max_size;
  settings.overlap = overlap;
  settings.padding = padding;
  settings.debug = debug;
  settings.debug_patch = debug_patch;
  settings.matte_connected = matte_connected;
  settings.smart_vectors = kind.smart;
  settings.n_first = n_first;
  settings.box_x = main.x();
  settings.box_y = main.y();

  ProgressCounter progress([this](int done, int total) { progressFraction(done, total); });
  // Any outcome but completed ends the request here, before the matte and output stages read the
  // accumulators.
  if (compute_flow_accumulators(flow_model, settings, frames, acc, progress, hooks, log) !=
      RequestOutcome::completed) {
    return;
  }
  // Drops this method's references to the frame images, which the remaining stages don't use, so
  // their memory can be released before the matte work.
  frames = FrameImages();

  if (matte_connected) {
    // The matte path works on the directions this request computed, in forward/backward slots.
    torch::Tensor first = (kind.smart || kind.want_forward) ? acc.first : torch::Tensor();
    // These handles share storage with acc, and an undefined tensor marks a direction that wasn't
    // computed. The output stage reads acc, so matte results reach the plane only if they are
    // written in place.
    torch::Tensor second = (kind.smart || kind.want_backward) ? acc.second : torch::Tensor();
    if (!run_request_matte_path(*this, tensor_mask, first, second, device, progress, hooks)) return;
  }

  // The result is ignored because only the timing line follows, and that is logged even when this
  // stage fails.
  run_guarded_stage(
      "Error during the final output process",
      [&] {
        progress.step();
        const auto post_started = Clock::now();
        // The factor stays 1 unless scale_pixelaspect is set.
        const float u_factor = scale_pixelaspect ? pixel_aspect : 1.0f;
        const torch::Tensor vectors = to_host_vectors(acc.first, acc.second, kind.smart || kind.want_forward,
                                                      kind.smart || kind.want_backward, u_factor);
        log.line("tensor_image_comp_forward sizes: ", sizes_text(acc.first));
        log.line("tensor_image_comp_backward sizes: ", sizes_text(acc.second));
        std::ostringstream channels;
        channels << plane.channels();
        log.line("Output imageplane channels: ", channels.str(), ", size: ", plane.channels().size());
        write_plane(vectors, main.x(), main.y(), plane);
        log.line("Full post processing block: ", elapsed_ms(post_started), "ms");
      },
      hooks.error);
  log.line("\n===================================\nTotal time renderStripe: ", elapsed_ms(started), "ms");
}

}  // namespace velloran
