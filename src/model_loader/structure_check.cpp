#include "model_loader/structure_check.h"

#include <torch/script.h>

#include <string>
#include <vector>

namespace velloran {
namespace detail {

const ExpectedStructure& expected_structure(int variant) {
  return variant_facts(variant).structure;
}

bool matches_structure(const torch::jit::Module& module, const ExpectedStructure& expected) {
  std::vector<std::string> names;
  for (const auto& parameter : module.named_parameters(/*recurse=*/true)) names.push_back(parameter.name);
  const std::size_t n = names.size();
  if (n != expected.parameter_count) return false;
  // The counts of all variants exceed 100, so the three positions exist once the count matches; they are
  // tested in the order 0, N - 1, 100.
  return names[0] == expected.first_name && names[n - 1] == expected.last_name &&
         names[100] == expected.name_at_100;
}

}  // namespace detail
}  // namespace velloran
