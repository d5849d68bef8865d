// Stabilise benchmark of the warp node: an N-frame "Stabilized src" (default 48 frames at 1920 x 1080,
// knobs at their defaults: process scale 0.5, hybrid method, host sampler) through the host engine,
// with smart vectors and with motion vectors, each with and without the vector cache. Times per frame
// are printed as ratios of references timed in the same run, so results compare across machines:
// one libtorch grid sample of the frame ([1, 4, H, W] float, bilinear) and one cv2.remap of the same
// frame (4 float channels, bicubic, via /usr/bin/python3; skipped when OpenCV is missing).
//
//   warp_bench [--frames N] [--width W] [--height H] [--threads T] [--cached-only] [--smart-only]
//   quick check: warp_bench --frames 8 --width 480 --height 270
#include <sys/resource.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "DDImage/Knobs.h"
#include "DDImage/PlanarIop.h"
#include "plugin_frame/registration.h"
#include "render/huge_pages.h"
#include "render/torch_threads.h"
#include "vhost/Engine.h"
#include "warp_node/warp_node.h"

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
  // The pattern is a product of a column and a row factor, so a plane costs W + H sines, not W x H:
  // the benchmark should time the warp node, not its source.
  void renderStripe(ImagePlane& plane) override {
    plane.makeWritable();
    const Box b = plane.bounds();
    const float t = static_cast<float>(outputContext().frame());
    std::vector<float> across(static_cast<size_t>(b.w())), down(static_cast<size_t>(b.h()));
    for (Channel z : plane.channels()) {
      const int k = plane.chanNo(z);
      const bool colour = z >= Chan_Red && z <= Chan_Alpha;
      const float v = value(z);
      for (int x = b.x(); x < b.r(); ++x) across[x - b.x()] = 0.4f * std::sin((x - kA * t) * 0.05f + (z - 1));
      for (int y = b.y(); y < b.t(); ++y) down[y - b.y()] = std::cos((y - kB * t) * 0.04f);
      float* data = plane.writable();
      for (int y = b.y(); y < b.t(); ++y) {
        float* row = data + plane.offset(b.x(), y, k);
        for (int x = 0; x < b.w(); ++x)
          row[x * plane.colStride()] = colour ? 0.5f + across[size_t(x)] * down[size_t(y - b.y())] : v;
      }
    }
  }
  bool smart = false;
};

Op* buildSource(Node* n) {
  return new BenchSource(n);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// CPU milliseconds of the process (all threads): on cores shared with other jobs the work itself, where
// wall time also measures the neighbours.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-3;
}

bool isVectorPlane(const ChannelSet& set) {
  for (Channel z : set) {
    if (z >= Chan_U && z <= Chan_Backward_V) return true;
    const char* name = getName(z);
    if (name && std::strncmp(name, "smartvector_", 12) == 0) return true;
  }
  return false;
}

// The process's peak resident memory since the last reset_peak(), in MB (VmHWM; Linux resets it when 5 is
// written to clear_refs, so every run and reference gets a peak of its own). 0 where /proc lacks it.
void reset_peak() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

double peak_mb() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
  std::fclose(f);
  return kb / 1024.0;
}

struct Reference {
  double ms = 0, cpuMs = 0, peakMb = 0;
};

struct Run {
  double msPerFrame = 0;
  double cpuMsPerFrame = 0;
  Reference grid;             // the grid sample timed just before and just after the run (mean)
  double planesPerFrame = 0;  // vector planes fetched from the source per frame
  double peakMb = 0;          // the process's peak resident memory during the run
  // The median frame and the median of one grid sample timed after every frame: on a machine whose speed
  // drifts within a minute, their ratio compares the two at the same moments.
  double medianMs = 0, medianGridMs = 0;
};

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One grid sample of the frame, as the references time it, ready to be timed between frames.
struct GridProbe {
  torch::Tensor image, grid;
  GridProbe();
  double ms() const;
};

