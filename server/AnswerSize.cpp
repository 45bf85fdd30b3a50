#include "server/AnswerSize.h"

#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"

namespace gridserver {

using namespace grd_svr;

namespace {

// Cells of a h x w block; 0 when either count is not positive (the service
// refuses such blocks itself).
std::uint64_t BlockCells(int rows, int cols) {
    if (rows <= 0 || cols <= 0) return 0;
    return std::uint64_t(rows) * std::uint64_t(cols);
}

// The request's body without its cells: the part every answer repeats.
std::uint64_t FieldsSize(const CGSvrPacket& request, std::size_t cells) {
    const std::uint64_t whole = EncodedBodySize(request);
    const std::uint64_t cellBytes = std::uint64_t(cells) * 4;
    return whole > cellBytes ? whole - cellBytes : 0;
}

}  // namespace

std::uint64_t AnswerBound(const CGSvrPacket& request, std::uint64_t windowCells) {
    if (request.GetActionID() == BlockLoad)
        if (auto* b = dynamic_cast<const CGSvrPk_BlockOp*>(&request))
            return FieldsSize(request, b->m_BlkDataINT.size() + b->m_BlkDataFLT.size()) +
                   4 * BlockCells(b->m_GrdCountY, b->m_GrdCountX) + kAnswerSlack;
    if (request.GetActionID() == GridLoad)
        if (auto* g = dynamic_cast<const CGSvrPk_GridOp*>(&request))
            return FieldsSize(request, g->m_GrdDataINT.size() + g->m_GrdDataFLT.size()) + 4 * windowCells +
                   kAnswerSlack;
    // Every other answer repeats the request, at most, and says a little more.
    return EncodedBodySize(request) + kAnswerSlack;
}

bool AnswerFitsMessage(const CGSvrPacket& request, std::uint64_t windowCells) {
    const std::uint64_t action = static_cast<std::uint64_t>(request.GetActionID());
    if (action != BlockLoad && action != GridLoad) return true;  // no answer grows past its request
    return AnswerBound(request, windowCells) <= kGSvrMaxBodySize;
}

}  // namespace gridserver
