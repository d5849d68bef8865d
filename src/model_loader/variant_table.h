#pragma once
// The flow networks the plug-in ships, one row per variant: everything the panel, the inference and the
// loader's structure check need to know about a variant. Adding a variant means adding a row here (and its
// archive and getter in model_library/, and the same row in training/variants.py, which a test compares).

#include <array>
#include <cstddef>

namespace velloran {

// Index of the `variant` knob, and the row of the table.
enum class FlowVariant { AAA = 0, AA = 1, A = 2 };

constexpr int variant_count = 3;

// How a patch is padded before the network sees it: to a fixed multiple, or to 2^(levels + 2) for a network
// with a pyramid of `pyramid_levels` levels.
enum class StrideRule { fixed, pyramid_levels };

// The parameter structure of a shipped archive, as `named_parameters(true)` lists it (duplicates kept).
struct ExpectedStructure {
  std::size_t parameter_count;
  const char* first_name;   // position 0
  const char* name_at_100;  // position 100
  const char* last_name;    // position N - 1
};

struct VariantFacts {
  FlowVariant variant;
  const char* name;           // the panel's entry, e.g. "AAA"
  const char* network_class;  // the scripted class in the archive
  const char* getter;         // the model library's export holding the archive
  ExpectedStructure structure;
  int default_iterations;     // what "iterations_auto" runs; 0: the network takes no iteration count
  bool takes_pyramid_levels;  // the call passes `pyramid_levels` (resolved from the format when "auto")
  StrideRule stride_rule;
  int fixed_stride;  // the multiple for StrideRule::fixed
  // On the CPU, the two directions' separate passes of a patch run at once, each on half of the threads.
  // Worth it where a pass's working memory is small beside its time: "AAA" (local correlation) gains about
  // 1.4x at 1080p on 2 cores for 0.5 GB more; "A" and "AA" hold an all-pairs correlation volume per pass,
  // so two at once gain nothing or little and need 3-4 GB more.
  bool passes_side_by_side;
};

// The rows in knob order.
const std::array<VariantFacts, variant_count>& flow_variants();

// The row of knob index `variant`; throws std::out_of_range naming the valid indices otherwise.
const VariantFacts& variant_facts(int variant);
inline const VariantFacts& variant_facts(FlowVariant variant) {
  return variant_facts(static_cast<int>(variant));
}

// The matte network's getter (the model library's fourth export; it has no structure check).
constexpr const char* matte_getter_name = "pm_get_model_masking";

// The patch multiple of `variant` at `pyramid_levels` levels: the fixed stride, or 2^(levels + 2). Throws
// when the levels lie outside 0 .. 12, where the power would leave the range the padding works in.
float output_stride(FlowVariant variant, int pyramid_levels);

// Recommended pyramid levels of a network that takes them, for a W x H format: round(log2(q)) + 3 with
// q = floor(diagonal) / 1100 (integer division, at least 1).
int recommended_pyramid_levels(int width, int height);

// The iteration count of the "recommended" button: the variant's default, or 25 for a variant that takes no
// count or an index outside the table (the button is disabled there; the value only reaches a script that
// presses it anyway).
int recommended_iterations(int variant);

}  // namespace velloran