// A `frames`-frame stabilise after the reference frame (frames 2 .. frames + 1, reference 1).
Run stabilise(bool smart, bool caching, int frames) {
  vhost::Engine engine;
  engine.set_plane_cache_limit(0);  // measure the node, not the host's plane cache
  size_t planes = 0;
  engine.set_fetch_observer([&](const Iop&, const ImagePlane& p) {
    if (isVectorPlane(p.channels())) ++planes;
  });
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
  const GridProbe probe;
  std::vector<double> frameMs, gridMs;
  double wall = 0, cpu = 0;
  reset_peak();
  for (int f = 2; f <= frames + 1; ++f) {
    const auto t0 = Clock::now();
    const double c0 = cpu_ms();
    if (!engine.render(warp, f, Mask_RGBA, plane, &error)) {
      std::fprintf(stderr, "render failed at frame %d: %s\n", f, error.c_str());
      std::exit(1);
    }
    frameMs.push_back(ms_since(t0));
    wall += frameMs.back();
    cpu += cpu_ms() - c0;
    gridMs.push_back(probe.ms());
  }
  Run r;
  r.msPerFrame = wall / frames;
  r.cpuMsPerFrame = cpu / frames;
  r.medianMs = median(frameMs);
  r.medianGridMs = median(gridMs);
  r.planesPerFrame = static_cast<double>(planes) / frames;
  r.peakMb = peak_mb();
  return r;
}

namespace F = torch::nn::functional;

F::GridSampleFuncOptions gridOptions() {
  return F::GridSampleFuncOptions().mode(torch::kBilinear).padding_mode(torch::kBorder).align_corners(true);
}

GridProbe::GridProbe() {
  torch::NoGradGuard ng;
  image = torch::rand({1, 4, gHeight, gWidth});
  // A near-identity grid (a shift of a fraction of a pixel), as a stabilise reads.
  auto gx = (torch::arange(gWidth, torch::kFloat32) + 0.3f) / (gWidth - 1) * 2 - 1;
  auto gy = (torch::arange(gHeight, torch::kFloat32) - 0.7f) / (gHeight - 1) * 2 - 1;
  grid = torch::stack({gx.view({1, gWidth}).expand({gHeight, gWidth}),
                       gy.view({gHeight, 1}).expand({gHeight, gWidth})},
                      -1)
             .unsqueeze(0)
             .contiguous();
}

double GridProbe::ms() const {
  torch::NoGradGuard ng;
  const auto t0 = Clock::now();
  F::grid_sample(image, grid, gridOptions());
  return ms_since(t0);
}

Reference gridSample() {
  torch::NoGradGuard ng;
  reset_peak();
  const GridProbe probe;
  F::grid_sample(probe.image, probe.grid, gridOptions());  // warm-up
  const int reps = 5;
  const auto t0 = Clock::now();
  const double c0 = cpu_ms();
  for (int i = 0; i < reps; ++i) F::grid_sample(probe.image, probe.grid, gridOptions());
  return {ms_since(t0) / reps, (cpu_ms() - c0) / reps, peak_mb()};
}

