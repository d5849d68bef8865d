/*
 * Checks how a frame is cut into overlapping patches, and the figures derived from its size:
 * progress totals, recommended network settings and the panel's patch count text. A grid is
 * planned first from the size limit, overlap and padding, then placed on a frame of the same width
 * and height to give the patch boxes. The placement tests check both the planned numbers and the
 * boxes, since rounding in the plan shows up at the frame's edges.
 */
#include "flow_node/patch_grid.h"
#include "model_loader/variant_table.h"

#include <gtest/gtest.h>

namespace velloran {
namespace {

TEST(PatchGrid, PlansGridsAndPlacesPatches) {
  struct Case {
    int max_size, overlap, padding, width, height;
    int eff_overlap, eff_padding, patch_width, patch_height, patches_x, patches_y;
    std::vector<int> starts_x;
  };
  // Columns come from the width divided by max size less overlap, rounded up: 250 / (100 - 20)
  // gives 4. The step is 250 / 4 rounded up to 63, and a patch is one step plus the overlap, 83.
  // The last one starts at 189 and is cut off at 250.
  const Case cases[] = {
      // Wp 2000 with max 1000: overlap capped at 400, padding at 200; patches at 0, 500, 1000, 1500.
      {1000, 500, 300, 2000, 600, 400, 200, 900, 600, 4, 1, {0, 500, 1000, 1500}},
      {1500, 500, 100, 1920, 1080, 500, 100, 1460, 1080, 2, 1, {0, 960}},
      {1500, 500, 100, 1024, 576, 500, 100, 1024, 576, 1, 1, {0}},  // fits: one patch, no overlap
      {100, 20, 5, 250, 250, 20, 5, 83, 83, 4, 4, {0, 63, 126, 189}},
      {1500, -50, -10, 3000, 100, 0, 0, 1500, 100, 2, 1, {0, 1500}},  // negative knobs clamp to 0
  };
  for (const Case& c : cases) {
    const TileGrid g = plan_tile_grid(c.max_size, c.overlap, c.padding, c.width, c.height);
    EXPECT_EQ(g.overlap, c.eff_overlap);
    EXPECT_EQ(g.padding, c.eff_padding);
    EXPECT_EQ(g.patch_width, c.patch_width);
    EXPECT_EQ(g.patch_height, c.patch_height);
    // The counts must match before going on, because the loops below use them to index starts_x
    // and the patches.
    ASSERT_EQ(g.patches_x, c.patches_x);
    ASSERT_EQ(g.patches_y, c.patches_y);
    const auto patches = place_patches(g, c.width, c.height);
    ASSERT_EQ(patches.size(), size_t(c.patches_x * c.patches_y));
    // Patches are stored row by row, so the first patches_x entries are the top-level columns of
    // row 0.
    for (int col = 0; col < c.patches_x; ++col) EXPECT_EQ(patches[col].start_x, c.starts_x[col]);
    // Every row tiles the frame: starts within it, the last patch ends on the edge, neighbours overlap.
    for (const PatchRecord& p : patches) {
      EXPECT_GE(p.start_x, 0);
      EXPECT_GE(p.start_y, 0);
      EXPECT_LE(p.end_x, c.width);
      EXPECT_LE(p.end_y, c.height);
      EXPECT_EQ(p.last_in_row, p.column == c.patches_x - 1);
      EXPECT_EQ(p.last_row, p.row == c.patches_y - 1);
      if (p.last_in_row) {
        EXPECT_EQ(p.end_x, c.width);
      }
      // Within a row the previous index is the left neighbour. Column 0 is skipped because its
      // previous index belongs to another row or does not exist.
      if (p.column > 0) {
        EXPECT_EQ(patches[p.index - 1].end_x - p.start_x, g.overlap_x);
      }
    }
    EXPECT_EQ(patches.back().index, c.patches_x * c.patches_y - 1);
  }
}

TEST(PatchGrid, EvenSpreadNeverPlacesAPatchBeforeTheFrame) {
  // 1201 px at max 1000 / overlap 400 asks for 3 columns, but the rounded spread (801 px) lets the
  // second one reach the edge; a third would start at -400.
  const TileGrid g = plan_tile_grid(1000, 400, 0, 1201, 100);
  // 1201 / 3 rounds up to a step of 401, and 401 + 400 gives the 801 px patch. The second patch
  // would end at 1202, so it is cut to 1201.
  EXPECT_EQ(g.patches_x, 2);
  const auto patches = place_patches(g, 1201, 100);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[1].start_x, 401);
  EXPECT_EQ(patches[1].end_x, 1201);
  // Sweep: no grid of any size ever leaves the frame.
  for (int width = 50; width < 3000; width += 7) {
    for (int max_size : {0, 1, 64, 333, 1000}) {
      // Overlap and padding far above the limit force both caps, and a max size of 0 or 1 leaves
      // almost no room for a step.
      const TileGrid sweep = plan_tile_grid(max_size, 10000, 10000, width, 40);
      for (const PatchRecord& p : place_patches(sweep, width, 40)) {
        ASSERT_GE(p.start_x, 0) << width << " " << max_size;
        ASSERT_GT(p.width(), 0);
      }
    }
  }
}

TEST(PatchGrid, ProgressTotals) {
  // 800 x 600 fits within 1500, so the totals are those of a single patch; the flag adds 3 steps
  // to it.
  const TileGrid one = plan_tile_grid(1500, 500, 100, 800, 600);
  EXPECT_EQ(progress_total(one, false), 7);
  EXPECT_EQ(progress_total(one, true), 10);
}

TEST(PatchGrid, RecommendedPyramidLevels) {
  // The last two rows show the floor: small frames, and even an empty one, still get 3 levels.
  const int cases[][3] = {{1024, 576, 3},  {1920, 1080, 4}, {2048, 1556, 4}, {3840, 2160, 5}, {4096, 2160, 5},
                          {5120, 2880, 5}, {6144, 3160, 6}, {7680, 4320, 6}, {1024, 768, 3},  {0, 0, 3}};
  for (const auto& c : cases) EXPECT_EQ(recommended_pyramid_levels(c[0], c[1]), c[2]) << c[0] << "x" << c[1];
  EXPECT_EQ(recommended_iterations(0), 4);
  EXPECT_EQ(recommended_iterations(1), 25);
  EXPECT_EQ(recommended_iterations(2), 25);
}

TEST(PatchGrid, PanelPatchCountText) {
  struct Case {
    int w, h;
    double scale;
    int max_size, overlap;
    const char* text;
  };
  // The process scale applies before the grid is planned: 3840 x 2160 at 0.5 counts as 1920 x 1080
  // and gives the same 2 x 1. An empty frame has no grid, so the text shows a dash.
  const Case cases[] = {
      {1920, 1080, 1.0, 1500, 500, "Image patches: 2 (2 x 1)"},
      {3840, 2160, 1.0, 1500, 500, "Image patches: 12 (4 x 3)"},
      {3840, 2160, 0.5, 1500, 500, "Image patches: 2 (2 x 1)"},
      {3840, 2160, 0.01, 1500, 500, "Image patches: 1 (1 x 1)"},  // clamps to 0.25
      {0, 0, 1.0, 1500, 500, "Image patches: -"},
  };
  for (const Case& c : cases) EXPECT_EQ(image_patches_text(c.w, c.h, c.scale, c.max_size, c.overlap), c.text);
}

}  // namespace
}  // namespace velloran
