// CPatchScanner: finds, one after the other, the connected patches of equal
// cells of an integer matrix.
//
// A patch is a maximal set of cells, connected through the 4 or 8 neighbour set,
// that all hold the same value v, where v is not missing and v >= the minimum seed
// value. Patches are found in the order in which their first cells occur in the
// row-major scan; each call of next_patch() advances to the next one, increments
// the label (the first patch gets 0) and leaves its cells in cells().
//
// label_all() instead labels every patch in one go, writing the labels into the
// view's buffer; it gives the same labels as stepping with next_patch() and
// overwriting each patch's cells with its label in turn.
//
// Cost: stepping visits every cell a bounded number of times and holds one bit
// per cell plus a cell list and a stack with room for every cell. label_all makes
// three sequential passes (cells, labels, cells) with a union-find forest of at
// most one entry per cell, one bit per cell and two rows of values; on a large
// grid the first and last passes run on horizontal strips in worker threads
// (LORV_THREADS), with the same labels for any number of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/views.h"

namespace lorv {

class CPatchScanner {
public:
    struct Cell {
        int row;
        int col;
    };

    // view: origin 0, its marker is the missing value. Throws std::length_error
    // for a grid whose cells or labels cannot be counted in a signed 32-bit
    // integer (R cannot pass one through .C). Allocates nothing.
    CPatchScanner(const CMatrixView<int>& view, int neighbours, int min_seed);

    // Finds the next patch; false when the scan has reached the end. The first
    // call allocates the bitmap and the lists and throws std::bad_alloc when they
    // cannot be had, before any patch is found.
    bool next_patch();

    // Overwrites every patch's cells with its label (0, 1, 2, ... in the order of
    // the patches' first cells) and returns the number of patches. Cells that
    // start no patch keep their values. All memory is had before the buffer is
    // touched: on std::bad_alloc the buffer is as it was. Use either this or
    // next_patch() on one scanner, not both.
    int label_all();

    int label() const { return m_Label; }
    int value() const { return m_Value; }
    int seed_row() const { return m_SeedRow; }
    int seed_col() const { return m_SeedCol; }
    // Linear offsets (r * cols + c) of the cells of the last patch found.
    struct CellRange {
        const std::uint32_t* first;
        const std::uint32_t* last;
        const std::uint32_t* begin() const { return first; }
        const std::uint32_t* end() const { return last; }
        std::size_t size() const { return static_cast<std::size_t>(last - first); }
    };
    CellRange cells() const { return CellRange{m_Cells.get(), m_Cells.get() + m_CellListSize}; }
    bool visited(int r, int c) const {
        if (m_Visited.empty()) return false;
        const std::size_t p = bit_of(r, c);
        return (m_Visited[p >> 3] >> (p & 7)) & 1u;
    }

private:
    // Bit of cell (r, c) in the bitmap with a one-cell margin on every side.
    std::size_t bit_of(int r, int c) const {
        return static_cast<std::size_t>(r + 1) * static_cast<std::size_t>(m_Cols + 2) + static_cast<std::size_t>(c) +
               1;
    }
    void prepare_stepping();
    void flood();
    template <int N>
    void flood_with();
    template <int N>
    int label_all_with();
    template <int N>
    std::uint32_t label_strip(int r0, int r1, std::uint32_t* P, std::uint64_t* labelled, int* up, int* cur,
                              int* first, int* last);

    int m_SeedRow = -1;
    int m_SeedCol = -1;
    int m_Value = 0;
    int m_Label = -1;
    std::int64_t m_ScanPos = 0;
    int m_Cols = 0;
    std::int64_t m_CellCount = 0;
    int m_MinSeed = 0;
    CMatrixView<int> m_View;
    int m_Neighbours = 4;
    // (rows + 2) x (cols + 2) bits, least significant bit first within each byte
    // (plus a few bytes of padding so that words can be read near the end).
    std::vector<unsigned char> m_Visited;
    // The cell list and the work stack, each with room for every cell from the
    // start (a patch never holds more), so nothing allocates during the scan.
    std::unique_ptr<std::uint32_t[]> m_Cells;
    std::size_t m_CellListSize = 0;
    std::unique_ptr<Cell[]> m_Stack;
};

}  // namespace lorv
