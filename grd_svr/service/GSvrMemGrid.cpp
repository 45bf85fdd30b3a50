#include "grd_svr/service/GSvrMemGrid.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <type_traits>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrCellsParallel.h"
#include "grd_svr/service/GSvrGridLib.h"
#include "grd_svr/service/GSvrDiskSpace.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrResponse.h"
#include "grd_svr/service/GSvrSwap.h"
#include "platform/platform.h"

namespace grd_svr {

namespace {

// Float to integer toward zero; values outside the 32-bit range (NaN included)
// give INT_MIN, as the block packet's own accessor does.
inline int TruncToInt(float v) {
    const double d = v;
    if (!(d > -2147483649.0 && d < 2147483648.0)) return INT_MIN;
    return static_cast<int>(d);
}

// Integer addition that wraps instead of overflowing.
inline int WrapAdd(int a, int b) {
    return static_cast<int>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
inline float WrapAdd(float a, float b) { return a + b; }

// Merge of an incoming cell v into target x (transparency modes 0, 1, 2).
template <class T>
inline void Merge(T v, T m_in, T m_g, int mode, T& x) {
    switch (mode) {
        case 0: x = (v == m_in) ? m_g : v; break;
        case 1: if (v != m_in) x = v; break;
        case 2: if (v != m_in) x = (x == m_g) ? v : WrapAdd(v, x); break;
        default: break;
    }
}

// Closes a layer handle when the operation ends, however it ends.
class LayerCloser {
public:
    explicit LayerCloser(int handle) : m_Handle(handle) {}
    ~LayerCloser() {
        try {
            if (m_Handle >= 0) gridlib::LayerClose(m_Handle);
        } catch (...) {
        }
    }
    // Closes now and gives the library's answer.
    int Close() {
        const int h = m_Handle;
        m_Handle = -1;
        return gridlib::LayerClose(h);
    }
    LayerCloser(const LayerCloser&) = delete;
    LayerCloser& operator=(const LayerCloser&) = delete;

private:
    int m_Handle;
};

inline int ReadRow(int handle, int r, int* row) { return gridlib::RowInt(handle, r, row); }
inline int ReadRow(int handle, int r, float* row) { return gridlib::RowFloat(handle, r, row); }

// Creates a layer at `path` for the window box, writes all rows of `cells` (rows x
// cols, row-major, the layer's cell type) and closes it. Rows may reach the file
// only at the close, so a full disk shows there: a failed close is a failed write,
// and such a grid must not take another grid's place.
template <class T>
int WriteLayer(const std::string& path, int cell_type, double cell_size, const double* window_box,
               const T* cells, int rows, std::size_t cols) {
    double box[4] = {window_box[0], window_box[1], window_box[2], window_box[3]};
    const int handle = gridlib::LayerCreate(path.c_str(), 2, 1, cell_type, cell_size, box);
    if (handle < 0) return ErrGridCannotCreate;
    LayerCloser closer(handle);
    for (int r = 0; r < rows; ++r)
        if (gridlib::PutRow(handle, r, cells + static_cast<std::size_t>(r) * cols) < 0) return ErrGridCannotWrite;
    if (closer.Close() < 0) return ErrGridCannotWrite;
    return ErrNone;
}

// The rows (or columns) of a block that fall inside the grid: [lo, hi) in grid
// coordinates. Done in 64 bits so that far-off starts cannot overflow.
struct Span {
    std::int64_t lo, hi;
    bool empty() const { return lo >= hi; }
};
inline Span Clip(int start, int count, int extent) {
    const std::int64_t lo = std::max<std::int64_t>(start, 0);
    const std::int64_t hi = std::min<std::int64_t>(static_cast<std::int64_t>(start) + count, extent);
    return {lo, hi};
}

// Block sizes come from outside: refuse negative sizes and blocks that could not
// fit into the free memory instead of letting an allocation run away.
bool BlockSizeAcceptable(int h, int w, std::size_t& count) {
    if (h < 0 || w < 0) return false;
    const std::uint64_t n = static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(w);
    if (n > (std::uint64_t(1) << 24)) {
        if (n * sizeof(int) > platform::available_physical_memory()) return false;
    }
    count = static_cast<std::size_t>(n);
    return true;
}

// Whether the vector that the block cells are read from holds h x w cells. The
// integer reading takes m_BlkDataINT for type 1 and m_BlkDataFLT otherwise; the
// float reading m_BlkDataFLT for type 2 and m_BlkDataINT otherwise.
bool BlockDataComplete(const CGSvrPk_BlockOp& p, bool as_integer) {
    if (p.m_GrdCountY < 0 || p.m_GrdCountX < 0) return false;
    const std::uint64_t n = static_cast<std::uint64_t>(p.m_GrdCountY) * static_cast<std::uint64_t>(p.m_GrdCountX);
    const bool from_int = as_integer ? p.m_GrdCellType == 1 : p.m_GrdCellType != 2;
    return (from_int ? p.m_BlkDataINT.size() : p.m_BlkDataFLT.size()) >= n;
}

// Block cell k as integer / as float (missing values translated by the packet's own).
inline int BlockCellINT(const CGSvrPk_BlockOp& p, std::size_t k) {
    if (p.m_GrdCellType == 1) return p.m_BlkDataINT[k];
    const float f = p.m_BlkDataFLT[k];
    return f == p.m_MissingFLT ? p.m_MissingINT : TruncToInt(f);
}
inline float BlockCellFLT(const CGSvrPk_BlockOp& p, std::size_t k) {
    if (p.m_GrdCellType == 2) return p.m_BlkDataFLT[k];
    const int i = p.m_BlkDataINT[k];
    return i == p.m_MissingINT ? p.m_MissingFLT : static_cast<float>(i);
}

// Sizes the block vectors of a read: h x w packet missing values in the vector of
// the packet's type, the other empty.
int SizeBlockVectors(CGSvrPk_BlockOp& p) {
    std::size_t n = 0;
    if (!BlockSizeAcceptable(p.m_GrdCountY, p.m_GrdCountX, n)) return ErrGridMemAlloc;
    try {
        if (p.m_GrdCellType == 1) p.m_BlkDataINT.assign(n, p.m_MissingINT); else p.m_BlkDataINT.clear();
        if (p.m_GrdCellType == 2) p.m_BlkDataFLT.assign(n, p.m_MissingFLT); else p.m_BlkDataFLT.clear();
        p.m_BlkDataINT.shrink_to_fit();
        p.m_BlkDataFLT.shrink_to_fit();
    } catch (...) {
        return ErrGridMemAlloc;
    }
    return ErrNone;
}

// Copies the cells of one grid row (cells [0, cols) of `row`, of the grid's type)
// into block row i of the packet, for the block columns inside the grid.
template <class G>
void StoreRow(CGSvrPk_BlockOp& p, std::int64_t i, const G* row, Span cols) {
    const int mi = gridlib::MissingINT();
    const float mf = gridlib::MissingFLT();
    const std::int64_t w = p.m_GrdCountX;
    const std::size_t base = static_cast<std::size_t>((i - p.m_BlkMinY) * w);
    const std::int64_t c0 = p.m_BlkMaxX;
    if (p.m_GrdCellType == 1) {
        int* out = p.m_BlkDataINT.data() + base;
        for (std::int64_t j = cols.lo; j < cols.hi; ++j) {
            int v;
            if constexpr (std::is_same<G, int>::value) v = row[j];
            else v = (row[j] == mf) ? mi : TruncToInt(row[j]);
            out[j - c0] = (v == mi) ? p.m_MissingINT : v;
        }
    } else if (p.m_GrdCellType == 2) {
        float* out = p.m_BlkDataFLT.data() + base;
        for (std::int64_t j = cols.lo; j < cols.hi; ++j) {
            float v;
            if constexpr (std::is_same<G, float>::value) v = row[j];
            else v = (row[j] == mi) ? mf : static_cast<float>(row[j]);
            out[j - c0] = (v == mf) ? p.m_MissingFLT : v;
        }
    }
}

// Merges block row i of the packet into one grid row (cells of the grid's type).
template <class G>
void MergeRow(const CGSvrPk_BlockOp& p, std::int64_t i, G* row, Span cols) {
    const std::int64_t w = p.m_GrdCountX;
    const std::int64_t base = (i - p.m_BlkMinY) * w;
    const std::int64_t c0 = p.m_BlkMaxX;
    const int mode = p.m_Transparency;
    for (std::int64_t j = cols.lo; j < cols.hi; ++j) {
        const std::size_t k = static_cast<std::size_t>(base + (j - c0));
        if constexpr (std::is_same<G, int>::value)
            Merge<int>(BlockCellINT(p, k), p.m_MissingINT, gridlib::MissingINT(), mode, row[j]);
        else
            Merge<float>(BlockCellFLT(p, k), p.m_MissingFLT, gridlib::MissingFLT(), mode, row[j]);
    }
}

// The identity of a grid's files: device, inode, size and modification time of the
// folder and of every file a reader takes cells or their typing from. Any writer
// changes one of them (an update in place writes tiles and the index, a whole
// rewrite puts new files, or a new folder, in place). A few stat calls, whatever
// the grid's size.
std::string DiskIdentity(const std::string& path) {
    std::string id;
    auto add = [&id](const std::string& p) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) {
            id += "-|";
            return;
        }
        id += boost::str(boost::format("%d:%d:%d:%d.%d|") % st.st_dev % st.st_ino % st.st_size % st.st_mtim.tv_sec %
                         st.st_mtim.tv_nsec);
    };
    add(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        for (const char* f : {"hdr.adf", "w001001.adf", "w001001x.adf", "sta.adf", "dblbnd.adf", "tilestat.adf",
                              "grid.tif"})
            add(path + "/" + f);
    }
    return id;
}

}  // namespace

