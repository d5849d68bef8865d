// Which vector channels the warp node reads from which input-0 split.
#pragma once

#include <map>
#include <set>
#include <string>

#include "VelloranWarp/jump_plan.h"

namespace velloran {

// "smartvector_f04_v01.p_u": distance as two zero-padded digits, p = forward pair, n = backward pair.
std::string smartVectorChannel(int distance, bool forward, bool vComponent);
// The host's motion channels: forward.u/forward.v or backward.u/backward.v.
std::string motionVectorChannel(bool forward, bool vComponent);

struct VectorRequestInputs {
  int outputMode = 1;
  int stabilizeMethod = 2;
  int vectorFormat = 0;  // 0 motion vectors, 1 smart vectors
  int reference = 1;
  int current = 1;
  int preframes = 0;   // current - reference when current > reference
  int postframes = 0;  // reference - current when current < reference
};

// Input-0 split -> names of the channels to request from it (each split once, with the union of
// what every chain reads there). Split 0 is always present, possibly with no channels. In
// smart-vector mode the current frame also gets the pair at the first jump's distance when a
// chain starting at the current frame begins with a longer jump (hold_single 0).
std::map<int, std::set<std::string>> planVectorRequests(const VectorRequestInputs& in,
                                                        const TraversalPlans& plans);

}  // namespace velloran
