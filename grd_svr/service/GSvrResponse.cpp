/*
 * Turns a request packet into its own response: the same object is marked, logged and handed back,
 * so no second packet is made. Without a log the marking and clearing still happen.
 */
#include "grd_svr/service/GSvrResponse.h"

#include <sstream>

#include <boost/format.hpp>

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/service/GSvrLog.h"
#include "grd_svr/service/GSvrLogField.h"

namespace grd_svr {

boost::shared_ptr<CGSvrPacket> FinishResponse(const boost::shared_ptr<CGSvrPacket>& request, IGSvrLog* log,
                                              int error_code) {
    // Type comes before logging, since the response line reads it back from the packet.
    request->SetActionType(atResponse);
    request->SetErrorCode(error_code);
    if (log) {
        log->Write(boost::str(boost::format("%s | %s | %s | %s") % ActionIDText(request->GetActionID()) %
                              ActionTypeText(request->GetActionType()) % LogHost(request->GetHostName()) %
                              ErrorCodeText(error_code)),
                   true, true);
        std::ostringstream brief;
        // The 23 blanks line the summary up under the text that follows a stamp.
        const std::string prefix = std::string(kStampWidth, ' ') + "<- ";
        {
            CLoggedNames names(*request);
            request->BriefLog(prefix, &brief);
        }
        log->Write(CapSummary(brief.str(), prefix), false, true);
        log->Flush();
    }
    // Clearing comes last, so the summary above still describes the packet with its cells in
    // place.
    if (error_code != ErrNone && error_code != ErrGridAccessWindowExists) request->ClearData();
    return request;
}

}  // namespace grd_svr
