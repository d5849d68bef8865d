/*
 * Computes the optical flow of one patch in the requested directions. `infer_patch` cuts the patch
 * out of the frames, brings it to a size the network's stride divides, flips it to top-down rows,
 * runs the network through `NetworkPass`, then flips and crops the flow back to the patch. The
 * settings choose between one batched pass and two separate ones, and on the CPU the separate
 * passes may share encodings and run side by side. Settings should go through
 * `resolve_inference_settings` first, since the stride and the network inputs depend on the
 * resolved levels and iterations.
 */
#include "flow_node/patch_inference.h"

#include <ATen/autocast_mode.h>
#include <torch/nn/functional/padding.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "flow_node/side_by_side.h"

namespace velloran {
namespace {

namespace F = torch::nn::functional;
using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// Padding that brings `length` up to a multiple of `stride` (single-precision arithmetic).
int stride_padding(int length, float stride) {
  // Truncating the quotient gives the largest multiple that fits. Length 1460 at stride 64 gives
  // 1408, remainder 52 and padding 12, while an exact multiple gives 0.
  const int whole =
      static_cast<int>(static_cast<float>(static_cast<int>(static_cast<float>(length) / stride)) * stride);
  const int rem = length - whole;
  return rem > 0 ? static_cast<int>(stride) - rem : 0;
}

const char* variant_name(FlowVariant v) {
  return variant_facts(v).name;
}

// One network pass. `image1`, `image2` are the flipped pairs [B, 3, h, w]; `tensor_input` is the stacked
// form [B, 2, 3, h, w] of the "AAA" network.
class NetworkPass {
 public:
  NetworkPass(torch::jit::Module& network, const InferenceSettings& s, const torch::Device& device)
      : network_(network), s_(s), device_(device) {}

  // Takes the images by value because the casts below replace them. The variant decides which
  // arguments are used: "AAA" reads only `tensor_input`, the others only the image pair.
  torch::Tensor run(torch::Tensor image1, torch::Tensor image2, const torch::Tensor& tensor_input) {
    if (s_.on_gpu) {
      at::autocast::set_enabled(s_.mixed_precision);
      if (s_.mixed_precision) {
        // bfloat16 needs both the request and a capable device; otherwise mixed precision falls
        // back to half.
        const auto dtype = s_.use_bfloat16 && s_.bf16_capable ? at::kBFloat16 : at::kHalf;
        image1 = at::autocast::cached_cast(dtype, image1, c10::DeviceType::CUDA);
        image2 = at::autocast::cached_cast(dtype, image2, c10::DeviceType::CUDA);
      }
    }
    std::vector<torch::jit::IValue> inputs;
    switch (s_.variant) {
      case FlowVariant::AA:
        inputs = {image1, image2};
        break;
      case FlowVariant::A: {
        // This variant takes its iteration count as a one-element float tensor on the compute
        // device, whereas "AAA" below takes plain integers.
        auto iters = torch::ones({1}, torch::TensorOptions().dtype(torch::kFloat32).device(device_));
        iters[0] = static_cast<float>(s_.iterations);
        inputs = {image1, image2, iters};
        break;
      }
      case FlowVariant::AAA:
        inputs = {tensor_input, static_cast<int64_t>(s_.pyramid_levels), static_cast<int64_t>(s_.iterations)};
        break;
    }
    torch::jit::IValue output;
    try {
      output = network_.forward(inputs);
    } catch (...) {
      // Autocast is thread-wide state, so it has to be switched off on the error path too, or
      // later work on this thread would still run under it.
      finish_autocast();
      throw;
    }
    finish_autocast();
    TORCH_CHECK(output.isTensor(), "the ", variant_name(s_.variant), " flow network returned ",
                output.tagKind(), " instead of a tensor");
    torch::Tensor result = output.toTensor();
    // Under mixed precision the network may return a reduced type; callers get float32.
    if (s_.mixed_precision) result = result.to(torch::kFloat32);
    return result;
  }

