// Which vector channels the warp node reads from which input-0 split.
#pragma once

#include <map>
#include <set>
#include <string>

#include "warp_node/jump_plan.h"

namespace velloran {

// "smartvector_f04_v01.p_u": distance as two zero-padded digits, p = forward pair, n = backward pair.
std::string smart_vector_channel(int distance, bool forward, bool vComponent);
// The host's motion channels: forward.u/forward.v or backward.u/backward.v.
std::string motion_vector_channel(bool forward, bool vComponent);

struct VectorRequestInputs {
  int output_mode = 1;
  int stabilize_method = 2;
  int vector_format = 0;  // 0 motion vectors, 1 smart vectors
  int reference = 1;
  int current = 1;
  int preframes = 0;   // current - reference when current > reference
  int postframes = 0;  // reference - current when current < reference
};

// Input-0 split -> names of the channels to request from it (each split once, with the union of
// what every chain reads there). Split 0 is always present, possibly with no channels. In
// smart-vector mode the current frame also gets the pair at the first jump's distance when a
// chain starting at the current frame begins with a longer jump (hold_single 0).
std::map<int, std::set<std::string>> plan_vector_requests(const VectorRequestInputs& in,
                                                          const TraversalPlans& plans);

}  // namespace velloran
