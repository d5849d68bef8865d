// Times the flow node's render engine (preprocessing, patch grid, inference, stitching) on frames given as
// raw float32 files, and scores it against ground-truth flow.
//
//   flow_node_bench time ARCHIVE VARIANT W H PREV CUR NEXT [separate|combined]
//       one full request with the default knobs (both directions; separate inferences on, or off with
//       "combined": one batched pass), twice, as frames 1 and 2 of a render; prints the second frame's
//       "seconds <s>" and "cpu_seconds <s>", the first's "first_seconds <s>", and "peak_mb <MB>"
//   flow_node_bench threads
//       prints "threads <n>": the thread count every bench and velloran-render use (the CPUs this process
//       may run on), so that the references are timed with the same number
//   flow_node_bench epe ARCHIVE VARIANT W H LIST
//       LIST: lines "IMG1 IMG2 FLOW" (images [3, H, W], flow [2, H, W], rows top-down, v down), forward only,
//       colour space raw; prints "epe <mean end-point error>" and "seconds <per pair>"
//
// Run by run_bench.py, which also times OpenCV's DIS and TV-L1 in the same run. Like velloran-render, the
// bench re-executes itself once with the render environment (huge pages, passive OpenMP waits).
#include <ATen/Parallel.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "flow_node/flow_request.h"
#include "render/huge_pages.h"
#include "render/torch_threads.h"

namespace {

using velloran::FlowVariant;

torch::Tensor read_raw(const std::string& path, int64_t channels, int64_t h, int64_t w) {
  std::ifstream in(path, std::ios::binary);
  torch::Tensor t = torch::empty({1, channels, h, w});
  in.read(reinterpret_cast<char*>(t.data_ptr<float>()), t.numel() * sizeof(float));
  if (!in) throw std::runtime_error("cannot read " + path);
  return t;
}

FlowVariant variant_of(const std::string& name) {
  if (name == "AAA") return FlowVariant::AAA;
  if (name == "AA") return FlowVariant::AA;
  return FlowVariant::A;
}

velloran::FlowRequestSettings defaults(FlowVariant variant, int w, int h, bool forward, bool backward,
                                       bool separate = true) {
  velloran::FlowRequestSettings s;
  velloran::InferenceSettings base;
  base.variant = variant;
  base.forward = forward;
  base.backward = backward;
  base.separate_inferences = separate;
  // Knob defaults: separate inferences on, pyramid levels and iterations automatic.
  s.inference = velloran::resolve_inference_settings(base, 3, true, 4, true, w, h);
  return s;
}

bool run(torch::jit::Module& net, const velloran::FlowRequestSettings& s, velloran::FrameImages frames,
         velloran::FlowAccumulators& acc) {
  velloran::ProgressCounter progress;
  velloran::RequestHooks hooks;
  hooks.error = [](const std::string& m) { std::cerr << "error: " << m << "\n"; };
  const velloran::DebugLog quiet(false);
  return velloran::compute_flow_accumulators(net, s, std::move(frames), acc, progress, hooks, quiet) ==
         velloran::RequestOutcome::completed;
}

// CPU time of the process: on cores shared with other jobs it measures the work, where wall time also
// measures the neighbours.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  vhost::reexec_with_render_environment(argv);
  const int threads = vhost::available_cpus();
  if (argc == 2 && std::string(argv[1]) == "threads") {
    std::cout << "threads " << threads << std::endl;
    return 0;
  }
  if (argc < 6) {
    std::cerr << "usage: flow_node_bench threads | time|epe ARCHIVE VARIANT W H ...\n";
    return 2;
  }
  at::set_num_threads(threads);
  torch::NoGradGuard no_grad;
  const std::string mode = argv[1];
  torch::jit::Module net = torch::jit::load(argv[2]);
  net.eval();
  const FlowVariant variant = variant_of(argv[3]);
  const int w = std::stoi(argv[4]);
  const int h = std::stoi(argv[5]);
  using Clock = std::chrono::steady_clock;

  if (mode == "time" && (argc == 9 || argc == 10)) {
    const bool separate = argc == 9 || std::string(argv[9]) != "combined";
    // Frames arrive top-down; the node works on host rows (bottom-up).
    velloran::FrameImages frames{read_raw(argv[7], 3, h, w).flip({2}), read_raw(argv[8], 3, h, w).flip({2}),
                                 read_raw(argv[6], 3, h, w).flip({2})};
    velloran::FlowAccumulators acc{torch::zeros({1, 2, h, w}), torch::zeros({1, 2, h, w})};
    const velloran::FlowRequestSettings settings = defaults(variant, w, h, true, true, separate);
    // The first frame of a render also pays one-time costs (the TorchScript executor's profiling runs, oneDNN
    // primitives for new shapes, first page faults); a sequence renders at the second frame's pace.
    double seconds[2], cpu[2];
    for (int frame = 0; frame < 2; ++frame) {
      const auto start = Clock::now();
      const double cpu_start = cpu_seconds();
      if (!run(net, settings, frames, acc)) return 1;
      seconds[frame] = std::chrono::duration<double>(Clock::now() - start).count();
      cpu[frame] = cpu_seconds() - cpu_start;
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::cout << "seconds " << seconds[1] << "\ncpu_seconds " << cpu[1] << "\nfirst_seconds " << seconds[0]
              << "\npeak_mb " << usage.ru_maxrss / 1024.0 << std::endl;
    return 0;
  }
  if (mode == "epe" && argc == 7) {
    std::ifstream list(argv[6]);
    std::string a, b, f;
    double total = 0.0;
    double seconds = 0.0;
    int count = 0;
    velloran::FlowRequestSettings s = defaults(variant, w, h, true, false);
    s.colorspace = 2;  // the held-out images are display values already
    while (list >> a >> b >> f) {
      velloran::FrameImages frames{read_raw(a, 3, h, w).flip({2}), read_raw(b, 3, h, w).flip({2}),
                                   torch::Tensor()};
      velloran::FlowAccumulators acc{torch::zeros({1, 2, h, w}), torch::zeros({1, 2, h, w})};
      const auto start = Clock::now();
      if (!run(net, s, frames, acc)) return 1;
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      const torch::Tensor flow = acc.first.flip({2});  // back to top-down rows; v is still measured down
      const torch::Tensor truth = read_raw(f, 2, h, w);
      total += (flow - truth).pow(2).sum(1).sqrt().mean().item<double>();
      ++count;
    }
    if (count == 0) return 1;
    std::cout << "epe " << total / count << "\nseconds " << seconds / count << std::endl;
    return 0;
  }
  std::cerr << "flow_node_bench: bad arguments\n";
  return 2;
}
