// A sparse pixel: one float per channel of `channels`, indexed by Channel.
#pragma once

#include <vector>

#include "DDImage/ChannelSet.h"

namespace DD {
namespace Image {

class InterestRatchet;

class Pixel {
 public:
  Pixel(ChannelSetInit c);
  Pixel(ChannelMask c);
  Pixel(Channel c);
  Pixel(const Pixel&) = default;
  Pixel& operator=(const Pixel&) = default;

  // Values of channels outside `channels` are kept but ignored by the samplers.
  // Inline: a sampler writes a pixel's channels on every read.
  float& operator[](Channel z) {
    grow(unsigned(z));
    return values_[size_t(z)];
  }
  const float& operator[](Channel z) const {
    grow(unsigned(z));
    return values_[size_t(z)];
  }
  // Values indexed by channel number (array()[z]).
  float* array() { return values_.data(); }
  const float* array() const { return values_.data(); }

  void set(float d);
  void erase() { set(0.0f); }
  void erase(Channel z) { (*this)[z] = 0.0f; }

  InterestRatchet* interestRatchet() const { return ratchet_; }
  void setInterestRatchet(InterestRatchet* r) { ratchet_ = r; }

  Pixel& operator+=(const Pixel& o);
  Pixel& operator-=(const Pixel& o);
  Pixel& operator*=(float d);
  Pixel& operator/=(float d) { return *this *= (1.0f / d); }
  Pixel operator+(const Pixel& o) const { return Pixel(*this) += o; }
  Pixel operator-(const Pixel& o) const { return Pixel(*this) -= o; }
  Pixel operator*(float d) const { return Pixel(*this) *= d; }
  Pixel operator/(float d) const { return Pixel(*this) /= d; }
  // this + (o - this) * t on every channel of `channels`.
  void lerp(const Pixel& o, float t);

  ChannelSet channels;

 private:
  void grow(unsigned z) const {
    if (values_.size() <= z) values_.resize(z + 1, 0.0f);
  }

  mutable std::vector<float> values_;
  InterestRatchet* ratchet_ = nullptr;
};

}  // namespace Image
}  // namespace DD
