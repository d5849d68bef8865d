// Prints the plug-in's variant table as JSON, in the shape training/variants.py prints its own, so that
// compare_variant_tables.py can hold the two sides to the same facts.

#include <iostream>
#include <string>

#include "model_loader/variant_table.h"

namespace {

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    if (*c == '"' || *c == '\\') out += '\\';
    out += *c;
  }
  return out + "\"";
}

}  // namespace

int main() {
  using namespace velloran;
  std::cout << "{\n";
  for (const VariantFacts& v : flow_variants()) {
    const ExpectedStructure& s = v.structure;
    std::cout << " " << quoted(v.name) << ": {\"class\": " << quoted(v.network_class)
              << ", \"getter\": " << quoted(v.getter) << ", \"panel_index\": " << static_cast<int>(v.variant)
              << ", \"structure\": {\"count\": " << s.parameter_count
              << ", \"first\": " << quoted(s.first_name) << ", \"at_100\": " << quoted(s.name_at_100)
              << ", \"last\": " << quoted(s.last_name) << "}"
              << ", \"iterations\": "
              << (v.default_iterations > 0 ? std::to_string(v.default_iterations) : std::string("null"))
              << ", \"levels\": " << (v.takes_pyramid_levels ? "\"format\"" : "null") << ", \"stride\": "
              << (v.stride_rule == StrideRule::pyramid_levels ? std::string("\"levels\"")
                                                              : std::to_string(v.fixed_stride))
              << "},\n";
  }
  std::cout << " \"masking\": {\"getter\": " << quoted(matte_getter_name) << "}\n}\n";
  return 0;
}
