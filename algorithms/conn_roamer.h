// The search behind spread: CNeighborhood enumerates the neighbours of a cell
// that may be entered, CConnRoamer runs a best-first search that always continues
// from the queued cell with the most budget left.
//
// Cost: every improvement of a cell by more than the margin queues one step and
// every step is popped once, at O(log q) for a queue of q entries (the front and
// the stale entries not yet popped). On random positive costs a search over n
// cells makes about 1.25 n steps.
#pragma once

#include <algorithm>
#include <cstddef>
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

// A step of the search: the budget left on entering a cell.
struct CStep {
    double m_Remaining;
    int m_Row;
    int m_Col;
};

// The step queue: a max-heap on remaining budget, kept with exactly the sift
// steps of the standard heap algorithms (push_heap, pop_heap), so that steps of
// equal budget leave in the same order as from a standard priority queue on a
// double-ended queue. The budgets and the cells lie in two arrays, so the sifts
// compare along a dense array of doubles, and the larger child is picked without
// a branch.
class CStepQueue {
public:
    bool empty() const { return m_Size == 0; }
    std::size_t size() const { return m_Size; }
    CStep top() const { return CStep{m_Key[0], m_Cell[0].row, m_Cell[0].col}; }
    // May throw std::bad_alloc; the queue is then as it was.
    void push(const CStep& s) {
        if (m_Size == m_Key.size()) grow();
        sift_up(m_Size, s.m_Remaining, Cell{s.m_Row, s.m_Col});
        ++m_Size;
    }
    void pop() {
        const std::size_t len = m_Size - 1;
        m_Size = len;
        if (len == 0) return;
        // The last entry fills the hole left by the top: the hole goes down to a
        // leaf along the larger children (the right one when they are equal), then
        // the entry rises from there.
        const double key = m_Key[len];
        const Cell cell = m_Cell[len];
        double* const k = m_Key.data();
        Cell* const c = m_Cell.data();
        std::size_t hole = 0;
        std::size_t child = 0;
        const std::size_t inner = (len - 1) / 2;  // holes below this have two children
        // Two levels at a time while both fit: the two children and their four
        // children are read at once, so the picks no longer wait for each other's
        // loads; the picks and moves are those of one level at a time.
        while (2 * (child + 1) < inner) {
            const std::size_t a = 2 * (child + 1);  // right child; a - 1 the left
            const double kl = k[a - 1], kr = k[a];
            const std::size_t ga = 2 * a - 1;  // children of the left child: ga, ga + 1; of the right: ga + 2, ga + 3
            const double g0 = k[ga], g1 = k[ga + 1], g2 = k[ga + 2], g3 = k[ga + 3];
            // Index picks by masks: random budgets would mispredict branches.
            const std::size_t left = static_cast<std::size_t>(kr < kl);
            const std::size_t first = a - left;
            const std::size_t under_left = ga + 1 - static_cast<std::size_t>(g1 < g0);
            const std::size_t under_right = ga + 3 - static_cast<std::size_t>(g3 < g2);
            const std::size_t second = under_right ^ ((under_right ^ under_left) & (std::size_t(0) - left));
            k[hole] = k[first];
            c[hole] = c[first];
            k[first] = k[second];
            c[first] = c[second];
            hole = second;
            child = second;
        }
        while (child < inner) {
            child = 2 * (child + 1);
            child -= static_cast<std::size_t>(k[child] < k[child - 1]);
            k[hole] = k[child];
            c[hole] = c[child];
            hole = child;
        }
        if ((len & 1) == 0 && child == (len - 2) / 2) {
            child = 2 * (child + 1);
            k[hole] = k[child - 1];
            c[hole] = c[child - 1];
            hole = child - 1;
        }
        sift_up(hole, key, cell);
    }

private:
    struct Cell {
        int row;
        int col;
    };
    void sift_up(std::size_t hole, double key, Cell cell) {
        double* const k = m_Key.data();
        Cell* const c = m_Cell.data();
        std::size_t parent = (hole - 1) / 2;
        while (hole > 0 && k[parent] < key) {
            k[hole] = k[parent];
            c[hole] = c[parent];
            hole = parent;
            parent = (hole - 1) / 2;
        }
        k[hole] = key;
        c[hole] = cell;
    }
    void grow() {
        const std::size_t cap = m_Key.empty() ? 1024 : 2 * m_Key.size();
        std::vector<double> keys(cap);
        std::vector<Cell> cells(cap);
        std::copy(m_Key.begin(), m_Key.begin() + static_cast<std::ptrdiff_t>(m_Size), keys.begin());
        std::copy(m_Cell.begin(), m_Cell.begin() + static_cast<std::ptrdiff_t>(m_Size), cells.begin());
        m_Key.swap(keys);
        m_Cell.swap(cells);
    }
    std::vector<double> m_Key;
    std::vector<Cell> m_Cell;
    std::size_t m_Size = 0;
};

class CConnRoamer {
public:
    using Step = CStep;
    // Entry a ranks below entry b when it has less budget left.
    struct StepRanksBelow {
        bool operator()(const Step& a, const Step& b) const { return a.m_Remaining < b.m_Remaining; }
    };
    // Queued entries are never re-prioritised; a popped entry whose cell has since
    // improved is stale and skipped.
    using StepQueue = CStepQueue;

    // result: the work grid (all 0.0 on entry); cost: the caller's costs. Both
    // views have origin 0 and the same extents.
    CConnRoamer(const CMatrixView<double>& result, const CMatrixView<double>& cost, double budget, bool diagonal);
    virtual ~CConnRoamer() = default;

    // Spreads the budget from (r0, c0), 0-based, into the result grid. Every
    // kRoamPollSteps pops it asks platform::interrupt_requested() and, once the
    // user asked to stop, leaves at once with interrupted() true and the result
    // grid half done.
    void roam(int r0, int c0);
    bool interrupted() const { return m_Interrupted; }
    static constexpr unsigned kRoamPollSteps = 4096;

private:
    CMatrixView<double> m_Result;
    CMatrixView<double> m_Cost;
    double m_Missing;
    double m_Budget;
    int m_Cols;
    int m_Rows;
    StepQueue m_Queue;
    CNeighborhood m_Neighborhood;
    bool m_Interrupted = false;
};

}  // namespace lorv