// ---- base -----------------------------------------------------------------------

bool CGSvrMemGrid::DiskChanged() const {
    if (m_DiskIdentity.empty() || m_Path.empty()) return false;
    // A grid gone from disk altogether keeps answering from its cells, as it always
    // has; one that another writer changed (or put back changed) does not.
    struct stat st {};
    if (::stat(m_Path.c_str(), &st) != 0) return false;
    return DiskIdentity(m_Path) != m_DiskIdentity;
}

void CGSvrMemGrid::NoteDiskIdentity() { m_DiskIdentity = m_Path.empty() ? std::string() : DiskIdentity(m_Path); }

CGSvrMemGrid::CGSvrMemGrid(const std::string& path, IGSvrLog* log) : m_Log(log), m_Path(path) {
    platform::trace("Constructing CGSvrMemGrid");
}

CGSvrMemGrid::~CGSvrMemGrid() { platform::trace("Destructing CGSvrMemGrid"); }

void CGSvrMemGrid::Reset() {
    m_Path.clear();
    m_DiskIdentity.clear();
    m_GrdCellType = 1;
    m_GrdCountY = 0;
    m_GrdCountX = 0;
    m_CoordXLL = 0.0;
    m_CoordYLL = 0.0;
    m_CellSize = 0.0;
}

