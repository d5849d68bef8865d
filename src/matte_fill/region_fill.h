#pragma once

#include "matte_fill/matte_work.h"

namespace velloran {

// The region-fill stage: one dirichlet::Fill over dilatedMatte solves forward u, forward v, backward u,
// backward v (the computed directions, in that order) in place in forwardWork / backwardWork.
// Throws on failure (in practice, failed allocation).
void regionFill(MatteWork& work);

}  // namespace velloran
