// Memory grids: the service's object for one grid on disk, seen through the
// current access window. A solid grid holds every cell in memory; a hollow grid
// holds only the description and goes to the grid library on every block request.
// Operations return statuses (ErrNone or a negative code) and never throw.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace grd_svr {

class IGSvrLog;
class CGSvrPk_GridOp;
class CGSvrPk_BlockOp;

class CGSvrMemGrid {
public:
    CGSvrMemGrid(const std::string& path, IGSvrLog* log);
    virtual ~CGSvrMemGrid();

    // In every `name` argument an empty text means the grid's own path; any other
    // text replaces the path first.
    virtual int Load(const std::string& name) = 0;
    virtual int ReadFromDisk(const std::string& name) = 0;
    // Takes the whole grid of a GridOp packet and writes it to disk. The packet's
    // cells are taken over only once the write can go ahead (window set, dimensions
    // equal to the window's, rows x columns cells in the vector of its type); a
    // refused packet leaves the grid exactly as it was.
    virtual int TakeGridAndWrite(CGSvrPk_GridOp& packet) = 0;
    // Writes every cell as a new grid at the path. A solid grid writes the new grid
    // under a temporary name beside the path first, and only a complete one replaces
    // the grid there (see ReplaceGrid): a failure, or a kill, leaves that grid as it
    // was and no temporary grid behind. A grid that would not fit into the disk's
    // free space is refused (ErrGridCannotCreate) before anything is written.
    virtual int WriteToDisk(const std::string& name) = 0;
    virtual int ReadBlock(CGSvrPk_BlockOp& packet) = 0;
    virtual int WriteBlock(const CGSvrPk_BlockOp& packet) = 0;
    virtual std::vector<int>& IntCells() = 0;
    virtual std::vector<float>& FloatCells() = 0;
    // Clears the path and the description (cell type 1, no rows, no columns, zero
    // corner and cell size); hits and status stay.
    virtual void Reset();

    // Reset, record `code` as the status and return it.
    int Fail(int code);

    // Whether the grid's files on disk are no longer those its cells were read from
    // or written as (another process, or another writer, changed the grid): its
    // cells are then older than the disk's and must be read again. False for a grid
    // that keeps no cells, and for one whose path holds nothing now.
    bool DiskChanged() const;

    const std::string& Path() const { return m_Path; }
    int Hits() const { return m_Hits; }
    void AddHit() { ++m_Hits; }
    int Status() const { return m_Status; }
    // Whether this grid only claims a cache slot (see the filler form): no request
    // is ever served by a filler.
    bool IsFiller() const { return m_Filler; }
    int CellType() const { return m_GrdCellType; }
    int Rows() const { return m_GrdCountY; }
    int Cols() const { return m_GrdCountX; }
    double XLL() const { return m_CoordXLL; }
    double YLL() const { return m_CoordYLL; }
    double CellSize() const { return m_CellSize; }

protected:
    void ApplyName(const std::string& name) {
        if (!name.empty()) m_Path = name;
    }

    // Notes the identity of the grid's files now on disk (see DiskChanged).
    void NoteDiskIdentity();

    IGSvrLog* m_Log;
    std::string m_Path;
    std::string m_DiskIdentity;  // empty: the cells are not tied to files on disk
    int m_Hits = 0;
    int m_Status = 1;
    bool m_Filler = false;
    int m_GrdCellType = 0;
    int m_GrdCountY = 0;
    int m_GrdCountX = 0;
    double m_CoordXLL = 0.0;
    double m_CoordYLL = 0.0;
    double m_CellSize = 0.0;
};

class CGSvrMemGrid_Solid : public CGSvrMemGrid {
public:
    CGSvrMemGrid_Solid(const std::string& path, IGSvrLog* log);
    // Filler form: `cell_count` integer cells of 0, nothing else (cell type 0, no
    // rows, no columns); it claims one window grid's memory in the cache.
    CGSvrMemGrid_Solid(const std::string& name, IGSvrLog* log, std::size_t cell_count);

    int Load(const std::string& name) override;
    int ReadFromDisk(const std::string& name) override;
    int TakeGridAndWrite(CGSvrPk_GridOp& packet) override;
    int WriteToDisk(const std::string& name) override;
    int ReadBlock(CGSvrPk_BlockOp& packet) override;
    int WriteBlock(const CGSvrPk_BlockOp& packet) override;
    std::vector<int>& IntCells() override { return m_GrdDataINT; }
    std::vector<float>& FloatCells() override { return m_GrdDataFLT; }
    void Reset() override;

private:
    std::vector<int> m_GrdDataINT;
    std::vector<float> m_GrdDataFLT;
};

class CGSvrMemGrid_Hollow : public CGSvrMemGrid {
public:
    CGSvrMemGrid_Hollow(const std::string& path, IGSvrLog* log);
    ~CGSvrMemGrid_Hollow() override;

    int Load(const std::string& name) override;
    int ReadFromDisk(const std::string& name) override;        // ErrGridTooBig
    int TakeGridAndWrite(CGSvrPk_GridOp& packet) override;     // ErrGridTooBig
    int WriteToDisk(const std::string& name) override;         // ErrGridTooBig
    int ReadBlock(CGSvrPk_BlockOp& packet) override;
    int WriteBlock(const CGSvrPk_BlockOp& packet) override;
    std::vector<int>& IntCells() override { return m_GrdDataINT; }
    std::vector<float>& FloatCells() override { return m_GrdDataFLT; }
    void Reset() override;

private:
    template <class Visit>
    int VisitBlockRows(const CGSvrPk_BlockOp& packet, int mode, Visit visit);

    std::vector<int> m_GrdDataINT;    // always empty
    std::vector<float> m_GrdDataFLT;  // always empty
};

}  // namespace grd_svr