int CGSvrMemGrid::Fail(int code) {
    Reset();
    m_Status = code;
    return code;
}

// ---- solid ----------------------------------------------------------------------

CGSvrMemGrid_Solid::CGSvrMemGrid_Solid(const std::string& path, IGSvrLog* log) : CGSvrMemGrid(path, log) {}

CGSvrMemGrid_Solid::CGSvrMemGrid_Solid(const std::string& name, IGSvrLog* log, std::size_t cell_count)
    : CGSvrMemGrid(name, log) {
    m_Filler = true;
    ReserveCells(m_GrdDataINT, cell_count);
    m_GrdDataINT.assign(cell_count, 0);
}

void CGSvrMemGrid_Solid::Reset() {
    CGSvrMemGrid::Reset();
    std::vector<int>().swap(m_GrdDataINT);
    std::vector<float>().swap(m_GrdDataFLT);
}

int CGSvrMemGrid_Solid::Load(const std::string& name) { return ReadFromDisk(name); }

int CGSvrMemGrid_Solid::ReadFromDisk(const std::string& name) {
    if (!HasValidAccessWindow()) return ErrGridNoAccessWindow;
    ApplyName(name);
    int f_step = -1, handle = -1, r = -1, row_min = -1, row_max = -1;
    std::int64_t cell_count = -1;
    try {
        if (!GridPresent(m_Path)) return Fail(ErrGridCannotFind);
        f_step = 1;
        // Noted before the cells are read: a writer that changes the grid meanwhile
        // makes the cells count as older than the disk, never the other way round.
        NoteDiskIdentity();
        handle = gridlib::LayerOpen(m_Path.c_str(), 1, 1, &m_GrdCellType, &m_CellSize);
        f_step = 2;
        if (handle < 0) return Fail(ErrGridCannotOpen);
        LayerCloser closer(handle);
        if (m_Log) {
            m_Log->Write(boost::str(boost::format("Successfully opened layer: %s with handle %d") % LogField(m_Path) % handle),
                         true, true);
            m_Log->Flush();
        }
        const CGSvrAccessWindow w = CurrentAccessWindow();
        m_GrdCountY = w.m_Rows;
        m_GrdCountX = w.m_Cols;
        m_CoordXLL = w.XLL();
        m_CoordYLL = w.YLL();
        row_min = 0;
        row_max = m_GrdCountY - 1;
        cell_count = static_cast<std::int64_t>(m_GrdCountY) * m_GrdCountX;
        const bool is_int = m_GrdCellType == 1;
        f_step = 3;
        // The cells are reserved, not filled: each row is read into a small buffer that
        // stays in the cache and appended, so the large vector is written once instead
        // of once with missing values and again by the library. A failed row discards
        // the vector anyway, so no cell is ever seen unread.
        const std::size_t cols = static_cast<std::size_t>(m_GrdCountX);
        std::vector<int> row_int;
        std::vector<float> row_flt;
        try {
            const std::size_t n = static_cast<std::size_t>(cell_count);
            if (is_int) {
                std::vector<float>().swap(m_GrdDataFLT);
                ReserveCells(m_GrdDataINT, n);
                row_int.assign(cols, gridlib::MissingINT());
            } else {
                std::vector<int>().swap(m_GrdDataINT);
                ReserveCells(m_GrdDataFLT, n);
                row_flt.assign(cols, gridlib::MissingFLT());
            }
        } catch (const std::exception& e) {
            if (m_Log) {
                m_Log->Write(boost::str(boost::format("Exception thrown while allocating memory for layer: %s [%s]") %
                                        LogField(m_Path) % LogField(e.what())),
                             true, true);
                m_Log->Flush();
            }
            return Fail(ErrGridMemAlloc);
        }
        f_step = 4;
        for (r = row_min; r <= row_max; ++r) {
            int res;
            if (is_int) {
                f_step = 5;
                res = gridlib::RowInt(handle, r, row_int.data());
                if (res < 0) {
                    f_step = 6;
                    return Fail(ErrGridCannotRead);
                }
                m_GrdDataINT.insert(m_GrdDataINT.end(), row_int.begin(), row_int.end());
                f_step = 7;
            } else {
                f_step = 8;
                res = gridlib::RowFloat(handle, r, row_flt.data());
                if (res < 0) {
                    f_step = 9;
                    return Fail(ErrGridCannotRead);
                }
                m_GrdDataFLT.insert(m_GrdDataFLT.end(), row_flt.begin(), row_flt.end());
                f_step = 10;
            }
        }
    } catch (...) {
        try {
            if (m_Log) {
                m_Log->Write(boost::str(boost::format("Exception thrown while opening layer: %s with handle %d") %
                                        LogField(m_Path) % handle),
                             true, true);
                m_Log->Write(
                    boost::str(boost::format("Status[f_step: %d, r: %d, row_min: %d, row_max: %d, cell_count: %d, "
                                             "m_GrdCountY: %d, m_GrdCountX: %d, m_CoordXLL: %f, m_CoordYLL: %f, "
                                             "m_GrdCellType: %d, m_GrdDataINT.size(): %d, m_GrdDataFLT.size(): %d]") %
                               f_step % r % row_min % row_max % cell_count % m_GrdCountY % m_GrdCountX %
                               m_CoordXLL % m_CoordYLL % m_GrdCellType % m_GrdDataINT.size() % m_GrdDataFLT.size()),
                    true, true);
                m_Log->Flush();
            }
        } catch (...) {
        }
        return Fail(ErrGridIOException);
    }
    return ErrNone;
}

