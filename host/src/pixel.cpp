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

void Pixel::grow(unsigned z) const {
  if (values_.size() <= z) values_.resize(z + 1, 0.0f);
}

float& Pixel::operator[](Channel z) {
  grow(unsigned(z));
  return values_[size_t(z)];
}

const float& Pixel::operator[](Channel z) const {
  grow(unsigned(z));
  return values_[size_t(z)];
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
