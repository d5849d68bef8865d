/*
 * Builds vector stacks on the CPU while reusing storage that is already allocated. grow_stack
 * writes new fields beside the existing stack when the StackRoom shows free space there, and
 * otherwise moves to a roomier buffer. concatenate_into instead rebuilds the whole stack in
 * whichever buffer has no other holder.
 */
#include "warp_node/stack_growth.h"

#include <algorithm>
#include <vector>

namespace velloran {

namespace {

// The stack of `n` entries at element `offset` of `buffer`'s storage.
torch::Tensor stack_view(const torch::Tensor& buffer, int64_t offset, int64_t n) {
  // The offset counts from the start of the storage, not from the given tensor, so a view can
  // cover entries outside `buffer`.
  std::vector<int64_t> sizes = buffer.sizes().vec();
  sizes[0] = n;
  return buffer.as_strided(sizes, buffer.strides(), offset);
}

}  // namespace

torch::Tensor grow_stack(const torch::Tensor& stack, const torch::Tensor& fields, bool at_end,
                         StackRoom& room) {
  const int64_t entry = stack.numel() / std::max<int64_t>(stack.size(0), 1);
  const int64_t added = fields.numel();
  const bool same_kind = stack.device().is_cpu() && fields.device() == stack.device() &&
                         fields.scalar_type() == stack.scalar_type() && stack.is_contiguous() &&
                         stack.size(0) > 0 && fields.sizes().slice(1) == stack.sizes().slice(1);
  if (same_kind && room.buffer == stack.storage().data()) {
    const int64_t begin = stack.storage_offset(), end = begin + stack.numel();
    const int64_t capacity = static_cast<int64_t>(stack.storage().nbytes() / stack.element_size());
    // Only the stack at the growing edge may extend in place; an older, shorter one would
    // overwrite entries that a later stack already holds.
    const bool latest = at_end ? end == room.end : begin == room.begin;
    const bool fits = at_end ? end + added <= capacity : begin >= added;
    if (latest && fits) {
      const int64_t at = at_end ? end : begin - added;
      stack_view(stack, at, fields.size(0)).copy_(fields);
      (at_end ? room.end : room.begin) = at_end ? end + added : at;
      return stack_view(stack, at_end ? begin : at, stack.size(0) + fields.size(0));
    }
  }
  if (!same_kind) {
    room = StackRoom();
    return at_end ? torch::cat({stack, fields}, 0) : torch::cat({fields, stack}, 0);
  }
  // A new buffer with room for as many fields again on the growing side.
  const int64_t n = stack.size(0) + fields.size(0);
  std::vector<int64_t> sizes = stack.sizes().vec();
  // Growing 3 entries by 1 gives n = 4 and a buffer of 8: entries 0 to 3 are filled when growing
  // at the end, 4 to 7 when growing at the front.
  sizes[0] = 2 * n;
  torch::Tensor buffer = torch::empty(sizes, stack.options());
  const int64_t first = at_end ? 0 : n;  // entry where the grown stack starts
  torch::Tensor grown = buffer.narrow(0, first, n);
  grown.narrow(0, at_end ? 0 : fields.size(0), stack.size(0)).copy_(stack);
  grown.narrow(0, at_end ? stack.size(0) : 0, fields.size(0)).copy_(fields);
  room.buffer = buffer.storage().data();
  room.begin = first * entry;
  room.end = (first + n) * entry;
  return grown;
}

torch::Tensor concatenate_into(StackBuffers& buffers, const std::vector<torch::Tensor>& parts) {
  TORCH_CHECK(!parts.empty(), "concatenate_into: nothing to concatenate");
  const torch::Tensor& first = parts.front();
  if (!first.device().is_cpu()) return torch::cat(parts, 0);
  std::vector<int64_t> sizes = first.sizes().vec();
  sizes[0] = 0;
  for (const auto& p : parts) sizes[0] += p.size(0);
  int64_t values = 1;
  for (int64_t n : sizes) values *= n;
  for (torch::Tensor& b : buffers.buffer) {
    // The buffer's own tensor accounts for one use, so a higher count means another tensor shares
    // the storage.
    if (b.defined() && b.storage().use_count() > 1) continue;  // a stack, or a view of one, still lives here
    // A buffer that is larger than needed is kept, and only its first `values` elements are used.
    if (!b.defined() || b.scalar_type() != first.scalar_type() || b.numel() < values)
      b = torch::empty({values}, first.options());
    torch::Tensor out = b.narrow(0, 0, values).view(sizes);
    at::cat_out(out, parts, 0);
    return out;
  }
  // Reached when both buffers are still held elsewhere.
  return torch::cat(parts, 0);
}

}  // namespace velloran