int CGSvrMemGrid_Solid::TakeGridAndWrite(CGSvrPk_GridOp& packet) {
    // Everything that could refuse the write is checked before the grid is touched,
    // so that a refused write leaves the cached grid (and the packet) as they were.
    if (!HasValidAccessWindow()) return ErrGridNoAccessWindow;
    const CGSvrAccessWindow w = CurrentAccessWindow();
    const double cell_size = packet.m_CellSize == -1 ? w.m_CellSize : packet.m_CellSize;
    const int rows = packet.m_GrdCountY == -1 ? w.m_Rows : packet.m_GrdCountY;
    const int cols = packet.m_GrdCountX == -1 ? w.m_Cols : packet.m_GrdCountX;
    const double xll = packet.m_CoordXLL == -1 ? w.XLL() : packet.m_CoordXLL;
    const double yll = packet.m_CoordYLL == -1 ? w.YLL() : packet.m_CoordYLL;
    if (cell_size != w.m_CellSize || rows != w.m_Rows || cols != w.m_Cols || xll != w.XLL() || yll != w.YLL())
        return ErrGridBadDimensions;
    // A vector shorter or longer than rows x columns is refused: nothing is padded,
    // cut or read beyond it.
    const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
    const bool is_int = packet.m_GrdCellType == 1;
    if ((is_int ? packet.m_GrdDataINT.size() : packet.m_GrdDataFLT.size()) != n) return ErrGridBadDimensions;

    m_GrdCellType = packet.m_GrdCellType;
    m_CellSize = cell_size;
    m_GrdCountY = rows;
    m_GrdCountX = cols;
    m_CoordXLL = xll;
    m_CoordYLL = yll;
    std::vector<int>().swap(m_GrdDataINT);
    std::vector<float>().swap(m_GrdDataFLT);
    if (is_int) {
        m_GrdDataINT.swap(packet.m_GrdDataINT);
        const int from = packet.m_MissingINT, to = gridlib::MissingINT();
        if (from != to) TranslateCellsInParallel(m_GrdDataINT.data(), m_GrdDataINT.size(), from, to);
    } else {
        m_GrdDataFLT.swap(packet.m_GrdDataFLT);
        const float from = packet.m_MissingFLT, to = gridlib::MissingFLT();
        if (from != to) TranslateCellsInParallel(m_GrdDataFLT.data(), m_GrdDataFLT.size(), from, to);
    }
    return WriteToDisk("");
}