  // True when the archive encodes one image at a time and finishes a pair from the encodings (`features`,
  // `context` and `flow_from`, as the three flow networks export them): the two directions of a patch share
  // their first image, whose encoding is then computed once. On the CPU only, where the passes run without
  // autocast.
  bool shares_first_image() const {
    // If any of the three methods is absent, `infer_patch` falls back to whole passes through
    // `run`.
    return !s_.on_gpu && network_.find_method("features") && network_.find_method("context") &&
           network_.find_method("flow_from");
  }

  // `method` ("features" or "context") of one flipped image [1, 3, h, w]: one map per pyramid level.
  c10::List<at::Tensor> encode(const char* method, const torch::Tensor& image) {
    torch::jit::IValue out = network_.get_method(method)({image, static_cast<int64_t>(s_.pyramid_levels)});
    TORCH_CHECK(out.isTensorList(), "the ", variant_name(s_.variant), " flow network's ", method,
                " returned ", out.tagKind(), " instead of a list of tensors");
    return out.toTensorList();
  }

  // The pair (image1, image2) from their encodings, shaped as `run` returns it (the pyramid levels are
  // "AAA"'s; "A" takes and ignores them).
  torch::Tensor finish(const torch::Tensor& image1, const torch::Tensor& image2,
                       const c10::List<at::Tensor>& features1, const c10::List<at::Tensor>& features2,
                       const c10::List<at::Tensor>& context1) {
    // The arguments are positional and must keep the order of the exported method. Only the first
    // image needs a context encoding, which is why there is no second one.
    torch::jit::IValue out = network_.get_method("flow_from")({image1, image2, features1, features2, context1,
                                                               static_cast<int64_t>(s_.pyramid_levels),
                                                               static_cast<int64_t>(s_.iterations)});
    TORCH_CHECK(out.isTensor(), "the ", variant_name(s_.variant), " flow network returned ", out.tagKind(),
                " instead of a tensor");
    return out.toTensor();
  }

 private:
  void finish_autocast() const {
    // Dropping the cache releases the cast copies autocast keeps, so they do not outlive the pass.
    at::autocast::clear_cache();
    if (s_.on_gpu) at::autocast::set_enabled(false);
  }

