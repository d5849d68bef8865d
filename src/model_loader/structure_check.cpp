#include "model_loader/structure_check.h"

#include <torch/script.h>

#include <stdexcept>
#include <string>

namespace velloran {
namespace detail {

namespace {

const ExpectedStructure kExpected[variant_count] = {
    {"AAA", 498, "fnet.forward_gru.convz.weight", "update_block.mask.conv2.bias",
     "fnet.rec_stage.blocks.1.conv_cross.fc1_g.weight"},
    {"AA", 409, "memory_encoder.feat_encoder.svt.patch_embeds.0.proj.weight", "context_encoder.svt.norm.bias",
     "memory_encoder.cost_perceiver_encoder.input_layer.ffn.0.weight"},
    {"A", 128, "fnet.conv1.weight", "update_block.mask.2.bias", "update_block.encoder.convc2.weight"},
};

}  // namespace

const ExpectedStructure& expected_structure(int variant) {
  if (variant < 0 || variant >= variant_count) {
    throw std::out_of_range("variant index " + std::to_string(variant) +
                            " is not one of 0 (AAA), 1 (AA), 2 (A)");
  }
  return kExpected[variant];
}

bool matches_structure(const torch::jit::Module& module, const ExpectedStructure& expected) {
  std::vector<std::string> names;
  for (const auto& parameter : module.named_parameters(/*recurse=*/true)) names.push_back(parameter.name);
  const std::size_t n = names.size();
  if (n != expected.parameter_count) return false;
  // The counts of all variants exceed 100, so the three positions exist once the count matches.
  return names[0] == expected.first_name && names[n - 1] == expected.last_name &&
         names[100] == expected.name_at_100;
}

}  // namespace detail
}  // namespace velloran
