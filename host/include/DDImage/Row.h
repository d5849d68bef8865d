// One scanline of float channels over columns [x, r) (for engine()-style ops).
#pragma once

#include <vector>

#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

class Iop;

class Row {
 public:
  Row(int x, int r);
  int getLeft() const { return x_; }
  int getRight() const { return r_; }
  // Pointer p such that p[x] ... p[r - 1] are the row's values of channel z (0 before written).
  const float* operator[](Channel z) const;
  float* writable(Channel z);
  void erase(Channel z);
  void erase(ChannelMask m);
  // Reads row y of `iop` over [x, r) for the channels in `m`.
  void get(Iop& iop, int y, int x, int r, ChannelMask m);
  void copy(const Row& source, ChannelMask m, int x, int r);

 private:
  std::vector<float>& buffer(Channel z) const;
  int x_, r_;
  mutable std::vector<std::vector<float>> buffers_;
};

}  // namespace Image
}  // namespace DD
