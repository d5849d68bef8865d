#pragma once
// The structure check of a freshly loaded flow network: parameter count and three parameter names per
// variant, as the shipped archives carry them.

#include <cstddef>

namespace torch {
namespace jit {
struct Module;
}  // namespace jit
}  // namespace torch

namespace velloran {
namespace detail {

// Index of the `variant` knob: 0 "AAA" (DPFlow), 1 "AA" (FlowFormer), 2 "A" (RAFT).
constexpr int variant_count = 3;

struct ExpectedStructure {
  const char* variant;
  std::size_t parameter_count;
  const char* first_name;   // position 0
  const char* last_name;    // position N - 1
  const char* name_at_100;  // position 100
};

// The expected structure of variant index `variant` (0..2).
const ExpectedStructure& expected_structure(int variant);

// True when `module`'s parameters, listed by named_parameters(true) (duplicates kept), match `expected`.
bool matches_structure(const torch::jit::Module& module, const ExpectedStructure& expected);

}  // namespace detail
}  // namespace velloran
