// Wire form: round trips, golden bytes of the 32-bit peers, the stock 32-bit
// Boost reader and writer, framing, the encoding retry rule, bad bodies.
#include "grd_svr/packets/GSvrWire.h"
#include "packet_samples.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

// The largest single allocation made while g_WatchAllocations is set, to show
// that a count or length announced by a body is never allocated unchecked, and
// the number of blocks alive, to show that a failed decoding frees what it made.
namespace {
std::atomic<bool> g_WatchAllocations{false};
std::atomic<std::size_t> g_LargestAllocation{0};
std::atomic<long> g_LiveAllocations{0};
}  // namespace

// Out of line, so the compiler does not pair the inlined free with new at call sites.
__attribute__((noinline)) void* operator new(std::size_t n) {
    if (g_WatchAllocations.load(std::memory_order_relaxed)) {
        std::size_t seen = g_LargestAllocation.load(std::memory_order_relaxed);
        while (n > seen && !g_LargestAllocation.compare_exchange_weak(seen, n)) {
        }
    }
    if (void* p = std::malloc(n ? n : 1)) {
        g_LiveAllocations.fetch_add(1, std::memory_order_relaxed);
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    if (p) g_LiveAllocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

using namespace grd_svr;
using packet_samples::Packet;

namespace {

std::string EnvOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

std::string GoldenDir() { return EnvOr("LORV_SOURCE_DIR", ".") + "/tests/data/packets"; }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

bool Decode(const std::string& body, Packet& out) { return DecodePacketBody(body.data(), body.size(), out); }

Packet Sample(const std::string& name) {
    for (auto& s : packet_samples::Samples())
        if (s.first == name) return s.second;
    throw std::runtime_error("no sample " + name);
}

// Offset of the first occurrence of `what` in `body`; fails the test when absent.
std::size_t Find(const std::string& body, const std::string& what) {
    const std::size_t at = body.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    return at;
}

void PutU32(std::string& body, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) body[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Offsets in the archive header: signature length (4), signature (22), library
// version (2), the four sizes, the int 1.
constexpr std::size_t kVersionAt = 26;
constexpr std::size_t kSizesAt = 28;
constexpr std::size_t kOrderAt = 32;

}  // namespace

TEST(PacketWire, EveryClassRoundTripsWithEveryField) {
    for (const auto& s : packet_samples::Samples()) {
        const std::string body = EncodePacketBody(s.second);
        Packet back;
        ASSERT_TRUE(Decode(body, back)) << s.first;
        EXPECT_EQ(packet_samples::Differences(s.second, back), "") << s.first;
        EXPECT_NE(back.get(), s.second.get());
    }
}

TEST(PacketWire, EmptyRequestVectorsAndFilledResponse) {
    // A whole-grid request goes out with empty data and the caller's missing values
    // and comes back filled, describe part included.
    auto request = boost::make_shared<CGSvrPk_GridOp>(atRequest, GridLoad);
    request->m_GrdName = "ndvi";
    request->m_MissingINT = -9999;
    request->m_MissingFLT = -9999.0f;
    Packet back;
    ASSERT_TRUE(Decode(EncodePacketBody(request), back));
    EXPECT_EQ(packet_samples::Differences(request, back), "");

    auto response = boost::make_shared<CGSvrPk_GridOp>(atResponse, GridLoad);
    *response = *request;
    response->SetActionType(atResponse);
    response->m_GrdCountY = 2;
    response->m_GrdCountX = 2;
    response->m_CellSize = 30.0;
    response->m_StatMean = 0.5;
    response->m_GrdDataFLT = {0.25f, -9999.0f, 0.75f, 1.0f};
    ASSERT_TRUE(Decode(EncodePacketBody(response), back));
    std::string err;
    CGSvrPk_GridOp* op = GSvrPacketCast<CGSvrPk_GridOp>(back, atResponse, err);
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->m_GrdCountY, 2);
    EXPECT_EQ(op->m_CellSize, 30.0);
    EXPECT_EQ(op->m_StatMean, 0.5);
    EXPECT_EQ(op->m_GrdDataFLT, response->m_GrdDataFLT);
}

TEST(PacketWire, EmptyPointerTravelsAsEmpty) {
    Packet none;
    const std::string body = EncodePacketBody(none);
    Packet back = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    ASSERT_TRUE(Decode(body, back));
    EXPECT_FALSE(back);
}

TEST(PacketWire, GoldenBytesOfThe32BitPeers) {
    // Written by Debian's stock Boost serialization built for i386, library version 9.
    for (const auto& s : packet_samples::Samples()) {
        const std::string golden = ReadFile(GoldenDir() + "/" + s.first + ".bin");
        EXPECT_EQ(EncodePacketBody(s.second), golden) << s.first;
        Packet back;
        ASSERT_TRUE(Decode(golden, back)) << s.first;
        EXPECT_EQ(packet_samples::Differences(s.second, back), "") << s.first;
    }
}

TEST(PacketWire, PingBodyHoldsTheHeaderAndBaseFieldsOnly) {
    auto ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    const std::string body = EncodePacketBody(ping);
    // archive header 36, shared_ptr preamble (tracking, version) 5, class id 2,
    // key 4 + 27, class preamble 5 and object id 4, base preamble 5 and object id
    // 4, then the base fields: signature 4 + 12, empty host name 4, three ints.
    EXPECT_EQ(body.size(), 36u + 5 + 2 + 31 + 5 + 4 + 5 + 4 + 16 + 4 + 12);
    EXPECT_EQ(body.compare(0, 36, std::string("\x16\0\0\0serialization::archive\x09\0\x04\x04\x04\x08\x01\0\0\0", 36)),
              0);
    std::string header;
    ASSERT_TRUE(FormatLengthHeader(body.size(), header));
    EXPECT_EQ(header, "      7c");
}

TEST(PacketFraming, FormatHeader) {
    const std::pair<std::size_t, const char*> cases[] = {
        {419, "     1a3"}, {1, "       1"}, {0xabcdef, "  abcdef"}, {0x10000000, "10000000"}, {0xffffffff, "ffffffff"},
    };
    for (const auto& c : cases) {
        std::string header;
        EXPECT_TRUE(FormatLengthHeader(c.first, header)) << c.first;
        EXPECT_EQ(header, c.second);
    }
    std::string header = "left";
    EXPECT_FALSE(FormatLengthHeader(std::size_t(0x100000000ull), header));
    EXPECT_EQ(header, "");
}

TEST(PacketFraming, ParseHeader) {
    const std::pair<const char*, std::size_t> good[] = {
        {"     1a3", 419}, {"       1", 1}, {"000001A3", 419}, {"40000000", std::size_t(1) << 30}, {"  abcdef", 0xabcdef},
    };
    for (const auto& c : good) {
        std::size_t n = 0;
        EXPECT_TRUE(ParseLengthHeader(c.first, n)) << c.first;
        EXPECT_EQ(n, c.second) << c.first;
    }
    const char* bad[] = {
        "zzzzzzzz",  // letters that are not hexadecimal digits
        "        ",  // blanks only
        "00000000",  // an empty body
        "40000001",  // over the 1 GiB limit
        "ffffffff",  // over the limit
        "  1a3   ",  // trailing blanks
        "   1 a3 ",  // blank inside
        "  0x1a3 ",  // prefix
        "    -1a3",  // sign
        "    +1a3",  // sign
        "\0\0\0\0\0\0\0\0",
    };
    for (const char* h : bad) {
        std::size_t n = 12345;
        EXPECT_FALSE(ParseLengthHeader(h, n)) << h;
        EXPECT_EQ(n, 12345u) << "untouched on failure";
    }
    std::size_t n = 0;
    EXPECT_FALSE(ParseLengthHeader(nullptr, n));
}

TEST(PacketFraming, AWholeTenThousandSquareGridFits) {
    // 10000 x 10000 float cells plus the describe fields and archive overhead.
    const std::size_t body = std::size_t(10000) * 10000 * 4 + 4096;
    std::string header;
    ASSERT_TRUE(FormatLengthHeader(body, header));
    std::size_t n = 0;
    EXPECT_TRUE(ParseLengthHeader(header.data(), n));
    EXPECT_EQ(n, body);
}

TEST(PacketEncodeRetry, RetriesWithPausesThenSucceeds) {
    Packet ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    std::vector<int> sleeps;
    int failures = 3;
    int waitMs = 7;
    std::string body = "stale";
    EncodePacketBodyWithRetry(
        ping, body, waitMs, [&](int ms) { sleeps.push_back(ms); },
        [&](const Packet& p) {
            if (failures-- > 0) throw std::runtime_error("transient");
            return EncodePacketBody(p);
        });
    EXPECT_EQ(sleeps, std::vector<int>(3, 2000));
    EXPECT_EQ(waitMs, 7 + 6000);
    EXPECT_EQ(body, EncodePacketBody(ping));
}

TEST(PacketEncodeRetry, EleventhFailurePropagates) {
    Packet ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    int attempts = 0, sleeps = 0, waitMs = 0;
    std::string body = "stale";
    EXPECT_THROW(EncodePacketBodyWithRetry(
                     ping, body, waitMs, [&](int) { ++sleeps; },
                     [&](const Packet&) -> std::string {
                         ++attempts;
                         throw std::length_error("never encodable");
                     }),
                 std::length_error);
    EXPECT_EQ(attempts, 11);
    EXPECT_EQ(sleeps, 10);
    EXPECT_EQ(waitMs, 20000);
    EXPECT_EQ(body, "");
}

TEST(PacketEncodeRetry, ANonStandardExceptionIsNotRetried) {
    Packet ping = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    int sleeps = 0, waitMs = 0;
    std::string body;
    EXPECT_THROW(EncodePacketBodyWithRetry(
                     ping, body, waitMs, [&](int) { ++sleeps; },
                     [&](const Packet&) -> std::string { throw 42; }),
                 int);
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(waitMs, 0);
}

TEST(PacketBadInput, EveryTruncationIsRefused) {
    for (const auto& s : packet_samples::Samples()) {
        const std::string golden = ReadFile(GoldenDir() + "/" + s.first + ".bin");
        for (std::size_t k = 0; k < golden.size(); ++k) {
            Packet out = boost::make_shared<CGSvrPk_PingServer>(atRequest);
            CGSvrPacket* before = out.get();
            EXPECT_FALSE(DecodePacketBody(golden.data(), k, out)) << s.first << " cut at " << k;
            EXPECT_EQ(out.get(), before) << "the slot is not set on failure";
        }
    }
    Packet out;
    EXPECT_FALSE(DecodePacketBody(nullptr, 0, out));
}

TEST(PacketBadInput, AFailedDecodingLeavesNothingAllocated) {
    // Boost creates the packet before reading its fields; a body cut short in the
    // fields must not leave that packet (or its strings and vectors) behind.
    for (const char* name : {"CGSvrPk_GridOp", "CGSvrPk_GridList", "CGSvrPk_BlockOp"}) {
        const std::string golden = ReadFile(GoldenDir() + "/" + name + ".bin");
        {
            Packet warm;  // Boost's registries fill on first use
            ASSERT_TRUE(Decode(golden, warm));
        }
        for (std::size_t k = 36; k < golden.size(); ++k) {
            const std::string cut = golden.substr(0, k);
            Packet out;
            const long before = g_LiveAllocations.load();
            EXPECT_FALSE(Decode(cut, out));
            EXPECT_EQ(g_LiveAllocations.load(), before) << name << " cut at " << k;
        }
    }
}

TEST(PacketBadInput, HeaderFieldsAreChecked) {
    const std::string golden = ReadFile(GoldenDir() + "/CGSvrPk_GridOp.bin");
    Packet out;
    ASSERT_TRUE(Decode(golden, out));

    struct Case {
        const char* what;
        std::size_t at;
        char value;
    };
    const Case cases[] = {
        {"library version 10", kVersionAt, 10},
        {"library version 18 (a 64-bit stock archive)", kVersionAt, 18},
        {"library version 0", kVersionAt, 0},
        {"library version 9 + 256", kVersionAt + 1, 1},
        {"size of int 8", kSizesAt, 8},
        {"size of long 8", kSizesAt + 1, 8},
        {"size of float 8", kSizesAt + 2, 8},
        {"size of double 4", kSizesAt + 3, 4},
        {"big-endian byte order", kOrderAt, 0},
        {"signature length", 0, 0x17},
        {"signature text", 4, 'S'},
    };
    for (const auto& c : cases) {
        std::string body = golden;
        body[c.at] = c.value;
        EXPECT_FALSE(Decode(body, out)) << c.what;
    }
    std::string bigEndian = golden;
    PutU32(bigEndian, kOrderAt, 0x01000000u);
    EXPECT_FALSE(Decode(bigEndian, out));

    // An older library version is read as Boost reads it.
    std::string older = golden;
    older[kVersionAt] = 8;
    EXPECT_TRUE(Decode(older, out));
}

TEST(PacketBadInput, ClassKeysAndIdsAreChecked) {
    const std::string golden = ReadFile(GoldenDir() + "/CGSvrPk_GridOp.bin");
    const std::string key = "grd_svr::CGSvrPk_GridOp";
    const std::size_t keyAt = Find(golden, key);
    const std::size_t idAt = keyAt - 4 - 2;  // class id, key length, key
    Packet out;

    std::string unknown = golden;
    unknown.replace(keyAt, key.size(), "grd_svr::CGSvrPk_GridXp");
    EXPECT_FALSE(Decode(unknown, out)) << "unregistered class key";

    std::string foreign = golden;
    foreign.replace(keyAt, key.size(), "boost::archive::GridOps");  // same length, not a packet key
    EXPECT_FALSE(Decode(foreign, out));

    const int badIds[] = {3, 100, 0x7fff, -2, -0x8000};
    for (int id : badIds) {
        std::string body = golden;
        body[idAt] = static_cast<char>(id & 0xff);
        body[idAt + 1] = static_cast<char>((id >> 8) & 0xff);
        EXPECT_FALSE(Decode(body, out)) << "class id " << id;
    }
    // Class ids 0 and 1 name classes already registered that cannot be read here.
    for (int id : {0, 1}) {
        std::string body = golden;
        body[idAt] = static_cast<char>(id);
        body[idAt + 1] = 0;
        EXPECT_FALSE(Decode(body, out)) << "class id " << id;
    }

    // A new class id naming the class the pointer's own type already registered.
    const std::string ping = ReadFile(GoldenDir() + "/CGSvrPk_PingServer.bin");
    const std::string pingKey = "grd_svr::CGSvrPk_PingServer";
    const std::size_t pingKeyAt = Find(ping, pingKey);
    std::string twice = ping;
    twice.replace(pingKeyAt, pingKey.size(), "grd_svr::CGSvrPacket");
    PutU32(twice, pingKeyAt - 4, 20);
    EXPECT_FALSE(Decode(twice, out));

    // Boost's key limit is 128 bytes.
    std::string longKey = golden;
    PutU32(longKey, keyAt - 4, 200);
    longKey.insert(keyAt, 200 - key.size(), 'k');
    EXPECT_FALSE(Decode(longKey, out));
}

TEST(PacketBadInput, LengthsAndCountsBeyondTheDataAreRefused) {
    const std::string golden = ReadFile(GoldenDir() + "/CGSvrPk_GridOp.bin");
    auto sample = Sample("CGSvrPk_GridOp");
    Packet out;
    // The signature's length field: right after the three preambles.
    const std::size_t sigAt = Find(golden, "grd_svr_v1.4");
    for (std::uint32_t len : {0x7fffffffu, 0xffffffffu, std::uint32_t(golden.size())}) {
        std::string body = golden;
        PutU32(body, sigAt - 4, len);
        EXPECT_FALSE(Decode(body, out)) << "string length " << len;
    }
    // The int vector's count: 6 items, 1, -2, 3, ...
    const std::string intCount("\x06\0\0\0\x01\0\0\0\xfe\xff\xff\xff", 12);
    const std::size_t countAt = Find(golden, intCount);
    for (std::uint32_t count : {0x7fffffffu, 0xffffffffu, 0x40000000u, 1000u}) {
        std::string body = golden;
        PutU32(body, countAt, count);
        EXPECT_FALSE(Decode(body, out)) << "vector count " << count;
    }
    // The string vector's count in a grid list.
    const std::string list = ReadFile(GoldenDir() + "/CGSvrPk_GridList.bin");
    const std::size_t firstName = Find(list, std::string("\x04\0\0\0wind", 8));
    for (std::uint32_t count : {0x7fffffffu, 0x01000000u, 100u}) {
        std::string body = list;
        PutU32(body, firstName - 8, count);  // count, item version, first name
        EXPECT_FALSE(Decode(body, out)) << "string vector count " << count;
    }
}

TEST(PacketBadInput, AnnouncedSizesAreNotAllocatedBeforeTheyAreChecked) {
    // Boost sizes a vector or string to the announced count before reading it; the
    // decoder must refuse first. Every case announces far more than the body holds.
    const std::string op = ReadFile(GoldenDir() + "/CGSvrPk_GridOp.bin");
    const std::string list = ReadFile(GoldenDir() + "/CGSvrPk_GridList.bin");
    const std::size_t intCountAt = Find(op, std::string("\x06\0\0\0\x01\0\0\0\xfe\xff\xff\xff", 12));
    const std::size_t floatCountAt = Find(op, std::string("\x05\0\0\0\0\0\0\x3f", 8));
    const std::size_t sigAt = Find(op, "grd_svr_v1.4") - 4;
    const std::size_t namesAt = Find(list, std::string("\x04\0\0\0wind", 8)) - 8;
    struct Case {
        const std::string* body;
        std::size_t at;
        std::uint32_t value;
    };
    const Case cases[] = {
        {&op, intCountAt, 0x10000000u},   {&op, floatCountAt, 0x0fffffffu}, {&op, sigAt, 0x3fffffffu},
        {&list, namesAt, 0x00ffffffu},
    };
    for (const auto& c : cases) {
        std::string body = *c.body;
        PutU32(body, c.at, c.value);
        Packet out;
        g_LargestAllocation = 0;
        g_WatchAllocations = true;
        const bool decoded = Decode(body, out);
        g_WatchAllocations = false;
        EXPECT_FALSE(decoded) << c.at;
        EXPECT_LT(g_LargestAllocation.load(), std::size_t(1) << 16) << "announced " << c.value << " at " << c.at;
    }
}

TEST(PacketBadInput, BoolAndTrackingBytesMustBeZeroOrOne) {
    const std::string golden = ReadFile(GoldenDir() + "/CGSvrPk_GridCreate.bin");
    Packet out;
    std::string body = golden;
    ASSERT_EQ(body.back(), '\x01');  // m_BlockOnly is the last byte
    body.back() = 2;
    EXPECT_FALSE(Decode(body, out));
    body = golden;
    body[36] = 2;  // the shared pointer's tracking byte
    EXPECT_FALSE(Decode(body, out));
}

TEST(PacketBadInput, ObjectIdsMustBeNewAndInSequence) {
    // GridOp body: shared_ptr preamble (tracking 0, version 1), class id 2, key,
    // packet preamble, object id 0, describe preamble, object id 1, base packet
    // preamble, object id 2, the fields.
    const std::string golden = ReadFile(GoldenDir() + "/CGSvrPk_GridOp.bin");
    const std::string key = "grd_svr::CGSvrPk_GridOp";
    const std::size_t packetIdAt = Find(golden, key) + key.size() + 5;
    Packet out;
    ASSERT_TRUE(Decode(golden, out));
    for (std::uint32_t id : {1u, 7u, 0xffffffffu}) {
        std::string body = golden;
        PutU32(body, packetIdAt, id);
        EXPECT_FALSE(Decode(body, out)) << "packet object id " << id;
    }
    // The shared pointer itself marked as tracked carries an object id of its own;
    // the packet then pointing back at it (id 0) would make a CGSvrPacket of the
    // shared_ptr. With the ids renumbered 0, 1, 2 the body is sound.
    std::string tracked = golden;
    tracked[36] = 1;
    tracked.insert(41, std::string("\0\0\0\0", 4));
    EXPECT_FALSE(Decode(tracked, out)) << "pointer back to the shared_ptr";
    for (std::uint32_t level = 0; level < 3; ++level)  // the packet, its two bases
        PutU32(tracked, packetIdAt + 4 + level * (4 + 5), level + 1);
    ASSERT_TRUE(Decode(tracked, out));
    EXPECT_EQ(packet_samples::Differences(Sample("CGSvrPk_GridOp"), out), "");
}

TEST(PacketBadInput, FuzzFindsAreRefused) {
    // Bodies the decoder's fuzz target once broke on, one file per find.
    const std::string dir = GoldenDir() + "/fuzz";
    const char* finds[] = {
        "pointer-to-tracked-shared-ptr.bin",  // a pointer resolved to an object of another class
    };
    for (const char* name : finds) {
        const std::string body = ReadFile(dir + "/" + name);
        Packet out;
        EXPECT_FALSE(Decode(body, out)) << name;
        EXPECT_FALSE(out) << name;
    }
}

// The stock 32-bit Boost reader and writer (Debian's i386 build) as the peer.
class PacketI386Peer : public ::testing::Test {
protected:
    void SetUp() override {
        m_Peer = EnvOr("LORV_BUILD_DIR", ".") + "/packets_i386_peer";
        if (access(m_Peer.c_str(), X_OK) != 0)
            GTEST_SKIP() << "no 32-bit peer (" << m_Peer
                         << "): g++-multilib or libboost-serialization-dev:i386 is not installed; "
                            "scripts/deps/packets-i386.sh installs them";
        char tmpl[] = "/tmp/packets_peer_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_Dir = tmpl;
    }
    void TearDown() override {
        if (m_Dir.empty()) return;
        for (const auto& s : packet_samples::Samples()) std::remove((m_Dir + "/" + s.first + ".bin").c_str());
        rmdir(m_Dir.c_str());
    }
    int RunPeer(const char* mode) {
        const std::string cmd = "'" + m_Peer + "' " + mode + " '" + m_Dir + "'";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string m_Peer, m_Dir;
};

TEST_F(PacketI386Peer, StockReaderAcceptsOurBytesFieldForField) {
    for (const auto& s : packet_samples::Samples()) WriteFile(m_Dir + "/" + s.first + ".bin", EncodePacketBody(s.second));
    EXPECT_EQ(RunPeer("read"), 0);
}

TEST_F(PacketI386Peer, StockWriterBytesDecodeFieldForField) {
    ASSERT_EQ(RunPeer("write"), 0);
    for (const auto& s : packet_samples::Samples()) {
        const std::string stock = ReadFile(m_Dir + "/" + s.first + ".bin");
        Packet back;
        ASSERT_TRUE(Decode(stock, back)) << s.first;
        EXPECT_EQ(packet_samples::Differences(s.second, back), "") << s.first;
        EXPECT_EQ(EncodePacketBody(s.second), stock) << s.first << ": our bytes equal the stock writer's";
    }
}
