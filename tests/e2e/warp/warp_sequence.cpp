// Test helper for the warp node's end-to-end cases.
//
//   warp_sequence generate DIR FORMAT
//       writes DIR/seq.0001.exr ... seq.0012.exr (64 x 48): RGBA of a smooth pattern moving by
//       (kA, kB) pixels per frame, with its exact vectors: FORMAT "motion" (forward.u/v,
//       backward.u/v) or "smart" (smartvector_fNN_v01 layers on every NN-th frame from frame 1,
//       NN up to 4; p = negated forward motion, n = negated backward motion).
//   warp_sequence check KIND FILE FRAME REFERENCE [SOURCE_FRAME]
//       compares a rendered file with what it must hold, away from the borders:
//         image     RGBA equals the pattern of SOURCE_FRAME (tolerance kImageTolerance)
//         source    the same, exactly (tolerance 1e-4): the reference frame passes its source through
//         identity  RG is the identity STMap, B is 1 (tolerance 1e-6)
//         stmap     RG is the warp STMap from FRAME to REFERENCE (tolerance kStmapTolerance)
//   warp_sequence apply STMAP_FILE WARPED_FILE SOURCE_FRAME
//       applies the STMap to the pattern of SOURCE_FRAME through the host's Sampler (Keys filter)
//       and compares with WARPED_FILE (tolerance 1e-4).
// Host rows run bottom-up: host row y is file row H - 1 - y.
#include <OpenImageIO/imageio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "DDImage/Filter.h"
#include "DDImage/PlanarIop.h"
#include "DDImage/Sampler.h"
#include "vhost/Engine.h"

