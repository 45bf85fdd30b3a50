// Cost spread: the largest budget left at every cell after spreading a budget
// outward from one start cell over a grid of per-cell costs.
#pragma once

#include "host/entry_frame.h"

// budget > 0 is spent step by step: entering a cell costs its cost times the
// step's factor (1 for N, S, E, W; 1.4 for diagonal steps when `diagonal` is
// non-zero, else 1). Negative costs are barriers; the start cell gets the whole
// budget whatever its cost. start_row / start_col count from 1. On success `cost`
// is overwritten with the remaining budget per cell (0 where not reached) and the
// number of reached cells is returned. Codes: -501 budget not > 0, -502 start row,
// -503 start column, -506 cost null, -507 out of memory, -500 other failure, -99
// interrupted by the user (the search polls platform::interrupt_requested() every
// 4096 steps; return line written); a failed or interrupted call leaves `cost` as
// it was.
extern "C" LORV_EXPORT int spread(double budget, int start_row, int start_col, int rows, int cols, double* cost,
                                  int diagonal);

namespace lorv {
// Releases the work grid kept between calls of spread and resets its recorded
// extents to -1 x -1.
void release_spread_work_grid();

// Extents the work grid was made for (-1, -1 while there is none), and whether a
// buffer is held; for tests.
int spread_work_grid_rows();
int spread_work_grid_cols();
bool spread_work_grid_held();
}  // namespace lorv
