// spread: cost spread from one start cell, and the work grid it keeps between calls.
#include "algorithms/spread.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "algorithms/conn_roamer.h"
#include "host/call_log.h"
#include "platform/interrupt.h"

namespace lorv {

CNeighborhood::CNeighborhood(const CMatrixView<double>& grid, int type, bool diagonal)
    : m_Grid(grid),
      m_Type(type == 4 ? 4 : 8),
      m_ActiveCount(type == 4 ? 4 : 8),
      m_Rows(grid.m_Rows),
      m_Cols(grid.m_Cols) {
    const double d = diagonal ? 1.4 : 1.0;
    struct Spec {
        const char* name;
        int dr, dc;
        double factor;
    };
    const Spec specs[8] = {{"NE", -1, +1, d}, {"NW", -1, -1, d}, {"SE", +1, +1, d}, {"SW", +1, -1, d},
                           {"N", -1, 0, 1.0}, {"S", +1, 0, 1.0}, {"E", 0, +1, 1.0}, {"W", 0, -1, 1.0}};
    for (int k = 0; k < 8; ++k) {
        m_Records[k].m_Name = specs[k].name;
        m_Records[k].m_RowOffset = specs[k].dr;
        m_Records[k].m_ColOffset = specs[k].dc;
        m_Records[k].m_Factor = specs[k].factor;
    }
    const int order[8] = {4, 5, 6, 7, 0, 1, 2, 3};  // N, S, E, W, NE, NW, SE, SW
    for (int k = 0; k < 8; ++k) m_Active[k] = &m_Records[order[k]];
}

CConnRoamer::CConnRoamer(const CMatrixView<double>& result, const CMatrixView<double>& cost, double budget,
                         bool diagonal)
    : m_Result(result),
      m_Cost(cost),
      m_Missing(cost.m_Missing),
      m_Budget(budget),
      m_Cols(cost.m_Cols),
      m_Rows(cost.m_Rows),
      m_Neighborhood(cost, 8, diagonal) {}

void CConnRoamer::roam(int r0, int c0) {
    double* const result = m_Result.m_Data;
    const double* const cost = m_Cost.m_Data;
    const std::ptrdiff_t cols = m_Cols;
    // The start cell gets the whole budget, whatever its own cost.
    result[r0 * cols + c0] = m_Budget;
    m_Queue.push(Step{m_Budget, r0, c0});
    const int last_row = m_Rows - 1;
    // The cells popped one after the other lie scattered along the spreading
    // front, so their neighbourhoods are rarely in cache: fetch the next one's
    // three rows of costs and results while this one is worked on.
    auto prefetch_around = [&](const Step& s) {
        const int r_lo = s.m_Row > 0 ? s.m_Row - 1 : 0;
        const int r_hi = s.m_Row < last_row ? s.m_Row + 1 : last_row;
        const int c = s.m_Col > 0 ? s.m_Col - 1 : 0;
        for (int r = r_lo; r <= r_hi; ++r) {
            __builtin_prefetch(cost + r * cols + c);
            __builtin_prefetch(result + r * cols + c, 1);
        }
    };
    // Away from the grid's edges every neighbour lies inside and only barriers
    // rule one out, so those cells are stepped from directly, with the offsets and
    // factors of the neighbourhood's active records in their order.
    struct Dir {
        std::ptrdiff_t offset;
        int dr, dc;
        double factor;
    };
    Dir dirs[8];
    const int active = m_Neighborhood.active_count();
    for (int k = 0; k < active; ++k) {
        const CNeighbor& nb = m_Neighborhood.active(k);
        dirs[k] = Dir{nb.m_RowOffset * cols + nb.m_ColOffset, nb.m_RowOffset, nb.m_ColOffset, nb.m_Factor};
    }
    unsigned steps = 0;
    while (!m_Queue.empty()) {
        if (++steps == kRoamPollSteps) {
            steps = 0;
            if (platform::interrupt_requested()) {
                m_Interrupted = true;
                return;
            }
        }
        const Step top = m_Queue.top();
        m_Queue.pop();
        const std::ptrdiff_t here = top.m_Row * cols + top.m_Col;
        const double e = result[here];
        if (e > top.m_Remaining) continue;  // stale: the cell improved after it was queued
        if (!m_Queue.empty()) prefetch_around(m_Queue.top());
        if (top.m_Row > 0 && top.m_Row < last_row && top.m_Col > 0 && top.m_Col < m_Cols - 1) {
            for (int k = 0; k < active; ++k) {
                const Dir& d = dirs[k];
                const std::ptrdiff_t at = here + d.offset;
                const double cv = cost[at];
                if (cv < 0) continue;  // a barrier
                const double g = result[at];
                if (g < 0) continue;
                const double t = e - d.factor * cv;
                if (t > 0 && t - g > 0.0001) {
                    m_Queue.push(Step{t, top.m_Row + d.dr, top.m_Col + d.dc});
                    result[at] = t;
                }
            }
            continue;
        }
        m_Neighborhood.compute(top.m_Row, top.m_Col);
        for (int k = 0; k < active; ++k) {
            const CNeighbor& nb = m_Neighborhood.active(k);
            if (!nb.m_Valid) continue;
            const std::ptrdiff_t at = nb.m_TargetRow * cols + nb.m_TargetCol;
            const double g = result[at];
            if (g < 0) continue;
            const double t = e - nb.m_Factor * cost[at];
            if (t > 0 && t - g > 0.0001) {
                m_Queue.push(Step{t, nb.m_TargetRow, nb.m_TargetCol});
                result[at] = t;
            }
        }
    }
}

namespace {

// A large work grid is read and written at scattered cells along the spreading
// front, which costs a TLB miss per step with 4 KB pages: where the system offers
// transparent huge pages on request, the buffer's whole 2 MB pages are marked for
// them before the first cell is written. Advice only; a refusal changes nothing.
void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (bytes < 2 * kHuge) return;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// The work grid: rows x cols doubles made by the first call, reused while the
// extents stay the same. Unguarded: R calls spread one call at a time. A plain
// record without a destructor, so that only release_spread_work_grid (run by
// clean_up, also on unload) frees the buffer, whatever order the library's
// static objects are torn down in.
struct SpreadWorkGrid {
    double* data;
    int rows;
    int cols;
};
SpreadWorkGrid g_work_grid = {nullptr, -1, -1};

double* acquire_work_grid(int rows, int cols) {
    SpreadWorkGrid& w = g_work_grid;
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    if (!w.data || w.rows != rows || w.cols != cols) {
        // The old buffer goes first; if the new one cannot be had the grid stays
        // empty with extents -1 x -1 and the next call allocates again.
        release_spread_work_grid();
        w.data = new double[n];
        advise_huge_pages(w.data, n * sizeof(double));
        w.rows = rows;
        w.cols = cols;
    }
    std::fill(w.data, w.data + n, 0.0);
    return w.data;
}

}  // namespace

void release_spread_work_grid() {
    SpreadWorkGrid& w = g_work_grid;
    delete[] w.data;
    w.data = nullptr;
    w.rows = -1;
    w.cols = -1;
}

int spread_work_grid_rows() { return g_work_grid.rows; }
int spread_work_grid_cols() { return g_work_grid.cols; }
bool spread_work_grid_held() { return g_work_grid.data != nullptr; }

}  // namespace lorv

