// wetspread: wets the cells along the flow path of a start cell and the
// tributaries that drain into that path, on a grid of eight-direction flow codes
// (1 east, 2 south-east, 4 south, 8 south-west, 16 west, 32 north-west, 64 north,
// 128 north-east; a code <= 0 is a cell without flow).
//
// Contract (rows x cols grids, row-major, positions from 1, north = smaller row):
//   wetspread(amount, start_row, start_col, rows, cols, cost, direction, result)
//   - the start cell gets `amount`; the downstream walk moves to the cell the
//     current one flows into and charges that cell's cost on entry; at every path
//     cell the neighbours that flow into it and still hold 0 in `result` are filled
//     upstream with the path cell's amount less their own cost; an upstream fill
//     enters every neighbour flowing into its cell (wetted or not).
//   - a cell is entered only with an amount > 0 and a flow code > 0; every entered
//     cell gets the amount left on arrival. Costs are used as they are (negative
//     ones included); `result` is never cleared, so the caller passes it zeroed and
//     earlier non-zero results block tributaries.
//   - writes happen in the order of the recursive definition (neighbours in the
//     order N, NE, E, SE, S, SW, W, NW, each sub-walk finished before the next
//     neighbour), driven by an explicit stack, so paths as long as the grid never
//     exhaust the machine stack.
//   - Cycles. Without a cycle in the flow codes a call enters each cell at most
//     once. A walk that runs into a cycle follows it, lap after lap, exactly as
//     defined for as long as each lap lowers the amount, and ends by its own rule
//     when the amount is used up. A walk that cannot end is cut: when a cell is
//     about to be entered, in the same kind of step (downstream or upstream), by
//     a walk that is already inside that cell with an amount not higher than the
//     new one (a lap that did not lower the amount, zero or negative costs, or
//     costs too small to change the amount), the same lap would follow forever.
//     The walk stops there without that write and returns -244; `result` holds
//     every write made before it.
//   - Work bound: at most rows x cols + 4 194 304 (kWetspreadExtraEntries)
//     writes; a walk without cycles never needs more than rows x cols. A walk
//     that would end only after more writes is cut the same way, with -244.
//   - Cost: one bit per cell marks the cells entered; the check for an endless
//     lap keeps a table of the cells on the walk's current path, built only once
//     some cell is entered a second time, which a grid without cycles never does.
//
// Codes (logged name "wetspread"; "ret" = the return line is written):
//   -241 amount not > 0 (NaN too)         ret      -246 cost is null        ret
//   -242 start_row outside 1..rows        ret      -247 direction is null   ret
//   -243 start_col outside 1..cols        ret      -248 result is null      ret
//   -244 walk cut at a cycle (see above)  ret
//    -99 interrupted by the user: the walk polls platform::interrupt_requested()
//        every 4096 steps and stops there; `result` holds the writes made so far,
//        as after -244 or -240                                   ret
//   -240 unexpected failure (the writes made so far stay)   no return line
//      1 success, also when the start cell has no flow      no return line
#include "algorithms/wetspread.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/views.h"
#include "host/call_log.h"
#include "platform/interrupt.h"

