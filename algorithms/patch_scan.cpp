// patch_scan: labelling of connected patches of equal value, and its scanner.
// Codes of patch_scan: -221 .. -225 argument tests, -220 failure (memory), 1
// success; -99 when the user asked to stop before the labelling began (polled
// once, platform::interrupt_requested(); data and patches untouched).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "algorithms/cell_transforms.h"
#include "algorithms/parallel.h"
#include "algorithms/patch_scanner.h"
#include "host/call_log.h"
#include "platform/interrupt.h"

namespace lorv {

namespace {
// Neighbour offsets in the order they are tried; the 4-neighbour set is the first four.
const int kRowOffset[8] = {-1, +1, 0, 0, -1, -1, +1, +1};
const int kColOffset[8] = {0, 0, +1, -1, +1, -1, +1, -1};
}  // namespace

CPatchScanner::CPatchScanner(const CMatrixView<int>& view, int neighbours, int min_seed)
    : m_Cols(view.m_Cols),
      m_CellCount(view.m_Rows > 0 && view.m_Cols > 0 ? static_cast<std::int64_t>(view.m_Rows) * view.m_Cols : 0),
      m_MinSeed(min_seed),
      m_View(view),
      m_Neighbours(neighbours == 8 ? 8 : 4) {
    // Labels are ints and every cell may be a patch of its own.
    if (m_CellCount > static_cast<std::int64_t>(std::numeric_limits<int>::max()))
        throw std::length_error("grid too large");
}

void CPatchScanner::prepare_stepping() {
    if (m_CellCount <= 0 || !m_Visited.empty()) return;
    const std::uint64_t bits =
        static_cast<std::uint64_t>(m_View.m_Rows + 2) * static_cast<std::uint64_t>(m_View.m_Cols + 2);
    // Both lists have room for every cell from the start: a patch never holds
    // more, so nothing allocates once the scan has begun and a failure can only
    // happen here, before the first patch is found.
    std::unique_ptr<std::uint32_t[]> cells(new std::uint32_t[static_cast<std::size_t>(m_CellCount)]);
    std::unique_ptr<Cell[]> stack(new Cell[static_cast<std::size_t>(m_CellCount)]);
    // A few bytes of padding so that words can be read near the end.
    m_Visited.assign(static_cast<std::size_t>((bits + 7) / 8 + 8), 0);
    m_Cells = std::move(cells);
    m_Stack = std::move(stack);
}

bool CPatchScanner::next_patch() {
    prepare_stepping();
    const int cols = m_Cols;
    const int* data = m_View.m_Data;
    const int missing = m_View.m_Missing;
    const unsigned char* vis = m_Visited.data();
    std::int64_t k = m_ScanPos;
    while (k < m_CellCount) {
        const int r = static_cast<int>(k / cols);
        int c = static_cast<int>(k % cols);
        const std::size_t row_bits = bit_of(r, 0);
        // The row's unvisited cells from c on, found a word of the bitmap at a time.
        while (c < cols) {
            const std::size_t p = row_bits + static_cast<std::size_t>(c);
            std::uint64_t word;
            std::memcpy(&word, vis + (p >> 3), sizeof word);
            const std::uint64_t free_bits = ~(word >> (p & 7));
            const int span = std::min(cols - c, 56);
            const std::uint64_t in_span = free_bits & ((std::uint64_t(1) << span) - 1);
            if (!in_span) {
                c += span;
                continue;
            }
            c += __builtin_ctzll(in_span);
            const std::int64_t at = static_cast<std::int64_t>(r) * cols + c;
            const int v = data[at];
            if (v != missing && v >= m_MinSeed) {
                m_ScanPos = at + 1;  // the scan moves past the seed
                m_SeedRow = r;
                m_SeedCol = c;
                m_Value = v;
                ++m_Label;
                const std::size_t sp = row_bits + static_cast<std::size_t>(c);
                m_Visited[sp >> 3] |= static_cast<unsigned char>(1u << (sp & 7));
                m_Stack[0] = Cell{r, c};
                m_Cells[0] = static_cast<std::uint32_t>(at);
                m_CellListSize = 1;
                flood();
                return true;
            }
            ++c;
        }
        k = static_cast<std::int64_t>(r + 1) * cols;
    }
    m_ScanPos = m_CellCount;
    return false;
}

// Grows the current patch from the cells on the stack. A neighbour joins when it
// lies inside the grid, is not visited and holds exactly the patch's value (which
// is not missing, so an equal cell is not missing either). Which cells join does
// not depend on the order they are tried in, so a cell away from the border tests
// all its neighbours at once: one bit per neighbour for "holds v", one for
// "visited" (three neighbouring bitmap bits per row), and only the candidates
// left are visited one by one. This keeps the branches off the random cell values.
template <int N>
void CPatchScanner::flood_with() {
    const int rows = m_View.m_Rows;
    const int cols = m_Cols;
    const int* data = m_View.m_Data;
    const int v = m_Value;
    const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(cols) + 2;
    std::ptrdiff_t cell_step[8];
    std::ptrdiff_t bit_step[8];
    for (int i = 0; i < 8; ++i) {
        cell_step[i] = static_cast<std::ptrdiff_t>(kRowOffset[i]) * cols + kColOffset[i];
        bit_step[i] = static_cast<std::ptrdiff_t>(kRowOffset[i]) * width + kColOffset[i];
    }
    unsigned char* vis = m_Visited.data();
    Cell* const stack = m_Stack.get();
    std::size_t top = 1;  // the seed
    std::uint32_t* cells = m_Cells.get() + m_CellListSize;
    // Three bits of the bitmap starting at bit q.
    auto run3 = [vis](std::ptrdiff_t q) -> unsigned {
        unsigned short pair;
        std::memcpy(&pair, vis + (q >> 3), sizeof pair);
        return (static_cast<unsigned>(pair) >> (q & 7)) & 7u;
    };
    while (top > 0) {
        const Cell cur = stack[--top];
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(cur.row) * cols + cur.col;
        const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(bit_of(cur.row, cur.col));
        unsigned cand;
        if (cur.row > 0 && cur.row < rows - 1 && cur.col > 0 && cur.col < cols - 1) {
            const int* const at = data + k;
            // Bit i: neighbour i holds v (table order N, S, E, W, NE, NW, SE, SW).
            unsigned same = static_cast<unsigned>(at[-cols] == v) | static_cast<unsigned>(at[cols] == v) << 1 |
                            static_cast<unsigned>(at[1] == v) << 2 | static_cast<unsigned>(at[-1] == v) << 3;
            // Bit i: neighbour i is visited, from the runs (c - 1, c, c + 1) above,
            // on and below the cell's row.
            const unsigned above = run3(p - width - 1), here = run3(p - 1), below = run3(p + width - 1);
            unsigned seen = ((above >> 1) & 1u) | ((below >> 1) & 1u) << 1 | ((here >> 2) & 1u) << 2 |
                            (here & 1u) << 3;
            if (N == 8) {
                same |= static_cast<unsigned>(at[1 - cols] == v) << 4 | static_cast<unsigned>(at[-1 - cols] == v) << 5 |
                        static_cast<unsigned>(at[cols + 1] == v) << 6 | static_cast<unsigned>(at[cols - 1] == v) << 7;
                seen |= ((above >> 2) & 1u) << 4 | (above & 1u) << 5 | ((below >> 2) & 1u) << 6 | (below & 1u) << 7;
            }
            cand = same & ~seen;
        } else {
            cand = 0;
            for (int i = 0; i < N; ++i) {
                const int nr = cur.row + kRowOffset[i];
                const int nc = cur.col + kColOffset[i];
                if (nr < 0 || nr >= rows || nc < 0 || nc >= cols) continue;
                const std::ptrdiff_t np = p + bit_step[i];
                if (data[k + cell_step[i]] == v && !((vis[np >> 3] >> (np & 7)) & 1u)) cand |= 1u << i;
            }
        }
        while (cand) {
            const int i = __builtin_ctz(cand);
            cand &= cand - 1;
            const std::ptrdiff_t np = p + bit_step[i];
            vis[np >> 3] |= static_cast<unsigned char>(1u << (np & 7));
            stack[top++] = Cell{cur.row + kRowOffset[i], cur.col + kColOffset[i]};
            *cells++ = static_cast<std::uint32_t>(k + cell_step[i]);
        }
    }
    m_CellListSize = static_cast<std::size_t>(cells - m_Cells.get());
}

void CPatchScanner::flood() {
    if (m_Neighbours == 8)
        flood_with<8>();
    else
        flood_with<4>();
}

// Labelling in raster passes. The first pass gives every cell that may start a
// patch a provisional label: that of an equal neighbour scanned before it (W, NW,
// N, NE; W, N with 4 neighbours), else a new one, and records in a union-find
// forest that equal neighbours with different labels belong together. Labels are
// made in scan order and a union always keeps the smaller root, so the root of a
// patch is the label made at its first cell, and numbering the roots in order
// gives the labels of the one-patch-at-a-time scan. Every parent is smaller than
// its child, so one pass in label order turns the forest into final labels, and a
// last pass puts them in place.
//
// On a large grid the first pass runs on horizontal strips side by side, each
// strip making its labels from the number of cells before it, so that labels
// still grow in scan order across the whole grid and no two strips share one;
// the equal neighbours across each strip border are then united, and the
// numbering and the last pass are as on one strip. The forest and so the final
// labels are the same for any number of strips.
//
// The provisional labels go straight into the buffer (a bit per cell records
// which cells hold one), while the cell values of the row above and of the
// current row are kept aside: nothing else of the grid is read again. A strip
// also keeps the values of its first and last rows for the border pass.
namespace {

std::uint32_t find_root(std::uint32_t* P, std::uint32_t x) {
    while (P[x] != x) {
        P[x] = P[P[x]];
        x = P[x];
    }
    return x;
}

void unite_roots(std::uint32_t* P, std::uint32_t a, std::uint32_t b) {
    a = find_root(P, a);
    b = find_root(P, b);
    if (a < b)
        P[b] = a;
    else
        P[a] = b;
}

// Sets bits in a word of the "labelled" map; two strips may share the word at
// their border.
inline void mark_labelled(std::uint64_t* labelled, std::size_t word, std::uint64_t bits) {
    if (bits) __atomic_fetch_or(labelled + word, bits, __ATOMIC_RELAXED);
}

// Marks a forest entry that holds its patch number (labels stay below 2^31).
constexpr std::uint32_t kNumbered = 0x80000000u;

// A grid is cut into strips of at least this many cells.
constexpr std::int64_t kPatchCellsPerStrip = std::int64_t(1) << 18;

}  // namespace

// The first pass over rows [r0, r1): returns the end of the labels it made,
// which start at r0 * cols. up and cur: room for two rows of values; first and
// last receive the values of rows r0 and r1 - 1.
template <int N>
std::uint32_t CPatchScanner::label_strip(int r0, int r1, std::uint32_t* P, std::uint64_t* labelled, int* up,
                                         int* cur, int* first, int* last) {
    const int cols = m_Cols;
    int* const data = m_View.m_Data;
    const int missing = m_View.m_Missing;
    const int min_seed = m_MinSeed;
    std::uint32_t next = static_cast<std::uint32_t>(static_cast<std::size_t>(r0) * cols);
    auto starts = [missing, min_seed](int v) { return v != missing && v >= min_seed; };
    // Cell c of row r, with every earlier neighbour tested against the borders.
    // lup and lcur: the labels of the row above and of row r.
    auto edge_cell = [&](int r, int c, const std::uint32_t* lup, std::uint32_t* lcur) {
        const int v = cur[c];
        if (!starts(v)) return;
        const std::size_t k = static_cast<std::size_t>(r) * cols + c;
        mark_labelled(labelled, k >> 6, std::uint64_t(1) << (k & 63));
        std::uint32_t lab = next;
        bool found = false;
        auto join = [&](std::uint32_t other) {
            if (!found) {
                lab = other;
                found = true;
            } else {
                unite_roots(P, lab, other);
            }
        };
        if (c > 0 && cur[c - 1] == v) join(lcur[c - 1]);
        if (r > r0) {
            if (N == 8 && c > 0 && up[c - 1] == v) join(lup[c - 1]);
            if (up[c] == v) join(lup[c]);
            if (N == 8 && c + 1 < cols && up[c + 1] == v) join(lup[c + 1]);
        }
        if (!found) {
            P[next] = next;
            ++next;
        }
        lcur[c] = lab;
    };
    for (int r = r0; r < r1; ++r) {
        const std::size_t row = static_cast<std::size_t>(r) * cols;
        std::memcpy(cur, data + row, static_cast<std::size_t>(cols) * sizeof(int));
        if (r == r0) std::memcpy(first, cur, static_cast<std::size_t>(cols) * sizeof(int));
        // Labels are written over the values just kept aside; a cell that starts
        // no patch keeps its value, which no label is ever read from.
        std::uint32_t* const lcur = reinterpret_cast<std::uint32_t*>(data + row);
        const std::uint32_t* const lup = r > r0 ? lcur - cols : lcur;  // the strip's first row reads no row above
        edge_cell(r, 0, lup, lcur);
        if (r > r0) {
            // The west label and the current word of the bitmap stay in registers.
            std::uint32_t west = lcur[0];
            std::size_t word = (row + 1) >> 6;
            std::uint64_t bits = 0;
            for (int c = 1; c < cols - 1; ++c) {
                const int v = cur[c];
                if (!starts(v)) continue;
                const std::size_t k = row + static_cast<std::size_t>(c);
                if ((k >> 6) != word) {
                    mark_labelled(labelled, word, bits);
                    word = k >> 6;
                    bits = 0;
                }
                bits |= std::uint64_t(1) << (k & 63);
                // Equal neighbours as all-ones masks: the label is picked without
                // branches, which random cell values would mispredict. West holds
                // the label of cell c - 1 whenever that cell equals v.
                const std::uint32_t e_n = 0u - static_cast<std::uint32_t>(up[c] == v);
                const std::uint32_t e_w = 0u - static_cast<std::uint32_t>(cur[c - 1] == v);
                std::uint32_t lab = next;
                if (N == 8) {
                    // N touches W, NW and NE, and W touches NW: only NE next to W
                    // or NW without N between them can join two labels.
                    const std::uint32_t e_nw = 0u - static_cast<std::uint32_t>(up[c - 1] == v);
                    const std::uint32_t e_ne = 0u - static_cast<std::uint32_t>(up[c + 1] == v);
                    lab ^= (lab ^ lup[c + 1]) & e_ne;
                    lab ^= (lab ^ lup[c - 1]) & e_nw;
                    lab ^= (lab ^ west) & e_w;
                    lab ^= (lab ^ lup[c]) & e_n;
                    P[next] = next;  // taken only when no neighbour is equal
                    next += ((e_n | e_w | e_nw | e_ne) & 1u) ^ 1u;
                    if (~e_n & e_ne & (e_w | e_nw) & 1u) unite_roots(P, lup[c + 1], lab);
                } else {
                    lab ^= (lab ^ west) & e_w;
                    lab ^= (lab ^ lup[c]) & e_n;
                    P[next] = next;
                    next += ((e_n | e_w) & 1u) ^ 1u;
                    if ((e_n & e_w & 1u) && lup[c] != west) unite_roots(P, lup[c], west);
                }
                lcur[c] = lab;
                west = lab;
            }
            mark_labelled(labelled, word, bits);
        } else {
            for (int c = 1; c < cols - 1; ++c) edge_cell(r, c, lup, lcur);
        }
        if (cols > 1) edge_cell(r, cols - 1, lup, lcur);
        std::swap(up, cur);
    }
    std::memcpy(last, up, static_cast<std::size_t>(cols) * sizeof(int));
    return next;
}

template <int N>
int CPatchScanner::label_all_with() {
    const int rows = m_View.m_Rows;
    const int cols = m_Cols;
    int* const data = m_View.m_Data;
    const int missing = m_View.m_Missing;
    const int min_seed = m_MinSeed;
    const std::size_t n = static_cast<std::size_t>(m_CellCount);
    const std::size_t words = (n + 63) / 64;
    const int strips = std::min(rows, threads_for(m_CellCount, kPatchCellsPerStrip));
    // Everything is had before the buffer is first written.
    std::unique_ptr<std::uint32_t[]> parent_store(new std::uint32_t[n]);
    std::unique_ptr<std::uint64_t[]> labelled_store(new std::uint64_t[words]());
    std::unique_ptr<int[]> rows_store(new int[4 * static_cast<std::size_t>(cols) * strips]);
    std::vector<std::uint32_t> strip_row(static_cast<std::size_t>(strips) + 1), strip_end(strips), strip_roots(strips);
    std::uint32_t* const P = parent_store.get();
    std::uint64_t* const labelled = labelled_store.get();
    auto values_of = [&](int strip, int which) {  // 0, 1: row buffers; 2: first row; 3: last row
        return rows_store.get() + (static_cast<std::size_t>(strip) * 4 + which) * cols;
    };
    std::uint32_t count = 0;
    run_team(strips, [&](int id, int team, CTeamBarrier& barrier) {
        // Strip id of `team`: rows [strip_row[id], strip_row[id + 1]).
        std::int64_t r0, r1;
        team_share(rows, id, team, r0, r1);
        strip_row[id] = static_cast<std::uint32_t>(r0);
        if (id == team - 1) strip_row[team] = static_cast<std::uint32_t>(rows);
        strip_end[id] = label_strip<N>(static_cast<int>(r0), static_cast<int>(r1), P, labelled, values_of(id, 0),
                                       values_of(id, 1), values_of(id, 2), values_of(id, 3));
        barrier.wait();
        if (id == 0) {
            auto starts = [missing, min_seed](int v) { return v != missing && v >= min_seed; };
            const std::uint32_t* const labels = reinterpret_cast<const std::uint32_t*>(data);
            // Equal neighbours across each border, in the order of the borders.
            for (int s = 1; s < team; ++s) {
                const std::size_t row = static_cast<std::size_t>(strip_row[s]) * cols;
                const int* below = values_of(s, 2);
                const int* above = values_of(s - 1, 3);
                for (int c = 0; c < cols; ++c) {
                    const int v = below[c];
                    if (!starts(v)) continue;
                    const std::uint32_t here = labels[row + c];
                    if (N == 8 && c > 0 && above[c - 1] == v) unite_roots(P, here, labels[row - cols + c - 1]);
                    if (above[c] == v) unite_roots(P, here, labels[row - cols + c]);
                    if (N == 8 && c + 1 < cols && above[c + 1] == v) unite_roots(P, here, labels[row - cols + c + 1]);
                }
            }
        }
        barrier.wait();
        // Roots in label order are the patches in the order of their first cells:
        // each strip points its labels straight at their roots and counts its
        // roots, the counts before a strip give its first patch number, and
        // each root takes its number, marked by the top bit (labels never reach
        // it), which every other label then copies from its root.
        const std::uint32_t first = static_cast<std::uint32_t>(static_cast<std::size_t>(strip_row[id]) * cols);
        const std::uint32_t end = strip_end[id];
        std::uint32_t roots = 0;
        for (std::uint32_t l = first; l < end; ++l) {
            std::uint32_t x = l;
            for (std::uint32_t up = __atomic_load_n(P + x, __ATOMIC_RELAXED); up != x;
                 up = __atomic_load_n(P + x, __ATOMIC_RELAXED))
                x = up;
            if (x == l)
                ++roots;
            else
                __atomic_store_n(P + l, x, __ATOMIC_RELAXED);  // still an ancestor for any reader
        }
        strip_roots[id] = roots;
        barrier.wait();
        std::uint32_t number = 0;
        for (int s = 0; s < id; ++s) number += strip_roots[s];
        if (id == team - 1) count = number + roots;
        for (std::uint32_t l = first; l < end; ++l)
            if (P[l] == l) P[l] = kNumbered | number++;
        barrier.wait();
        for (std::uint32_t l = first; l < end; ++l)
            if (!(P[l] & kNumbered)) P[l] = P[P[l]];
        barrier.wait();
        std::int64_t w0, w1;
        team_share(static_cast<std::int64_t>(words), id, team, w0, w1);
        for (std::size_t w = static_cast<std::size_t>(w0); w < static_cast<std::size_t>(w1); ++w) {
            std::uint64_t bits = labelled[w];
            std::uint32_t* const at = reinterpret_cast<std::uint32_t*>(data) + w * 64;
            if (bits == ~std::uint64_t(0)) {
                for (int i = 0; i < 64; ++i) at[i] = P[at[i]] & ~kNumbered;
                continue;
            }
            while (bits) {
                const int i = __builtin_ctzll(bits);
                bits &= bits - 1;
                at[i] = P[at[i]] & ~kNumbered;
            }
        }
    });
    return static_cast<int>(count);
}

int CPatchScanner::label_all() {
    if (m_CellCount <= 0) return 0;
    return m_Neighbours == 8 ? label_all_with<8>() : label_all_with<4>();
}

}  // namespace lorv

