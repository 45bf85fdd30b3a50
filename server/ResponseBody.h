// The body of a response as the pieces the archive writes, ready for one gathered
// send: small runs of archive bytes are copied here, large runs (a grid's cell
// vector, a long string) are referenced where they lie in the packet.
//
// The bytes are exactly those of EncodePacketBody; what changes is that a whole
// grid is not copied into a second buffer before it is sent. The packet must
// therefore stay alive and unchanged until the body has been sent.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace grd_svr {
class CGSvrPacket;
}

namespace gridserver {

class CResponseBody {
public:
    // Runs of at least this many bytes are referenced, not copied.
    static constexpr std::size_t kReferenceMin = std::size_t(1) << 16;

    // Serialises `packet` (which must outlive the body). Throws a std::exception
    // when the packet cannot be encoded; the body is then empty.
    void Encode(const boost::shared_ptr<grd_svr::CGSvrPacket>& packet);
    void Clear();

    std::size_t Size() const { return m_Size; }
    bool Empty() const { return m_Size == 0; }
    // The pieces in order; valid until the next Encode or Clear.
    const std::vector<boost::asio::const_buffer>& Buffers() const { return m_Buffers; }
    // Whether piece `i` lies in the packet (referenced) rather than in the body's own runs.
    bool Referenced(std::size_t i) const { return i < m_Pieces.size() && m_Pieces[i].ref != nullptr; }
    // All bytes in one string (tests).
    std::string Flat() const;

private:
    friend class CGatherOutBuf;
    void Append(const char* s, std::size_t n);
    void Reference(const char* s, std::size_t n);
    void Finish();

    struct Piece {
        const char* ref;  // null: the owned run of that index
        std::size_t owned;
        std::size_t size;
    };
    std::deque<std::string> m_Owned;
    std::vector<Piece> m_Pieces;
    std::vector<boost::asio::const_buffer> m_Buffers;
    std::size_t m_Size = 0;
};

}  // namespace gridserver
