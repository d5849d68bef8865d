// Sampler: filtered reads of an Iop's image over a box, for warps and resampling.
//
// Coordinates are in pixel units with pixel (i, j) covering [i, i+1) x [j, j+1); its centre is
// (i + 0.5, j + 0.5). Area sampling: the footprint of a sample is spanned by the derivatives dU
// (change of source position per output pixel to the right) and dV (per output pixel upwards);
// when they are longer than a pixel the filter is widened to that footprint (an averaging
// minification), otherwise the filter interpolates at its natural width.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "DDImage/Box.h"
#include "DDImage/ChannelSet.h"
#include "DDImage/Filter.h"
#include "DDImage/Format.h"
#include "DDImage/ImagePlane.h"
#include "DDImage/InterestRatchet.h"
#include "DDImage/Pixel.h"
#include "DDImage/Vector2.h"

namespace DD {
namespace Image {

class Iop;
class InterestRatchet;

class Sampler {
 public:
  // eEdgeZero: outside the box reads 0; eEdgeClamp and eEdgeFromIop: the nearest pixel of the box.
  enum EdgeHandling { eEdgeZero, eEdgeClamp, eEdgeFromIop };

  // Reads `channels` of `iop` over `box`. With loadOnDemand the plane is fetched at the first
  // read, otherwise now. A filter of nullptr means Cubic.
  Sampler(Iop* iop, const Box& box, const ChannelSet& channels, Filter* filter = nullptr,
          EdgeHandling edges = eEdgeFromIop, InterestRatchet* ir = nullptr, bool loadOnDemand = true,
          bool needsThreadSafety = false);
  Sampler(Iop* iop, int x, int y, int r, int t, const ChannelSet& channels, Filter* filter = nullptr,
          EdgeHandling edges = eEdgeFromIop, InterestRatchet* ir = nullptr, bool loadOnDemand = true,
          bool needsThreadSafety = false);
  ~Sampler();

  Iop* iop() const { return iop_; }
  const Format& format() const;
  const ChannelSet& channels() const { return channels_; }
  Filter* filter() const { return filter_; }
  const Box& box() const { return box_; }

  // Pixel (x, y) with the edge handling applied.
  float at(int x, int y, Channel z) const;
  void at(int x, int y, Pixel& out) const;

  // Box footprint W x H centred on (cx, cy).
  void sample(float cx, float cy, float W, float H, Pixel& out) { sample(cx, cy, W, H, filter_, out); }
  void sample(float cx, float cy, float W, float H, Filter* filter, Pixel& out);
  // Footprint spanned by dU and dV around `center`.
  void sample(const Vector2& center, const Vector2& dU, const Vector2& dV, Pixel& out) {
    sample(center, dU, dV, filter_, out);
  }
  void sample(const Vector2& center, const Vector2& dU, const Vector2& dV, Filter* filter, Pixel& out);

 private:
  void load() const;
  float fetch(int x, int y, int comp) const;

  Iop* iop_;
  Box box_;
  ChannelSet channels_;
  Filter* filter_;
  Filter default_filter_;
  EdgeHandling edges_;
  InterestRatchet* ratchet_;
  mutable bool loaded_ = false;
  mutable ImagePlane plane_;
  // The loaded plane as the RGBA read of every warped pixel needs it (data is nullptr when that read
  // does not apply: zero edges, an unpacked plane, other than four components, an empty box).
  struct RgbaRead {
    const float* data = nullptr;
    long col = 0, row = 0;
    int planeX = 0, planeY = 0;
  };
  mutable RgbaRead rgba_;

 public:
  // Per-sample scratch (weights and offsets) and what a Sampler keeps between samples (its filter's
  // kernel table, the component of each requested channel); a Sampler serves one thread at a time.
  struct Scratch {
    std::vector<float> wx, wy;
    std::vector<long> ox, oy;
    // The kernel sampled finely over [0, radius], each value beside its difference to the next: one
    // tap's interpolation in one 8-byte load.
    std::vector<float> table;
    float tableRadius = 0.0f;
    float tableLast = 0.0f;  // table.size() / 2 - 2: the last sample a tap may interpolate from
    int tableType = -1;
    std::vector<std::pair<Channel, int>> channelMap;
    ChannelSet mapWanted, mapPlane;
    bool mapValid = false;
    // The map is four consecutive channels from components 0-3 (RGBA of an RGBA plane): the first
    // of them, else Chan_Black.
    Channel mapRun = Chan_Black;
    // The cubic filters' kernel as its two polynomial pieces (x^3, x^2, 1 for |x| < 1; x^3, x^2, x, 1
    // up to the radius), which the RGBA read evaluates instead of reading the table.
    bool cubic = false;
    float inner[3] = {}, outer[4] = {};
  };

 private:
  Scratch scratch_;
};

}  // namespace Image
}  // namespace DD
