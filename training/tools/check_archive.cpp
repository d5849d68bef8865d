// Checks an exported TorchScript archive the way the plug-in will read it: the file's bytes are loaded from
// memory through the loader's own read_archive, and, for a flow variant, the loader's structure check runs
// against the plug-in's variant table. Prints the parameter count and the names at positions 0, 100 and
// N - 1, then "structure ok" or "structure MISMATCH" when a variant is given.
//
// usage: check_archive ARCHIVE [VARIANT]     (VARIANT: a flow variant's name, e.g. AAA)
// Exit status: 0 loaded (and matched), 1 load failure or mismatch, 2 bad usage or unreadable file.

#include <torch/script.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "model_loader/archive_reading.h"
#include "model_loader/structure_check.h"
#include "model_loader/variant_table.h"

namespace {

const velloran::VariantFacts* find_variant(const char* name) {
  for (const velloran::VariantFacts& v : velloran::flow_variants()) {
    if (std::strcmp(v.name, name) == 0) return &v;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: check_archive ARCHIVE [VARIANT]\n";
    return 2;
  }
  const velloran::VariantFacts* variant = argc == 3 ? find_variant(argv[2]) : nullptr;
  if (argc == 3 && !variant) {
    std::cerr << "check_archive: " << argv[2] << " is not a flow variant of the plug-in\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "check_archive: cannot open " << argv[1] << "\n";
    return 2;
  }
  const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
  try {
    const torch::jit::Module module =
        velloran::detail::read_archive(bytes.data(), bytes.size(), c10::Device(c10::kCPU));
    std::vector<std::string> names;
    for (const auto& p : module.named_parameters(/*recurse=*/true)) names.push_back(p.name);
    const std::size_t n = names.size();
    auto at = [&](std::size_t i) { return i < n ? names[i] : std::string("<none>"); };
    std::cout << "count " << n << "\n0 " << at(0) << "\n100 " << at(100) << "\nlast "
              << (n ? names[n - 1] : "<none>") << "\n";
    if (!variant) return 0;
    const bool ok = velloran::detail::matches_structure(module, variant->structure);
    std::cout << (ok ? "structure ok" : "structure MISMATCH") << "\n";
    return ok ? 0 : 1;
  } catch (const c10::Error& e) {
    std::cerr << "check_archive: " << argv[1] << " did not load: " << e.what_without_backtrace() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "check_archive: " << argv[1] << " did not load: " << e.what() << "\n";
    return 1;
  }
}
