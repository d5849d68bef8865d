#pragma once
// Which frames and channel layers the flow node works with at a given output frame.
//
// Motion-vector mode reads frames t, t + 1 and t - 1. Smart-vector mode writes one layer per frame
// distance d = 2^k (k = 0 .. 6), and layer k exists only on frames where (t - first_frame) is a multiple
// of d, counted with a signed remainder so frames before the first frame follow the same rhythm.

#include <string>
#include <vector>

namespace velloran {

enum class FlowMode { motion_vectors = 0, smart_vectors = 1 };

constexpr int kSmartVectorLayerCount = 7;

// "smartvector_f01_v01" .. "smartvector_f64_v01" for k = 0 .. 6.
const char* smart_vector_layer_name(int k);

// Index k of a smart-vector layer name, or -1 when `text` is not one.
int smart_vector_layer_index(const std::string& text);

// The `framedistance` enumeration index clamped to the valid 0 .. 6.
int clamp_frame_distance_index(int framedistance);

// Whether layer k is written at integer frame `frame`.
bool smart_vector_layer_due(int k, int framedistance, int frame, int first_frame);

// The layers written at `frame`, ascending.
std::vector<int> due_smart_vector_layers(int framedistance, int frame, int first_frame);

// Number of frame-shifted copies of input 0 (`split_input(0)`).
int image_split_count(FlowMode mode, bool forward, bool backward, int framedistance);

// Frame delta of split copy `offset` of input 0 (`inputContext`).
double split_frame_delta(FlowMode mode, bool forward, bool backward, int offset);

// Number of input-0 copies one output frame actually needs (`getRequests`): the first K split offsets.
int requested_split_count(FlowMode mode, bool forward, bool backward, int framedistance, int frame,
                          int first_frame);

// Whether a smart-vector channel's full name ("smartvector_f01_v01.n_u") names an "n" channel: the
// character three places before the end.
bool is_n_channel_name(const std::string& full_name);

}  // namespace velloran
