#pragma once
// The grid of overlapping patches laid over a frame at the processing size.
//
// Coordinates are processing pixels of the image tensors, rows in host order (row 0 = bottom row).
// Patches overlap by `overlap_x` / `overlap_y`; the fade padding is only used by the stitching.

#include <string>
#include <vector>

namespace velloran {

struct TileGrid {
  int overlap = 0;  // effective overlap: the knob clamped to [0, max_size / 2.5]
  int padding = 0;  // effective fade padding: the knob clamped to [0, overlap / 2]
  int patch_width = 0;
  int patch_height = 0;
  int overlap_x = 0;  // 0 when one patch covers the axis
  int overlap_y = 0;
  int padding_x = 0;
  int padding_y = 0;
  int patches_x = 1;
  int patches_y = 1;
};

struct PatchRecord {
  int index = 0;  // counts over the whole grid, row by row
  int column = 0;
  int row = 0;
  int start_x = 0;
  int start_y = 0;
  int end_x = 0;  // exclusive
  int end_y = 0;  // exclusive
  bool last_in_row = false;
  bool last_row = false;
  int width() const { return end_x - start_x; }
  int height() const { return end_y - start_y; }
};

// Plans the grid for a `width` x `height` processing frame from the `max_size`, `overlap` and `padding`
// knobs. A `max_size` below 1 is taken as 1. When the even spread reaches the frame edge one column (or
// row) early, the grid is shortened to the columns that hold image pixels.
TileGrid plan_tile_grid(int max_size, int overlap, int padding, int width, int height);

// The patches of `grid` in visiting order: rows bottom to top, columns left to right.
std::vector<PatchRecord> place_patches(const TileGrid& grid, int width, int height);

// Steps of the progress bar for one request.
int progress_total(const TileGrid& grid, bool matte_connected);

// `process_scale` clamped to [0.25, 2.0] (clamped in double precision, kept as a float).
float clamp_process_scale(double process_scale);

// The panel text "Image patches: N (X x Y)" for a format of `format_width` x `format_height`.
std::string image_patches_text(int format_width, int format_height, double process_scale, int max_size,
                               int overlap);

}  // namespace velloran
