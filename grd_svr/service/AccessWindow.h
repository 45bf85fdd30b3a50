// The service's access window record.
//
// Every grid the in-process service reads or writes is seen through one access
// window: rows x columns cells of one cell size from a lower-left corner. The grid
// IO library keeps the matching window of its own; this record mirrors it. The
// record is process-wide (one per process, zero at library load) and survives the
// service object. The routines run under the service lock; they never throw.
#pragma once

#include <string>

namespace grd_svr {

struct CGSvrAccessWindow {
    double m_CellSize = 0.0;
    int m_Rows = 0;
    int m_Cols = 0;
    double m_Box[4] = {0.0, 0.0, 0.0, 0.0};  // lower-left x, lower-left y, upper-right x, upper-right y

    // rows > 0, columns > 0 and cell size > 0.
    bool IsValid() const { return m_Rows > 0 && m_Cols > 0 && m_CellSize > 0.0; }
    double XLL() const { return m_Box[0]; }
    double YLL() const { return m_Box[1]; }
    double XUR() const { return m_Box[2]; }
    double YUR() const { return m_Box[3]; }
};

// Clears rows, columns and box (the cell size stays), asks the library for the window
// (AccessWindowSet, which may snap the box), takes the library's rows and columns and
// keeps cell size, rows, columns and adjusted box when they make a valid window.
// False (and no valid window) otherwise.
bool SetWindow(const double box[4], double cellSize);

// box := {x_ll, y_ll, x_ll + cellSize * cols, y_ll + cellSize * rows}, then SetWindow.
bool WindowFromParameters(double cellSize, double yll, double xll, int rows, int cols);

// The box and cell size that DescribeGridDbl reports for the grid, then SetWindow.
// A failed description leaves the record as it was.
bool WindowFromGrid(const std::string& path);

// Whether the record holds a valid window.
bool HasValidAccessWindow();

// A copy of the record.
CGSvrAccessWindow CurrentAccessWindow();

namespace access_window_testing {
// Back to the zero record of library load.
void Reset();
}  // namespace access_window_testing

}  // namespace grd_svr
