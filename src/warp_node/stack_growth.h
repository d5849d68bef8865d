// Growing a motion-vector stack by the fields of the frames a render moved on, without copying the
// fields it already holds. A cached 1080p stabilise at 24 frames from the reference would otherwise copy
// two stacks of 24 processing-size fields (200 MB) into fresh memory on every frame.
//
// A stack grows in a buffer with room on the side it grows towards. The room is reserved, not touched:
// the system only gives memory to the pages written, so the reserve costs address space, not memory.
// StackRoom remembers which part of the buffer has been handed out in stacks; new fields are only
// written outside it, so an earlier stack (the cache's, a chain's view of one entry) never changes.
#pragma once

#include <torch/torch.h>

#include <cstdint>

namespace velloran {

struct StackRoom {
  const void* buffer = nullptr;  // data of the buffer's storage; nullptr: no buffer yet
  int64_t begin = 0, end = 0;    // elements of the buffer handed out in stacks
};

// `stack` followed by `fields` (at_end) or preceded by them, both [n, 2, h, w] of one dtype and device.
// In place when `stack` is the latest stack of the buffer `room` describes (CPU, contiguous) and the
// buffer has room on that side; otherwise in a new buffer with room for as many fields again.
torch::Tensor grow_stack(const torch::Tensor& stack, const torch::Tensor& fields, bool at_end,
                         StackRoom& room);

}  // namespace velloran
