// The in-process grid service: answers request packets by reading and writing
// grids through the grid IO binding, holding loaded grids in the process-wide
// grid cache and keeping the access window.
#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

namespace grd_svr {

class CGSvrPacket;
class IGSvrLog;

class IGSvrIO {
public:
    // Processes one request and returns the response, never null. The response is
    // the request object itself, changed in place (or a new ErrorReport packet for a
    // null request). `message` receives the typed check's explanation when a
    // request is malformed.
    virtual boost::shared_ptr<CGSvrPacket> ProcessPacket(boost::shared_ptr<CGSvrPacket> request,
                                                         std::string& message) = 0;
    virtual ~IGSvrIO() {}
};

class CGSvrIO : public IGSvrIO {
public:
    // `root`: base directory for grid names. `io_mode`: 2 in-process (this library),
    // 1 inside a remote grid server. `log` is not owned and may be null; the owner
    // keeps it alive while the service exists. The grid cache takes over the log
    // pointer (null included).
    CGSvrIO(const std::string& root, int io_mode, IGSvrLog* log);
    ~CGSvrIO() override;

    boost::shared_ptr<CGSvrPacket> ProcessPacket(boost::shared_ptr<CGSvrPacket> request,
                                                 std::string& message) override;

    // Io mode 1 keeps its first access window; with this set, window settings
    // replace the window in force there too, as they always do in io mode 2
    // (grid_server --replace-window).
    void SetWindowReplaces(bool replaces) { m_WindowReplaces = replaces; }

private:
    boost::shared_ptr<CGSvrPacket> Dispatch(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);

    boost::shared_ptr<CGSvrPacket> OnGridLoad(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnGridWrite(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnGridKill(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnPingServer(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnGridDescribe(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnGridCreate(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnGridList(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnGridCopy(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnGridServerRetire(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnClearGridCache(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    // Window and block actions.
    boost::shared_ptr<CGSvrPacket> OnAccWndSet(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnAccWndMake(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnAccWndGet(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnBlockLoad(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);
    boost::shared_ptr<CGSvrPacket> OnBlockWrite(const boost::shared_ptr<CGSvrPacket>& request, std::string& message);

    int m_IOMode;
    std::string m_RootDir;
    IGSvrLog* m_Log;
    bool m_WindowReplaces = false;
};

// The packet version every request carries in m_Signature.
extern const char* const kGSvrPacketVersion;

}  // namespace grd_svr