namespace lorv {
namespace {

const char* const kName = "wetspread";
// Steps of the walk between two polls for a user interrupt.
constexpr unsigned kWetspreadPollSteps = 4096;

// Neighbours in walk order: north, north-east, east, south-east, south,
// south-west, west, north-west.
constexpr int kRowOffset[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kColOffset[8] = {0, 1, 1, 1, 0, -1, -1, -1};
// Code of a cell that flows into neighbour k.
constexpr int kFlowInto[8] = {64, 128, 1, 2, 4, 8, 16, 32};
// Code of neighbour k when it flows into the cell.
constexpr int kFlowFrom[8] = {4, 8, 16, 32, 64, 128, 1, 2};

struct Frame {
    double amount;          // amount left on arrival at this cell
    std::ptrdiff_t offset;  // linear offset of the cell
    int row;                // 1-based
    int col;                // 1-based
    int code;               // the cell's flow code
    signed char next;       // next neighbour to look at, 0..8
    bool upstream;          // upstream fill (true) or downstream walk (false)
};

// Cells entered so far (one bit each), and, once some cell has been entered a
// second time, where each cell and kind of step sits on the walk's current path.
class LapGuard {
public:
    explicit LapGuard(std::size_t cells) : m_Entered(cells, false) {}

    bool active() const { return m_Active; }

    // Notes the entry of `offset`; true when that cell was entered before.
    bool entered_again(std::ptrdiff_t offset) {
        const bool again = m_Entered[static_cast<std::size_t>(offset)];
        m_Entered[static_cast<std::size_t>(offset)] = true;
        return again;
    }

    // Builds the table from the path as it stands.
    template <class Stack>
    void activate(const Stack& stack) {
        m_Active = true;
        m_Below.clear();
        m_Below.reserve(stack.size() + 1024);
        for (std::size_t i = 0; i < stack.size(); ++i) push(stack[i].offset, stack[i].upstream, i);
    }

    // Index on the path of the latest frame of this cell and kind, or -1.
    std::ptrdiff_t latest(std::ptrdiff_t offset, bool upstream) const {
        auto it = m_Latest.find(key(offset, upstream));
        return it == m_Latest.end() ? -1 : it->second - 1;
    }

    void push(std::ptrdiff_t offset, bool upstream, std::size_t index) {
        std::ptrdiff_t& slot = m_Latest[key(offset, upstream)];  // 0 when new
        m_Below.push_back(slot - 1);
        slot = static_cast<std::ptrdiff_t>(index) + 1;
    }

    void pop(std::ptrdiff_t offset, bool upstream) {
        const std::ptrdiff_t below = m_Below.back();
        m_Below.pop_back();
        if (below < 0)
            m_Latest.erase(key(offset, upstream));
        else
            m_Latest[key(offset, upstream)] = below + 1;
    }

private:
    static std::int64_t key(std::ptrdiff_t offset, bool upstream) {
        return static_cast<std::int64_t>(offset) * 2 + (upstream ? 1 : 0);
    }
    std::vector<bool> m_Entered;
    bool m_Active = false;
    // Key -> 1 + index of the latest frame of that cell and kind on the path.
    std::unordered_map<std::int64_t, std::ptrdiff_t> m_Latest;
    // Per frame on the path (once active): the index of the frame of the same
    // cell and kind below it, or -1.
    std::vector<std::ptrdiff_t> m_Below;
};

}  // namespace

int wetspread_walk(double amount, int start_row, int start_col, int rows, int cols, const double* cost,
                   const int* direction, double* result, long long max_entries) {
    // The three grids share one shape; the views give the 1-based cell arithmetic
    // and the inside test, the walk reads and writes through linear offsets.
    const CMatrixView<const int> grid(direction, -1, rows, cols, 1, 1);
    std::ptrdiff_t step[8];
    for (int k = 0; k < 8; ++k) step[k] = static_cast<std::ptrdiff_t>(kRowOffset[k]) * cols + kColOffset[k];

    const std::ptrdiff_t start = grid.offset(start_row, start_col);
    const int start_code = direction[start];
    // A start cell without flow (code <= 0) is never wetted; an amount that is not
    // positive enters nothing.
    if (start_code <= 0 || !(amount > 0)) return 1;

    long long entries = 0;
    if (entries == max_entries) return kWetspreadCycle;
    LapGuard laps(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
    laps.entered_again(start);
    result[start] = amount;
    ++entries;

    std::vector<Frame> stack;
    stack.reserve(1024);
    stack.push_back(Frame{amount, start, start_row, start_col, start_code, 0, false});

    // The top frame looks at its neighbours from where it left off; the first one
    // to enter is wetted and pushed, and the frame resumes after it once the
    // walk below that neighbour is done, as the recursive definition does.
    unsigned steps = 0;
    while (!stack.empty()) {
        if (++steps == kWetspreadPollSteps) {
            steps = 0;
            if (platform::interrupt_requested()) return platform::kInterruptedCode;
        }
        Frame& f = stack.back();
        int k = f.next;
        for (; k < 8; ++k) {
            const int nr = f.row + kRowOffset[k];
            const int nc = f.col + kColOffset[k];
            if (!grid.inside(nr, nc)) continue;
            const std::ptrdiff_t nb = f.offset + step[k];
            const int nb_dir = direction[nb];
            bool upstream;
            if (f.upstream) {
                if (nb_dir != kFlowFrom[k]) continue;
                upstream = true;
            } else if (f.code == kFlowInto[k]) {
                upstream = false;
            } else if (result[nb] == 0 && nb_dir == kFlowFrom[k]) {
                upstream = true;
            } else {
                continue;
            }
            const double x = f.amount - cost[nb];
            if (!(x > 0) || nb_dir <= 0) continue;
            if (entries == max_entries) return kWetspreadCycle;
            if (laps.entered_again(nb) && !laps.active()) laps.activate(stack);
            if (laps.active()) {
                // The same cell, entered the same way, with no less than last time
                // round: this lap would repeat for ever.
                const std::ptrdiff_t last = laps.latest(nb, upstream);
                if (last >= 0 && !(x < stack[static_cast<std::size_t>(last)].amount)) return kWetspreadCycle;
                laps.push(nb, upstream, stack.size());
            }
            result[nb] = x;
            ++entries;
            f.next = static_cast<signed char>(k + 1);
            stack.push_back(Frame{x, nb, nr, nc, nb_dir, 0, upstream});  // f is not used past this point
            break;
        }
        if (k == 8) {
            if (laps.active()) laps.pop(stack.back().offset, stack.back().upstream);
            stack.pop_back();
        }
    }
    return 1;
}

}  // namespace lorv

extern "C" LORV_EXPORT int wetspread(double amount, int start_row, int start_col, int rows, int cols, double* cost,
                                     int* direction, double* result) {
    using namespace lorv;
    try {
        log_entering(kName);
        if (!(amount > 0)) return log_returned(kName, kWetspreadBadAmount);
        if (start_row < 1 || start_row > rows) return log_returned(kName, kWetspreadBadStartRow);
        if (start_col < 1 || start_col > cols) return log_returned(kName, kWetspreadBadStartCol);
        if (!cost) return log_returned(kName, kWetspreadNullCost);
        if (!direction) return log_returned(kName, kWetspreadNullDirection);
        if (!result) return log_returned(kName, kWetspreadNullResult);
        platform::clear_interrupt();
        const long long cells = static_cast<long long>(rows) * cols;
        const int code = wetspread_walk(amount, start_row, start_col, rows, cols, cost, direction, result,
                                        cells + kWetspreadExtraEntries);
        if (code == kWetspreadCycle || code == platform::kInterruptedCode) return log_returned(kName, code);
        return code;
    } catch (...) {
        return kWetspreadFailure;
    }
}

LORV_R_TWIN(wetspread, double, int, int, int, int, double*, int*, double*)
