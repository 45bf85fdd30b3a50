// libFuzzer target: the body decoder and the length header parser, which face
// the network. Anything may come in; nothing may crash, leak or allocate for a
// count the bytes cannot hold.
#include "grd_svr/packets/GSvrWire.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    if (size >= grd_svr::kGSvrHeaderSize) {
        std::size_t n = 0;
        grd_svr::ParseLengthHeader(bytes, n);
    }
    boost::shared_ptr<grd_svr::CGSvrPacket> packet;
    if (grd_svr::DecodePacketBody(bytes, size, packet) && packet) {
        // Whatever decoded must be usable: dump it, log it, encode it again.
        std::ostringstream out;
        packet->Dump(out);
        packet->BriefLog("> ", &out);
        const std::string body = grd_svr::EncodePacketBody(packet);
        boost::shared_ptr<grd_svr::CGSvrPacket> again;
        if (!grd_svr::DecodePacketBody(body.data(), body.size(), again)) __builtin_trap();
    }
    return 0;
}
