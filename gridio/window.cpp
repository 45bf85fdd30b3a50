// Access windows and their cell mapping (see window.h).
#include "gridio/window.h"

#include <algorithm>
#include <cmath>

#include "gridio/gridio_codes.h"

namespace gridio {

namespace {
// One counter serves all windows, so two cleared windows never share a number and a ColumnMap
// notices when its layer changes from one window to another.
std::uint64_t g_generation = 0;

struct Described {
    bool set = false;
    double box[4];
    double cs;
    std::string prj;
} g_described;
}  // namespace

Window& shared_window() {
    static Window* w = new Window;  // never destroyed
    return *w;
}

// The new number is given after the reset, which would otherwise put gen back to 0.
void clear_window(Window& w) {
    w = Window{};
    w.gen = ++g_generation;
}

bool finite_all(const double* v, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i])) return false;
    return true;
}

// An extent of 100 at cell size 30 gives 3.33, so 4 cells; 30.0000001 at 10 is within the
// tolerance and gives 3, not 4. The range is tested on the double, before the cast to int.
int snap_count(double extent, double cs) {
    const double n = extent / cs;
    if (!std::isfinite(n) || n <= 0.0) return -1;
    const double r = std::round(n);
    const double count = std::fabs(n - r) < 1e-6 ? r : std::ceil(n);
    if (count < 1.0 || count > kMaxCount) return -1;
    return static_cast<int>(count);
}

// The window is cleared before the arguments are checked, so a refused call leaves it unset and
// not as it was.
int set_window(Window& w, const double* in, double cs, double* out) {
    clear_window(w);
    if (in == nullptr || !std::isfinite(cs) || cs <= 0.0 || !finite_all(in, 4)) return kBadArgument;
    const double box[4] = {in[0], in[1], in[2], in[3]};
    const int cols = snap_count(box[2] - box[0], cs);
    const int rows = snap_count(box[3] - box[1], cs);
    if (cols < 0 || rows < 0) return kBadArgument;
    w.set = true;
    w.cs = cs;
    w.rows = rows;
    w.cols = cols;
    w.box[0] = box[0];
    w.box[1] = box[1];
    // The upper-right corner follows from the whole cells: a box from 0 to 100 at cell size 30
    // ends at 120.
    w.box[2] = box[0] + cs * cols;
    w.box[3] = box[1] + cs * rows;
    if (out != nullptr)
        for (int i = 0; i < 4; ++i) out[i] = w.box[i];
    return kOk;
}

int window_colrow(const Window& w, double x, double y, int* col, int* row) {
    if (!w.set) return kNoWindow;
    if (!std::isfinite(x) || !std::isfinite(y)) return kBadArgument;
    const double fc = std::floor((x - w.box[0]) / w.cs);
    const double fr = std::floor((w.box[3] - y) / w.cs);
    const bool inside = fc >= 0 && fc < w.cols && fr >= 0 && fr < w.rows;
    // Clamped before the cast, so a distant point cannot overflow int. Outside points still get an
    // answer: -1 before the first column, w.cols past the last.
    if (col) *col = static_cast<int>(std::clamp(fc, -1.0, static_cast<double>(w.cols)));
    if (row) *row = static_cast<int>(std::clamp(fr, -1.0, static_cast<double>(w.rows)));
    return inside ? kOk : kBadArgument;
}

void note_described(const double* box, double cs, const std::string& prj) {
    g_described.set = true;
    std::copy(box, box + 4, g_described.box);
    g_described.cs = cs;
    g_described.prj = prj;
}

// Box and cell size must match exactly. The note is dropped even when they do not, so a later
// window cannot pick it up.
std::string projection_for(const double* box, double cs) {
    std::string prj;
    if (g_described.set && box != nullptr && cs == g_described.cs && std::equal(box, box + 4, g_described.box))
        prj = g_described.prj;
    g_described = Described{};
    return prj;
}

// The test looks at the window only, not at `g`, so one map must stay with one layer's grid.
void ColumnMap::update(const LayerGrid& g, const Window& w) {
    if (gen == w.gen && static_cast<int>(col.size()) == w.cols) return;
    col.assign(w.cols, -1);
    c0 = 0;
    c1 = -1;
    bool any = false;
    for (int c = 0; c < w.cols; ++c) {
        const double x = w.box[0] + (c + 0.5) * w.cs;
        // With window cells of 5 over layer cells of 10 from the same edge, the centres 2.5, 7.5,
        // 12.5 and 17.5 give columns 0, 0, 1, 1, which is not contiguous.
        const double fc = std::floor((x - g.gt[0]) / g.gt[1]);
        if (fc >= 0 && fc < g.nx) {
            col[c] = static_cast<int>(fc);
            if (!any) c0 = c;
            c1 = c;
            any = true;
        }
    }
    contiguous = any;
    for (int c = c0 + 1; any && c <= c1; ++c)
        if (col[c] != col[c - 1] + 1) {
            contiguous = false;
            break;
        }
    gen = w.gen;
}

int map_row(const LayerGrid& g, const Window& w, int r) {
    const double y = w.box[3] - (r + 0.5) * w.cs;
    // gt[5] is negative, so rows count downward: with both tops at 100 and cells of 10, r = 2 has
    // its centre at 75, and -25 / -10 = 2.5 gives row 2.
    const double fr = std::floor((y - g.gt[3]) / g.gt[5]);
    return fr >= 0 && fr < g.ny ? static_cast<int>(fr) : -1;
}

}  // namespace gridio
