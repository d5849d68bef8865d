// Stabilise benchmark of the warp node: a 48-frame "Stabilized src" at 1920 x 1080 through the host
// engine, with smart vectors and with motion vectors, each with and without the vector cache. The
// cached time per frame is printed as a ratio of one grid sample of the frame (torch grid_sample,
// bilinear, [1, 4, H, W]) timed in the same run, so results compare across machines.
//
//   warp_bench [--frames N] [--width W] [--height H] [--threads T]
#include <torch/torch.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "VelloranWarp/VelloranWarp.h"
#include "plugin_frame/registration.h"
#include "vhost/Engine.h"

namespace {

using namespace DD::Image;
using Clock = std::chrono::steady_clock;

int gWidth = 1920, gHeight = 1080;
const float kA = 0.8f, kB = -0.4f;

// A moving image with exact vectors (motion or smart on the flow node's cadence, distances up to 8).
class BenchSource : public PlanarIop {
 public:
  explicit BenchSource(Node* n) : PlanarIop(n) { inputs(0); }
  const char* Class() const override { return "WarpBenchSource"; }
  const char* node_help() const override { return ""; }
  int minimum_inputs() const override { return 0; }
  int maximum_inputs() const override { return 0; }
  void knobs(Knob_Callback f) override { Bool_knob(f, &smart, "smart"); }
  int frame() const { return static_cast<int>(std::floor(outputContext().frame())); }
  static Channel smartChannel(int d, const char* s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "smartvector_f%02d_v01.%s", d, s);
    return getChannel(buf);
  }
  void _validate(bool) override {
    info_.setBox(Box(0, 0, gWidth, gHeight));
    info_.format(Format(gWidth, gHeight));
    info_.first_frame(1);
    info_.last_frame(1000);
    ChannelSet c(Mask_RGBA);
    if (!smart) c += Mask_MoVec;
    for (int d = 1; smart && d <= 8; d *= 2)
      if ((frame() - 1) % d == 0)
        for (const char* s : {"p_u", "p_v", "n_u", "n_v"}) c += smartChannel(d, s);
    info_.channels(c);
  }
  float value(Channel z) const {
    if (z == Chan_U) return kA;
    if (z == Chan_V) return kB;
    if (z == Chan_Backward_U) return -kA;
    if (z == Chan_Backward_V) return -kB;
    int d = 0;
    char which = 0, comp = 0;
    const char* name = getName(z);
    if (!name || std::sscanf(name, "smartvector_f%d_v01.%c_%c", &d, &which, &comp) != 3) return 0.0f;
    const float m = (comp == 'u' ? kA : kB) * d;
    return which == 'p' ? -m : m;
  }
  void renderStripe(ImagePlane& plane) override {
    plane.makeWritable();
    const Box b = plane.bounds();
    const float t = static_cast<float>(outputContext().frame());
    for (Channel z : plane.channels()) {
      const int k = plane.chanNo(z);
      const bool colour = z >= Chan_Red && z <= Chan_Alpha;
      const float v = value(z);
      for (int y = b.y(); y < b.t(); ++y)
        for (int x = b.x(); x < b.r(); ++x)
          plane.writableAt(x, y, k) =
              colour ? 0.5f + 0.4f * std::sin((x - kA * t) * 0.05f + (z - 1)) * std::cos((y - kB * t) * 0.04f)
                     : v;
    }
  }
  bool smart = false;
};

Op* buildSource(Node* n) {
  return new BenchSource(n);
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Average milliseconds per frame of a `frames`-frame stabilise after the reference frame.
double stabilise(bool smart, bool caching, int frames) {
  vhost::Engine engine;
  engine.set_plane_cache_limit(0);  // measure the node, not the host's plane cache
  Node* src = engine.create_node("WarpBenchSource", "src");
  Node* warp = engine.create_node("VelloranWarp", "warp");
  src->set_knob("smart", smart ? "true" : "false");
  warp->set_input(0, src);
  warp->set_input(1, src);
  warp->set_knob("vector_format", smart ? "smart vectors" : "motion vectors");
  warp->set_knob("frame_distance", "8 frames");
  warp->set_knob("output_mode", "Stabilized src");
  warp->set_knob("reference_frame", "1");
  warp->set_knob("use_caching", caching ? "true" : "false");
  ImagePlane plane(Box(0, 0, gWidth, gHeight), true, Mask_RGBA, 4);
  std::string error;
  const auto t0 = Clock::now();
  for (int f = 2; f <= frames + 1; ++f) {
    if (!engine.render(warp, f, Mask_RGBA, plane, &error)) {
      std::fprintf(stderr, "render failed at frame %d: %s\n", f, error.c_str());
      std::exit(1);
    }
  }
  return msSince(t0) / frames;
}

double gridSampleMs() {
  torch::NoGradGuard ng;
  auto image = torch::rand({1, 4, gHeight, gWidth});
  auto grid = torch::rand({1, gHeight, gWidth, 2}) * 2 - 1;
  namespace F = torch::nn::functional;
  auto opts =
      F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kBorder).align_corners(true);
  F::grid_sample(image, grid, opts);  // warm-up
  const int reps = 5;
  const auto t0 = Clock::now();
  for (int i = 0; i < reps; ++i) F::grid_sample(image, grid, opts);
  return msSince(t0) / reps;
}

}  // namespace

int main(int argc, char** argv) {
  int frames = 48, threads = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (k == "--frames")
      frames = v;
    else if (k == "--width")
      gWidth = v;
    else if (k == "--height")
      gHeight = v;
    else if (k == "--threads")
      threads = v;
  }
  at::set_num_threads(threads);
  static Op::Description source("WarpBenchSource", nullptr, buildSource);
  static Op::Description warp("VelloranWarp", "Transform/VelloranWarp", velloran::build_warp_node);
  std::printf("warp_bench: %d-frame stabilise at %d x %d, %d threads, process scale 0.5, host sampler\n",
              frames, gWidth, gHeight, threads);
  const double grid = gridSampleMs();
  std::printf("reference: one grid sample of the frame: %.1f ms\n", grid);
  for (bool smart : {true, false}) {
    const double cached = stabilise(smart, true, frames);
    const double uncached = stabilise(smart, false, frames);
    std::printf(
        "%-14s cached %8.1f ms/frame (%.1fx grid sample)   uncached %8.1f ms/frame (%.1fx)   cache speed-up "
        "%.2fx\n",
        smart ? "smart vectors" : "motion vectors", cached, cached / grid, uncached, uncached / grid,
        uncached / cached);
  }
  return 0;
}