namespace {
const char* const kSpreadName = "spread";
}

extern "C" LORV_EXPORT int spread(double budget, int start_row, int start_col, int rows, int cols, double* cost,
                                  int diagonal) {
    lorv::log_entering(kSpreadName);
    if (!(budget > 0)) return lorv::log_returned(kSpreadName, -501);  // a NaN budget too
    // A non-positive extent fails here too: no start position is in range.
    if (start_row < 1 || start_row > rows) return lorv::log_returned(kSpreadName, -502);
    if (start_col < 1 || start_col > cols) return lorv::log_returned(kSpreadName, -503);
    if (!cost) return lorv::log_returned(kSpreadName, -506);
    platform::clear_interrupt();
    // The exits below return without a return line, but for an interrupt.
    try {
        double* work = lorv::acquire_work_grid(rows, cols);
        const lorv::CMatrixView<double> cost_view(cost, -1.0, rows, cols, 0, 0);
        const lorv::CMatrixView<double> result_view(work, -1.0, rows, cols, 0, 0);
        {
            lorv::CConnRoamer roamer(result_view, cost_view, budget, diagonal != 0);
            roamer.roam(start_row - 1, start_col - 1);
            // Stopped by the user: the caller's buffer stays as it was, as for
            // any failure.
            if (roamer.interrupted()) return lorv::log_returned(kSpreadName, platform::kInterruptedCode);
        }
        // The caller's buffer changes only here, after the search has finished.
        return static_cast<int>(cost_view.copy_from(result_view));
    } catch (const std::bad_alloc&) {
        return -507;
    } catch (...) {
        return -500;
    }
}

LORV_R_TWIN(spread, double, int, int, int, int, double*, int)
