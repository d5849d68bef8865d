/*
 * Decides which smart-vector layers are due at a frame, how many copies of input 0 that takes and
 * which frame each copy reads. The distance index is clamped before it sets a limit, so an
 * out-of-range knob acts as 0 or 6. The split functions share one numbering: offset 0 is the
 * current frame and later offsets are its neighbours.
 */
#include "flow_node/frame_cadence.h"

#include <algorithm>

namespace velloran {
namespace {

const char* const kLayerNames[kSmartVectorLayerCount] = {
    "smartvector_f01_v01", "smartvector_f02_v01", "smartvector_f04_v01", "smartvector_f08_v01",
    "smartvector_f16_v01", "smartvector_f32_v01", "smartvector_f64_v01"};

}  // namespace

const char* smart_vector_layer_name(int k) {
  if (k < 0 || k >= kSmartVectorLayerCount) return nullptr;
  return kLayerNames[k];
}

int smart_vector_layer_index(const std::string& text) {
  for (int k = 0; k < kSmartVectorLayerCount; ++k) {
    if (text == kLayerNames[k]) return k;
  }
  return -1;
}

int clamp_frame_distance_index(int framedistance) {
  return std::clamp(framedistance, 0, kSmartVectorLayerCount - 1);
}

bool smart_vector_layer_due(int k, int framedistance, int frame, int first_frame) {
  if (k < 0 || k > clamp_frame_distance_index(framedistance)) return false;
  // Widening first keeps the subtraction from overflowing int. With first_frame 1000, frame 996
  // gives -4, and -4 % 4 is 0, so layer 2 is due there too.
  const long long steps = static_cast<long long>(frame) - first_frame;
  return steps % (1LL << k) == 0;
}

std::vector<int> due_smart_vector_layers(int framedistance, int frame, int first_frame) {
  std::vector<int> layers;
  for (int k = 0; k < kSmartVectorLayerCount; ++k) {
    if (smart_vector_layer_due(k, framedistance, frame, first_frame)) layers.push_back(k);
  }
  return layers;
}

int image_split_count(FlowMode mode, bool forward, bool backward, int framedistance) {
  if (mode == FlowMode::smart_vectors) return 2 * clamp_frame_distance_index(framedistance) + 3;
  return 1 + (forward ? 1 : 0) + (backward ? 1 : 0);
}

double split_frame_delta(FlowMode mode, bool forward, bool backward, int offset) {
  if (mode == FlowMode::smart_vectors) {
    if (offset < 1 || offset > 2 * (kSmartVectorLayerCount - 1) + 2) return 0.0;
    // Offsets 1 and 2 share k = 0, 3 and 4 share k = 1, and so on; odd ones look ahead. Offset 5
    // gives k = 2 and +4, offset 6 gives -4.
    const int k = (offset - 1) / 2;
    const double distance = static_cast<double>(1 << k);
    return offset % 2 == 1 ? distance : -distance;
  }
  // With only backward enabled there is a single neighbour copy, so offset 1 has to carry the -1
  // itself.
  if (offset == 1) return forward ? 1.0 : (backward ? -1.0 : 0.0);
  if (offset == 2) return -1.0;
  return 0.0;
}

int requested_split_count(FlowMode mode, bool forward, bool backward, int framedistance, int frame,
                          int first_frame) {
  if (mode == FlowMode::motion_vectors) return image_split_count(mode, forward, backward, framedistance);
  // The cadence nests: distance 2^j is due only where every shorter distance is due too.
  int count = 3;
  // Frame 1004 with first_frame 1000 and framedistance 3 passes k = 1 and 2 and stops at 3, giving
  // 3 + 2 + 2 = 7.
  for (int k = 1; k <= clamp_frame_distance_index(framedistance); ++k) {
    if (!smart_vector_layer_due(k, framedistance, frame, first_frame)) break;
    count += 2;
  }
  return count;
}

bool is_n_channel_name(const std::string& full_name) {
  // The size test comes first because size() - 3 is unsigned and would wrap on a shorter name.
  return full_name.size() >= 3 && full_name[full_name.size() - 3] == 'n';
}

}  // namespace velloran