namespace {

using namespace DD::Image;

const int kW = 64, kH = 48, kFrames = 12;
const float kA = 1.25f, kB = -0.75f;
const float kImageTolerance = 0.03f;  // Keys resampling of the pattern (wavelengths >= 13 px)
const float kStmapTolerance = 2e-4f;  // s, t units: about 0.01 px
const int kMargin = 10;               // pixels left out at every border (the shift reaches 8.75 px)

float pattern(int c, float x, float y, float t) {
  const float X = x + 0.5f - kA * t, Y = y + 0.5f - kB * t;
  const float k = 2.0f * static_cast<float>(M_PI);
  switch (c) {
    case 0:
      return 0.5f + 0.25f * std::sin(k * X / 23.0f) + 0.2f * std::cos(k * Y / 17.0f);
    case 1:
      return 0.5f + 0.3f * std::sin(k * (X + Y) / 29.0f);
    case 2:
      return 0.4f + 0.2f * std::cos(k * X / 13.0f) * std::sin(k * Y / 19.0f);
    default:
      return 1.0f;
  }
}

int fail(const std::string& what) {
  std::fprintf(stderr, "warp_sequence: %s\n", what.c_str());
  return 1;
}

int generate(const std::string& dir, const std::string& format) {
  const bool smart = format == "smart";
  for (int t = 1; t <= kFrames; ++t) {
    std::vector<std::string> names = {"R", "G", "B", "A"};
    std::vector<float> values;  // per vector channel: constant
    if (!smart) {
      names.insert(names.end(), {"forward.u", "forward.v", "backward.u", "backward.v"});
      values = {kA, kB, -kA, -kB};
    } else {
      for (int d = 1; d <= 4; d *= 2) {
        if ((t - 1) % d != 0) continue;
        char layer[32];
        std::snprintf(layer, sizeof layer, "smartvector_f%02d_v01.", d);
        for (const char* s : {"p_u", "p_v", "n_u", "n_v"}) names.push_back(std::string(layer) + s);
        values.insert(values.end(), {-kA * d, -kB * d, kA * d, kB * d});
      }
    }
    const int n = static_cast<int>(names.size());
    std::vector<float> pixels(static_cast<size_t>(kW) * kH * n);
    for (int row = 0; row < kH; ++row) {
      const int y = kH - 1 - row;
      for (int x = 0; x < kW; ++x) {
        float* p = &pixels[(static_cast<size_t>(row) * kW + x) * n];
        for (int c = 0; c < 4; ++c) p[c] = pattern(c, x, y, t);
        for (int c = 4; c < n; ++c) p[c] = values[c - 4];
      }
    }
    char file[4096];
    std::snprintf(file, sizeof file, "%s/seq.%04d.exr", dir.c_str(), t);
    OIIO::ImageSpec spec(kW, kH, n, OIIO::TypeDesc::FLOAT);
    spec.channelnames = names;
    spec.alpha_channel = 3;
    auto out = OIIO::ImageOutput::create(file);
    if (!out || !out->open(file, spec) || !out->write_image(OIIO::TypeDesc::FLOAT, pixels.data()))
      return fail(std::string("cannot write ") + file);
    out->close();
  }
  return 0;
}

// Reads channels `names` of a file into host order: value(c, x, y).
struct Image {
  int w = 0, h = 0;
  std::vector<float> data;  // [c][y][x]
  float at(int c, int x, int y) const { return data[(static_cast<size_t>(c) * h + y) * w + x]; }
};

bool readImage(const std::string& file, std::vector<std::string> names, Image& img, std::string& err) {
  auto in = OIIO::ImageInput::open(file);
  if (!in) {
    err = "cannot read " + file;
    return false;
  }
  const OIIO::ImageSpec& spec = in->spec();
  std::vector<float> all(static_cast<size_t>(spec.width) * spec.height * spec.nchannels);
  in->read_image(0, 0, 0, spec.nchannels, OIIO::TypeDesc::FLOAT, all.data());
  img.w = spec.width;
  img.h = spec.height;
  img.data.assign(names.size() * spec.width * spec.height, 0.0f);
  for (size_t c = 0; c < names.size(); ++c) {
    int idx = spec.channelindex(names[c]);
    if (idx < 0) {
      err = file + " has no channel " + names[c];
      return false;
    }
    for (int row = 0; row < spec.height; ++row)
      for (int x = 0; x < spec.width; ++x)
        img.data[(c * spec.height + (spec.height - 1 - row)) * spec.width + x] =
            all[(static_cast<size_t>(row) * spec.width + x) * spec.nchannels + idx];
  }
  return true;
}

int check(const std::string& kind, const std::string& file, int frame, int reference, int sourceFrame) {
  Image img;
  std::string err;
  const bool image = kind == "image" || kind == "source";
  if (!readImage(
          file,
          image ? std::vector<std::string>{"R", "G", "B", "A"} : std::vector<std::string>{"R", "G", "B"}, img,
          err))
    return fail(err);
  if (img.w != kW || img.h != kH) return fail(file + " is not 64 x 48");
  float worst = 0;
  for (int y = kMargin; y < kH - kMargin; ++y)
    for (int x = kMargin; x < kW - kMargin; ++x) {
      float expected[4];
      if (image) {
        for (int c = 0; c < 4; ++c) expected[c] = pattern(c, x, y, static_cast<float>(sourceFrame));
      } else {
        const float shift = kind == "stmap" ? static_cast<float>(frame - reference) : 0.0f;
        expected[0] = (x - kA * shift + 0.5f) / kW;
        expected[1] = (y - kB * shift + 0.5f) / kH;
        expected[2] = 1.0f;
      }
      for (int c = 0; c < (image ? 4 : 3); ++c)
        worst = std::max(worst, std::abs(img.at(c, x, y) - expected[c]));
    }
  const float tolerance = kind == "image"    ? kImageTolerance
                          : kind == "source" ? 1e-4f
                          : kind == "stmap"  ? kStmapTolerance
                                             : 1e-6f;
  std::printf("%s: %s at frame %d, largest difference %g (tolerance %g)\n", file.c_str(), kind.c_str(), frame,
              worst, tolerance);
  return worst <= tolerance ? 0 : fail(file + ": " + kind + " differs by " + std::to_string(worst));
}

// The pattern of one frame as a host image op, for the host's Sampler.
class PatternOp : public PlanarIop {
 public:
  explicit PatternOp(Node* n) : PlanarIop(n) { inputs(0); }
  const char* Class() const override { return "WarpSequencePattern"; }
  const char* node_help() const override { return ""; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void _validate(bool) override {
    info_.setBox(Box(0, 0, kW, kH));
    info_.format(Format(kW, kH));
    info_.channels(Mask_RGBA);
  }
  void renderStripe(ImagePlane& plane) override {
    plane.makeWritable();
    const float t = static_cast<float>(outputContext().frame());
    const Box b = plane.bounds();
    for (Channel z : plane.channels())
      for (int y = b.y(); y < b.t(); ++y)
        for (int x = b.x(); x < b.r(); ++x)
          plane.writableAt(x, y, plane.chanNo(z)) = pattern(z - Chan_Red, x, y, t);
  }
};

Op* buildPattern(Node* n) {
  return new PatternOp(n);
}

int apply(const std::string& stmapFile, const std::string& warpedFile, int sourceFrame) {
  static Op::Description description("WarpSequencePattern", nullptr, buildPattern);
  Image map, warped;
  std::string err;
  if (!readImage(stmapFile, {"R", "G"}, map, err) ||
      !readImage(warpedFile, {"R", "G", "B", "A"}, warped, err))
    return fail(err);
  vhost::Engine engine;
  Node* node = engine.create_node("WarpSequencePattern", "pattern", &err);
  if (!node) return fail(err);
  Iop* source = static_cast<Iop*>(engine.op_at(node, sourceFrame, &err));
  if (!source) return fail(err);
  Filter keys(Filter::Keys);
  keys.initialize();
  Sampler sampler(source, Box(0, 0, kW, kH), Mask_RGBA, &keys, Sampler::eEdgeClamp);
  Pixel px(Mask_RGBA);
  float worst = 0;
  for (int y = 0; y < kH - 1; ++y)
    for (int x = 0; x < kW - 1; ++x) {
      const float s = map.at(0, x, y), t = map.at(1, x, y);
      const Vector2 dU((map.at(0, x + 1, y) - s) * kW, (map.at(1, x + 1, y) - t) * kH);
      const Vector2 dV((map.at(0, x, y + 1) - s) * kW, (map.at(1, x, y + 1) - t) * kH);
      sampler.sample(Vector2(s * kW, t * kH), dU, dV, px);
      for (int c = 0; c < 4; ++c)
        worst = std::max(worst, std::abs(px[static_cast<Channel>(Chan_Red + c)] - warped.at(c, x, y)));
    }
  std::printf("%s applied to frame %d vs %s: largest difference %g\n", stmapFile.c_str(), sourceFrame,
              warpedFile.c_str(), worst);
  return worst <= 1e-4f ? 0
                        : fail("the STMap applied by the host's sampler differs by " + std::to_string(worst));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "generate") return generate(a[1], a[2]);
  if (a.size() >= 5 && a[0] == "check")
    return check(a[1], a[2], std::atoi(a[3].c_str()), std::atoi(a[4].c_str()),
                 a.size() > 5 ? std::atoi(a[5].c_str()) : 0);
  if (a.size() == 4 && a[0] == "apply") return apply(a[1], a[2], std::atoi(a[3].c_str()));
  return fail(
      "usage: generate DIR motion|smart | check KIND FILE FRAME REFERENCE [SOURCE_FRAME] | apply STMAP "
      "WARPED FRAME");
}
