#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace DD {
namespace Image {

// A zeroed buffer of `values` floats for an image plane. Frame-sized buffers come back to a small
// pool when their last plane lets go of them, and the next plane of the same size takes one from
// there: a render allocates the same planes every frame, and fresh memory costs a page fault per page
// on top of the zeroing (with transparent huge pages, now and then a compaction stall of tens of
// milliseconds). Thread-safe.
std::shared_ptr<std::vector<float>> plane_buffer(size_t values);

}  // namespace Image
}  // namespace DD