// Milliseconds of one cv2.remap of a W x H 4-channel float frame (bicubic, replicated border), timed
// by OpenCV's Python binding; 0 when it is not available.
double remapMs(int threads) {
  char cmd[1024];
  std::snprintf(
      cmd, sizeof cmd,
      "/usr/bin/python3 -c \"import time, numpy as np, cv2\n"
      "cv2.setNumThreads(%d)\n"
      "h, w = %d, %d\n"
      "img = np.random.rand(h, w, 4).astype(np.float32)\n"
      "ys, xs = np.mgrid[0:h, 0:w].astype(np.float32)\n"
      "mx, my = xs + 0.3, ys - 0.7\n"
      "cv2.remap(img, mx, my, cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)\n"
      "t = time.perf_counter()\n"
      "for i in range(5): cv2.remap(img, mx, my, cv2.INTER_CUBIC, borderMode=cv2.BORDER_REPLICATE)\n"
      "print((time.perf_counter() - t) / 5 * 1000)\" 2>/dev/null",
      threads, gHeight, gWidth);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd, "r"), pclose);
  if (!pipe) return 0;
  double ms = 0;
  if (std::fscanf(pipe.get(), "%lf", &ms) != 1) return 0;
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  // Huge pages, passive OpenMP waits and one BLAS pool, as velloran-render starts; threads by its rule.
  vhost::reexec_with_render_environment(argv);
  int frames = 48, threads = vhost::available_cpus();
  bool with_uncached = true, with_motion = true;
  for (int i = 1; i < argc; ++i) {
    const std::string k = argv[i];
    if (k == "--cached-only") {
      with_uncached = false;
      continue;
    }
    if (k == "--smart-only") {
      with_motion = false;
      continue;
    }
    if (k == "--help" || k == "-h" || i + 1 >= argc) {
      std::printf(
          "usage: warp_bench [--frames N] [--width W] [--height H] [--threads T] [--cached-only] "
          "[--smart-only]\n");
      return k == "--help" || k == "-h" ? 0 : 2;
    }
    const int v = std::atoi(argv[++i]);
    if (k == "--frames")
      frames = v;
    else if (k == "--width")
      gWidth = v;
    else if (k == "--height")
      gHeight = v;
    else if (k == "--threads")
      threads = v;
  }
  if (frames < 1 || gWidth < 16 || gHeight < 16 || threads < 1) {
    std::fprintf(stderr, "warp_bench: frames >= 1, width and height >= 16, threads >= 1\n");
    return 2;
  }
  at::set_num_threads(threads);
  static Op::Description source("WarpBenchSource", nullptr, buildSource);
  static Op::Description warp("VelloranWarp", "Transform/VelloranWarp", velloran::build_warp_node);
  std::printf(
      "warp_bench: %d-frame stabilise at %d x %d, %d threads (torch: %d), process scale 0.5, host sampler\n",
      frames, gWidth, gHeight, threads, at::get_num_threads());
  const Reference grid = gridSample();
  const double remap = remapMs(threads);
  char remapText[32] = "unavailable";
  if (remap > 0) std::snprintf(remapText, sizeof remapText, "%.1f ms", remap);
  std::printf(
      "references: one grid sample of the frame %.1f ms (%.1f ms CPU, peak %.0f MB), one cv2.remap (bicubic) "
      "%s\n",
      grid.ms, grid.cpuMs, grid.peakMb, remapText);
  std::printf("%-8s %-6s %10s %14s %9s %13s %15s %12s %8s %10s %12s\n", "vectors", "cache", "ms/frame",
              "x grid_sample", "x remap", "planes/frame", "CPU x grid_smp", "grid ms", "peak MB", "median ms",
              "x grid (med)");
  // On cores shared with other jobs the load changes during a run, so every run is compared with the
  // grid sample timed right before and right after it.
  auto timed = [&](bool smart, bool caching) {
    const Reference before = gridSample();
    Run r = stabilise(smart, caching, frames);
    const Reference after = gridSample();
    r.grid = {(before.ms + after.ms) / 2, (before.cpuMs + after.cpuMs) / 2};
    return r;
  };
  for (bool smart : {true, false}) {
    if (!smart && !with_motion) continue;
    const Run cached = timed(smart, true);
    const Run uncached = with_uncached ? timed(smart, false) : Run();
    for (const Run* r : {&cached, &uncached}) {
      if (r->msPerFrame <= 0) continue;
      char ratio[32] = "-";
      if (remap > 0) std::snprintf(ratio, sizeof ratio, "%.1f", r->msPerFrame / remap);
      std::printf("%-8s %-6s %10.1f %14.1f %9s %13.1f %15.1f %12.1f %8.0f %10.1f %12.1f\n",
                  smart ? "smart" : "motion", r == &cached ? "on" : "off", r->msPerFrame,
                  r->msPerFrame / r->grid.ms, ratio, r->planesPerFrame, r->cpuMsPerFrame / r->grid.cpuMs,
                  r->grid.ms, r->peakMb, r->medianMs, r->medianMs / r->medianGridMs);
    }
    if (with_uncached)
      std::printf("%-8s cache speed-up %.2fx\n", smart ? "smart" : "motion",
                  uncached.msPerFrame / cached.msPerFrame);
  }
  return 0;
}
