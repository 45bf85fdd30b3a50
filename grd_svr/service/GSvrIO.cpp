/*
 * Answers grid requests one at a time. ProcessPacket logs the request, takes the service lock and
 * lets Dispatch choose a handler by action id; the handler checks the packet's type, does the
 * work, writes its results into that same packet and closes it with an error code through
 * FinishResponse. Loading and writing whole grids goes through the process-wide cache, while kill,
 * describe, create, list and copy work on the disk, and kill also drops cached entries. Whatever a
 * handler lets escape becomes ErrUnknown in ProcessPacket.
 */
#include "grd_svr/service/GSvrIO.h"

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/AccessWindow.h"
#include "grd_svr/service/GSvrCellsParallel.h"
#include "grd_svr/service/GSvrGridCache.h"
#include "grd_svr/service/GSvrGridLib.h"
#include "grd_svr/service/GSvrDiskSpace.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"
#include "grd_svr/service/GSvrMemGrid.h"
#include "grd_svr/service/GSvrResponse.h"
#include "grd_svr/service/GSvrSwap.h"
#include "platform/platform.h"

namespace grd_svr {

// Ping, retire and clear compare the request's signature with this text and answer ErrPackVersion
// when it differs. The extern declaration in the header gives it external linkage; a const pointer
// at namespace scope would otherwise be private to this file.
const char* const kGSvrPacketVersion = "grd_svr_v1.4";

namespace {

using PacketPtr = boost::shared_ptr<CGSvrPacket>;

// Whether a grid is at `path`, once a swap that a killed process left half done
// there is settled.
bool GridExistsAt(const std::string& path) { return GridPresent(path); }

// out := cells with `from` replaced by `to`: one straight copy into storage reserved
// for it, then one vectorised pass over the copy (faster than one pass of per-cell
// selects through an iterator, which the compiler leaves scalar, or than translating
// chunk by chunk into a buffer that is then appended).
template <class T>
void CopyTranslated(const std::vector<T>& cells, T from, T to, std::vector<T>& out) {
    // The source is const and often belongs to a cached grid, so the translation has to happen in
    // the copy: the cache keeps the library's missing value whatever each caller asks for.
    ReserveCells(out, cells.size());
    out.assign(cells.begin(), cells.end());
    // With equal markers the copy is already the result. Otherwise cells {5, -1, 7} with from = -1
    // and to = -9999 come out as {5, -9999, 7}.
    if (from != to) TranslateCellsInParallel(out.data(), out.size(), from, to);
}

}  // namespace

CGSvrIO::CGSvrIO(const std::string& root, int io_mode, IGSvrLog* log)
    : m_IOMode(io_mode), m_RootDir(root), m_Log(log) {
    platform::trace("Constructing CGSvrIO");
    // The cache belongs to the process, so the service constructed last decides where it logs.
    CGSvrGridCache().SetLog(log);
    // Grid swaps and temporary grids that processes killed meanwhile left in the root.
    try {
        // An empty root or one that is no folder is skipped, and a failed recovery does not stop
        // construction; GridExistsAt still settles a single grid when a request names it.
        if (!m_RootDir.empty() && boost::filesystem::is_directory(m_RootDir)) RecoverFolder(m_RootDir);
    } catch (...) {
    }
}

CGSvrIO::~CGSvrIO() { platform::trace("Destructing CGSvrIO"); }

PacketPtr CGSvrIO::ProcessPacket(PacketPtr request, std::string& message) {
    if (!request) {
        // There is no request object to change in place, so this is the one path that answers with
        // a new packet.
        PacketPtr report = boost::make_shared<CGSvrPacket>(atResponse, ErrorReport, kGSvrPacketVersion);
        report->SetErrorCode(ErrPackNull);
        return report;
    }
    // Written before the lock is taken, so a request that has to wait is logged on arrival. The
    // host name goes through LogHost because its length is checked only later, in Dispatch. A log
    // that throws does not cost the caller the answer.
    if (m_Log) {
        try {
            m_Log->Write(boost::str(boost::format("%s | %s | %s") % ActionIDText(request->GetActionID()) %
                                    ActionTypeText(request->GetActionType()) % LogHost(request->GetHostName())),
                         true, true);
        } catch (...) {
        }
    }
    // Carries a failure out of the locked block, so that the ErrUnknown answer below is built
    // after the lock has been released. A handler that returns null ends up on the same path.
    bool thrown = false;
    PacketPtr response;
    {
        gridlib::ServiceLock lock;
        try {
            response = Dispatch(request, message);
        } catch (...) {
            thrown = true;
        }
    }
    if (!thrown && response) return response;
    try {
        return FinishResponse(request, m_Log, ErrUnknown);
    } catch (...) {
        // Last resort when FinishResponse itself throws: the request is marked as a response
        // directly, which keeps the promise that the result is never null.
        request->SetActionType(atResponse);
        request->SetErrorCode(ErrUnknown);
        return request;
    }
}

PacketPtr CGSvrIO::Dispatch(const PacketPtr& request, std::string& message) {
    // No host name is longer: such a request is malformed, whatever it asks.
    const std::size_t host_length = request->m_HostName.size();
    // A name of 255 characters passes and one of 256 is refused before any handler runs. The
    // message gives only the length, not the name.
    if (host_length > kMaxHostNameLength) {
        message = "host name of " + std::to_string(host_length) + " characters (at most " +
                  std::to_string(kMaxHostNameLength) + ")";
        return FinishResponse(request, m_Log, ErrPackMalformed);
    }
    switch (request->GetActionID()) {
        case GridLoad: return OnGridLoad(request, message);
        case GridWrite: return OnGridWrite(request, message);
        case GridKill: return OnGridKill(request, message);
        case BlockLoad: return OnBlockLoad(request, message);
        case BlockWrite: return OnBlockWrite(request, message);
        case PingServer: return OnPingServer(request, message);
        case GridDescribe: return OnGridDescribe(request, message);
        case GridCreate: return OnGridCreate(request, message);
        case GridList: return OnGridList(request, message);
        case AccWndSet: return OnAccWndSet(request, message);
        case AccWndMake: return OnAccWndMake(request, message);
        case GridCopy: return OnGridCopy(request, message);
        case GridServerRetire: return OnGridServerRetire(request, message);
        case AccWndGet: return OnAccWndGet(request, message);
        case ClearGridCache: return OnClearGridCache(request, message);
        // An id without a handler gets its own code, not ErrPackMalformed, since no typed check
        // was made.
        default: return FinishResponse(request, m_Log, ErrPackFunction);
    }
}

// ---- housekeeping ----------------------------------------------------------------

PacketPtr CGSvrIO::OnPingServer(const PacketPtr& request, std::string& message) {
    // The typed pointer is dropped because only base fields are needed. The type is tested before
    // the version, so a malformed packet with a wrong signature is answered as malformed.
    if (!GSvrPacketCast<CGSvrPk_PingServer>(request, atRequest, message))
        return FinishResponse(request, m_Log, ErrPackMalformed);
    return FinishResponse(request, m_Log, request->m_Signature != kGSvrPacketVersion ? ErrPackVersion : ErrNone);
}

PacketPtr CGSvrIO::OnGridServerRetire(const PacketPtr& request, std::string& message) {
    if (!GSvrPacketCast<CGSvrPk_GridServerRetire>(request, atRequest, message))
        return FinishResponse(request, m_Log, ErrPackMalformed);
    if (request->m_Signature != kGSvrPacketVersion) return FinishResponse(request, m_Log, ErrPackVersion);
    // Only the answer is decided here; nothing is shut down. Io mode 1 gets ErrNone, and a service
    // in io mode 2 answers that it cannot be retired.
    return FinishResponse(request, m_Log, m_IOMode == 1 ? ErrNone : ErrGridServerRetireBadIOMode);
}

PacketPtr CGSvrIO::OnClearGridCache(const PacketPtr& request, std::string& message) {
    // The type check does come before the clearing: a malformed request leaves the cache as it
    // was.
    if (!GSvrPacketCast<CGSvrPk_ClearGridCache>(request, atRequest, message))
        return FinishResponse(request, m_Log, ErrPackMalformed);
    // Emptied before the version test: a wrong version still clears the cache.
    CGSvrGridCache().Clear();
    return FinishResponse(request, m_Log, request->m_Signature != kGSvrPacketVersion ? ErrPackVersion : ErrNone);
}

// ---- whole grids ------------------------------------------------------------------

PacketPtr CGSvrIO::OnGridLoad(const PacketPtr& request, std::string& message) {
    CGSvrGridCache cache;
    // Tested before the packet's type, so under the hollow strategy even a malformed request is
    // answered with ErrGridTooBig.
    if (cache.IsHollow()) return FinishResponse(request, m_Log, ErrGridTooBig);
    auto* p = GSvrPacketCast<CGSvrPk_GridOp>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    int status = ErrNone;
    boost::shared_ptr<CGSvrMemGrid> grid = cache.GetGrid(p->m_GrdName, status, true, true);
    // A null grid with a clean status is turned into ErrUnknown, so that a packet without cells
    // cannot pass for a success.
    if (status != ErrNone || !grid) return FinishResponse(request, m_Log, status != ErrNone ? status : ErrUnknown);
    p->m_GrdName = grid->Path();
    p->m_GrdCellType = grid->CellType();
    p->m_GrdCountY = grid->Rows();
    p->m_GrdCountX = grid->Cols();
    p->m_CoordXLL = grid->XLL();
    p->m_CoordYLL = grid->YLL();
    p->m_CellSize = grid->CellSize();
    // Cell type 1 means integers and any other value takes the float branch. The missing value the
    // caller sent in the request replaces the library's in the cells it gets back.
    if (grid->CellType() == 1) {
        CopyTranslated(grid->IntCells(), gridlib::MissingINT(), p->m_MissingINT, p->m_GrdDataINT);
    } else {
        CopyTranslated(grid->FloatCells(), gridlib::MissingFLT(), p->m_MissingFLT, p->m_GrdDataFLT);
    }
    return FinishResponse(request, m_Log, ErrNone);
}

PacketPtr CGSvrIO::OnGridWrite(const PacketPtr& request, std::string& message) {
    CGSvrGridCache cache;
    if (cache.IsHollow()) return FinishResponse(request, m_Log, ErrGridTooBig);
    auto* p = GSvrPacketCast<CGSvrPk_GridOp>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    const std::string key = CGSvrGridCache::TrimKey(p->m_GrdName);
    // Must be asked before GetGrid, which enters a grid under this key and would make the answer
    // true every time. Peek leaves the hit count alone, so the question does not affect eviction.
    const bool was_cached = static_cast<bool>(cache.Peek(key));
    int status = ErrNone;
    // Loading is off because the cells come from the request, not from the disk.
    boost::shared_ptr<CGSvrMemGrid> grid = cache.GetGrid(p->m_GrdName, status, false, true);
    if (status != ErrNone || !grid) return FinishResponse(request, m_Log, status != ErrNone ? status : ErrUnknown);
    // The status decides what happens to the entry. ErrGridBadDimensions keeps a grid that was
    // cached before but drops one entered just now; a disk failure drops both. The entry is erased
    // only while the key still leads to this very grid.
    status = grid->TakeGridAndWrite(*p);
    if (status == ErrNone) {
        cache.ForgetPath(grid->Path(), grid);  // the same grid cached under another spelling
        p->m_GrdName = grid->Path();
        p->m_CoordYLL = grid->YLL();
        p->m_CoordXLL = grid->XLL();
        p->m_CellSize = grid->CellSize();
    } else if (!was_cached || (status != ErrGridBadDimensions && status != ErrGridNoAccessWindow)) {
        // A refusal leaves a cached grid untouched; but an entry made just for this
        // write holds no cells, and a write that failed on disk leaves cells that the
        // disk does not have, while the disk still holds the grid as it was: neither
        // may answer later reads.
        if (cache.Peek(key) == grid) cache.Forget(key);
    }
    return FinishResponse(request, m_Log, status);
}

PacketPtr CGSvrIO::OnGridKill(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_GridKill>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    // Cached entries go before the disk is touched: a delete that then fails costs only a reload,
    // and no entry can outlive a deleted grid. This call matches the name as sent, the one below
    // matches by path.
    CGSvrGridCache().Forget(p->m_GrdName);
    int code;
    try {
        const std::string path = RootedPath(m_RootDir, p->m_GrdName);
        // The grid may be cached under another spelling of its name ("/<root>/x", "x/").
        CGSvrGridCache().ForgetPath(path);
        if (GridExistsAt(path)) {
            p->m_GrdName = path;
            // A grid the library will not delete (a single raster file is read only,
            // a second writer holds the grid) is still there: that is no success.
            code = gridlib::LayerDelete(path.c_str()) < 0 ? ErrGridCannotWrite : ErrNone;
        } else {
            code = ErrGridCannotFind;
        }
    } catch (...) {
        code = ErrGridIOException;
    }
    return FinishResponse(request, m_Log, code);
}

PacketPtr CGSvrIO::OnGridDescribe(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_GridDescribe>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    const std::string path = RootedPath(m_RootDir, p->m_GrdName);
    double cell_size = 0.0;
    int size[2] = {0, 0};
    double box[4] = {0, 0, 0, 0};
    double stats[4] = {0, 0, 0, 0};
    int cell_type = 0, n_class = 0, rec_len = 0;
    // Results land in locals first, so a failed call leaves the packet's fields untouched. A
    // missing grid, a negative code and an exception all end as ErrGridCannotFind.
    bool described = false;
    try {
        described = GridExistsAt(path) &&
                    gridlib::Describe(path.c_str(), &cell_size, size, box, stats, &cell_type, &n_class, &rec_len) >= 0;
    } catch (...) {
        described = false;
    }
    if (!described) return FinishResponse(request, m_Log, ErrGridCannotFind);
    p->m_GrdName = path;
    // Rows come first: a size of {300, 400} is 300 rows (CountY) by 400 columns (CountX). The box
    // starts with the lower left x and y.
    p->m_GrdCountY = size[0];
    p->m_GrdCountX = size[1];
    p->m_CoordXLL = box[0];
    p->m_CoordYLL = box[1];
    p->m_CellSize = cell_size;
    p->m_GrdCellType = cell_type;
    p->m_StatMin = stats[0];
    p->m_StatMax = stats[1];
    p->m_StatMean = stats[2];
    p->m_StatStdDev = stats[3];
    return FinishResponse(request, m_Log, ErrNone);
}

PacketPtr CGSvrIO::OnGridCreate(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_GridCreate>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    // The request supplies only a name and a cell type; extent, cell size and dimensions come from
    // the access window, so without one there is nothing to create from.
    if (!HasValidAccessWindow()) return FinishResponse(request, m_Log, ErrGridNoAccessWindow);
    int code;
    try {
        // Resolved against the root held by the cache, while kill, describe and copy use
        // m_RootDir.
        const std::string path = RootedPath(CGSvrGridCache().RootDir(), p->m_GrdName);
        const CGSvrAccessWindow w = CurrentAccessWindow();
        // The order matters: the path is freed and the disk space checked only once no grid is
        // found there. The typed null pointers stand for no cells and select the integer or float
        // size estimate.
        if (GridExistsAt(path)) {
            code = ErrGridAlreadyExists;
        } else if (!FreeGridPath(path, m_Log) ||
                   !GridFitsOnDisk(path,
                                   p->m_GrdCellType == 1
                                       ? GridBytesAtLeast(w.m_Rows, w.m_Cols, static_cast<const int*>(nullptr), 0)
                                       : GridBytesAtLeast(w.m_Rows, w.m_Cols, static_cast<const float*>(nullptr), 0.0f),
                                   m_Log)) {
            code = ErrGridCannotCreate;
        } else {
            // LayerCreate takes a non-const pointer and the window is const, hence the copy.
            double box[4] = {w.m_Box[0], w.m_Box[1], w.m_Box[2], w.m_Box[3]};
            const int handle = gridlib::LayerCreate(path.c_str(), 2, 1, p->m_GrdCellType, w.m_CellSize, box);
            if (handle < 0) {
                code = ErrGridCannotCreate;
            } else {
                // The handle served only to create the grid; no row is written here.
                gridlib::LayerClose(handle);
                p->m_GrdName = path;
                code = ErrNone;
            }
        }
    } catch (...) {
        code = ErrGridIOException;
    }
    return FinishResponse(request, m_Log, code);
}

PacketPtr CGSvrIO::OnGridList(const PacketPtr& request, std::string& message) {
    namespace fs = boost::filesystem;
    auto* p = GSvrPacketCast<CGSvrPk_GridList>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    const std::string directory = p->m_GrdRoot.empty() ? m_RootDir : p->m_GrdRoot;
    int code = ErrNone;
    try {
        if (!fs::is_directory(fs::path(directory))) {
            code = ErrGridCannotFind;
        } else {
            // Done before the iteration starts, so that a grid caught in a half-done swap is
            // settled before the folder is read, and recovery does not change the folder while it
            // is being walked.
            RecoverFolder(directory);
            // The cheap tests run first and the library is asked only about folders that pass
            // them. Bare entry names are returned, in the order the iterator yields them, which is
            // not sorted.
            for (fs::directory_iterator it{fs::path(directory)}, end; it != end; ++it) {
                // The service's temporary grids are no user's grids.
                if (fs::is_directory(it->status()) && !IsServiceTempEntry(directory, it->path().filename().string()) &&
                    gridlib::Exists(it->path().string().c_str()))
                    p->m_GrdList.push_back(it->path().filename().string());
            }
        }
    } catch (...) {
        code = ErrGridIOException;
    }
    return FinishResponse(request, m_Log, code);
}

PacketPtr CGSvrIO::OnGridCopy(const PacketPtr& request, std::string& message) {
    auto* p = GSvrPacketCast<CGSvrPk_GridCopy>(request, atRequest, message);
    if (!p) return FinishResponse(request, m_Log, ErrPackMalformed);
    int code;
    try {
        const std::string source = RootedPath(m_RootDir, p->m_SrcGrdName);
        const std::string target = RootedPath(m_RootDir, p->m_DstGrdName);
        // Set before any test, so failed answers carry the full paths too.
        p->m_SrcGrdName = source;
        p->m_DstGrdName = target;
        // The target is tested before the source: with an existing target and a missing source the
        // answer is ErrGridAlreadyExists, not ErrGridCannotFind.
        if (GridExistsAt(target)) {
            code = ErrGridAlreadyExists;
        } else if (!FreeGridPath(target, m_Log)) {
            code = ErrGridCannotCopy;
        } else {
            if (GridExistsAt(source))
                code = gridlib::Copy(source.c_str(), target.c_str()) < 0 ? ErrGridCannotCopy : ErrNone;
            else
                code = ErrGridCannotFind;
        }
    } catch (...) {
        code = ErrGridIOException;
    }
    return FinishResponse(request, m_Log, code);
}

}  // namespace grd_svr
