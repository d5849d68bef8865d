// Render entry of the warp node: reads the source, builds the vector stacks and maps, and writes
// one of the four outputs into the whole plane.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "DDImage/InterestRatchet.h"
#include "DDImage/Sampler.h"
#include "plugin_frame/compute_device.h"
#include "warp_node/chain_cache.h"
#include "warp_node/debug_log.h"
#include "warp_node/gaussian_blur.h"
#include "warp_node/stmap_math.h"
#include "warp_node/vector_requests.h"
#include "warp_node/warp_apply.h"
#include "warp_node/warp_modes.h"
#include "warp_node/warp_node.h"

namespace velloran {

using namespace DD::Image;
using detail::debug_line;
using Clock = std::chrono::steady_clock;

namespace {

// Bad input the user can fix: its text becomes the node's error as it is.
struct WarpInputError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads vector pairs from the input-0 splits through the host, one unpacked plane per pair.
class HostVectorSource : public VectorSource {
 public:
  HostVectorSource(VelloranWarp& node, const Box& box, bool pinned)
      : node_(node), box_(box), pinned_(pinned) {}

  torch::Tensor fetch(const std::vector<FetchItem>& items) override {
    const int64_t W = box_.w(), H = box_.h();
    // Every pair is copied below, or zeroed where the host has no plane or channel for it.
    auto batch = torch::empty({static_cast<int64_t>(items.size()), 2, H, W},
                              torch::TensorOptions().dtype(torch::kFloat32).pinned_memory(pinned_));
    for (size_t i = 0; i < items.size(); ++i) {
      const FetchItem& it = items[i];
      Channel pair[2];
      if (it.distance == 0) {
        pair[0] = it.forward ? Chan_U : Chan_Backward_U;
        pair[1] = it.forward ? Chan_V : Chan_Backward_V;
      } else {
        pair[0] = getChannel(smart_vector_channel(it.distance, it.forward, false).c_str());
        pair[1] = getChannel(smart_vector_channel(it.distance, it.forward, true).c_str());
      }
      ChannelSet set;
      set += pair[0];
      set += pair[1];
      torch::Tensor entry = batch[static_cast<int64_t>(i)];
      Iop* op = node_.input(0, it.split);
      ImagePlane plane(box_, false, set, 2);
      if (op) op->fetchPlane(plane);
      if (node_.aborted()) return torch::Tensor();
      const float* data = op ? plane.readable() : nullptr;
      for (int c = 0; c < 2; ++c) {
        const int z = data ? plane.chanNo(pair[c]) : -1;
        float* dst = entry[c].data_ptr<float>();
        if (z < 0) {
          std::fill(dst, dst + H * W, 0.0f);
          continue;
        }
        for (int64_t row = 0; row < H; ++row) {
          const float* src = data + plane.offset(box_.x(), box_.y() + static_cast<int>(row), z);
          if (plane.colStride() == 1) {
            std::memcpy(dst + row * W, src, sizeof(float) * W);
          } else {
            for (int64_t x = 0; x < W; ++x) dst[row * W + x] = src[x * plane.colStride()];
          }
        }
      }
      if (!torch::isfinite(entry).all().item<bool>())
        throw WarpInputError("the vectors of frame " + std::to_string(it.frame) +
                             " contain NaN or infinite values");
    }
    return batch;
  }

