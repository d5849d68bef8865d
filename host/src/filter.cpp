// Filter kernels. The cubic family and the 3-lobe Lanczos come from OpenImageIO's 1-D filters; the
// kernels OpenImageIO lacks (Notch, 2- and 4-lobe windowed sinc) are written out here.
#include "DDImage/Filter.h"

#include <OpenImageIO/filter.h>

#include <array>
#include <cmath>
#include <functional>
#include <memory>

#include "DDImage/Hash.h"
#include "DDImage/Knobs.h"
#include "detail/cubic_filters.h"

namespace DD {
namespace Image {

// The order is the link between a type number and its filter: the knob stores an index into this
// list and kernels() is indexed with the same number, so an entry added or moved here must move
// there too. The closing nullptr ends the list for code that walks it.
const char* Filter::NAMES[] = {"Impulse", "Cubic", "Keys",     "Simon",    "Rifman", "Mitchell",
                               "Parzen",  "Notch", "Lanczos4", "Lanczos6", "Sinc4",  nullptr};

const char* Filter::HELP =
    "Filter used when the image is resampled. Impulse takes the nearest pixel; Cubic, Keys, Simon and "
    "Rifman interpolate with increasing sharpening; Mitchell, Parzen and Notch smooth; Lanczos4, Lanczos6 "
    "and Sinc4 are windowed sinc filters of 2, 3 and 4 lobes.";

namespace {

// One filter shape: eval takes a signed distance in unscaled pixels, and radius is the distance
// beyond which it contributes nothing.
struct Kernel {
  float radius;
  std::function<float(float)> eval;
};

// Mitchell-Netravali cubic with parameters B, C.
float bc_cubic(float x, float B, float C) {
  // The kernel is symmetric, so only the distance counts. The two pieces meet at 1 with the value
  // B/6. For Notch (B=1.5) that is 0.25, and the centre is (6-3)/6 = 0.5, so samples at -1, 0 and
  // 1 add up to 1.
  x = std::fabs(x);
  if (x < 1.0f)
    return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6.0f;
  if (x < 2.0f)
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) /
           6.0f;
  return 0.0f;
}

float sinc(float x) {
  // The limit at zero is 1; dividing there would give 0/0.
  if (std::fabs(x) < 1e-6f) return 1.0f;
  const float px = float(M_PI) * x;
  return std::sin(px) / px;
}

Kernel from_oiio(const char* name, float width, float radius) {
  // std::function needs a copyable callable, so the filter is held by a shared_ptr that the lambda
  // copies. It is released through OpenImageIO's own destroy when the last copy goes.
  std::shared_ptr<OIIO::Filter1D> f(OIIO::Filter1D::create(name, width), OIIO::Filter1D::destroy);
  return Kernel{radius, [f, radius](float x) { return std::fabs(x) < radius ? (*f)(x) : 0.0f; }};
}

Kernel windowed_sinc(float lobes) {
  // The second sinc stretches its first zero out to x = lobes, so the product fades to 0 at the
  // cut instead of stopping abruptly.
  return Kernel{lobes, [lobes](float x) { return std::fabs(x) < lobes ? sinc(x) * sinc(x / lobes) : 0.0f; }};
}

const std::array<Kernel, Filter::NumFilters>& kernels() {
  // Built once, on the first call, and initialised safely even if several threads arrive together.
  // The rows follow the order of Filter::NAMES.
  static const std::array<Kernel, Filter::NumFilters> table = {{
      Kernel{0.5f, [](float x) { return std::fabs(x) <= 0.5f ? 1.0f : 0.0f; }},  // Impulse
      from_oiio("cubic", 4.0f, 1.0f),                                            // Cubic: B=0, C=0
      from_oiio("keys", 4.0f, 2.0f),                                             // B=0, C=0.5
      from_oiio("simon", 4.0f, 2.0f),                                            // B=0, C=0.75
      from_oiio("rifman", 4.0f, 2.0f),                                           // B=0, C=1
      from_oiio("mitchell", 4.0f, 2.0f),                                         // B=C=1/3
      from_oiio("bspline", 4.0f, 2.0f),                                          // B=1, C=0
      Kernel{2.0f, [](float x) { return bc_cubic(x, 1.5f, -0.25f); }},           // Notch
      windowed_sinc(2.0f),                                                       // Lanczos4
      from_oiio("lanczos3", 6.0f, 3.0f),                                         // Lanczos6
      windowed_sinc(4.0f),                                                       // Sinc4
  }};
  return table;
}

}  // namespace

// Returns false and leaves B and C untouched for types that are not of this family, such as
// Impulse or Lanczos4.
bool cubic_filter_parameters(int type, float& B, float& C) {
  // The B and C of the kernel list above; Cubic's outer piece is zero, hence its radius of 1.
  struct Parameters {
    int type;
    float B, C;
  };
  static const Parameters kCubics[] = {{Filter::Cubic, 0.0f, 0.0f},
                                       {Filter::Keys, 0.0f, 0.5f},
                                       {Filter::Simon, 0.0f, 0.75f},
                                       {Filter::Rifman, 0.0f, 1.0f},
                                       {Filter::Mitchell, 1 / 3.0f, 1 / 3.0f},
                                       {Filter::Parzen, 1.0f, 0.0f},
                                       {Filter::Notch, 1.5f, -0.25f}};
  for (const Parameters& p : kCubics)
    if (p.type == type) {
      B = p.B;
      C = p.C;
      return true;
    }
  return false;
}

Filter::Filter(int t) : type_(t) {}

void Filter::type(int t) {
  type_ = t;
}

void Filter::initialize() {
  // An unknown number, for instance from a bad script, becomes Cubic for good here. The kernel
  // table is then built ahead of the first value() call.
  if (type_ < 0 || type_ >= NumFilters) type_ = Cubic;
  kernels();
  initialized_type_ = type_;
}

bool Filter::interpolative() const {
  // These kernels are 1 at distance 0 and 0 at other whole distances, so unscaled sampling at a
  // pixel centre returns that pixel. Mitchell, Parzen and Notch are left out: their centre is
  // (6-2B)/6, for example 0.667 for Parzen.
  return type_ == Impulse || type_ == Cubic || type_ == Keys || type_ == Simon || type_ == Rifman ||
         type_ == Lanczos4 || type_ == Lanczos6 || type_ == Sinc4;
}

float Filter::radius() const {
  // Same fallback as initialize(), but without changing type_, so the lookup stays in range even
  // before initialize() has run.
  int t = (type_ >= 0 && type_ < NumFilters) ? type_ : Cubic;
  return kernels()[size_t(t)].radius;
}

float Filter::value(float x) const {
  int t = (type_ >= 0 && type_ < NumFilters) ? type_ : Cubic;
  return kernels()[size_t(t)].eval(x);
}

void Filter::knobs(Knob_Callback f, const char* name, const char* label) {
  Enumeration_knob(f, &type_, NAMES, name, label);
  Tooltip(f, HELP);
}

void Filter::append(Hash& h) const {
  h.append(type_);
}

// Returns the index of the first pixel; weights[i] belongs to pixel first + i. Pixel i has its
// centre at i + 0.5.
int filterWeights(const Filter& f, float center, float scale, std::vector<float>& weights) {
  weights.clear();
  // Enlarging keeps the kernel at its own size. Written as a negation so that a NaN scale also
  // becomes 1.
  if (!(scale >= 1.0f)) scale = 1.0f;
  if (f.impulse() && scale <= 1.0f) {
    weights.push_back(1.0f);
    return int(std::floor(center));
  }
  // A widened impulse becomes a box of the footprint's size.
  const float support = f.impulse() ? 0.5f * scale : f.radius() * scale;
  // Takes the pixels whose centres lie within the support. With center 10, radius 2 and scale 1
  // this gives ceil(7.5) = 8 to floor(11.5) = 11, at distances -1.5, -0.5, 0.5 and 1.5.
  const int first = int(std::ceil(center - support - 0.5f));
  const int last = int(std::floor(center + support - 0.5f));
  float sum = 0.0f;
  for (int i = first; i <= last; ++i) {
    float d = (float(i) + 0.5f - center) / scale;
    float w = f.impulse() ? (std::fabs(d) <= 0.5f ? 1.0f : 0.0f) : f.value(d);
    weights.push_back(w);
    sum += w;
  }
  // Dividing by a sum near zero would blow the weights up, so the nearest pixel is used alone.
  if (weights.empty() || std::fabs(sum) < 1e-8f) {
    weights.assign(1, 1.0f);
    return int(std::floor(center));
  }
  // Makes the weights add up to 1, so a flat area keeps its value.
  for (float& w : weights) w /= sum;
  return first;
}

}  // namespace Image
}  // namespace DD
