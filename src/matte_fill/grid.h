#pragma once
// Host-side grids of the fast-marching inpainting: one value per pixel, row-major, row 0 first.

#include <algorithm>
#include <vector>

namespace velloran {

// March state of a pixel.
enum MarchFlag : int {
  Band = 0,    // tentative arrival value, has an entry in the narrow band
  Known = 1,   // final value
  Inside = 2,  // not yet reached by the march
  Frozen = 3,  // popped while no neighbour was still open; known, but not a source for the inpainting average
};

// A width x height grid of 4-byte cells (float values or int flags). Reads through at() mirror coordinates
// outside the grid: column -1 reads column 1, column `width` reads column width - 1 (rows likewise); the
// result is clamped so that tiny grids never read out of bounds.
template <typename Cell>
class Grid {
 public:
  Grid() = default;
  Grid(int width, int height, Cell fill = Cell())
      : width_(width), height_(height), cells_(size_t(width) * height, fill) {}

  int width() const { return width_; }
  int height() const { return height_; }
  size_t size() const { return cells_.size(); }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width_ && y < height_; }

  Cell& operator()(int x, int y) { return cells_[size_t(y) * width_ + x]; }
  Cell operator()(int x, int y) const { return cells_[size_t(y) * width_ + x]; }
  Cell& operator[](size_t i) { return cells_[i]; }
  Cell operator[](size_t i) const { return cells_[i]; }

  Cell at(int x, int y) const { return (*this)(mirror(x, width_), mirror(y, height_)); }

  Cell* data() { return cells_.data(); }
  const Cell* data() const { return cells_.data(); }

  static int mirror(int i, int n) {
    if (i < 0) i = -i;
    if (i >= n) i = 2 * n - 1 - i;
    return std::clamp(i, 0, n - 1);
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

using FloatGrid = Grid<float>;
using FlagGrid = Grid<int>;

// Three float planes of one size (the inpainted u, v and a spare plane, or the weight image).
struct Image3 {
  Image3() = default;
  Image3(int width, int height, float fill = 0.0f)
      : planes{FloatGrid(width, height, fill), FloatGrid(width, height, fill),
               FloatGrid(width, height, fill)} {}
  FloatGrid planes[3];
};

}  // namespace velloran
