// How large an answer may grow, judged before it is built.
//
// A message body is at most kGSvrMaxBodySize bytes: a client refuses anything
// larger, so an answer past it is work and memory spent for nothing. The requests
// whose answer grows with what they ask for are the block and whole-grid loads;
// they are judged here from the request (and, for a whole-grid load, the access
// window's cells) before the service allocates a byte for them.
#pragma once

#include <cstdint>

namespace grd_svr {
class CGSvrPacket;
}

namespace gridserver {

// Bytes an answer may hold beyond its cells and the request's own fields (the
// service roots the grid name under the server's root, and so on).
constexpr std::uint64_t kAnswerSlack = std::uint64_t(1) << 16;

// Upper bound of the answer's body in bytes: the request's body with its cell
// vectors replaced by the cells the answer will carry. `windowCells` is the
// access window's cell count (rows x columns, 0 when there is none), which a
// whole-grid load answers with.
std::uint64_t AnswerBound(const grd_svr::CGSvrPacket& request, std::uint64_t windowCells);

// Whether the answer to `request` can travel in one message.
bool AnswerFitsMessage(const grd_svr::CGSvrPacket& request, std::uint64_t windowCells);

}  // namespace gridserver
