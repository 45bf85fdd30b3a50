/*
 * Serialises a packet into a list of buffers for a gathered write, leaving large blocks where they
 * lie. Encode runs the archive over a stream buffer that feeds Append and Reference, which record
 * pieces in stream order; Finish then turns the pieces into buffers. The packet must stay alive
 * and unchanged while those buffers are in use.
 */
#include "server/ResponseBody.h"

#include "grd_svr/packets/GSvrArchive.h"
#include "grd_svr/packets/GSvrSerialize.h"

#include <streambuf>

namespace gridserver {

// The archive's stream buffer: hands every write to the body, which copies the
// small ones and references the large ones.
class CGatherOutBuf : public std::streambuf {
public:
    explicit CGatherOutBuf(CResponseBody& body) : m_Body(body) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (n <= 0) return 0;
        const std::size_t size = static_cast<std::size_t>(n);
        // A block this large must outlive the call: only its address is kept, so a temporary would
        // dangle.
        if (size >= CResponseBody::kReferenceMin)
            m_Body.Reference(s, size);
        else
            m_Body.Append(s, size);
        return n;
    }
    // No put area is set, so single characters put to the buffer arrive here.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        m_Body.Append(&ch, 1);
        return c;
    }

private:
    CResponseBody& m_Body;
};

void CResponseBody::Append(const char* s, std::size_t n) {
    // A referenced piece ends the current run, which keeps the order: writes of 10 bytes, a large
    // block, then 4 bytes give three pieces.
    if (m_Pieces.empty() || m_Pieces.back().ref) {
        m_Owned.emplace_back();
        m_Owned.back().reserve(256);
        // The run is kept by index, since its address may change as runs are added.
        m_Pieces.push_back({nullptr, m_Owned.size() - 1, 0});
    }
    m_Owned.back().append(s, n);
    m_Pieces.back().size += n;
    m_Size += n;
}

void CResponseBody::Reference(const char* s, std::size_t n) {
    m_Pieces.push_back({s, 0, n});
    m_Size += n;
}

void CResponseBody::Finish() {
    // Owned runs only stop moving once they are complete.
    m_Buffers.clear();
    m_Buffers.reserve(m_Pieces.size());
    for (const Piece& p : m_Pieces)
        m_Buffers.push_back(p.ref ? boost::asio::const_buffer(p.ref, p.size)
                                   : boost::asio::const_buffer(m_Owned[p.owned].data(), m_Owned[p.owned].size()));
}

void CResponseBody::Encode(const boost::shared_ptr<grd_svr::CGSvrPacket>& packet) {
    Clear();
    try {
        CGatherOutBuf sb(*this);
        grd_svr::wire::CGSvrOArchive ar(sb);
        ar << packet;
    } catch (...) {
        // A failed encode leaves the body empty, never half a message.
        Clear();
        throw;
    }
    Finish();
}

void CResponseBody::Clear() {
    m_Owned.clear();
    m_Pieces.clear();
    m_Buffers.clear();
    m_Size = 0;
}

std::string CResponseBody::Flat() const {
    std::string out;
    out.reserve(m_Size);
    for (const auto& b : m_Buffers) out.append(static_cast<const char*>(b.data()), b.size());
    return out;
}

}  // namespace gridserver
