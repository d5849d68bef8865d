// Building vector stacks without fresh memory. Growing a motion-vector stack by the fields of the frames a
// render moved on, without copying the fields it already holds. A cached 1080p stabilise at 24 frames from
// the reference would otherwise copy two stacks of 24 processing-size fields (200 MB) into fresh memory on
// every frame.
//
// A stack grows in a buffer with room on the side it grows towards. The room is reserved, not touched:
// the system only gives memory to the pages written, so the reserve costs address space, not memory.
// StackRoom remembers which part of the buffer has been handed out in stacks; new fields are only
// written outside it, so an earlier stack (the cache's, a chain's view of one entry) never changes.
#pragma once

#include <torch/torch.h>

#include <cstdint>
#include <vector>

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

// The two buffers a smart-vector stack is concatenated into, in turn. Every render builds that stack anew
// from the jumps it shares with the cached one and the new ones; a fresh buffer each time faulted its pages
// in again (about 6 ms of a cached 1080p frame on 2 cores, where the copy itself takes about 1). A buffer is
// written only while nothing else holds it: the cached stack and every view of it live in the other one,
// or in memory of their own.
struct StackBuffers {
  torch::Tensor buffer[2];
};

// torch::cat(parts, 0) into a buffer of `buffers` that nothing else holds (CPU), else into a new tensor.
torch::Tensor concatenate_into(StackBuffers& buffers, const std::vector<torch::Tensor>& parts);

}  // namespace velloran
