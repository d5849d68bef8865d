#pragma once

namespace DD {
namespace Image {

// The filters of the menu that are Mitchell-Netravali cubics: their B and C, false for the others.
// A sampler evaluates these kernels as polynomials instead of reading its kernel table.
bool cubic_filter_parameters(int type, float& B, float& C);

}  // namespace Image
}  // namespace DD
