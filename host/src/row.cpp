// Row: per-channel scanline buffers for engine()-style ops.
#include "DDImage/Row.h"

#include <algorithm>

#include "DDImage/Iop.h"

namespace DD {
namespace Image {

Row::Row(int x, int r) : x_(x), r_(r < x ? x : r) {}

std::vector<float>& Row::buffer(Channel z) const {
  if (buffers_.size() <= size_t(z)) buffers_.resize(size_t(z) + 1);
  std::vector<float>& b = buffers_[size_t(z)];
  if (b.size() != size_t(r_ - x_)) b.assign(size_t(r_ - x_), 0.0f);
  return b;
}

// The returned pointers are offset so that p[x] addresses column x.
const float* Row::operator[](Channel z) const {
  return buffer(z).data() - x_;
}
float* Row::writable(Channel z) {
  return buffer(z).data() - x_;
}

void Row::erase(Channel z) {
  std::vector<float>& b = buffer(z);
  std::fill(b.begin(), b.end(), 0.0f);
}

void Row::erase(ChannelMask m) {
  for (Channel z : m) erase(z);
}

void Row::get(Iop& iop, int y, int x, int r, ChannelMask m) {
  iop.get(y, x, r, m, *this);
}

void Row::copy(const Row& source, ChannelMask m, int x, int r) {
  for (Channel z : m) {
    const float* in = source[z];
    float* out = writable(z);
    for (int i = std::max(x, x_); i < std::min(r, r_); ++i) out[i] = in[i];
  }
}

}  // namespace Image
}  // namespace DD
