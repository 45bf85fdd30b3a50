// Answers that do not answer the request: a packet of another class, the same
// packet for another action id, or the request sent straight back. Each carries
// fields that an operation taking it would copy into the caller's buffers. Pings
// are answered properly, so that gridinit opens its session on such a peer.
#pragma once

#include <ostream>

#include <boost/make_shared.hpp>

#include "grd_svr/packets/GSvrPackets.h"

namespace lorv_test {

enum class Fault { WrongClass, WrongAction, Echo };

inline void PrintTo(Fault f, std::ostream* os) {
    *os << (f == Fault::WrongClass ? "wrong class" : f == Fault::WrongAction ? "wrong action id" : "echoed request");
}

// Fields that would change whatever buffer an operation fills from the packet.
inline void Poison(grd_svr::CGSvrPacket& p) {
    using namespace grd_svr;
    auto cells = [](int& y, int& x) {
        if (y <= 0) y = 1;
        if (x <= 0) x = 1;
        return static_cast<std::size_t>(y) * static_cast<std::size_t>(x);
    };
    if (auto* g = dynamic_cast<CGSvrPk_GridOp*>(&p)) {
        g->m_GrdCellType = CellTypeFLT;
        g->m_GrdDataFLT.assign(cells(g->m_GrdCountY, g->m_GrdCountX), 77.0f);
    } else if (auto* d = dynamic_cast<CGSvrPk_GridDescribe*>(&p)) {
        d->m_GrdCountY = d->m_GrdCountX = 77;
        d->m_CellSize = d->m_StatMin = d->m_StatMax = 77;
        d->m_GrdName = "zz";
    } else if (auto* b = dynamic_cast<CGSvrPk_BlockOp*>(&p)) {
        b->m_GrdCellType = CellTypeFLT;
        b->m_BlkDataFLT.assign(cells(b->m_GrdCountY, b->m_GrdCountX), 77.0f);
    } else if (auto* l = dynamic_cast<CGSvrPk_GridList*>(&p)) {
        l->m_GrdList = {"zz"};
    } else if (auto* w = dynamic_cast<CGSvrPk_AccWndGet*>(&p)) {
        w->m_GrdCountY = w->m_GrdCountX = 77;
        w->m_CellSize = 77;
        w->m_BlockOnly = true;
    } else if (auto* s = dynamic_cast<CGSvrPk_AccWndSet*>(&p)) {
        s->m_GrdCountY = s->m_GrdCountX = 77;
        s->m_CellSize = 77;
        s->m_BlockOnly = true;
    } else if (auto* m = dynamic_cast<CGSvrPk_AccWndMake*>(&p)) {
        m->m_GrdCountY = m->m_GrdCountX = 77;
        m->m_CellSize = 77;
        m->m_BlockOnly = true;
    }
}

inline boost::shared_ptr<grd_svr::CGSvrPacket> WrongAnswer(Fault fault,
                                                           boost::shared_ptr<grd_svr::CGSvrPacket> request) {
    using namespace grd_svr;
    if (request->GetActionID() == PingServer || fault == Fault::Echo) {
        if (request->GetActionID() == PingServer) request->SetActionType(atResponse);
        return request;
    }
    boost::shared_ptr<CGSvrPacket> answer = request;
    if (fault == Fault::WrongClass) {
        // A describe request gets a kill packet, which derives from its class;
        // everything else a describe packet. The action id stays the request's.
        if (dynamic_cast<CGSvrPk_GridDescribe*>(request.get()) &&
            !dynamic_cast<CGSvrPk_GridKill*>(request.get()) && !dynamic_cast<CGSvrPk_GridOp*>(request.get()))
            answer = boost::make_shared<CGSvrPk_GridKill>(atResponse);
        else
            answer = boost::make_shared<CGSvrPk_GridDescribe>(atResponse, GridDescribe);
        answer->m_ActionID = request->GetActionID();
    } else {
        const int id = request->GetActionID();
        answer->m_ActionID = id == GridLoad    ? GridWrite
                             : id == GridWrite ? GridLoad
                             : id == BlockLoad ? BlockWrite
                             : id == BlockWrite ? BlockLoad
                                                : ErrorReport;
    }
    answer->SetActionType(atResponse);
    answer->SetErrorCode(ErrNone);
    Poison(*answer);
    return answer;
}

}  // namespace lorv_test
