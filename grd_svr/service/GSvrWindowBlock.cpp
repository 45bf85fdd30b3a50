// The access-window actions and the block actions of the in-process service.
#include <boost/shared_ptr.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrIO.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrMemGrid.h"
#include "grd_svr/service/GSvrResponse.h"
#include "grd_svr/service/GSvrSwap.h"

namespace grd_svr {

namespace {
using PacketPtr = boost::shared_ptr<CGSvrPacket>;

// Answers a window packet with the current window and strategy.
template <class P>
void FillFromWindow(P& p, const CGSvrGridCache& cache) {
    // One copy of the window feeds every field, so counts, corner and cell size in the answer
    // describe the same window.
    const CGSvrAccessWindow w = CurrentAccessWindow();
    p.m_GrdCountY = w.m_Rows;
    p.m_GrdCountX = w.m_Cols;
    p.m_CoordYLL = w.YLL();
    p.m_CoordXLL = w.XLL();
    p.m_CellSize = w.m_CellSize;
    p.m_BlockOnly = cache.IsHollow();
}
}

// Takes the access window from the grid the packet names. The request packet itself is rewritten
// and returned as the response, so the name and window fields it came with are overwritten on
// success.
PacketPtr CGSvrIO::OnAccWndSet(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_AccWndSet>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    CGSvrGridCache cache;
    // In-process a new window always replaces the old one.
    const bool replace = m_IOMode == 2 || m_WindowReplaces;
    int result;
    if (HasValidAccessWindow() && !replace) {
        // Not handled as a plain failure: the kept window is still written into the packet below,
        // so the caller learns which one is in force.
        result = ErrGridAccessWindowExists;
    } else {
        // The root has to be set before RootedPath reads it back from the cache.
        cache.SetRootDir(m_RootDir);
        // Happens before the grid is looked up, so a request that then fails has already cleared
        // the cache.
        cache.Clear();
        const std::string path = RootedPath(cache.RootDir(), p->m_GrdName);
        // This check can change the disk: when no grid is found, GridPresent settles swaps left
        // half done in the folder and looks again, so a grid whose replacement was cut short by a
        // kill can still be found.
        if (!GridPresent(path)) {
            if (m_Log) m_Log->Write("Access window setup error: cannot find grid " + LogField(path), true, true);
            result = ErrGridNoAccessWindow;
        } else if (!WindowFromGrid(path)) {
            result = ErrGridNoAccessWindow;
        } else {
            result = cache.ApplyStrategy();
        }
    }
    if (result == ErrNone || result == ErrGridAccessWindowExists) {
        // With root "/data", "dem" is answered as "/data/dem"; that name is absolute, so sending
        // it back later leaves it unchanged.
        p->m_GrdName = RootedPath(cache.RootDir(), p->m_GrdName);
        FillFromWindow(*p, cache);
    }
    return FinishResponse(request, m_Log, result);
}

// Builds the window from the packet's own numbers, with no grid involved. When a window exists and
// may not be replaced, the answer is ErrNone, unlike OnAccWndSet, and carries the existing window;
// callers must read the geometry back rather than assume theirs was taken.
PacketPtr CGSvrIO::OnAccWndMake(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_AccWndMake>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    CGSvrGridCache cache;
    const bool replace = m_IOMode == 2 || m_WindowReplaces;
    int result;
    if (HasValidAccessWindow() && !replace) {
        result = ErrNone;
    } else {
        cache.SetRootDir(m_RootDir);
        cache.Clear();
        // Y goes before X in both pairs: the corner, then the counts, rows before columns.
        if (!WindowFromParameters(p->m_CellSize, p->m_CoordYLL, p->m_CoordXLL, p->m_GrdCountY, p->m_GrdCountX))
            result = ErrGridNoAccessWindow;
        else
            result = cache.ApplyStrategy();
    }
    if (result == ErrNone || result == ErrGridAccessWindowExists) FillFromWindow(*p, cache);
    return FinishResponse(request, m_Log, result);
}

PacketPtr CGSvrIO::OnAccWndGet(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_AccWndGet>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    // Tested before the packet is touched, so this refusal leaves its name and window fields as
    // they came.
    if (!HasValidAccessWindow()) return FinishResponse(request, m_Log, ErrGridNoAccessWindow);
    p->m_GrdName.clear();
    FillFromWindow(*p, CGSvrGridCache());
    return FinishResponse(request, m_Log, ErrNone);
}

PacketPtr CGSvrIO::OnBlockLoad(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_BlockOp>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    int status = ErrNone;
    boost::shared_ptr<CGSvrMemGrid> grid = CGSvrGridCache().GetGrid(p->m_GrdName, status, true, true);
    if (status == ErrNone && grid) {
        status = grid->ReadBlock(*p);
        p->m_GrdName = grid->Path();
        p->m_CellSize = grid->CellSize();
    } else if (status == ErrNone) {
        // No grid and no error code would otherwise be reported as a successful load without
        // cells.
        status = ErrUnknown;
    }
    return FinishResponse(request, m_Log, status);
}

PacketPtr CGSvrIO::OnBlockWrite(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_BlockOp>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    int status = ErrNone;
    boost::shared_ptr<CGSvrMemGrid> grid = CGSvrGridCache().GetGrid(p->m_GrdName, status, true, true);
    if (status == ErrNone && grid) {
        // Must run before the cell vectors are emptied below, since the packet holds the cells to
        // write.
        status = grid->WriteBlock(*p);
        if (status == ErrNone && !CGSvrGridCache().IsHollow())
            CGSvrGridCache().ForgetPath(grid->Path(), grid);  // the same grid cached under another spelling
        // Swapping with an empty vector releases the memory, which clear() need not do.
        // FinishResponse keeps bulk data on ErrNone, so without this a successful write would send
        // its cells back.
        std::vector<int>().swap(p->m_BlkDataINT);
        std::vector<float>().swap(p->m_BlkDataFLT);
        p->m_GrdName = grid->Path();
        p->m_CellSize = grid->CellSize();
    } else if (status == ErrNone) {
        status = ErrUnknown;
    }
    return FinishResponse(request, m_Log, status);
}

}  // namespace grd_svr
