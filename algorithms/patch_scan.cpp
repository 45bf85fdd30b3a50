// patch_scan: labelling of connected patches of equal value, and its scanner.
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>

#include "algorithms/cell_transforms.h"
#include "algorithms/patch_scanner.h"
#include "host/call_log.h"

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
    if (m_CellCount > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
        throw std::length_error("grid too large");
    if (m_CellCount > 0) {
        const std::uint64_t bits =
            static_cast<std::uint64_t>(view.m_Rows + 2) * static_cast<std::uint64_t>(view.m_Cols + 2);
        m_Visited.assign(static_cast<std::size_t>((bits + 7) / 8), 0);
        // Both lists are reserved for every cell up front: a patch never holds more
        // cells, so nothing allocates once the scan has begun and a failure can only
        // happen here, before any cell is relabelled.
        m_Cells.reserve(static_cast<std::size_t>(m_CellCount));
        m_Stack.reserve(static_cast<std::size_t>(m_CellCount));
    }
}

bool CPatchScanner::next_patch() {
    const int cols = m_Cols;
    const int* data = m_View.m_Data;
    const int missing = m_View.m_Missing;
    if (m_ScanPos >= m_CellCount) return false;
    int r = static_cast<int>(m_ScanPos / cols);
    int c = static_cast<int>(m_ScanPos % cols);
    std::size_t p = bit_of(r, c);
    // Every scanned position lies inside the view; the bit index runs along with it.
    for (std::int64_t k = m_ScanPos; k < m_CellCount; ++k, ++p) {
        const int v = data[k];
        if (v != missing && v >= m_MinSeed && !((m_Visited[p >> 3] >> (p & 7)) & 1u)) {
            m_ScanPos = k + 1;
            m_SeedRow = r;
            m_SeedCol = c;
            m_Value = v;
            ++m_Label;
            m_Cells.clear();
            m_Visited[p >> 3] |= static_cast<unsigned char>(1u << (p & 7));
            m_Stack.push_back(Cell{r, c});
            m_Cells.push_back(static_cast<std::uint32_t>(k));
            flood();
            return true;
        }
        if (++c == cols) {  // next row: skip the two margin bits
            c = 0;
            ++r;
            p += 2;
        }
    }
    m_ScanPos = m_CellCount;
    return false;
}

// Grows the current patch from the cells on the stack. A neighbour joins when it
// lies inside the grid, is not visited and holds exactly the patch's value (which
// is not missing, so an equal cell is not missing either).
void CPatchScanner::flood() {
    const int rows = m_View.m_Rows;
    const int cols = m_Cols;
    const int* data = m_View.m_Data;
    const int v = m_Value;
    const int n = m_Neighbours;
    const std::ptrdiff_t width = static_cast<std::ptrdiff_t>(cols) + 2;
    std::ptrdiff_t cell_step[8];
    std::ptrdiff_t bit_step[8];
    for (int i = 0; i < 8; ++i) {
        cell_step[i] = static_cast<std::ptrdiff_t>(kRowOffset[i]) * cols + kColOffset[i];
        bit_step[i] = static_cast<std::ptrdiff_t>(kRowOffset[i]) * width + kColOffset[i];
    }
    unsigned char* vis = m_Visited.data();
    while (!m_Stack.empty()) {
        const Cell cur = m_Stack.back();
        m_Stack.pop_back();
        const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(cur.row) * cols + cur.col;
        const std::ptrdiff_t p = static_cast<std::ptrdiff_t>(bit_of(cur.row, cur.col));
        const bool interior = cur.row > 0 && cur.row < rows - 1 && cur.col > 0 && cur.col < cols - 1;
        for (int i = 0; i < n; ++i) {
            if (!interior) {
                const int nr = cur.row + kRowOffset[i];
                const int nc = cur.col + kColOffset[i];
                if (nr < 0 || nr >= rows || nc < 0 || nc >= cols) continue;
            }
            const std::ptrdiff_t nk = k + cell_step[i];
            if (data[nk] != v) continue;
            const std::ptrdiff_t np = p + bit_step[i];
            const unsigned char bit = static_cast<unsigned char>(1u << (np & 7));
            if (vis[np >> 3] & bit) continue;
            vis[np >> 3] |= bit;
            m_Stack.push_back(Cell{cur.row + kRowOffset[i], cur.col + kColOffset[i]});
            m_Cells.push_back(static_cast<std::uint32_t>(nk));
        }
    }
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
    try {
        const lorv::CMatrixView<int> view(data, missing, rows, cols, 0, 0);
        lorv::CPatchScanner scanner(view, neighbours, 0);
        int count = 0;
        while (scanner.next_patch()) {
            const int label = scanner.label();
            for (std::uint32_t k : scanner.cells()) data[k] = label;
            ++count;
        }
        patches[0] = count;
    } catch (...) {
        // Memory exhaustion while building the scanner (the only place it can
        // allocate) or any other failure: data and patches are left as they were.
        return lorv::log_returned(kName, -220);
    }
    return 1;  // success returns without a return line
}

LORV_R_TWIN(patch_scan, int*, int, int, int, int, int*)
