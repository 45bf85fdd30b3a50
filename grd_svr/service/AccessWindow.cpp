/*
 * Keeps the process's one access window record in step with the grid library. Both ways of making
 * a window, from parameters or from a described grid, end in SetWindow, which asks the library
 * first and then fills the record from the library's own rows and columns.
 */
#include "grd_svr/service/AccessWindow.h"

#include "grd_svr/gio/GIO.h"

namespace grd_svr {

namespace {
// Plain data: zero at library load, no destructor to run at exit.
CGSvrAccessWindow g_window;
}  // namespace

bool SetWindow(const double box[4], double cellSize) {
    try {
        // Zero rows are enough to make IsValid false, so an early return or a throw further down
        // leaves no valid window, whatever cell size is still stored.
        g_window.m_Rows = 0;
        g_window.m_Cols = 0;
        for (double& b : g_window.m_Box) b = 0.0;
        if (box == nullptr) return false;

        // The library adjusts the box in place: the same array goes in and out.
        double adjusted[4] = {box[0], box[1], box[2], box[3]};
        if (AccessWindowSet(adjusted, cellSize, adjusted) < 0) return false;
        const int rows = WindowRows();
        const int cols = WindowCols();
        // Put as a negated conjunction so that a NaN cell size fails as well.
        if (!(rows > 0 && cols > 0 && cellSize > 0.0)) return false;

        g_window.m_CellSize = cellSize;
        g_window.m_Rows = rows;
        g_window.m_Cols = cols;
        for (int i = 0; i < 4; ++i) g_window.m_Box[i] = adjusted[i];
        return true;
    } catch (...) {
        return false;
    }
}

bool WindowFromParameters(double cellSize, double yll, double xll, int rows, int cols) {
    // x grows with the columns and y with the rows: cell size 30, yll 200, xll 100, 10 rows and 20
    // columns give {100, 200, 700, 500}.
    const double box[4] = {xll, yll, xll + cellSize * cols, yll + cellSize * rows};
    return SetWindow(box, cellSize);
}

bool WindowFromGrid(const std::string& path) {
    try {
        double cellSize = 0.0;
        int size[2] = {0, 0};
        double box[4] = {0.0, 0.0, 0.0, 0.0};
        double stats[4] = {0.0, 0.0, 0.0, 0.0};
        int cellType = 0, nClass = 0, recLen = 0;
        if (DescribeGridDbl(path.c_str(), &cellSize, size, box, stats, &cellType, &nClass,
                            &recLen) < 0)
            return false;
        return SetWindow(box, cellSize);
    } catch (...) {
        return false;
    }
}

bool HasValidAccessWindow() { return g_window.IsValid(); }

CGSvrAccessWindow CurrentAccessWindow() { return g_window; }

namespace access_window_testing {
void Reset() { g_window = CGSvrAccessWindow{}; }
}  // namespace access_window_testing

}  // namespace grd_svr