namespace {
const char* const kName = "patch_scan";
}

extern "C" LORV_EXPORT int patch_scan(int* data, int rows, int cols, int neighbours, int missing, int* patches) {
    lorv::log_entering(kName);
    if (!data) return lorv::log_returned(kName, -221);
    if (rows <= 0) return lorv::log_returned(kName, -222);
    if (cols <= 0) return lorv::log_returned(kName, -223);
    if (neighbours != 4 && neighbours != 8) return lorv::log_returned(kName, -224);
    if (!patches) return lorv::log_returned(kName, -225);
    platform::clear_interrupt();
    try {
        const lorv::CMatrixView<int> view(data, missing, rows, cols, 0, 0);
        lorv::CPatchScanner scanner(view, neighbours, 0);
        // The labelling writes provisional labels over the cells from its first
        // pass on, so it can stop only before it begins: an interrupt the user
        // asked for by then returns -99 with data and patches untouched. The
        // scan itself is three passes at memory speed (about 16 ms for 4000 x
        // 4000 cells), too short to need a stop of its own.
        if (platform::interrupt_requested()) return lorv::log_returned(kName, platform::kInterruptedCode);
        patches[0] = scanner.label_all();
    } catch (...) {
        // Memory exhaustion (label_all has all it needs before it writes a cell)
        // or any other failure: data and patches are left as they were.
        return lorv::log_returned(kName, -220);
    }
    return 1;  // success returns without a return line
}

LORV_R_TWIN(patch_scan, int*, int, int, int, int, int*)