  torch::jit::Module& network_;
  // Held by reference, as is the network, so both must outlive the pass object.
  const InferenceSettings& s_;
  torch::Device device_;
};

// Runs before the crop, which would otherwise cut a wrong region out of a flow of unexpected size.
void check_flow_shape(const torch::Tensor& flow, int64_t batch, int64_t height, int64_t width) {
  TORCH_CHECK(flow.dim() == 4 && flow.size(0) == batch && flow.size(1) == 2 && flow.size(2) == height &&
                  flow.size(3) == width,
              "the flow network returned ", flow.sizes(), " where [", batch, ", 2, ", height, ", ", width,
              "] was expected");
}

}  // namespace

// Automatic iterations apply only if the variant has a default above 0; otherwise the knob is
// used, raised to at least 1. The pyramid levels knob is taken as it is.
InferenceSettings resolve_inference_settings(InferenceSettings base, int pyramid_levels_knob,
                                             bool pyramid_levels_auto, int iterations_knob,
                                             bool iterations_auto, int format_width, int format_height) {
  base.pyramid_levels =
      pyramid_levels_auto ? recommended_pyramid_levels(format_width, format_height) : pyramid_levels_knob;
  const int n = std::max(1, iterations_knob);
  const int default_iterations = variant_facts(base.variant).default_iterations;
  base.iterations = iterations_auto && default_iterations > 0 ? default_iterations : n;
  return base;
}

float output_stride(const InferenceSettings& settings) {
  return output_stride(settings.variant, settings.pyramid_levels);
}

// Needs the CPU as well as a variant whose facts allow it; in all other cases the two passes run
// one after the other.
bool passes_side_by_side(const InferenceSettings& settings) {
  return !settings.on_gpu && variant_facts(settings.variant).passes_side_by_side;
}

// Each axis is fitted to the stride on its own, so a patch can be widened in x and padded in y.
// Both directions come back as [1, 2, h, w] at the patch's unpadded size, and a direction that was
// not requested stays undefined.
PatchFlow infer_patch(torch::jit::Module& network, const InferenceSettings& settings,
                      const PatchRecord& patch, const FrameImages& frames, const DebugLog& log,
                      ProgressCounter& progress) {
  const bool want_f = settings.forward;
  const bool want_b = settings.backward;
  const int64_t frame_w = frames.current.size(3);
  const int64_t frame_h = frames.current.size(2);
  const int w = patch.width();
  const int h = patch.height();

  const float stride = output_stride(settings);
  if (settings.variant == FlowVariant::AAA) {
    log.line("output_stride: ", stride, " (pyramid_levels: ", settings.pyramid_levels, ")");
  }
  const int pad_w = stride_padding(w, stride);
  const int pad_h = stride_padding(h, stride);
  if (pad_w != 0) log.line("pad_w: ", pad_w);
  if (pad_h != 0) log.line("pad_h: ", pad_h);

  // Widen with real pixels where the frame extends far enough; replicate padding is the fallback.
  int cut_w = w;
  bool extended_x = false;
  // Widening only goes towards higher coordinates, so the patch still begins at index 0 of the
  // cut. At stride 64, a patch from 0 to 1460 in a 1920 wide frame needs 12 more columns and is
  // cut 1472 wide.
  if (pad_w > 0 && patch.start_x + w + pad_w <= frame_w) {
    cut_w = w + pad_w;
    extended_x = true;
    log.line("patch need padding, start_x: ", patch.start_x, ", patch_width: ", w, ", width:", frame_w);
  } else {
    log.line("patch needed padding, but wasn't enough image width available");
  }
  int cut_h = h;
  bool extended_y = false;
  // The same rule for rows: a patch covering all 1080 rows needs 8 more at stride 64, but 1088
  // exceeds the frame, so the cut stays at 1080 and is padded below.
  if (pad_h > 0 && patch.start_y + h + pad_h <= frame_h) {
    cut_h = h + pad_h;
    extended_y = true;
    log.line("patch need padding, start_y: ", patch.start_y, ", patch_height: ", h, ", height:", frame_h);
  } else {
    log.line("patch needed padding, but wasn't enough image height available");
  }
  auto cut = [&](const torch::Tensor& image) {
    return image.narrow(3, patch.start_x, cut_w).narrow(2, patch.start_y, cut_h).detach();
  };
  torch::Tensor c = cut(frames.current);
  torch::Tensor f = want_f ? cut(frames.forward) : torch::Tensor();
  torch::Tensor b = want_b ? cut(frames.backward) : torch::Tensor();
  log.line("patch tensor_image sizes: ", sizes_text(c));

  // Measured again on the cut size, so an axis that was widened with real pixels gets 0 here.
  const int real_pad_w = stride_padding(cut_w, stride);
  const int real_pad_h = stride_padding(cut_h, stride);
  if (real_pad_w != 0) log.line("real pad_w: ", real_pad_w);
  if (real_pad_h != 0) log.line("real pad_h: ", real_pad_h);
  // An odd amount puts the extra pixel on the far side: 5 splits into 2 and 3.
  const int pad_l = real_pad_w / 2;
  const int pad_r = real_pad_w - pad_l;
  const int pad_t = real_pad_h / 2;
  const int pad_b = real_pad_h - pad_t;
  if (real_pad_w > 0 || real_pad_h > 0) {
    log.line("Padding tensor patches (for real due to being at the boundry)");
    log.line("Padding dims: pad_l ", pad_l, ", pad_r ", pad_r, ", pad_t ", pad_t, ", pad_b ", pad_b);
    // The options list the last dimension first, so width comes before height. Rows are still in
    // host order here, so `pad_t` goes in front of row 0, the bottom of the picture.
    const auto options = F::PadFuncOptions({pad_l, pad_r, pad_t, pad_b}).mode(torch::kReplicate);
    c = F::pad(c, options);
    if (want_f) f = F::pad(f, options);
    if (want_b) b = F::pad(b, options);
  }
  log.line("padded tensor_image sizes: ", sizes_text(c));
  if (want_f) f = f.contiguous();
  if (want_b) b = b.contiguous();

  PatchFlow out;
  // Returns before any progress step, with both flows undefined.
  if (!want_f && !want_b) return out;

  const bool both = want_f && want_b;
  const bool one_pass = both && !settings.separate_inferences;
  const bool aaa = settings.variant == FlowVariant::AAA;
  torch::Tensor image1;
  torch::Tensor image2;
  if (one_pass && !aaa) {
    // Batch entry 0 pairs the current frame with the next one and entry 1 with the previous one;
    // the results are split in the same order.
    image1 = torch::cat({c, c}, 0);
    image2 = torch::cat({f, b}, 0);
  } else if (one_pass) {
    // "AAA" wants each pair as one batch entry, so the lists hold whole pairs: (c, f) and (c, b).
    // Stacking them below gives [2, 2, 3, h, w].
    image1 = torch::cat({c, f}, 0);
    image2 = torch::cat({c, b}, 0);
  } else {
    image1 = c;
    // When both directions run separately, this first pass is the forward one.
    image2 = want_f ? f : b;
  }
  log.line("concat tensor_image_time sizes: ", sizes_text(image2));
  c = c.contiguous();
  progress.step();
  auto timer = Clock::now();
  // The networks work on top-down images; host rows run bottom-up.
  image1 = image1.flip({2});
  image2 = image2.flip({2});

  torch::Tensor tensor_input;
  if (aaa) {
    tensor_input = one_pass ? torch::cat({image1.unsqueeze(0), image2.unsqueeze(0)}, 0)
                            : torch::cat({image1, image2}, 0).unsqueeze(0);
    log.line("tensor_input sizes: ", sizes_text(tensor_input));
  }

  NetworkPass pass(network, settings, frames.current.device());
  const int64_t padded_h = c.size(2);
  const int64_t padded_w = c.size(3);
  const bool two_passes = both && settings.separate_inferences;
  torch::Tensor result;
  torch::Tensor second;
  torch::Tensor second_input;
  long long first_ms = 0;
  long long second_ms = 0;
  if (two_passes) {
    // The backward pass reads nothing of the forward one; on the CPU the two may run side by side.
    const torch::Tensor image2_b = b.flip({2});
    if (aaa) second_input = torch::cat({image1, image2_b}, 0).unsqueeze(0);
    const bool side_by_side = passes_side_by_side(settings);
    // The results are read right after this call, so both callables must have finished when it
    // returns. No variable may be written by both of them.
    auto both_ways = [&](const std::function<void()>& one, const std::function<void()>& other) {
      if (side_by_side) {
        run_side_by_side(one, other);
      } else {
        one();
        other();
      }
    };
    if (pass.shares_first_image()) {
      // The current frame is encoded once for both directions; the three encodings split over the two
      // sides, then each side finishes one direction.
      c10::List<at::Tensor> current, context, next, previous;
      both_ways(
          [&] {
            context = pass.encode("context", image1);
            current = pass.encode("features", image1);
          },
          [&] {
            next = pass.encode("features", image2);
            previous = pass.encode("features", image2_b);
          });
      const long long encoded_ms = elapsed_ms(timer);
      // Needs all the encodings, since both directions read `current` and `context`; it cannot be
      // merged with the encoding step above.
      both_ways(
          [&] {
            result = pass.finish(image1, image2, current, next, context);
            first_ms = elapsed_ms(timer);
          },
          [&] {
            const auto started = Clock::now();
            second = pass.finish(image1, image2_b, current, previous, context);
            // Each direction's time includes the shared encoding. With 40 ms of encoding and 100
            // ms per finish, both report about 140 ms, so the two do not add up to the elapsed
            // time.
            second_ms = encoded_ms + elapsed_ms(started);
          });
    } else {
      both_ways(
          [&] {
            result = pass.run(image1, image2, tensor_input);
            first_ms = elapsed_ms(timer);
          },
          [&] {
            const auto started = Clock::now();
            second = pass.run(image1, image2_b, second_input);
            second_ms = elapsed_ms(started);
          });
    }
  } else {
    result = pass.run(image1, image2, tensor_input);
    first_ms = elapsed_ms(timer);
  }
  if (aaa) {
    log.line("flow_results sizes: ", sizes_text(result));
    // Removes the leading pair dimension, so that a separate "AAA" result is handled as four
    // dimensions like those of the other variants.
    if (settings.separate_inferences) result = result.squeeze(0);
  }
  const bool five_dims = aaa && !settings.separate_inferences;
  if (five_dims) {
    TORCH_CHECK(result.dim() == 5 && result.size(1) == 1, "the AAA flow network returned ", result.sizes(),
                " where [B, 1, 2, h, w] was expected");
    // The extra dimension moves the rows from axis 2 to axis 3. The flip restores host row order
    // but only moves rows; the vector values, including their vertical sign, stay as the network
    // gave them.
    result = result.flip({3});
  } else {
    result = result.flip({2});
  }
  log.line("result flow_results sizes: ", sizes_text(result));
  log.line(
      settings.separate_inferences ? "    Inference time (forward): " : "    Inference time (combined): ",
      first_ms, "ms");
  progress.step();

  if (two_passes) {
    out.forward = result.narrow(0, 0, 1);
    if (aaa) {
      log.line("tensor_input sizes: ", sizes_text(second_input));
      log.line("flow_results sizes: ", sizes_text(second));
      second = second.squeeze(0);
    }
    // The second result needs the same return to host row order as the first.
    second = second.flip({2});
    log.line("result flow_results sizes: ", sizes_text(second));
    log.line("    Inference time (backward): ", second_ms, "ms");
    progress.step();
    out.backward = second.narrow(0, 0, 1);
  } else if (one_pass) {
    out.forward = result.narrow(0, 0, 1);
    // Entry 1 is the backward pair because of the concatenation order above. Narrowing keeps the
    // batch dimension, so "AAA" still has five dimensions here and drops the leading one below.
    out.backward = result.narrow(0, 1, 1);
    if (aaa) {
      out.forward = out.forward.squeeze(0);
      out.backward = out.backward.squeeze(0);
    }
  } else {
    torch::Tensor only = result.narrow(0, 0, 1);
    if (five_dims) only = only.squeeze(0);
    (want_f ? out.forward : out.backward) = only;
  }
  if (out.forward.defined()) {
    // The expected size is the padded one, as the flow has not been cropped yet.
    check_flow_shape(out.forward, 1, padded_h, padded_w);
    log.line("flow_result_forward sizes: ", sizes_text(out.forward));
  }
  if (out.backward.defined()) {
    check_flow_shape(out.backward, 1, padded_h, padded_w);
    log.line("flow_result_backward sizes: ", sizes_text(out.backward));
  }

  if (real_pad_w > 0 || real_pad_h > 0 || extended_x || extended_y) {
    log.line("Narrowing down calculated optical flow");
    auto crop = [&](torch::Tensor& flow) {
      if (!flow.defined()) return;
      // A padded axis starts after its leading padding, a widened one at 0. The 1080 rows padded
      // to 1088 are read from row 4, and the 1472 columns keep their first 1460.
      flow = flow.narrow(3, real_pad_w > 0 ? pad_l : 0, w).narrow(2, real_pad_h > 0 ? pad_t : 0, h);
    };
    crop(out.forward);
    crop(out.backward);
    if (out.forward.defined()) log.line("narrowed flow_result_forward sizes: ", sizes_text(out.forward));
    if (out.backward.defined()) log.line("narrowed flow_result_backward sizes: ", sizes_text(out.backward));
  }
  return out;
}

}  // namespace velloran
