// Channels: small integers naming "layer.channel" entries of the process-wide channel table.
//
// Built-in channels and their full names:
//   1 rgba.red  2 rgba.green  3 rgba.blue  4 rgba.alpha  5 depth.Z
//   6 forward.u  7 forward.v  8 backward.u  9 backward.v
//   10 disparityL.x  11 disparityL.y  12 disparityR.x  13 disparityR.y
//   14 mask.a  15 rotopaint_mask.a  16 deep.front  17 deep.back
//   18 mask_planartrack.a  19 mask_splinewarp.a
// Channels from 20 on are created by getChannel() in the order they are first asked for; a channel
// set lists its channels in channel-number order, so creation order decides which channel of a
// layer comes first (a reader that creates "n_u" before "p_u" gets n_u first).
#pragma once

#include <cstddef>
#include <ostream>

namespace DD {
namespace Image {

enum Channel {
  Chan_Black = 0,
  Chan_Red = 1,
  Chan_Green = 2,
  Chan_Blue = 3,
  Chan_Alpha = 4,
  Chan_Z = 5,
  Chan_U = 6,
  Chan_V = 7,
  Chan_Backward_U = 8,
  Chan_Backward_V = 9,
  Chan_Stereo_Disp_Left_X = 10,
  Chan_Stereo_Disp_Left_Y = 11,
  Chan_Stereo_Disp_Right_X = 12,
  Chan_Stereo_Disp_Right_Y = 13,
  Chan_Mask = 14,
  Chan_RotoPaint_Mask = 15,
  Chan_DeepFront = 16,
  Chan_DeepBack = 17,
  Chan_Mask_PlanarTrack = 18,
  Chan_Mask_SplineWarp = 19,
  Chan_Unused = 20
};

// Finds the channel with this full name ("layer.chan"), creating it when missing. A name without a
// dot goes to the layer "other". The short names of the colour channels ("r", "red", "g", ...,
// "a", "alpha") and the bare layer-less names of the built-ins resolve to the built-in channels.
// `sort` is accepted for compatibility; channels are always grouped by their layer name.
// Returns Chan_Black for a null or empty name. Thread-safe.
Channel getChannel(const char* name, bool sort = true);
// Lookup only: Chan_Black when the name is unknown.
Channel findChannel(const char* name);
// Full "layer.chan" name; nullptr for an unknown channel (and "none" for Chan_Black).
const char* getName(Channel c);
// Layer part of the name; nullptr for an unknown channel.
const char* getLayerName(Channel c);
// Number of entries in the channel table (the highest channel number + 1).
size_t getChannelCount();

std::ostream& operator<<(std::ostream& o, Channel c);

}  // namespace Image
}  // namespace DD
