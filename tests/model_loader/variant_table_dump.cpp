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
  std::cout << " \"masking\": {\"getter\": " << quoted(matte_getter_name) << "}";
  // The level rule at formats around its steps (diagonals of 1100 * 2^k px), for the training side's rule to
  // be held against.
  const int formats[][2] = {{64, 64},     {640, 480},   {1100, 0},    {1555, 1555},
                            {1920, 1080}, {2048, 1556}, {3111, 3111}, {4096, 2160},
                            {6222, 6222}, {8192, 4320}, {16384, 8640}};
  std::cout << ",\n \"pyramid_levels_at\": [";
  bool first = true;
  for (const auto& f : formats) {
    std::cout << (first ? "" : ", ") << "[" << f[0] << ", " << f[1] << ", "
              << recommended_pyramid_levels(f[0], f[1]) << "]";
    first = false;
  }
  std::cout << "]\n}\n";
  return 0;
}
