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
//     once. A path that runs into a cycle whose costs do not exhaust the amount
//     would walk forever, so the walk is cut after rows x cols entries: it returns
//     -244, and `result` holds exactly the first rows x cols writes of the walk.
//     A cycle that the costs do exhaust within rows x cols entries is walked as
//     defined and returns 1.
//
// Codes (logged name "wetspread"; "ret" = the return line is written):
//   -241 amount not > 0 (NaN too)         ret      -246 cost is null        ret
//   -242 start_row outside 1..rows        ret      -247 direction is null   ret
//   -243 start_col outside 1..cols        ret      -248 result is null      ret
//   -244 walk cut at a cycle (see above)  ret
//   -240 unexpected failure (the writes made so far stay)   no return line
//      1 success, also when the start cell has no flow      no return line
#include "algorithms/wetspread.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "algorithms/views.h"
#include "host/call_log.h"

namespace lorv {
namespace {

const char* const kName = "wetspread";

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
    result[start] = amount;
    ++entries;

    std::vector<Frame> stack;
    stack.reserve(1024);
    stack.push_back(Frame{amount, start, start_row, start_col, start_code, 0, false});

    // The top frame looks at its neighbours from where it left off; the first one
    // to enter is wetted and pushed, and the frame resumes after it once the
    // walk below that neighbour is done, as the recursive definition does.
    while (!stack.empty()) {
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
            result[nb] = x;
            ++entries;
            f.next = static_cast<signed char>(k + 1);
            stack.push_back(Frame{x, nb, nr, nc, nb_dir, 0, upstream});  // f is not used past this point
            break;
        }
        if (k == 8) stack.pop_back();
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
        const long long cells = static_cast<long long>(rows) * cols;
        const int code = wetspread_walk(amount, start_row, start_col, rows, cols, cost, direction, result, cells);
        if (code == kWetspreadCycle) return log_returned(kName, code);
        return code;
    } catch (...) {
        return kWetspreadFailure;
    }
}

LORV_R_TWIN(wetspread, double, int, int, int, int, double*, int*, double*)
