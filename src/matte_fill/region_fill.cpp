/*
 * Checks the array sizes, then passes raw plane pointers to one solver shared by both directions,
 * since the same matte applies to every plane.
 */
#include "matte_fill/region_fill.h"

#include "matte_fill/dirichlet_fill.h"

namespace velloran {

void regionFill(MatteWork& work) {
  const int w = work.paddedWidth, h = work.paddedHeight;
  const size_t n = size_t(w) * h;
  TORCH_CHECK(work.dilatedMatte.size() == n, "regionFill: dilated matte does not match the working size ", w,
              " x ", h);
  const dirichlet::Fill solver(work.dilatedMatte.data(), w, h, 1);
  for (torch::Tensor* field : {&work.forwardWork, &work.backwardWork}) {
    if (!field->defined()) continue;
    TORCH_CHECK(field->is_contiguous() && field->numel() == int64_t(2 * n),
                "regionFill: working field must be a contiguous [2, ", h, ", ", w, "] tensor");
    float* planes = field->data_ptr<float>();
    solver.fill(planes, 1);
    // The v plane starts n floats after u, which holds only for the contiguous layout checked
    // above.
    solver.fill(planes + n, 1);
  }
}

}  // namespace velloran
