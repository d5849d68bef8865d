// Reconstruction filters for sampling, as listed in the host's filter menu.
//
// Kernels (x in source pixels; widths grow with the sampling footprint when minifying):
//   Impulse   nearest pixel, no filtering
//   Cubic     cubic B=0, C=0 (interpolating, radius 1)
//   Keys      Mitchell-Netravali B=0, C=0.5 (Catmull-Rom)       radius 2
//   Simon     B=0, C=0.75                                        radius 2
//   Rifman    B=0, C=1                                           radius 2
//   Mitchell  B=1/3, C=1/3                                       radius 2
//   Parzen    B=1, C=0 (cubic B-spline)                          radius 2
//   Notch     B=3/2, C=-1/4                                      radius 2
//   Lanczos4  sinc(x) sinc(x/2)                                  radius 2
//   Lanczos6  sinc(x) sinc(x/3)                                  radius 3
//   Sinc4     sinc(x) sinc(x/4)                                  radius 4
// Weights are normalised to sum to 1, so every filter keeps a constant image constant.
#pragma once

#include <vector>

#include "DDImage/Op.h"

namespace DD {
namespace Image {

class Filter {
 public:
  enum {
    Impulse,
    Cubic,
    Keys,
    Simon,
    Rifman,
    Mitchell,
    Parzen,
    Notch,
    Lanczos4,
    Lanczos6,
    Sinc4,
    NumFilters
  };

  Filter(int type = Cubic);
  int type() const { return type_; }
  void type(int t);
  // Prepares the kernel for the current type (call after the knob stored a new type).
  void initialize();
  bool initialized() const { return initialized_type_ == type_; }
  bool impulse() const { return type_ == Impulse; }
  // True when the filter passes through the sample values at pixel centres.
  bool interpolative() const;
  // Kernel radius in pixels at scale 1.
  float radius() const;
  // Kernel value at distance x (pixels) at scale 1; 0 outside the radius.
  float value(float x) const;
  // Adds the filter menu knob (an enumeration over NAMES stored into the filter's type).
  void knobs(Knob_Callback f, const char* name = "filter", const char* label = nullptr);
  void append(Hash& h) const;
  const char* name() const { return (type_ >= 0 && type_ < NumFilters) ? NAMES[type_] : "unknown"; }

  static const char* NAMES[];  // menu entries, nullptr-terminated
  static const char* HELP;

 private:
  int type_;
  int initialized_type_ = -1;
};

// Samples a 1-D filter kernel: weights[i] for pixel centres first + i + 0.5 around `center`, with
// the kernel stretched by `scale` (>= 1). Returns the first pixel index; weights sum to 1 (an empty
// list when no centre falls inside the support).
int filterWeights(const Filter& f, float center, float scale, std::vector<float>& weights);

}  // namespace Image
}  // namespace DD
