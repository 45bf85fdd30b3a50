// The search behind spread: CNeighborhood enumerates the neighbours of a cell
// that may be entered, CConnRoamer runs a best-first search that always continues
// from the queued cell with the most budget left.
#pragma once

#include <queue>
#include <vector>

#include "algorithms/views.h"

namespace lorv {

// One direction of a neighbourhood.
struct CNeighbor {
    const char* m_Name = "";
    int m_TargetRow = -1;  // neighbour last computed
    int m_TargetCol = -1;
    int m_RowOffset = 0;
    int m_ColOffset = 0;
    bool m_Valid = false;  // the neighbour may be entered
    double m_Factor = 1.0;  // multiplier of the neighbour's cost
};

// The neighbours of a cell that lie inside the grid and are no barrier (a grid
// value < 0). A NaN value is no barrier.
class CNeighborhood {
public:
    // Diagonal factor 1.4 with the diagonal flag set, else 1.0.
    CNeighborhood(const CMatrixView<double>& grid, int type, bool diagonal);
    virtual ~CNeighborhood() = default;

    // Records (r, c) (0-based) and fills target and valid of every active record.
    void compute(int r, int c) {
        m_CurRow = r;
        m_CurCol = c;
        const double* g = m_Grid.m_Data;
        const std::ptrdiff_t cols = m_Cols;
        if (r > 0 && r < m_Rows - 1 && c > 0 && c < m_Cols - 1) {
            // Away from the edges every neighbour lies inside; only barriers count.
            for (int k = 0; k < m_ActiveCount; ++k) {
                CNeighbor& n = *m_Active[k];
                const int tr = r + n.m_RowOffset;
                const int tc = c + n.m_ColOffset;
                n.m_TargetRow = tr;
                n.m_TargetCol = tc;
                n.m_Valid = !(g[tr * cols + tc] < 0);
            }
            return;
        }
        for (int k = 0; k < m_ActiveCount; ++k) {
            CNeighbor& n = *m_Active[k];
            const int tr = r + n.m_RowOffset;
            const int tc = c + n.m_ColOffset;
            n.m_TargetRow = tr;
            n.m_TargetCol = tc;
            bool valid = true;
            if (n.m_RowOffset == -1 && tr < 0) valid = false;
            if (n.m_RowOffset == +1 && tr >= m_Rows) valid = false;
            if (n.m_ColOffset == -1 && tc < 0) valid = false;
            if (n.m_ColOffset == +1 && tc >= m_Cols) valid = false;
            if (valid && g[tr * cols + tc] < 0) valid = false;
            n.m_Valid = valid;
        }
    }
    int active_count() const { return m_ActiveCount; }
    const CNeighbor& active(int k) const { return *m_Active[k]; }
    int type() const { return m_Type; }

private:
    CMatrixView<double> m_Grid;
    int m_Type;
    int m_ActiveCount;
    int m_CurRow = -1;
    int m_CurCol = -1;
    int m_Rows;
    int m_Cols;
    CNeighbor m_Records[8];  // NE, NW, SE, SW, N, S, E, W
    CNeighbor* m_Active[8];  // iteration order: N, S, E, W, then NE, NW, SE, SW for type 8
};

class CConnRoamer {
public:
    struct Step {
        double m_Remaining;
        int m_Row;
        int m_Col;
    };
    struct StepRanksBelow {
        bool operator()(const Step& a, const Step& b) const { return a.m_Remaining < b.m_Remaining; }
    };
    // A max-heap on remaining budget; queued entries are never re-prioritised, a
    // popped entry whose cell has since improved is stale and skipped. The heap
    // is kept by the standard heap algorithms on a contiguous buffer: the same
    // sift steps, and so the same order of equal entries, as a standard
    // priority queue on a double-ended queue, with cheaper indexing.
    using StepQueue = std::priority_queue<Step, std::vector<Step>, StepRanksBelow>;

    // result: the work grid (all 0.0 on entry); cost: the caller's costs. Both
    // views have origin 0 and the same extents.
    CConnRoamer(const CMatrixView<double>& result, const CMatrixView<double>& cost, double budget, bool diagonal);
    virtual ~CConnRoamer() = default;

    // Spreads the budget from (r0, c0), 0-based, into the result grid.
    void roam(int r0, int c0);

private:
    CMatrixView<double> m_Result;
    CMatrixView<double> m_Cost;
    double m_Missing;
    double m_Budget;
    int m_Cols;
    int m_Rows;
    StepQueue m_Queue;
    CNeighborhood m_Neighborhood;
};

}  // namespace lorv
