/*
 * Plans how a frame is cut into overlapping patches and lists their rectangles. Planning first
 * picks a patch count per axis from the size limit, then shrinks the patches to spread evenly, and
 * last drops a patch that would lie past the edge. Counting and placing both go through
 * `axis_span`, so they agree on where an axis ends.
 */
#include "flow_node/patch_grid.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace velloran {
namespace {

// The cap keeps size minus overlap at 1 or more, so the divisions in the planning never see zero.
// A size of 1500 caps at 600, and a size of 1 gives 0.
int clipped_overlap(int max_size, int overlap) {
  return static_cast<int>(
      std::max(0.0f, std::min(static_cast<float>(max_size / 2.5), static_cast<float>(overlap))));
}

// Start and end of the patch in column (or row) `index` along one axis, following the running-position
// rule: patch k starts at k * (size - overlap), the one reaching the edge is clipped to it.
struct AxisSpan {
  int start;
  int end;
  bool last;
};

// `running` is the unclipped end of the previous patch, or 0 for the first one. With size 1460,
// overlap 500 and extent 1920, index 1 gets running 1460, starts at 960 and is clipped from 2420
// to 1920.
AxisSpan axis_span(int index, int running, int size, int overlap, int extent) {
  const int candidate_end = running - overlap + size;
  AxisSpan span{};
  span.start = index == 0 ? running : running - overlap;
  if (candidate_end < extent) {
    span.end = index == 0 ? running + size : candidate_end;
    span.last = false;
  } else {
    span.end = extent;
    span.last = true;
  }
  return span;
}

// Number of spans the running rule places before one reaches the edge, at most `count`.
int spans_until_edge(int count, int size, int overlap, int extent) {
  // For extent 22, size 5 and overlap 2, eight patches are planned, but the seventh starts at 18
  // and would end at 23, so the result is 7.
  int running = 0;
  for (int i = 0; i < count; ++i) {
    const AxisSpan span = axis_span(i, running, size, overlap, extent);
    if (span.last) return i + 1;
    running = span.start + size;
  }
  return count;
}

}  // namespace

TileGrid plan_tile_grid(int max_size, int overlap, int padding, int width, int height) {
  const int m = std::max(1, max_size);
  TileGrid g;
  g.overlap = clipped_overlap(m, overlap);
  g.padding = static_cast<int>(
      std::max(0.0f, std::min(static_cast<float>(g.overlap * 0.5), static_cast<float>(padding))));

  g.patch_width = std::min(m, width);
  if (m < width) {
    g.overlap_x = g.overlap;
    g.padding_x = g.padding;
  }
  g.patch_height = m;
  g.overlap_y = g.overlap;
  g.padding_y = g.padding;
  if (m >= height) {
    g.patch_height = height;
    g.overlap_y = g.padding_y = 0;
  }
  g.patches_x = static_cast<int>(
      std::ceil(static_cast<float>(width) / static_cast<float>(g.patch_width - g.overlap_x)));
  g.patches_y = static_cast<int>(
      std::ceil(static_cast<float>(height) / static_cast<float>(g.patch_height - g.overlap_y)));
  if (g.patches_x >= 2) {
    // Width 1920 with size 1500 and overlap 500 needs ceil(1920 / 1000) = 2 patches, which shrink
    // to ceil(2920 / 2) = 1460. Because the count was rounded up, the new size stays within
    // max_size.
    g.patch_width = static_cast<int>(
        std::ceil(static_cast<float>(width + g.patches_x * g.overlap_x) / static_cast<float>(g.patches_x)));
  }
  if (g.patches_y >= 2) {
    g.patch_height = static_cast<int>(
        std::ceil(static_cast<float>(height + g.patches_y * g.overlap_y) / static_cast<float>(g.patches_y)));
  }
  // With the overlap near its 40 % cap, rounding the spread size up can make the next-to-last patch
  // reach the edge already; a further patch would start before the frame, so the grid stops there.
  g.patches_x = spans_until_edge(g.patches_x, g.patch_width, g.overlap_x, width);
  g.patches_y = spans_until_edge(g.patches_y, g.patch_height, g.overlap_y, height);
  return g;
}

std::vector<PatchRecord> place_patches(const TileGrid& grid, int width, int height) {
  std::vector<PatchRecord> patches;
  patches.reserve(static_cast<size_t>(grid.patches_x) * grid.patches_y);
  int run_y = 0;
  int index = 0;
  for (int row = 0; row < grid.patches_y; ++row) {
    const AxisSpan ys = axis_span(row, run_y, grid.patch_height, grid.overlap_y, height);
    int run_x = 0;
    for (int column = 0; column < grid.patches_x; ++column) {
      const AxisSpan xs = axis_span(column, run_x, grid.patch_width, grid.overlap_x, width);
      PatchRecord p;
      p.index = index++;
      p.column = column;
      p.row = row;
      p.start_x = xs.start;
      p.end_x = xs.end;
      p.start_y = ys.start;
      p.end_y = ys.end;
      p.last_in_row = xs.last || column == grid.patches_x - 1;
      p.last_row = ys.last || row == grid.patches_y - 1;
      patches.push_back(p);
      // The running position uses the full patch width, not the clipped end, because `axis_span`
      // subtracts the overlap from it.
      run_x = xs.last ? 0 : xs.start + grid.patch_width;
    }
    run_y = ys.start + grid.patch_height;
  }
  return patches;
}

int progress_total(const TileGrid& grid, bool matte_connected) {
  return 5 * grid.patches_x * grid.patches_y + (matte_connected ? 5 : 2);
}

float clamp_process_scale(double process_scale) {
  // std::clamp would let a NaN through, and the later casts to int would then be undefined.
  if (std::isnan(process_scale)) return 1.0f;
  return static_cast<float>(std::clamp(process_scale, 0.25, 2.0));
}

std::string image_patches_text(int format_width, int format_height, double process_scale, int max_size,
                               int overlap) {
  const float s = clamp_process_scale(process_scale);
  const int ws = static_cast<int>(static_cast<float>(format_width) * s);
  const int hs = static_cast<int>(static_cast<float>(format_height) * s);
  std::ostringstream text;
  text << "Image patches: ";
  // An empty frame would make the planner divide zero by zero.
  if (ws < 1 || hs < 1) {
    text << "-";
    return text.str();
  }
  // Padding is passed as 0 because it has no influence on the patch count.
  const TileGrid g = plan_tile_grid(max_size, overlap, 0, ws, hs);
  text << g.patches_x * g.patches_y << " (" << g.patches_x << " x " << g.patches_y << ")";
  return text.str();
}

}  // namespace velloran