int CGSvrMemGrid_Solid::WriteToDisk(const std::string& name) {
    if (!HasValidAccessWindow()) return ErrGridNoAccessWindow;
    const CGSvrAccessWindow w = CurrentAccessWindow();
    if (m_CellSize == -1) m_CellSize = w.m_CellSize;
    if (m_GrdCountY == -1) m_GrdCountY = w.m_Rows;
    if (m_GrdCountX == -1) m_GrdCountX = w.m_Cols;
    if (m_CoordXLL == -1) m_CoordXLL = w.XLL();
    if (m_CoordYLL == -1) m_CoordYLL = w.YLL();
    if (m_CellSize != w.m_CellSize || m_GrdCountY != w.m_Rows || m_GrdCountX != w.m_Cols ||
        m_CoordXLL != w.XLL() || m_CoordYLL != w.YLL())
        return ErrGridBadDimensions;
    const bool is_int = m_GrdCellType == 1;
    const std::size_t cols = static_cast<std::size_t>(m_GrdCountX);
    const std::size_t n = static_cast<std::size_t>(m_GrdCountY) * cols;
    // Rows are handed to the library straight from the cell vector: it must hold them all.
    if ((is_int ? m_GrdDataINT.size() : m_GrdDataFLT.size()) < n) return ErrGridBadDimensions;
    ApplyName(name);
    // A grid that cannot fit beside the old one is refused before a byte is written (one
    // that may fit and then does not fails cleanly in the library).
    const std::uint64_t least =
        is_int ? GridBytesAtLeast(m_GrdCountY, m_GrdCountX, m_GrdDataINT.data(), gridlib::MissingINT())
               : GridBytesAtLeast(m_GrdCountY, m_GrdCountX, m_GrdDataFLT.data(), gridlib::MissingFLT());
    if (!GridFitsOnDisk(m_Path, least, m_Log)) return ErrGridCannotCreate;
    // The new grid is written complete under a temporary name beside the path and
    // swapped in only then (ReplaceGrid): a write that fails, or is killed, leaves
    // the old grid on disk. One writer at a time: another process's writer keeps
    // the grid for the lock wait at most, then this write fails.
    try {
        gridlib::WriteLock lock(m_Path.c_str(), !m_DiskIdentity.empty());
        if (!lock.Held()) return ErrGridCannotWrite;
        const int status = ReplaceGrid(
            m_Path,
            [&](const std::string& temp) {
                return is_int ? WriteLayer<int>(temp, m_GrdCellType, m_CellSize, w.m_Box, m_GrdDataINT.data(),
                                                m_GrdCountY, cols)
                              : WriteLayer<float>(temp, m_GrdCellType, m_CellSize, w.m_Box, m_GrdDataFLT.data(),
                                                  m_GrdCountY, cols);
            },
            m_Log);
        // The cells are now those of the files at the path.
        if (status == ErrNone) NoteDiskIdentity();
        return status;
    } catch (...) {
        return ErrGridIOException;
    }
}

