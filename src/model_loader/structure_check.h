#pragma once
// The structure check of a freshly loaded flow network: parameter count and three parameter names per
// variant, as the variant table lists them for the shipped archives.

#include "model_loader/variant_table.h"

namespace torch {
namespace jit {
struct Module;
}  // namespace jit
}  // namespace torch

namespace velloran {
namespace detail {

// The expected structure of variant index `variant` (0..2); throws std::out_of_range otherwise.
const ExpectedStructure& expected_structure(int variant);

// True when `module`'s parameters, listed by named_parameters(true) (duplicates kept), match `expected`.
bool matches_structure(const torch::jit::Module& module, const ExpectedStructure& expected);

}  // namespace detail
}  // namespace velloran
