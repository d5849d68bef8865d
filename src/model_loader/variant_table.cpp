/*
 * Holds the per-variant facts in one constant table and derives the padding multiple, pyramid
 * levels and iteration count from them or from the image format. Lookups by index go through
 * variant_facts, which rejects bad indices, except in recommended_iterations, which substitutes a
 * default.
 */
#include "model_loader/variant_table.h"

#include <c10/util/Exception.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace velloran {

namespace {

// Row order must follow the FlowVariant values, since the enum value is used directly as the array
// index.
const std::array<VariantFacts, variant_count> kVariants = {{
    {FlowVariant::AAA,
     "AAA",
     "DPFlow",
     "pm_get_model_AAA",
     {498, "fnet.forward_gru.convz.weight", "fnet.rec_stage.blocks.1.conv_cross.fc1_g.weight",
      "update_block.mask.conv2.bias"},
     4,
     true,
     StrideRule::pyramid_levels,
     0,
     true},
    {FlowVariant::AA,
     "AA",
     "FlowFormer",
     "pm_get_model_AA",
     {409, "memory_encoder.feat_encoder.svt.patch_embeds.0.proj.weight",
      "memory_encoder.cost_perceiver_encoder.input_layer.ffn.0.weight", "context_encoder.svt.norm.bias"},
     0,
     false,
     StrideRule::fixed,
     8,
     false},
    {FlowVariant::A,
     "A",
     "RAFT",
     "pm_get_model_A",
     {128, "fnet.conv1.weight", "update_block.encoder.convc2.weight", "update_block.mask.2.bias"},
     25,
     false,
     StrideRule::fixed,
     8,
     false},
}};

constexpr int no_count_recommendation = 25;

}  // namespace

const std::array<VariantFacts, variant_count>& flow_variants() {
  return kVariants;
}

const VariantFacts& variant_facts(int variant) {
  if (variant < 0 || variant >= variant_count) {
    throw std::out_of_range("variant index " + std::to_string(variant) +
                            " is not one of 0 (AAA), 1 (AA), 2 (A)");
  }
  return kVariants[static_cast<std::size_t>(variant)];
}

float output_stride(FlowVariant variant, int pyramid_levels) {
  const VariantFacts& facts = variant_facts(variant);
  // Fixed-stride variants ignore the level count, so it is not range-checked for them.
  if (facts.stride_rule == StrideRule::fixed) return static_cast<float>(facts.fixed_stride);
  TORCH_CHECK(pyramid_levels >= 0 && pyramid_levels <= 12, "pyramid levels must lie in 0 .. 12, got ",
              pyramid_levels);
  // Three levels give 1 << 5 = 32, and the maximum of 12 gives 16384.
  return static_cast<float>(1 << (pyramid_levels + 2));
}

int recommended_pyramid_levels(int width, int height) {
  const double w = width;
  const double h = height;
  const long long diagonal = static_cast<long long>(std::sqrt(w * w + h * h));
  // For 1920 x 1080 the diagonal is 2202, so q is 2 and the result is 1 + 3 = 4. Diagonals under
  // 1100 use q = 1, which keeps log2 away from zero and yields 3.
  const long long q = diagonal >= 1100 ? diagonal / 1100 : 1;
  return static_cast<int>(std::round(std::log2(static_cast<double>(q)))) + 3;
}

int recommended_iterations(int variant) {
  // "AAA" gives 4, while "AA", whose default is 0, and an index such as 7 both give 25.
  const int n = variant >= 0 && variant < variant_count ? kVariants[variant].default_iterations : 0;
  return n > 0 ? n : no_count_recommendation;
}

}  // namespace velloran