 private:
  VelloranWarp& node_;
  Box box_;
  bool pinned_;
};

// Copies [1, C, H, W] (C = R, G, B[, A]) over `box` into the plane, within the plane's box.
void writePlane(ImagePlane& plane, const torch::Tensor& out, const Box& box) {
  // [C, H, W] rows are read contiguously and written with the plane's strides (packed or not).
  auto chw = out.squeeze(0).detach().to(torch::kCPU, torch::kFloat32).contiguous();
  const int64_t C = chw.size(0), H = chw.size(1), W = chw.size(2);
  const float* src = chw.data_ptr<float>();
  plane.makeWritable();
  float* dst = plane.writable();
  const Box pb = plane.bounds();
  const int x0 = std::max(pb.x(), box.x()), x1 = std::min(pb.r(), box.r());
  const int y0 = std::max(pb.y(), box.y()), y1 = std::min(pb.t(), box.t());
  if (x1 <= x0) return;
  const int64_t colStride = plane.colStride();
  for (int64_t c = 0; c < C; ++c) {
    const int z = plane.chanNo(static_cast<Channel>(Chan_Red + c));
    if (z < 0) continue;
    for (int y = y0; y < y1; ++y) {
      const float* s = src + (c * H + (y - box.y())) * W + (x0 - box.x());
      float* d = dst + plane.offset(x0, y, z);
      for (int x = 0; x < x1 - x0; ++x) d[x * colStride] = s[x];
    }
  }
}

}  // namespace

torch::Tensor VelloranWarp::sampleWithStmap(Iop* source, const torch::Tensor& stmap, int Fw, int Fh) {
  auto st = stmap.to(torch::kCPU, torch::kFloat32).contiguous();
  const int64_t H = st.size(2), W = st.size(3), HW = H * W;
  auto out = torch::empty({1, 4, H, W});  // every pixel is written below
  Box sbox = source->requestedBox();
  if (sbox.w() <= 0 || sbox.h() <= 0) sbox = Box(source->x(), source->y(), source->r(), source->t());
  InterestRatchet ratchet;
  Sampler sampler(source, sbox, Mask_RGBA, &filter, static_cast<Sampler::EdgeHandling>(1), &ratchet, true,
                  false);
  const float* s = st.data_ptr<float>();
  const float* t = s + HW;
  float* o = out.data_ptr<float>();
  Pixel px(Mask_RGBA);
  const Channel rgba[4] = {Chan_Red, Chan_Green, Chan_Blue, Chan_Alpha};
  px[Chan_Alpha] = 0.0f;  // values now reach every RGBA channel, so array() can be read directly
  for (int64_t r = 0; r < H; ++r) {
    if (aborted()) return torch::Tensor();
    for (int64_t c = 0; c < W; ++c) {
      const int64_t i = r * W + c;
      const Vector2 centre(s[i] * Fw, t[i] * Fh);
      const Vector2 dU = c + 1 < W ? Vector2((s[i + 1] - s[i]) * Fw, (t[i + 1] - t[i]) * Fh) : Vector2(1, 0);
      const Vector2 dV = r + 1 < H ? Vector2((s[i + W] - s[i]) * Fw, (t[i + W] - t[i]) * Fh) : Vector2(0, 1);
      sampler.sample(centre, dU, dV, px);
      const float* v = px.array();  // indexed by channel number
      for (int k = 0; k < 4; ++k) o[k * HW + i] = v[rgba[k]];
    }
  }
  return out;
}

void VelloranWarp::renderStripe(ImagePlane& plane) {
  try {
    render_plane(plane);
  } catch (const WarpInputError& e) {
    std::cout << "VelloranWarp: " << e.what() << std::endl;
    error("%s", e.what());
  } catch (const std::exception& e) {
    const std::string text = e.what();
    const char* message =
        text.find("CUDA out of memory") != std::string::npos
            ? "Not enough GPU memory to warp this frame, try a lower process scale or the CPU."
            : "Error while warping this frame.";
    std::cout << message << "\n" << text << std::endl;
    error("%s", message);
  }
}

bool VelloranWarp::render_plane(ImagePlane& plane) {
  const auto t0 = Clock::now();
  std::ostream* log = debug ? &std::cout : nullptr;
  const int current = current_frame();
  const int reference = reference_frame;

  // 1. Entry.
  if (!node_input(0)) {
    debug_line(log, "[renderStripe] No img input connected");
    return false;
  }
  if (reference < vector_first_frame || reference > vector_last_frame) {
    debug_line(log, "[renderStripe] The reference frame is set to ", reference,
               ", which is outside of the vector input sequence's frame range: ", vector_first_frame, "-",
               vector_last_frame, ". Will just render black.");
    return false;
  }
  if (aborted()) return false;

  // 2. Geometry.
  Iop* vectors = input(0, 0);
  const Box box(vectors->x(), vectors->y(), vectors->r(), vectors->t());
  const int bx = box.x(), by = box.y(), W = box.w(), H = box.h();
  const int fw = vectors->format().width(), fh = vectors->format().height();
  debug_line(log, "[renderStripe] BBox: ", W, "x", H, " at (", bx, ",", by, ")");
  debug_line(log, "[renderStripe] Format: ", fw, "x", fh);
  debug_line(log, "[renderStripe] fx: ", bx, ", fy: ", by, ", fr: ", box.r(), ", ft: ", box.t(),
             ", height: ", H, ", width: ", W);
  if (!(process_scale > 0.0f) || process_scale > 16.0f)
    throw WarpInputError("process scale must lie between 0 (excluded) and 16, it is " +
                         std::to_string(process_scale));
  const ProcessingSize ps = compute_processing_size(W, H, process_scale);
  if (ps.Ws < 2 || ps.Hs < 2)
    throw WarpInputError("the vector box of " + std::to_string(W) + " x " + std::to_string(H) +
                         " pixels is too small to warp at process scale " + std::to_string(process_scale));
  torch::Device device = choose_compute_device(*this, DeviceCaller::warp_render);
  torch::NoGradGuard noGrad;

  // 3. Layer.
  std::ostringstream layerText;
  layerText << plane.channels();
  const std::string layer = layerText.str();
  debug_line(log, "[renderStripe] layer_str: ", layer);
  if (layer != "rgb" && layer != "rgba") {
    debug_line(log, "[renderStripe] renderStripe for layer ", layer, " (copy straight through).");
    ImagePlane through(plane.bounds(), plane.packed(), plane.channels(), plane.nComps());
    vectors->fetchPlane(through);
    if (aborted()) return false;
    plane.makeWritable();
    plane.copyIntersectionFrom(through, true);
    return true;
  }
  debug_line(log, "[renderStripe] renderStripe for layer ", layer, " (main processing).");
  debug_line(log, "[renderStripe] Processing in sequence mode");

  // 4. Mode.
  static const char* const kModeLines[] = {
      "[renderStripe] Output is warped source img", "[renderStripe] Output is STMap",
      "[renderStripe] Output is stabilized source img", "[renderStripe] Output is STMapInverse"};
  debug_line(log, kModeLines[std::clamp(output_mode, 0, 3)]);
  debug_line(log, "[renderStripe] _preframes: ", _preframes, ", _postframes: ", _postframes);
  const bool smart = vector_format == kSmartVectors;
  debug_line(log,
             "[renderStripe] preframes: ", smart ? static_cast<int>(earlierBackwardPlan.size()) : _preframes,
             ", postframes: ", smart ? static_cast<int>(laterForwardPlan.size()) : _postframes);

  // 5. Identity maps.
  debug_line(log, "[renderStripe] Start to retrieve current frame");
  const bool half = mixedprecision && !device.is_cpu();
  const auto precision = half ? torch::kHalf : torch::kFloat32;
  auto id_px = makePixelGrid(H, W, bx, by, device, precision);
  debug_line(log, "[renderStripe] id_px shape: ", id_px.sizes());
  auto clean_stmap = gridToStmap(id_px, fw, fh);
  debug_line(log, "[renderStripe] clean_stmap shape: ", clean_stmap.sizes());
  auto ones = torch::ones({1, 1, H, W}, torch::TensorOptions().dtype(precision).device(device));
  const int planeChannels = plane.nComps();

  // 6. Source.
  const bool imageMode = !is_stmap_mode(output_mode);
  Iop* source = nullptr;
  int sourceFw = 0, sourceFh = 0;
  torch::Tensor tensor_image;
  if (imageMode) {
    const bool fromVectors = output_mode == kStabilizedSrc && !image_connected;
    if (fromVectors)
      source = input(0, 0);
    else if (node_input(1))
      source = input(1, 0);
    if (!source) return false;
    sourceFw = source->format().width();
    sourceFh = source->format().height();
    if (!nuke_stmap || current == reference) {
      debug_line(log, "[renderStripe] Creating identity STMap");
      auto identity = gridToStmap(makePixelGrid(H, W, bx, by, torch::kCPU, torch::kFloat32), fw, fh);
      debug_line(log, "[renderStripe] stmap_tensor, shape ", identity.sizes());
      debug_line(log, "[renderStripe] Creating out_tensor, shape ", std::vector<int64_t>{1, 4, H, W});
      debug_line(log, "[renderStripe] src_iop format: ", sourceFw, " x ", sourceFh);
      debug_line(log, "[renderStripe] Creating interest ratchet and sampler");
      debug_line(log, "[renderStripe] Start sampling");
      tensor_image = sampleWithStmap(source, identity, sourceFw, sourceFh);
      if (!tensor_image.defined()) return false;
      debug_line(log, "[renderStripe] Done with identity STMap warp");
    }
  }
  if (aborted()) return false;

  torch::Tensor output;
  auto finish = [&] {
    writePlane(plane, output, box);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    debug_line(log, "===================================\nTotal time renderStripe: ", ms, "ms");
    if (log) std::cout << "[renderStripe] (end of renderStripe)\n" << std::flush;
    return true;
  };

  // 7. Reference frame.
  if (current == reference) {
    cache.side = -1;
    cache.valid = false;
    if (!imageMode) {
      debug_line(log, "[renderStripe] The current frame is the reference frame, output the clean STMap");
      output = torch::cat({clean_stmap, ones}, 1);
      debug_line(log, "[renderStripe] outPlane chanels size: ", planeChannels);
      if (planeChannels == 4) output = torch::cat({output, ones}, 1);
      debug_line(log, "[renderStripe] clean_stmap (channel padded) shape: ", output.sizes());
    } else {
      debug_line(log, "[renderStripe] Output calculated image");
      output = fit_channels(tensor_image, planeChannels, torch::ones({1, 1, H, W}));
      debug_line(log, "[renderStripe] tensor_image (channel padded) shape: ", output.sizes());
    }
    return finish();
  }

  // 8. Vector stacks (with the cache), then the maps.
  const bool refMatch = reference_matching_needed(output_mode, stabilize_method);
  const bool warp = warp_map_needed(output_mode, stabilize_method);
  const bool hybrid = is_stabilize_mode(output_mode) && stabilize_method == kHybridMethod;
  const int steps = hybrid ? 11 : 9;
  int step = 1;
  progressFraction(step, steps);
  StackSettings s;
  s.vector_format = vector_format;
  s.reference = reference;
  s.current = current;
  s.preframes = _preframes;
  s.postframes = _postframes;
  s.reference_matching = refMatch;
  s.warp_map = warp;
  s.use_caching = use_caching;
  s.mixedprecision = mixedprecision;
  s.cpu_render_fallback = cpu_render_fallback;
  s.cpu_fallback_memfactor = cpu_fallback_memfactor;
  HostVectorSource vectorSource(*this, box, use_gpu && torch::cuda::is_available());
  debug_line(log, "[renderStripe] Vector scaling factors: ", ps.sx, ", ", ps.sy);
  VectorStacks st = build_vector_stacks(s, plans(), ps, device, cache, cache_invalid, vectorSource, log);
  if (st.aborted || aborted()) return false;
  device = st.device;
  progressFraction(++step, steps);

  const bool before = current < reference;
  // Blurred fields and the reference-matching chain carry over from the previous render with the cache.
  if (!use_caching) cache.chains.clear();
  auto chain = [&](const torch::Tensor& stack, const std::vector<uint64_t>& ids, bool warpChain) {
    if (!stack.defined() || stack.size(0) < 2)
      return makePixelGrid(ps.Hs, ps.Ws, 0, 0, device, torch::kFloat32);
    const int64_t n = stack.size(0);
    ChainWork work;
    auto map = compose_chain_cached(
        stack, ids,
        warpChain ? warp_chain_entries(vector_format, current, reference, st.cache_frame, n)
                  : reference_chain_entries(vector_format, current, reference, st.cache_frame, n),
        pre_blur, !warpChain, cache.chains, &work);
    debug_line(log, warpChain ? "[renderStripe] warp map: " : "[renderStripe] reference matching map: ",
               work.steps, " steps composed, ", work.blurred, " fields blurred");
    return map;
  };
  torch::Tensor Qw, Qr, P, mask;
  if (warp) Qw = chain(before ? st.forward : st.backward, before ? st.forward_ids : st.backward_ids, true);
  progressFraction(++step, steps);
  if (aborted()) return false;
  if (refMatch)
    Qr = chain(before ? st.backward : st.forward, before ? st.backward_ids : st.forward_ids, false);
  cache.chains.retain({&st.forward_ids, &st.backward_ids});
  progressFraction(++step, steps);
  if (aborted()) return false;
  if (!is_stabilize_mode(output_mode)) {
    P = Qw;
  } else if (stabilize_method == kPrioRoundTrip) {
    P = invertPositionMap(Qw, ps.Hs, ps.Ws, invert_iterations);
  } else if (stabilize_method == kPrioReferenceMatching) {
    P = Qr;
  } else {
    std::tie(P, mask) =
        blendHybrid(Qw, Qr, ps.Hs, ps.Ws, invert_iterations, error_threshold, mask_dilate, mask_smooth);
  }
  progressFraction(++step, steps);
  if (aborted()) return false;

  // Back to full resolution, absolute pixel indices, STMap.
  if (process_scale != 1.0f) {
    debug_line(log, "[renderStripe] P_absolute shape (lowres): ", P.sizes());
    P = upscale_position_map(P, H, W, ps.sx, ps.sy);
    if (mask.defined()) mask = resize_mask(mask, H, W);
  }
  P = P + torch::tensor({static_cast<float>(bx), static_cast<float>(by)}, P.options()).view({1, 2, 1, 1});
  auto distorted_stmap = gridToStmap(P, fw, fh);
  debug_line(log, "[renderStripe] distorted_stmap shape (final): ", distorted_stmap.sizes());
  if (post_blur > 0) distorted_stmap = gaussianBlurRadius(distorted_stmap, post_blur);
  progressFraction(++step, steps);
  if (aborted()) return false;

  if (!imageMode) {
    // 9. STMap modes.
    torch::Tensor blue = (mask.defined() && output_stabilize_mask) ? mask : ones;
    debug_line(log, "[renderStripe] outPlane chanels size: ", planeChannels);
    debug_line(log, "[renderStripe] blue_channel size: ", blue.sizes());
    output = torch::cat({distorted_stmap.to(torch::kFloat32), blue.to(torch::kFloat32)}, 1);
    if (planeChannels == 4) output = torch::cat({output, ones.to(torch::kFloat32)}, 1);
    debug_line(log, "[renderStripe] distorted_stmap (channel padded) shape: ", output.sizes());
  } else {
    // 10. Image modes.
    if (nuke_stmap) {
      debug_line(log, "[renderStripe] Applying the STMap using Nuke functions");
      debug_line(log, "[renderStripe] Filter Type Index: ", filter.type());
      debug_line(log, "[renderStripe] Filter Name: ", filter.name());
      output = sampleWithStmap(source, distorted_stmap, sourceFw, sourceFh);
      if (!output.defined()) return false;
      debug_line(log, "[renderStripe] tensor_image shape: ", output.sizes());
    } else {
      debug_line(log, "[renderStripe] Applying the STMap using LibTorch");
      output = warp_with_stmap(tensor_image.to(device), distorted_stmap.to(torch::kFloat32), bx, by, fw, fh);
    }
    output = fit_channels(output, planeChannels, torch::ones({1, 1, H, W}, output.options()));
    debug_line(log, "[renderStripe] tensor_image (channel padded) shape: ", output.sizes());
  }
  progressFraction(steps, steps);
  return finish();
}

}  // namespace velloran
