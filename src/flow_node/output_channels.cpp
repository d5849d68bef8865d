/*
 * Builds the node's output channel set from its mode, using the same cadence rule that decides
 * which smart-vector layers are due.
 */
#include "flow_node/output_channels.h"

#include <string>

#include "DDImage/Channel.h"
#include "flow_node/Velloran.h"
#include "flow_node/frame_cadence.h"

namespace velloran {

using namespace DD::Image;

ChannelSet smart_vector_layer_channels(int k) {
  ChannelSet set;
  // k must lie in 0 .. 6: outside it the name is a null pointer, which std::string cannot take.
  const std::string layer = smart_vector_layer_name(k);
  for (const char* channel : {".p_u", ".p_v", ".n_u", ".n_v"}) set += getChannel((layer + channel).c_str());
  return set;
}

ChannelSet produced_channels(const Velloran& node, int frame) {
  ChannelSet set(Mask_RGB);
  if (node.mode == 1) {
    for (int k : due_smart_vector_layers(node.framedistance, frame, node.first_frame)) {
      set += smart_vector_layer_channels(k);
    }
    return set;
  }
  if (node.forward) set += Mask_MoVecForward;
  if (node.backward) set += Mask_MoVecBackward;
  return set;
}

}  // namespace velloran
