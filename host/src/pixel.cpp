// Pixel values and the interest ratchet's plane store.
#include "DDImage/Pixel.h"
#include "DDImage/InterestRatchet.h"
#include "detail/ratchet_store.h"

namespace DD {
namespace Image {

Pixel::Pixel(ChannelSetInit c) : channels(c) {
  grow(unsigned(channels.last()));
}
Pixel::Pixel(ChannelMask c) : channels(c) {
  grow(unsigned(channels.last()));
}
Pixel::Pixel(Channel c) : channels(c) {
  grow(unsigned(c));
}

void Pixel::set(float d) {
  for (Channel z : channels) (*this)[z] = d;
}

Pixel& Pixel::operator+=(const Pixel& o) {
  for (Channel z : channels) (*this)[z] += o[z];
  return *this;
}
Pixel& Pixel::operator-=(const Pixel& o) {
  for (Channel z : channels) (*this)[z] -= o[z];
  return *this;
}
Pixel& Pixel::operator*=(float d) {
  for (Channel z : channels) (*this)[z] *= d;
  return *this;
}
void Pixel::lerp(const Pixel& o, float t) {
  for (Channel z : channels) (*this)[z] += (o[z] - (*this)[z]) * t;
}

InterestRatchet::InterestRatchet() : store_(new Store) {}
InterestRatchet::~InterestRatchet() = default;

}  // namespace Image
}  // namespace DD