int CGSvrMemGrid_Solid::ReadBlock(CGSvrPk_BlockOp& p) {
    try {
        if (p.m_GrdCellType != 1 && p.m_GrdCellType != 2) p.m_GrdCellType = m_GrdCellType;
        const int sized = SizeBlockVectors(p);
        if (sized != ErrNone) return sized;
        const Span rows = Clip(p.m_BlkMinY, p.m_GrdCountY, m_GrdCountY);
        const Span cols = Clip(p.m_BlkMaxX, p.m_GrdCountX, m_GrdCountX);
        if (rows.empty() || cols.empty()) return ErrNone;
        const bool is_int = m_GrdCellType == 1;
        const std::size_t n = static_cast<std::size_t>(m_GrdCountY) * static_cast<std::size_t>(m_GrdCountX);
        if ((is_int ? m_GrdDataINT.size() : m_GrdDataFLT.size()) < n) return ErrNone;  // no cells to give
        const std::size_t gc = static_cast<std::size_t>(m_GrdCountX);
        for (std::int64_t i = rows.lo; i < rows.hi; ++i) {
            if (is_int) StoreRow<int>(p, i, m_GrdDataINT.data() + static_cast<std::size_t>(i) * gc, cols);
            else StoreRow<float>(p, i, m_GrdDataFLT.data() + static_cast<std::size_t>(i) * gc, cols);
        }
    } catch (...) {
        return ErrGridMemAlloc;
    }
    return ErrNone;
}

