#pragma once
// The channels the flow node writes at a frame: red, green and blue (passed through) plus the motion channels
// of the enabled directions, or the smart-vector layers due at that frame.

#include "DDImage/ChannelSet.h"

namespace velloran {

class Velloran;

// The four channels of smart-vector layer k (p_u, p_v, n_u, n_v), created in the host's table on first use.
DD::Image::ChannelSet smart_vector_layer_channels(int k);

// The produced channel set of `node` at integer frame `frame` (uses its mode, direction and framedistance
// knobs and `first_frame`).
DD::Image::ChannelSet produced_channels(const Velloran& node, int frame);

}  // namespace velloran
