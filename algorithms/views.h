// Non-owning views over caller buffers.
//
// A matrix is one contiguous buffer of rows x cols cells, cell (r, c) at
// (r - row origin) * cols + (c - column origin): the column index varies fastest.
// A layer stack is layers x rows x cols cells, layer-major. A cell is missing
// exactly when it compares equal to the view's marker (a NaN never does).
// Views carry the pointer, the marker and the index arithmetic; they own nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lorv {

template <typename T>
class CMatrixView {
public:
    T* m_Data = nullptr;
    T m_Missing{};
    int m_Rows = 0;
    int m_Cols = 0;
    int m_RowOrigin = 0;
    int m_ColOrigin = 0;
    int m_LastRow = -1;
    int m_LastCol = -1;

    CMatrixView() = default;
    CMatrixView(T* data, T missing, int rows, int cols, int row_origin = 0, int col_origin = 0)
        : m_Data(data),
          m_Missing(missing),
          m_Rows(rows),
          m_Cols(cols),
          m_RowOrigin(row_origin),
          m_ColOrigin(col_origin),
          m_LastRow(rows + row_origin - 1),
          m_LastCol(cols + col_origin - 1) {}

    std::ptrdiff_t offset(int r, int c) const {
        return static_cast<std::ptrdiff_t>(r - m_RowOrigin) * m_Cols + (c - m_ColOrigin);
    }
    T& operator()(int r, int c) const { return m_Data[offset(r, c)]; }
    T& cell(int r, int c) const { return m_Data[offset(r, c)]; }
    bool is_not_missing(int r, int c) const { return !(cell(r, c) == m_Missing); }
    bool is_missing_value(T v) const { return v == m_Missing; }
    void set_missing(int r, int c) const { cell(r, c) = m_Missing; }
    bool inside(int r, int c) const {
        return r >= m_RowOrigin && r <= m_LastRow && c >= m_ColOrigin && c <= m_LastCol;
    }
    std::ptrdiff_t size() const { return static_cast<std::ptrdiff_t>(m_Rows) * m_Cols; }
    void fill(T value) const {
        const std::ptrdiff_t n = size();
        for (std::ptrdiff_t i = 0; i < n; ++i) m_Data[i] = value;
    }
    // Copies every cell of a view of the same size; returns how many copied values
    // are non-zero (a NaN counts as non-zero, since it does not equal zero).
    std::ptrdiff_t copy_from(const CMatrixView& other) const {
        const std::ptrdiff_t n = size();
        std::ptrdiff_t nonzero = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const T v = other.m_Data[i];
            m_Data[i] = v;
            nonzero += !(v == T(0));
        }
        return nonzero;
    }
    // Sum of the cells that are not missing.
    double sum_not_missing() const {
        const std::ptrdiff_t n = size();
        double s = 0;
        for (std::ptrdiff_t i = 0; i < n; ++i)
            if (!(m_Data[i] == m_Missing)) s += m_Data[i];
        return s;
    }
};

template <typename T>
class CVectorView {
public:
    T* m_Data = nullptr;
    T m_Missing{};
    int m_Length = 0;
    int m_Origin = 0;
    int m_Last = -1;

    CVectorView() = default;
    CVectorView(T* data, T missing, int length, int origin = 0)
        : m_Data(data), m_Missing(missing), m_Length(length), m_Origin(origin), m_Last(length + origin - 1) {}

    T& operator[](int i) const { return m_Data[i - m_Origin]; }
    bool is_not_missing(int i) const { return !((*this)[i] == m_Missing); }
    bool inside(int i) const { return i >= m_Origin && i <= m_Last; }
};

template <typename T>
class CLayerStackView {
public:
    T* m_Data = nullptr;
    T m_Missing{};
    int m_Cols = 0;
    int m_ColOrigin = 0;
    int m_LastCol = -1;
    int m_Rows = 0;
    int m_RowOrigin = 0;
    int m_LastRow = -1;
    int m_Layers = 0;
    int m_LayerOrigin = 0;
    int m_LastLayer = -1;

    CLayerStackView() = default;
    CLayerStackView(T* data, T missing, int layers, int rows, int cols, int layer_origin = 0, int row_origin = 0,
                    int col_origin = 0)
        : m_Data(data),
          m_Missing(missing),
          m_Cols(cols),
          m_ColOrigin(col_origin),
          m_LastCol(cols + col_origin - 1),
          m_Rows(rows),
          m_RowOrigin(row_origin),
          m_LastRow(rows + row_origin - 1),
          m_Layers(layers),
          m_LayerOrigin(layer_origin),
          m_LastLayer(layers + layer_origin - 1) {}

    std::ptrdiff_t offset(int k, int r, int c) const {
        return (static_cast<std::ptrdiff_t>(k - m_LayerOrigin) * m_Rows + (r - m_RowOrigin)) * m_Cols +
               (c - m_ColOrigin);
    }
    T& operator()(int k, int r, int c) const { return m_Data[offset(k, r, c)]; }
    bool is_not_missing(int k, int r, int c) const { return !((*this)(k, r, c) == m_Missing); }
};

// Packed bit mask, one bit per cell in linear cell order, most significant bit first.
class CBitMatrix {
public:
    int m_BitsPerUnit = 8;
    const unsigned char* m_Data = nullptr;
    int m_RowOrigin = 0;
    int m_ColOrigin = 0;
    int m_Rows = 0;
    int m_Cols = 0;
    std::int64_t m_ByteCount = 0;
    std::int64_t m_BitCount = 0;

    CBitMatrix() = default;
    CBitMatrix(const unsigned char* data, int rows, int cols, int row_origin = 0, int col_origin = 0)
        : m_Data(data),
          m_RowOrigin(row_origin),
          m_ColOrigin(col_origin),
          m_Rows(rows),
          m_Cols(cols),
          m_ByteCount(static_cast<std::int64_t>(rows) * cols / 8 + 1),
          m_BitCount(static_cast<std::int64_t>(rows) * cols) {}

    bool test(int r, int c) const {
        const int rr = r - m_RowOrigin;
        const int cc = c - m_ColOrigin;
        if (!m_Data || rr < 0 || rr >= m_Rows || cc < 0 || cc >= m_Cols) return false;
        const std::int64_t k = static_cast<std::int64_t>(rr) * m_Cols + cc;
        return (m_Data[k / 8] & (0x80u >> (k % 8))) != 0;
    }
};

}  // namespace lorv
