// Render entry of the warp node: fetches the vectors and the source through the host, hands the
// stacks to the pipeline (warp_pipeline.h) and writes one of the four outputs into the whole plane.
#include <ATen/Parallel.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>

#include "DDImage/InterestRatchet.h"
#include "DDImage/Sampler.h"
#include "plugin_frame/compute_device.h"
#include "plugin_frame/debug_log.h"
#include "plugin_frame/stage_guard.h"
#include "warp_node/host_planes.h"
#include "warp_node/stmap_math.h"
#include "warp_node/vector_requests.h"
#include "warp_node/vector_stacks.h"
#include "warp_node/warp_apply.h"
#include "warp_node/warp_modes.h"
#include "warp_node/warp_node.h"
#include "warp_node/warp_pipeline.h"

namespace velloran {

using namespace DD::Image;
using Clock = std::chrono::steady_clock;

// Resamples source at the positions in stmap and returns a 1 x 4 x H x W RGBA tensor on the CPU,
// or an undefined tensor after an abort. The map holds fractions of the format, so Fw and Fh must
// belong to the source: a value of 0.5 with Fw 1920 samples at x = 960.
torch::Tensor VelloranWarp::sampleWithStmap(Iop* source, const torch::Tensor& stmap, int Fw, int Fh) {
  // The loops below read raw float pointers, so the map is brought to the CPU, to 32 bits and to
  // one gapless block, whatever device or precision it was computed in.
  auto st = stmap.to(torch::kCPU, torch::kFloat32).contiguous();
  const int64_t H = st.size(2), W = st.size(3), HW = H * W;
  // Every pixel is written below, so the buffer needs no clearing. Channels-last: a pixel's four values
  // are one store here and the packed plane they end up in takes whole rows.
  if (!sample_buffer.defined() || sample_buffer.size(2) != H || sample_buffer.size(3) != W ||
      sample_buffer.storage().use_count() > 1)
    sample_buffer =
        torch::empty({1, 4, H, W}, torch::TensorOptions().memory_format(at::MemoryFormat::ChannelsLast));
  // This is a second handle on the member's memory, not a copy, so a later call of the same size
  // may write over the result. One render calls this method at most once: read_source skips its
  // call when the Nuke path will sample the final map.
  torch::Tensor out = sample_buffer;
  Box sbox = source->requestedBox();
  // An empty requested box would leave nothing to sample, so the full box of the source is used
  // instead.
  if (sbox.w() <= 0 || sbox.h() <= 0) sbox = Box(source->x(), source->y(), source->r(), source->t());
  // One sampler per thread (a sampler serves one thread at a time); the first fetches the source plane
  // here, the others find it through the shared ratchet instead of fetching it again.
  InterestRatchet ratchet;
  {
    Sampler first(source, sbox, Mask_RGBA, &filter, static_cast<Sampler::EdgeHandling>(1), &ratchet, true,
                  false);
    first.at(sbox.x(), sbox.y(), Chan_Red);
  }
  const float* s = st.data_ptr<float>();
  // The map is stored plane by plane: the H x W horizontal values come first and the vertical ones
  // follow, so s[i] and t[i] belong to the same pixel.
  const float* t = s + HW;
  float* o = out.data_ptr<float>();
  const float fw = static_cast<float>(Fw), fh = static_cast<float>(Fh);
  // Gives each task about 16384 pixels: a width of 1920 yields 8 rows per task. The inner max
  // avoids a division by zero and the outer one keeps at least one row for very wide maps.
  const int64_t grain = std::max<int64_t>(1, 16384 / std::max<int64_t>(W, 1));
  at::parallel_for(0, H, grain, [&](int64_t row_begin, int64_t row_end) {
    Sampler sampler(source, sbox, Mask_RGBA, &filter, static_cast<Sampler::EdgeHandling>(1), &ratchet, true,
                    false);
    Pixel px(Mask_RGBA);
    px[Chan_Alpha] = 0.0f;  // values now reach every RGBA channel, so array() can be read directly
    for (int64_t r = row_begin; r < row_end; ++r) {
      if (aborted()) return;
      for (int64_t c = 0; c < W; ++c) {
        const int64_t i = r * W + c;
        const Vector2 centre(s[i] * fw, t[i] * fh);
        // The derivatives tell the filter how far the source position moves per output pixel,
        // which sets the size of its footprint. They are forward differences, so the last column
        // has no right neighbour and the last row none above; those use a step of one pixel
        // instead of reading past the map.
        const Vector2 dU =
            c + 1 < W ? Vector2((s[i + 1] - s[i]) * fw, (t[i + 1] - t[i]) * fh) : Vector2(1, 0);
        const Vector2 dV =
            r + 1 < H ? Vector2((s[i + W] - s[i]) * fw, (t[i + W] - t[i]) * fh) : Vector2(0, 1);
        sampler.sample(centre, dU, dV, px);
        const float* v = px.array();  // indexed by channel number
        // In channels-last memory the four values of pixel i sit together, starting at 4 * i. This
        // only holds because the buffer was allocated in that memory format.
        float* p = o + 4 * i;
        p[0] = v[Chan_Red];
        p[1] = v[Chan_Green];
        p[2] = v[Chan_Blue];
        p[3] = v[Chan_Alpha];
      }
    }
  });
  // A worker that sees the abort leaves its rows unwritten, and the buffer was never cleared, so a
  // partial result must not be passed on.
  if (aborted()) return torch::Tensor();
  return out;
}

// render_plane reports bad settings by throwing, and the guard turns that into a node error
// through the callback. The text goes through a "%s" format so that a percent sign in a message is
// not read as a format code.
void VelloranWarp::renderStripe(ImagePlane& plane) {
  static const StageMessages kMessages{
      "Error while warping this frame.",
      "Not enough GPU memory to warp this frame, try a lower process scale or the CPU.", "VelloranWarp: "};
  run_guarded_stage(
      kMessages, [&] { render_plane(plane); },
      [this](const std::string& message) { error("%s", message.c_str()); });
}

// The vector box, the format of input 0 and the processing size of one render.
struct VelloranWarp::Geometry {
  Box box;
  int fw = 0, fh = 0;
  ProcessingSize ps;
  torch::Device device = torch::kCPU;
};

// Renders one plane and returns true once it has been written. False means that it stopped early
// and left the plane unwritten, because of a missing input, a reference frame out of range or an
// abort. Unusable sizes and scales throw UserError instead.
bool VelloranWarp::render_plane(ImagePlane& plane) {
  const auto t0 = Clock::now();
  const DebugLog log(debug);
  const int current = current_frame();

  // 1. Entry.
  if (!node_input(0)) {
    log.line("[renderStripe] No img input connected");
    return false;
  }
  if (reference_frame < vector_first_frame || reference_frame > vector_last_frame) {
    log.line("[renderStripe] The reference frame is set to ", reference_frame,
             ", which is outside of the vector input sequence's frame range: ", vector_first_frame, "-",
             vector_last_frame, ". Will just render black.");
    warning("the reference frame %d lies outside the vector input's frame range %d-%d: the output is black",
            reference_frame, vector_first_frame, vector_last_frame);
    return false;
  }
  if (aborted()) return false;

  // 2. Geometry.
  Iop* vectors = input(0, 0);
  Geometry g;
  // The output geometry follows the vector input, not the image input: box and format both come
  // from input 0.
  g.box = Box(vectors->x(), vectors->y(), vectors->r(), vectors->t());
  const int W = g.box.w(), H = g.box.h();
  g.fw = vectors->format().width();
  g.fh = vectors->format().height();
  log.line("[renderStripe] BBox: ", W, "x", H, " at (", g.box.x(), ",", g.box.y(), ")");
  log.line("[renderStripe] Format: ", g.fw, "x", g.fh);
  log.line("[renderStripe] fx: ", g.box.x(), ", fy: ", g.box.y(), ", fr: ", g.box.r(), ", ft: ", g.box.t(),
           ", height: ", H, ", width: ", W);
  // Written as a negated comparison so that NaN, which fails every comparison, is rejected
  // together with zero and negative values.
  if (!(process_scale > 0.0f) || process_scale > 16.0f)
    throw UserError("process scale must lie between 0 (excluded) and 16, it is " +
                    std::to_string(process_scale));
  g.ps = compute_processing_size(W, H, process_scale);
  // The check is on the scaled size, so a box that is large enough at scale 1 can still be refused
  // at a small scale.
  if (g.ps.Ws < 2 || g.ps.Hs < 2)
    throw UserError("the vector box of " + std::to_string(W) + " x " + std::to_string(H) +
                    " pixels is too small to warp at process scale " + std::to_string(process_scale));
  g.device = choose_compute_device(*this, DeviceCaller::warp_render);
  // Autograd stays off until this function returns, so the tensor work below keeps no graph and no
  // intermediate results alive.
  torch::NoGradGuard no_grad;

  // 3. Layer.
  std::ostringstream layer_text;
  layer_text << plane.channels();
  const std::string layer = layer_text.str();
  log.line("[renderStripe] layer_str: ", layer);
  // Only the colour layers are warped. Any other layer is fetched from input 0 and copied
  // unchanged.
  if (layer != "rgb" && layer != "rgba") {
    log.line("[renderStripe] renderStripe for layer ", layer, " (copy straight through).");
    // The layer is fetched into a plane of its own, which lets an abort during the fetch return
    // before the output plane has been touched.
    ImagePlane through(plane.bounds(), plane.packed(), plane.channels(), plane.nComps());
    vectors->fetchPlane(through);
    if (aborted()) return false;
    plane.makeWritable();
    plane.copyIntersectionFrom(through, true);
    return true;
  }
  log.line("[renderStripe] renderStripe for layer ", layer, " (main processing).");
  log.line("[renderStripe] Processing in sequence mode");

  // 4. Mode.
  static const char* const kModeLines[] = {
      "[renderStripe] Output is warped source img", "[renderStripe] Output is STMap",
      "[renderStripe] Output is stabilized source img", "[renderStripe] Output is STMapInverse"};
  // The clamp keeps the index inside the four-entry table even if the knob holds a value outside
  // it.
  log.line(kModeLines[std::clamp(output_mode, 0, 3)]);
  log.line("[renderStripe] _preframes: ", _preframes, ", _postframes: ", _postframes);
  const bool smart = vector_format == kSmartVectors;
  // With smart vectors the number of jumps comes from the planned chains, which can cover several
  // frames at once, so the plan sizes are logged instead of the plain frame counts.
  log.line("[renderStripe] preframes: ", smart ? static_cast<int>(earlierBackwardPlan.size()) : _preframes,
           ", postframes: ", smart ? static_cast<int>(laterForwardPlan.size()) : _postframes);

  // 5-6. Identity maps and the source.
  log.line("[renderStripe] Start to retrieve current frame");
  // The identity maps are only output at the reference frame: other frames skip building them.
  const std::vector<int64_t> map_shape{1, 2, H, W};
  log.line("[renderStripe] id_px shape: ", c10::IntArrayRef(map_shape));
  log.line("[renderStripe] clean_stmap shape: ", c10::IntArrayRef(map_shape));
  Iop* source = nullptr;
  torch::Tensor tensor_image;
  // STMap modes need no image, so source stays null and tensor_image undefined there; code further
  // down may use them in the image modes only.
  if (!is_stmap_mode(output_mode) && !read_source(g, source, tensor_image, log)) return false;
  if (aborted()) return false;

  // At the reference frame nothing has moved, so the result is the unwarped image or the identity
  // map and no vectors are read.
  torch::Tensor output = current == reference_frame
                             ? reference_output(g, tensor_image, plane.nComps(), log)
                             : warped_output(g, source, tensor_image, plane.nComps(), log);
  if (!output.defined()) return false;
  write_plane(plane, output, g.box);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  log.line("===================================\nTotal time renderStripe: ", ms, "ms");
  log.line("[renderStripe] (end of renderStripe)");
  return true;
}

// Chooses the input to warp and, where needed, samples it at the vector box with an identity map.
// Returns false when no image is available or the sampling was aborted. On success tensor_image
// may still be undefined, if the Nuke path will sample later.
bool VelloranWarp::read_source(const Geometry& g, Iop*& source, torch::Tensor& tensor_image,
                               const DebugLog& log) {
  // Stabilizing without an image on input 1 works on the colour channels of the vector input.
  // getRequests makes the same choice, and the two must agree, or the render would read an input
  // that was not requested.
  const bool from_vectors = output_mode == kStabilizedSrc && !image_connected;
  if (from_vectors)
    source = input(0, 0);
  else if (node_input(1))
    source = input(1, 0);
  if (!source) return false;
  // The host sampler reads the source where the map points, so the identity read is only needed
  // for the grid-sample path and the reference frame.
  if (nuke_stmap && current_frame() != reference_frame) return true;
  const int W = g.box.w(), H = g.box.h();
  const int source_fw = source->format().width(), source_fh = source->format().height();
  log.line("[renderStripe] Creating identity STMap");
  // The map is normalised by the vector format but sampled with the source format, which scales a
  // source of another size to fit. With vectors 960 wide and a source 1920 wide, x = 480 becomes
  // 0.5 and reads the source at 960.
  auto identity =
      gridToStmap(makePixelGrid(H, W, g.box.x(), g.box.y(), torch::kCPU, torch::kFloat32), g.fw, g.fh);
  log.line("[renderStripe] stmap_tensor, shape ", identity.sizes());
  log.line("[renderStripe] Creating out_tensor, shape ", std::vector<int64_t>{1, 4, H, W});
  log.line("[renderStripe] src_iop format: ", source_fw, " x ", source_fh);
  log.line("[renderStripe] Creating interest ratchet and sampler");
  log.line("[renderStripe] Start sampling");
  tensor_image = sampleWithStmap(source, identity, source_fw, source_fh);
  if (!tensor_image.defined()) return false;
  log.line("[renderStripe] Done with identity STMap warp");
  return true;
}

// Builds the output for the reference frame: the source image fitted to the plane's channels, or
// an identity STMap.
torch::Tensor VelloranWarp::reference_output(const Geometry& g, const torch::Tensor& tensor_image,
                                             int plane_channels, const DebugLog& log) {
  cache.forget_side();
  const int W = g.box.w(), H = g.box.h();
  if (!is_stmap_mode(output_mode)) {
    log.line("[renderStripe] Output calculated image");
    auto output = fit_channels(tensor_image, plane_channels);
    log.line("[renderStripe] tensor_image (channel padded) shape: ", output.sizes());
    return output;
  }
  // Half precision is used only away from the CPU, even when the mixed precision knob is on.
  const auto precision = mixedprecision && !g.device.is_cpu() ? torch::kHalf : torch::kFloat32;
  auto clean_stmap = gridToStmap(makePixelGrid(H, W, g.box.x(), g.box.y(), g.device, precision), g.fw, g.fh);
  // The map has just two channels. Ones fill the blue channel and, for a four-channel plane, alpha
  // as well, giving 2 + 1 = 3 or 2 + 1 + 1 = 4 channels.
  auto ones = torch::ones({1, 1, H, W}, clean_stmap.options());
  log.line("[renderStripe] The current frame is the reference frame, output the clean STMap");
  auto output = torch::cat({clean_stmap, ones}, 1);
  log.line("[renderStripe] outPlane chanels size: ", plane_channels);
  if (plane_channels == 4) output = torch::cat({output, ones}, 1);
  log.line("[renderStripe] clean_stmap (channel padded) shape: ", output.sizes());
  return output;
}

// Handles each frame other than the reference: vector stacks first, then the maps, then the chosen
// output. An undefined tensor tells render_plane that the work was aborted.
torch::Tensor VelloranWarp::warped_output(const Geometry& g, Iop* source, const torch::Tensor& tensor_image,
                                          int plane_channels, const DebugLog& log) {
  const int current = current_frame();
  const bool hybrid = is_stabilize_mode(output_mode) && stabilize_method == kHybridMethod;
  // The hybrid method gets two more progress steps than the others. The count starts at 1, the
  // finished stacks make it 2, and each stage_done call adds one more.
  const int steps = hybrid ? 11 : 9;
  int step = 1;
  progressFraction(step, steps);

  // 8. Vector stacks (with the cache), then the maps.
  StackSettings s;
  s.vector_format = vector_format;
  s.reference = reference_frame;
  s.current = current;
  s.preframes = _preframes;
  s.postframes = _postframes;
  // These two flags say which chains this mode and method use. warn_missing_vectors asks the same
  // two functions, so the warning covers just what the stacks will read.
  s.reference_matching = reference_matching_needed(output_mode, stabilize_method);
  s.warp_map = warp_map_needed(output_mode, stabilize_method);
  s.use_caching = use_caching;
  s.mixedprecision = mixedprecision;
  s.cpu_render_fallback = cpu_render_fallback;
  s.cpu_fallback_memfactor = cpu_fallback_memfactor;
  warn_missing_vectors(current);
  HostVectorSource vector_source(*this, g.box, use_gpu && torch::cuda::is_available(), fetch_buffer);
  log.line("[renderStripe] Vector scaling factors: ", g.ps.sx, ", ", g.ps.sy);
  // The cache is passed by reference and carries vectors from one frame to the next, while
  // cache_invalid tells the builder that a knob change has made them stale.
  VectorStacks st = build_vector_stacks(s, plans(), g.ps, g.device, cache, cache_invalid, vector_source, log);
  if (st.aborted || aborted()) return torch::Tensor();
  progressFraction(++step, steps);

  WarpSettings w;
  w.vector_format = vector_format;
  w.output_mode = output_mode;
  w.stabilize_method = stabilize_method;
  w.current = current;
  w.reference = reference_frame;
  w.process_scale = process_scale;
  w.pre_blur = pre_blur;
  w.post_blur = post_blur;
  w.invert_iterations = invert_iterations;
  w.error_threshold = error_threshold;
  w.mask_dilate = mask_dilate;
  w.mask_smooth = mask_smooth;
  w.use_caching = use_caching;
  w.ps = g.ps;
  w.bx = g.box.x();
  w.by = g.box.y();
  w.fw = g.fw;
  w.fh = g.fh;
  // Handed to the map builder, which calls it between stages. A false result means that the user
  // aborted, so the remaining stages can be skipped.
  auto stage_done = [&] {
    progressFraction(++step, steps);
    return !aborted();
  };
  WarpMaps maps = build_warp_maps(st, w, cache.chains, stage_done, log);
  if (maps.aborted) return torch::Tensor();

  torch::Tensor output;
  if (is_stmap_mode(output_mode)) {
    // 9. STMap modes.
    output = stmap_output(maps, output_stabilize_mask, plane_channels, log);
  } else if (nuke_stmap) {
    // 10. Image modes through the host's sampler and the panel's filter.
    log.line("[renderStripe] Applying the STMap using Nuke functions");
    log.line("[renderStripe] Filter Type Index: ", filter.type());
    log.line("[renderStripe] Filter Name: ", filter.name());
    // The source's own format is passed rather than g.fw and g.fh, because the fractions in the
    // map must land on source pixels.
    output = sampleWithStmap(source, maps.stmap, source->format().width(), source->format().height());
    if (!output.defined()) return output;
    log.line("[renderStripe] tensor_image shape: ", output.sizes());
  } else {
    log.line("[renderStripe] Applying the STMap using LibTorch");
    // Image and map must be on the same device and of the same type for grid sampling. The image
    // is 32-bit on the CPU, so it moves to the map's device, and a half-precision map is widened.
    output = warp_with_stmap(tensor_image.to(maps.device), maps.stmap.to(torch::kFloat32), g.box.x(),
                             g.box.y(), g.fw, g.fh);
  }
  if (!is_stmap_mode(output_mode)) {
    output = fit_channels(output, plane_channels);
    log.line("[renderStripe] tensor_image (channel padded) shape: ", output.sizes());
  }
  // Jumps to the full count, because a path may report fewer stages than planned.
  progressFraction(steps, steps);
  return output;
}

// Warns when the vector input lacks channels this frame depends on. It only informs: the render
// goes on with zeros in their place.
void VelloranWarp::warn_missing_vectors(int current) const {
  Iop* vectors = input(0, 0);
  if (!vectors) return;
  const ChannelSet& present = vectors->channels();
  const bool before = current < reference_frame;
  // The pairs of the current frame that the chains read (the render reads missing ones as zero,
  // which leaves the image unwarped).
  const bool forward_needed = before ? warp_map_needed(output_mode, stabilize_method)
                                     : reference_matching_needed(output_mode, stabilize_method);
  // The side of the reference swaps the roles. At frame 10 with reference 20 the forward pair
  // serves the warp map and the backward pair the reference matching; at frame 30 it is the other
  // way round.
  const bool backward_needed = before ? reference_matching_needed(output_mode, stabilize_method)
                                      : warp_map_needed(output_mode, stabilize_method);
  std::string missing;
  for (bool forward : {true, false}) {
    if (!(forward ? forward_needed : backward_needed)) continue;
    for (bool v : {false, true}) {
      // Smart vectors are checked at distance 1 only, so a missing layer for a longer jump raises
      // no warning here.
      const std::string name = vector_format == kSmartVectors ? smart_vector_channel(1, forward, v)
                                                              : motion_vector_channel(forward, v);
      const Channel z = vector_format == kSmartVectors ? getChannel(name.c_str())
                        : forward                      ? (v ? Chan_V : Chan_U)
                                                       : (v ? Chan_Backward_V : Chan_Backward_U);
      // A comma goes in front of each name but the first, so two gaps read as "a, b".
      if (!present.contains(z)) missing += (missing.empty() ? "" : ", ") + name;
    }
  }
  if (missing.empty()) return;
  warning("the vector input has no %s at frame %d (missing %s): the output is not warped",
          vector_format == kSmartVectors ? "smart vectors" : "motion vectors", current, missing.c_str());
}

}  // namespace velloran
