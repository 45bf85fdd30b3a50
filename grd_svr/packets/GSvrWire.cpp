// Encoding and decoding of packet bodies, and the length header.
#include "grd_svr/packets/GSvrWire.h"

#include "grd_svr/packets/GSvrArchive.h"
#include "grd_svr/packets/GSvrSerialize.h"

#include <chrono>
#include <exception>
#include <iomanip>
#include <sstream>
#include <thread>

// Turns packets into archive bodies and back, and handles the hexadecimal length that precedes a
// body. Encoding runs the same archive writer twice, first to count and then to store, and the
// size query uses the counting pass alone. Both decoders end in the stream-buffer reader, which
// reports exceptions as false. The export macro needs the archive headers included above it.
GSVR_EXPORT_IMPLEMENT_PACKETS()

namespace grd_svr {

namespace {

void WriteBody(const boost::shared_ptr<CGSvrPacket>& packet, std::streambuf& sb) {
    wire::CGSvrOArchive ar(sb);
    ar << packet;
}

}  // namespace

std::string EncodePacketBody(const boost::shared_ptr<CGSvrPacket>& packet) {
    // A counting pass first, so the body is allocated once at its exact size: a
    // whole-grid body then never exists twice while it grows.
    wire::CStringOutBuf counter(nullptr);
    WriteBody(packet, counter);
    std::string body;
    // The packet must not change between the two passes, or this size would no longer match what
    // the second one writes.
    body.reserve(counter.Count());
    wire::AdviseLargePages(&body[0], body.capacity());  // before a byte is written
    wire::CStringOutBuf out(&body);
    WriteBody(packet, out);
    return body;
}

std::size_t EncodedBodySize(const CGSvrPacket& packet) {
    // The archive writes a polymorphic packet through a shared pointer; one that
    // does not own the packet serves for counting.
    boost::shared_ptr<CGSvrPacket> alias(boost::shared_ptr<CGSvrPacket>(), const_cast<CGSvrPacket*>(&packet));
    wire::CStringOutBuf counter(nullptr);
    WriteBody(alias, counter);
    return counter.Count();
}

void EncodePacketBodyWithRetry(const boost::shared_ptr<CGSvrPacket>& packet, std::string& body, int& waitMs,
                               const GSvrSleepFunction& sleep, const GSvrEncodeFunction& encode) {
    // With 10 retries the encoder runs at most 11 times, and waitMs grows by at most 20000.
    for (int retries = 0;; ++retries) {
        try {
            body = encode ? encode(packet) : EncodePacketBody(packet);
            return;
        } catch (const std::exception&) {
            body.clear();
            // Rethrows the original exception, after the body has been emptied.
            if (retries >= kGSvrEncodeRetries) throw;
        }
        if (sleep)
            sleep(kGSvrEncodeRetryPauseMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kGSvrEncodeRetryPauseMs));
        // Added to the caller's total, never reset, so the caller must initialise it.
        waitMs += kGSvrEncodeRetryPauseMs;
    }
}

bool FormatLengthHeader(std::size_t body_size, std::string& header) {
    header.clear();
    std::ostringstream s;
    s << std::setw(static_cast<int>(kGSvrHeaderSize)) << std::hex << body_size;
    if (!s) return false;
    std::string text = s.str();
    // setw is only a minimum width: a size of 0x100000000 gives nine characters and is refused
    // here.
    if (text.size() != kGSvrHeaderSize) return false;
    header.swap(text);
    return true;
}

bool ParseLengthHeader(const char* header8, std::size_t& body_size) {
    if (!header8) return false;
    std::size_t i = 0;
    while (i < kGSvrHeaderSize && header8[i] == ' ') ++i;
    if (i == kGSvrHeaderSize) return false;
    std::size_t value = 0;
    for (; i < kGSvrHeaderSize; ++i) {
        const char c = header8[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return false;
        // For 1a3 the value goes 1, 26, 419. At most eight digits are read, so it stays within 32
        // bits.
        value = value * 16 + digit;
    }
    if (value == 0 || value > kGSvrMaxBodySize) return false;
    // Assigned only on success, so a refused header leaves the caller's value alone.
    body_size = value;
    return true;
}

bool DecodePacketBody(const char* data, std::size_t size, boost::shared_ptr<CGSvrPacket>& out) {
    if ((!data && size > 0) || size > kGSvrMaxBodySize) return false;
    wire::CMemoryInBuf in(data, size);
    return DecodePacketBody(in, out);
}

bool DecodePacketBody(wire::CBodyInBuf& in, boost::shared_ptr<CGSvrPacket>& out) {
    // Checked again because stream callers enter here directly.
    if (in.Left() > kGSvrMaxBodySize) return false;
    try {
        wire::CGSvrIArchive ar(in);
        boost::shared_ptr<CGSvrPacket> packet;
        ar >> packet;
        // Reached only after a complete read; a failure part-way discards the local pointer and
        // leaves out as it was.
        out = packet;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace grd_svr