int CGSvrMemGrid_Solid::WriteBlock(const CGSvrPk_BlockOp& p) {
    // The read-check-write runs under the grid's write lock: cells another writer
    // put on disk since this grid was read are read again before the block is
    // merged, so that writing the grid back loses none of them.
    gridlib::WriteLock lock(m_Path.c_str(), true);
    if (!lock.Held()) return ErrGridCannotWrite;
    if (DiskChanged()) {
        const int reloaded = ReadFromDisk("");
        if (reloaded != ErrNone) return reloaded;
    }
    const bool is_int = m_GrdCellType == 1;
    // A block whose cells do not all exist is refused before any cell is merged.
    if (!BlockDataComplete(p, is_int)) return ErrGridBadDimensions;
    // The cells the block covers are kept as they were: when the grid cannot be
    // rewritten on disk they go back, so the cache holds what the disk holds.
    std::vector<int> kept_int;
    std::vector<float> kept_flt;
    Span rows{0, 0}, cols{0, 0};
    const std::size_t gc = static_cast<std::size_t>(std::max(m_GrdCountX, 0));
    try {
        rows = Clip(p.m_BlkMinY, p.m_GrdCountY, m_GrdCountY);
        cols = Clip(p.m_BlkMaxX, p.m_GrdCountX, m_GrdCountX);
        const std::size_t n = static_cast<std::size_t>(m_GrdCountY) * static_cast<std::size_t>(m_GrdCountX);
        if (rows.empty() || cols.empty() || (is_int ? m_GrdDataINT.size() : m_GrdDataFLT.size()) < n)
            rows = cols = Span{0, 0};
        for (std::int64_t i = rows.lo; i < rows.hi; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * gc;
            if (is_int) {
                int* row = m_GrdDataINT.data() + at;
                kept_int.insert(kept_int.end(), row + cols.lo, row + cols.hi);
                MergeRow<int>(p, i, row, cols);
            } else {
                float* row = m_GrdDataFLT.data() + at;
                kept_flt.insert(kept_flt.end(), row + cols.lo, row + cols.hi);
                MergeRow<float>(p, i, row, cols);
            }
        }
    } catch (...) {
        return ErrGridMemAlloc;
    }
    const int status = WriteToDisk("");
    if (status != ErrNone) {
        const std::size_t w = static_cast<std::size_t>(cols.hi - cols.lo);
        for (std::int64_t i = rows.lo; i < rows.hi; ++i) {
            const std::size_t at = static_cast<std::size_t>(i) * gc + static_cast<std::size_t>(cols.lo);
            const std::size_t from = static_cast<std::size_t>(i - rows.lo) * w;
            if (is_int) std::copy_n(kept_int.begin() + from, w, m_GrdDataINT.begin() + at);
            else std::copy_n(kept_flt.begin() + from, w, m_GrdDataFLT.begin() + at);
        }
    }
    return status;
}

// ---- hollow ---------------------------------------------------------------------

CGSvrMemGrid_Hollow::CGSvrMemGrid_Hollow(const std::string& path, IGSvrLog* log) : CGSvrMemGrid(path, log) {
    platform::trace("Constructing CGSvrMemGrid_Hollow");
}

CGSvrMemGrid_Hollow::~CGSvrMemGrid_Hollow() { platform::trace("Destructing CGSvrMemGrid_Hollow"); }

void CGSvrMemGrid_Hollow::Reset() {
    CGSvrMemGrid::Reset();
    m_GrdDataINT.clear();
    m_GrdDataFLT.clear();
}

int CGSvrMemGrid_Hollow::ReadFromDisk(const std::string&) { return ErrGridTooBig; }
int CGSvrMemGrid_Hollow::TakeGridAndWrite(CGSvrPk_GridOp&) { return ErrGridTooBig; }
int CGSvrMemGrid_Hollow::WriteToDisk(const std::string&) { return ErrGridTooBig; }

int CGSvrMemGrid_Hollow::Load(const std::string& name) {
    if (!HasValidAccessWindow()) return ErrGridNoAccessWindow;
    ApplyName(name);
    try {
        if (!GridPresent(m_Path)) return Fail(ErrGridCannotFind);
        const int handle = gridlib::LayerOpen(m_Path.c_str(), 1, 1, &m_GrdCellType, &m_CellSize);
        if (handle < 0) return Fail(ErrGridCannotOpen);
        LayerCloser closer(handle);
        const CGSvrAccessWindow w = CurrentAccessWindow();
        m_GrdCountY = w.m_Rows;
        m_GrdCountX = w.m_Cols;
        m_CoordXLL = w.XLL();
        m_CoordYLL = w.YLL();
        // Probe readability on the first, last and middle rows.
        const int probes[3] = {0, m_GrdCountY - 1, (m_GrdCountY - 1) / 2};
        const std::size_t cols = static_cast<std::size_t>(m_GrdCountX);
        if (m_GrdCellType == 1) {
            std::vector<int> row(cols);
            for (int r : probes)
                if (gridlib::RowInt(handle, r, row.data()) < 0) return Fail(ErrGridCannotRead);
        } else {
            std::vector<float> row(cols);
            for (int r : probes)
                if (gridlib::RowFloat(handle, r, row.data()) < 0) return Fail(ErrGridCannotRead);
        }
    } catch (...) {
        return Fail(ErrGridIOException);
    }
    return ErrNone;
}

