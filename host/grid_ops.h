// Whole-grid, block and window operations callable from R (each also has its
// R_ twin). Every one of them needs an open session (gridinit).
#pragma once

#include "host/entry_frame.h"

extern "C" {
// Returns 1 once the cells are in mtx_grid. Get the dimensions from griddescribe first and
// allocate for them: 200 rows of 300 columns need 60000 ints.
LORV_EXPORT int readgrid_int(char* grid_name, int missing_value, int* mtx_grid);
LORV_EXPORT int readgrid_dbl(char* grid_name, double missing_value, double* mtx_grid);
LORV_EXPORT int writegrid_int(char* grid_name, int y_count, int x_count, int missing_value, int* mtx_grid);
// A NaN may be given as missing_value, which the int version has no means to express.
LORV_EXPORT int writegrid_dbl(char* grid_name, int y_count, int x_count, double missing_value, double* mtx_grid);
LORV_EXPORT int gridkill(char* grid_name);
// Pass a string of 1 to 9999 characters, blanks for example. The answer shortens it, so fill it
// again before reusing it in another call. A result of -824 still delivers the names that fitted.
LORV_EXPORT int gridlist(char* root, char* grid_list);
// Give each output variable a value before the call, since the values found on entry are read for
// the log.
LORV_EXPORT int griddescribe(char* grid_name, int* y_count, int* x_count, double* y_ll, double* x_ll,
                             double* cell_size, int* cell_type, double* stat_min, double* stat_max,
                             double* stat_mean, double* stat_stddev);
// cell_type is 1 for integer cells or 2 for floating-point cells; other values return -802.
LORV_EXPORT int gridcreate(char* grid_name, int cell_type);
LORV_EXPORT int gridcopy(char* src_grid_name, char* dst_grid_name);
LORV_EXPORT int clear_grid_cache();
LORV_EXPORT int gridserver_retire();

LORV_EXPORT int readblock_int(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                              int buffer_size, int missing_value, int* mtx_block);
LORV_EXPORT int readblock_dbl(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                              int buffer_size, double missing_value, double* mtx_block);
LORV_EXPORT int writeblock_int(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                               int missing_value, int* mtx_block, int transparency);
LORV_EXPORT int writeblock_dbl(char* grid_name, int y_start, int x_start, int y_count, int x_count,
                               double missing_value, double* mtx_block, int transparency);
LORV_EXPORT int setwindow(char* grid_name, int* y_count, int* x_count, double* y_ll, double* x_ll,
                          double* cell_size, int* block_only);
LORV_EXPORT int makewindow(int* y_count, int* x_count, double* y_ll, double* x_ll, double* cell_size,
                           int* block_only);
LORV_EXPORT int getwindow(int* y_count, int* x_count, double* y_ll, double* x_ll, double* cell_size,
                          int* block_only);
}
