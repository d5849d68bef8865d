// Upstream requests of the warp node: the image source over its format, and exactly the vector
// channels the render will read from every input-0 split.
#include <iostream>

#include "plugin_frame/debug_log.h"
#include "warp_node/vector_requests.h"
#include "warp_node/warp_modes.h"
#include "warp_node/warp_node.h"

namespace velloran {

using namespace DD::Image;

namespace detail {

// The host's motion channels have fixed numbers; every other name is looked up (and created).
Channel vector_channel(const std::string& name) {
  if (name == "forward.u") return Chan_U;
  if (name == "forward.v") return Chan_V;
  if (name == "backward.u") return Chan_Backward_U;
  if (name == "backward.v") return Chan_Backward_V;
  return getChannel(name.c_str());
}

}  // namespace detail

void VelloranWarp::getRequests(const Box& box, const ChannelSet&, int count, RequestOutput& reqData) const {
  const DebugLog log(debug);
  const int current = current_frame();

  if (output_mode == kWarpedSrc || output_mode == kStabilizedSrc) {
    const int n = (output_mode == kStabilizedSrc && !image_connected) ? 0 : 1;
    const Box full(0, 0, image_format_width, image_format_height);
    if (output_mode == kWarpedSrc)
      log.line("[getRequests] Requesting image_input 1, resolution ", image_format_width, " x ",
               image_format_height);
    else
      log.line("[getRequests] Requesting image_input ", n, ", resolution ", image_format_width, " x ",
               image_format_height);
    reqData.request(input(n, 0), full, Mask_RGBA, count);
  }

  VectorRequestInputs in;
  in.output_mode = output_mode;
  in.stabilize_method = stabilize_method;
  in.vector_format = vector_format;
  in.reference = split_layout().reference;
  in.current = current;
  in.preframes = _preframes;
  in.postframes = _postframes;
  const auto requests = plan_vector_requests(in, plans());
  if (vector_format == kSmartVectors) {
    log.line("[getRequests] Sequence mode, smart vector usage");
    log.line("[getRequests] Actually doing the input requests using the collected channels");
  }
  for (const auto& [split, names] : requests) {
    ChannelSet set;
    for (const std::string& name : names) {
      set += detail::vector_channel(name);
      log.line("[getRequests] input ", split, ", channel: ", name);
    }
    reqData.request(input(0, split), box, set, count);
  }
  log.line("[getRequests] (end of getRequests)\n");
}

}  // namespace velloran
