// Wire form of a packet: an 8-character length header and a body.
//
// Header: the body size as lower-case hexadecimal, right-aligned in 8 characters,
// blank-filled on the left ("     1a3" for 419 bytes), no prefix, no terminator.
// Body: a Boost.Serialization binary archive holding one
// boost::shared_ptr<grd_svr::CGSvrPacket>, in the 32-bit layout the grid server
// peers speak (archive library version 9; int 4, long 4, float 4, double 8;
// 32-bit string lengths and collection counts; little-endian).
#pragma once

#include "grd_svr/packets/GSvrPackets.h"

#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <functional>
#include <string>

namespace grd_svr {

// Length of the header in bytes.
constexpr std::size_t kGSvrHeaderSize = 8;

// Largest body the reader accepts: 1 GiB. A 10000 x 10000 grid of int or float
// cells is about 400 MB and fits; anything larger announced by a peer is refused
// before a byte of it is allocated.
constexpr std::size_t kGSvrMaxBodySize = std::size_t(1) << 30;

// Encoding retries: after a failed encoding the body is emptied, the caller sleeps
// kGSvrEncodeRetryPauseMs and tries again, at most kGSvrEncodeRetries times; the
// failure after the last retry propagates.
constexpr int kGSvrEncodeRetries = 10;
constexpr int kGSvrEncodeRetryPauseMs = 2000;

// Serialises the packet (an empty pointer is encodable: it reads back empty).
// Throws a std::exception on failure (for instance a string or vector too long
// for a 32-bit length, or memory exhaustion).
std::string EncodePacketBody(const boost::shared_ptr<CGSvrPacket>& packet);

// The size in bytes of the packet's body, counted without building it.
// Throws like EncodePacketBody.
std::size_t EncodedBodySize(const CGSvrPacket& packet);

// Sleeps for the given milliseconds (the default sleeps the calling thread).
using GSvrSleepFunction = std::function<void(int milliseconds)>;
// Encodes a packet into a body (the default is EncodePacketBody).
using GSvrEncodeFunction = std::function<std::string(const boost::shared_ptr<CGSvrPacket>&)>;

// The encoding step of a connection's write with its retry rule: encodes `packet`
// into `body`; when encoding throws a std::exception, `body` is emptied and, while
// fewer than kGSvrEncodeRetries retries have been made, `sleep` is called with
// kGSvrEncodeRetryPauseMs, that amount is added to `waitMs` and encoding starts
// again. After the last retry fails the exception propagates (body empty).
void EncodePacketBodyWithRetry(const boost::shared_ptr<CGSvrPacket>& packet, std::string& body,
                               int& waitMs, const GSvrSleepFunction& sleep = GSvrSleepFunction(),
                               const GSvrEncodeFunction& encode = GSvrEncodeFunction());

// Formats the 8-character header for a body of `body_size` bytes. False (header
// left empty) when the size does not fit in 8 hexadecimal digits.
bool FormatLengthHeader(std::size_t body_size, std::string& header);

// Parses an 8-byte header: leading blanks, then one or more hexadecimal digits up
// to the end of the 8 bytes (either case). False for anything else, for a length
// of 0 and for a length above kGSvrMaxBodySize.
bool ParseLengthHeader(const char* header8, std::size_t& body_size);

// Decodes a body. Never throws. True with `out` set to the decoded packet (which
// may be an empty pointer when the peer sent one); false, `out` untouched, for an
// undecodable body: bad archive header, library version above 9, other primitive
// sizes or byte order, unregistered class, lengths or counts beyond the bytes
// left, short data, memory exhaustion. Bytes after the packet are ignored, as
// the stock reader ignores them. False is the invalid-argument outcome of a read.
bool DecodePacketBody(const char* data, std::size_t size, boost::shared_ptr<CGSvrPacket>& out);

namespace wire {
class CBodyInBuf;
}
// The same from a stream buffer that delivers the body as it arrives (a socket):
// large runs such as a grid's cells can go straight into the packet's vectors.
// False, `out` untouched, when the body is undecodable or the buffer delivers
// fewer bytes than the packet needs.
bool DecodePacketBody(wire::CBodyInBuf& in, boost::shared_ptr<CGSvrPacket>& out);

}  // namespace grd_svr