int CGSvrMemGrid_Hollow::ReadBlock(CGSvrPk_BlockOp& p) {
    if (!HasValidAccessWindow()) return ErrGridNoAccessWindow;
    if (p.m_GrdCellType != 1 && p.m_GrdCellType != 2) p.m_GrdCellType = m_GrdCellType;
    const int sized = SizeBlockVectors(p);
    if (sized != ErrNone) return sized;
    return VisitBlockRows(p, 1, [&](int handle, std::int64_t i, auto* row, Span cols) {
        if (ReadRow(handle, static_cast<int>(i), row) < 0) return ErrGridCannotRead;
        StoreRow(p, i, row, cols);
        return ErrNone;
    });
}

int CGSvrMemGrid_Hollow::WriteBlock(const CGSvrPk_BlockOp& p) {
    if (!HasValidAccessWindow()) return ErrGridNoAccessWindow;
    if (!BlockDataComplete(p, m_GrdCellType == 1)) return ErrGridBadDimensions;
    // One writer at a time: each row is read and written back under the grid's lock.
    gridlib::WriteLock lock(m_Path.c_str(), true);
    if (!lock.Held()) return ErrGridCannotWrite;
    return VisitBlockRows(p, 2, [&](int handle, std::int64_t i, auto* row, Span cols) {
        const int r = static_cast<int>(i);
        if (ReadRow(handle, r, row) < 0) return ErrGridCannotRead;
        MergeRow(p, i, row, cols);
        if (gridlib::PutRow(handle, r, row) < 0) return ErrGridCannotWrite;
        return ErrNone;
    });
}

// Opens the grid's layer (mode 1 to read, 2 to update) and hands every grid row the
// block covers to `visit(handle, row, row buffer, block columns)`, in a buffer of the
// grid's cell type; the first code other than ErrNone ends the walk and goes through
// Fail. Rows written on update reach the file at the close, so a failed close there
// is a failed write.
template <class Visit>
int CGSvrMemGrid_Hollow::VisitBlockRows(const CGSvrPk_BlockOp& p, int mode, Visit visit) {
    try {
        if (!GridPresent(m_Path)) return Fail(ErrGridCannotFind);
        int cell_type = 0;
        double cell_size = 0.0;
        const int handle = gridlib::LayerOpen(m_Path.c_str(), mode, 1, &cell_type, &cell_size);
        if (handle < 0) return Fail(ErrGridCannotOpen);
        LayerCloser closer(handle);
        const bool is_int = m_GrdCellType == 1;
        const std::size_t gc = static_cast<std::size_t>(std::max(m_GrdCountX, 0));
        std::vector<int> row_int;
        std::vector<float> row_flt;
        if (is_int) row_int.assign(gc, gridlib::MissingINT()); else row_flt.assign(gc, gridlib::MissingFLT());
        const Span rows = Clip(p.m_BlkMinY, p.m_GrdCountY, m_GrdCountY);
        const Span cols = Clip(p.m_BlkMaxX, p.m_GrdCountX, m_GrdCountX);
        if (cols.empty()) return ErrNone;
        for (std::int64_t i = rows.lo; i < rows.hi; ++i) {
            const int status = is_int ? visit(handle, i, row_int.data(), cols) : visit(handle, i, row_flt.data(), cols);
            if (status != ErrNone) return Fail(status);
        }
        if (mode == 2 && closer.Close() < 0) return Fail(ErrGridCannotWrite);
    } catch (...) {
        return Fail(ErrGridIOException);
    }
    return ErrNone;
}

}  // namespace grd_svr
