// The incoming body read from the socket as the decoder asks for it: whatever way
// the bytes are cut up in transit the packet decodes the same; a body cut short or
// stalled fails with the reason.
#include "grd_svr/client/GSvrSocketBody.h"
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace grd_svr;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A connected pair of loopback sockets.
struct Pair {
    asio::io_context io;
    tcp::socket a{io}, b{io};
    Pair() {
        tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        a.connect(acc.local_endpoint());
        acc.accept(b);
    }
};

boost::shared_ptr<CGSvrPk_BlockOp> Sample() {
    auto p = boost::make_shared<CGSvrPk_BlockOp>(atResponse, BlockLoad);
    p->m_GrdName = std::string(300, 'n');
    p->m_GrdCountY = 123;
    p->m_MissingFLT = -1.5f;
    for (int i = 0; i < 70001; ++i) p->m_BlkDataINT.push_back(i * 7 - 3);
    for (int i = 0; i < 50003; ++i) p->m_BlkDataFLT.push_back(float(i) / 3.0f);
    return p;
}

std::chrono::steady_clock::time_point In(int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); }

}  // namespace

TEST(SocketBody, DecodesTheSameHoweverTheBytesArrive) {
    const auto sent = Sample();
    const std::string body = EncodePacketBody(sent);
    // Piece sizes: a few bytes across the fields, runs inside and across the
    // vectors, the whole at once; staging buffers smaller and larger than a run.
    struct Case {
        std::size_t piece, staging;
    } cases[] = {{13, 1}, {61, 64}, {4093, 16}, {100000, 65536}, {body.size(), 65536}, {65536, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.piece) + " byte pieces, staging " + std::to_string(c.staging));
        Pair pair;
        std::thread sender([&] {
            for (std::size_t at = 0; at < body.size(); at += c.piece)
                asio::write(pair.b, asio::buffer(body.data() + at, std::min(c.piece, body.size() - at)));
        });
        std::vector<char> staging(c.staging);
        CSocketBodyIn in(pair.a, body.size(), staging.data(), staging.size(), In(20000));
        boost::shared_ptr<CGSvrPacket> got;
        const bool ok = DecodePacketBody(in, got);
        sender.join();
        ASSERT_TRUE(ok) << in.Error().message();
        EXPECT_FALSE(in.Error());
        EXPECT_EQ(in.Left(), 0u);
        auto* b = dynamic_cast<CGSvrPk_BlockOp*>(got.get());
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->m_GrdName, sent->m_GrdName);
        EXPECT_EQ(b->m_GrdCountY, 123);
        EXPECT_EQ(b->m_MissingFLT, -1.5f);
        EXPECT_EQ(b->m_BlkDataINT, sent->m_BlkDataINT);
        EXPECT_EQ(b->m_BlkDataFLT, sent->m_BlkDataFLT);
    }
}

TEST(SocketBody, BodyCutShortOrStalledFailsWithTheReason) {
    const std::string body = EncodePacketBody(Sample());
    {
        Pair pair;
        asio::write(pair.b, asio::buffer(body.data(), body.size() / 2));
        pair.b.close();
        std::vector<char> staging(4096);
        CSocketBodyIn in(pair.a, body.size(), staging.data(), staging.size(), In(20000));
        boost::shared_ptr<CGSvrPacket> got;
        EXPECT_FALSE(DecodePacketBody(in, got));
        EXPECT_FALSE(got);
        EXPECT_EQ(in.Error(), asio::error::eof);
    }
    {
        Pair pair;
        asio::write(pair.b, asio::buffer(body.data(), body.size() / 2));  // and then nothing
        std::vector<char> staging(4096);
        const auto t0 = std::chrono::steady_clock::now();
        CSocketBodyIn in(pair.a, body.size(), staging.data(), staging.size(), In(150));
        boost::shared_ptr<CGSvrPacket> got;
        EXPECT_FALSE(DecodePacketBody(in, got));
        EXPECT_EQ(in.Error(), asio::error::timed_out);
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, std::chrono::milliseconds(140));
        EXPECT_LT(took, std::chrono::seconds(2));
    }
    {
        // Announced longer than the packet: the rest is never asked for.
        Pair pair;
        asio::write(pair.b, asio::buffer(body));
        std::vector<char> staging(4096);
        CSocketBodyIn in(pair.a, body.size() + 100, staging.data(), staging.size(), In(150));
        boost::shared_ptr<CGSvrPacket> got;
        EXPECT_TRUE(DecodePacketBody(in, got));
        EXPECT_TRUE(got);
        EXPECT_FALSE(in.Error());
    }
    {
        // A count larger than what the body can still hold is refused unread.
        Pair pair;
        std::vector<char> staging(4096);
        CSocketBodyIn in(pair.a, 60, staging.data(), staging.size(), In(150));  // far less than the vectors
        asio::write(pair.b, asio::buffer(body.data(), 60));
        boost::shared_ptr<CGSvrPacket> got;
        EXPECT_FALSE(DecodePacketBody(in, got));
        EXPECT_FALSE(in.Error());  // refused as undecodable, not for want of bytes
    }
}
