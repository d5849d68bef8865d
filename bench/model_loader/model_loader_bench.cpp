// Times what a flow node's first open costs: loading VelloranModels.so and reading each archive from its
// memory into a TorchScript module. The reference, timed in the same run, reads the same archive from its
// file with torch::jit::load(path).
//
// usage: model_loader_bench [VelloranModels.so [archive folder [repetitions]]]

#include "model_loader/mem_adapter.h"

#include <torch/script.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Getter = const unsigned char* (*)(uint64_t*);

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns the smallest wall time in ms, so a run slowed by cold caches or other load drops out
// once a faster one follows. With zero repetitions it would return the 1e300 start value; main
// passes at least 1.
template <class F>
double best_of(int repetitions, F&& work) {
  double best = 1e300;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = Clock::now();
    work();
    best = std::min(best, ms_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string library_path = argc > 1 ? argv[1] : VELLORAN_MODEL_LIBRARY;
  const std::string archive_dir = argc > 2 ? argv[2] : VELLORAN_ARCHIVE_DIR;
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-2" all end up as one
  // repetition.
  const int repetitions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;

  // Timed once, not through best_of: a repeated dlopen of a loaded library only returns the same
  // handle. RTLD_NOW puts the symbol binding inside the measured time.
  const auto start = Clock::now();
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  const double library_ms = ms_since(start);
  if (!library) {
    std::fprintf(stderr, "cannot load %s: %s\n", library_path.c_str(), dlerror());
    return 1;
  }
  std::printf("library load: %.2f ms (%s)\n", library_ms, library_path.c_str());
  std::printf("best of %d; reference = torch::jit::load of the archive file\n", repetitions);
  std::printf("%-22s %10s %12s %12s %8s\n", "archive", "MB", "memory ms", "file ms", "ratio");

  // Each pair is the symbol looked up in the library and the file name under archive_dir.
  const char* names[][2] = {{"pm_get_model_A", "A.pt"},
                            {"pm_get_model_AA", "AA.pt"},
                            {"pm_get_model_AAA", "AAA.pt"},
                            {"pm_get_model_masking", "masking.pt"}};
  const c10::Device cpu(c10::kCPU);
  for (const auto& name : names) {
    const auto getter = reinterpret_cast<Getter>(dlsym(library, name[0]));
    if (!getter) {
      std::fprintf(stderr, "%s missing\n", name[0]);
      return 1;
    }
    uint64_t size = 0;
    const unsigned char* address = getter(&size);
    // Each repetition builds its own adapter and drops the loaded module at once, so freeing the
    // module counts in both timings.
    const double memory_ms = best_of(
        repetitions, [&] { torch::jit::load(std::make_shared<velloran::MemAdapter>(address, size), cpu); });
    const std::string file = archive_dir + "/" + name[1];
    const double file_ms = best_of(repetitions, [&] { torch::jit::load(file, cpu); });
    // MB means 10^6 bytes here. A ratio below 1 means memory was faster: 50 ms against 100 ms
    // prints 0.50.
    std::printf("%-22s %10.2f %12.1f %12.1f %8.2f\n", name[0], size / 1e6, memory_ms, file_ms,
                memory_ms / file_ms);
  }
  return 0;
}
