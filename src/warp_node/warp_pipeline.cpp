/*
 * Turns stacks of vector fields into the map the node samples with and packs that map as a
 * picture. build_warp_maps composes up to two chains, one per vector direction, and then takes,
 * inverts or blends them into P according to the output mode. P holds pixel positions until it is
 * brought to full size, shifted by the box origin and expressed in STMap units. The chain cache is
 * shared between renders. An aborted result carries no map, so the caller has to look at the flag
 * before passing it to stmap_output.
 */
#include "warp_node/warp_pipeline.h"

#include "plugin_frame/debug_log.h"
#include "warp_node/field_sampling.h"
#include "warp_node/gaussian_blur.h"
#include "warp_node/stmap_math.h"
#include "warp_node/warp_modes.h"

namespace velloran {

WarpMaps build_warp_maps(const VectorStacks& st, const WarpSettings& s, ChainCache& chains,
                         const StageDone& stage_done, const DebugLog& log) {
  WarpMaps out;
  out.device = st.device;
  const torch::Device device = st.device;
  const ProcessingSize& ps = s.ps;
  const bool before = s.current < s.reference;
  const bool ref_match = reference_matching_needed(s.output_mode, s.stabilize_method);
  const bool warp = warp_map_needed(s.output_mode, s.stabilize_method);

  // Blurred fields and the reference-matching chain carry over from the previous render with the cache.
  if (!s.use_caching) chains.clear();
  auto chain = [&](const torch::Tensor& stack, const std::vector<uint64_t>& ids, bool warp_chain) {
    // A stack of fewer than two fields leaves nothing to compose, so the map is the plain pixel
    // grid, which moves nothing.
    if (!stack.defined() || stack.size(0) < 2)
      return makePixelGrid(ps.Hs, ps.Ws, 0, 0, device, torch::kFloat32);
    const int64_t n = stack.size(0);
    ChainWork work;
    // The !warp_chain argument marks the reference-matching chain, the one kept between renders.
    auto map = compose_chain_cached(
        stack, ids,
        warp_chain ? warp_chain_entries(s.vector_format, s.current, s.reference, st.cache_frame, n)
                   : reference_chain_entries(s.vector_format, s.current, s.reference, st.cache_frame, n),
        s.pre_blur, !warp_chain, chains, &work);
    log.line(warp_chain ? "[renderStripe] warp map: " : "[renderStripe] reference matching map: ", work.steps,
             " steps composed, ", work.blurred, " fields blurred");
    return map;
  };
  // Returns with stmap and mask still undefined.
  auto stop = [&] {
    out.aborted = true;
    return out;
  };

  torch::Tensor Qw, Qr, P, mask;
  // Frame 3 with reference 8 takes the forward stack here and the backward stack for reference
  // matching; frame 12 swaps the two.
  if (warp) Qw = chain(before ? st.forward : st.backward, before ? st.forward_ids : st.backward_ids, true);
  // Called even if the mode skipped this map, so a run that is not aborted makes four calls in
  // every mode.
  if (!stage_done()) return stop();
  if (ref_match)
    Qr = chain(before ? st.backward : st.forward, before ? st.backward_ids : st.forward_ids, false);
  // Runs after both chains, with the ids of both stacks, and before the abort test, so stopping
  // there still trims the cache.
  chains.retain({&st.forward_ids, &st.backward_ids});
  if (!stage_done()) return stop();
  if (!is_stabilize_mode(s.output_mode)) {
    P = Qw;
  } else if (s.stabilize_method == kPrioRoundTrip) {
    P = invertPositionMap(Qw, ps.Hs, ps.Ws, s.invert_iterations);
  } else if (s.stabilize_method == kPrioReferenceMatching) {
    P = Qr;
  } else {
    // The only branch that fills mask; after the others it stays undefined and the output's blue
    // is 1.
    std::tie(P, mask) = blendHybrid(Qw, Qr, ps.Hs, ps.Ws, s.invert_iterations, s.error_threshold,
                                    s.mask_dilate, s.mask_smooth);
  }
  // Only the STMap outputs carry the split mask; an image output would pay its full-resolution resize
  // (about 28 ms a 1080p frame on 2 cores) for nothing.
  if (!is_stmap_mode(s.output_mode)) mask = torch::Tensor();
  if (!stage_done()) return stop();

  // Back to full resolution, absolute pixel indices, STMap.
  torch::Tensor distorted_stmap;
  if (s.process_scale != 1.0f) {
    log.line("[renderStripe] P_absolute shape (lowres): ", P.sizes());
    if (mask.defined()) mask = resize_mask(mask, ps.H, ps.W);
    // The fused path scales, adds the box origin and converts in one go, so the block below is
    // skipped for it. It takes float32 on the CPU only; other maps go through the separate steps.
    if (P.device().is_cpu() && P.scalar_type() == torch::kFloat32)
      distorted_stmap = upscale_to_stmap_fused(P, ps.H, ps.W, ps.sx, ps.sy, s.bx, s.by, s.fw, s.fh);
    else
      P = upscale_position_map(P, ps.H, ps.W, ps.sx, ps.sy);
  }
  if (!distorted_stmap.defined()) {
    // Moves positions from the box to the format: with an origin of (10, -5), position (0, 0)
    // becomes (10, -5). The 1 x 2 x 1 x 1 shape spreads one x and one y offset over the whole map.
    P = P +
        torch::tensor({static_cast<float>(s.bx), static_cast<float>(s.by)}, P.options()).view({1, 2, 1, 1});
    distorted_stmap = gridToStmap(P, s.fw, s.fh);
  }
  log.line("[renderStripe] distorted_stmap shape (final): ", distorted_stmap.sizes());
  // Comes after the upscale, so the radius counts full-resolution pixels, unlike pre_blur, which
  // works at processing size.
  if (s.post_blur > 0) distorted_stmap = gaussianBlurRadius(distorted_stmap, s.post_blur);
  if (!stage_done()) return stop();
  out.stmap = distorted_stmap;
  out.mask = mask;
  return out;
}

torch::Tensor stmap_output(const WarpMaps& maps, bool with_mask, int plane_channels, const DebugLog& log) {
  // The ones field lives where the map does, which after a CPU fallback is not the processing device.
  const auto ones = torch::ones({1, 1, maps.stmap.size(2), maps.stmap.size(3)},
                                torch::TensorOptions().dtype(torch::kFloat32).device(maps.stmap.device()));
  torch::Tensor blue = (maps.mask.defined() && with_mask) ? maps.mask.to(torch::kFloat32) : ones;
  log.line("[renderStripe] outPlane chanels size: ", plane_channels);
  log.line("[renderStripe] blue_channel size: ", blue.sizes());
  torch::Tensor output = torch::cat({maps.stmap.to(torch::kFloat32), blue}, 1);
  // Any count other than 4 gives three channels.
  if (plane_channels == 4) output = torch::cat({output, ones}, 1);
  log.line("[renderStripe] distorted_stmap (channel padded) shape: ", output.sizes());
  return output;
}

}  // namespace velloran
