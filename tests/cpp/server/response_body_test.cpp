// The server's gathered response body: the same bytes as the plain encoding, with
// the large runs left in the packet instead of copied.
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"
#include "server/ResponseBody.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using namespace grd_svr;

namespace {

// Compares addresses, not contents: a run counts as referenced only when a gathered buffer starts
// exactly at its first byte. A copied run has equal bytes at another address and is not found.
bool Refers(const gridserver::CResponseBody& body, const void* data) {
    for (const auto& b : body.Buffers())
        if (b.data() == data) return true;
    return false;
}

}  // namespace

TEST(ResponseBody, SameBytesAsThePlainEncoding) {
    auto ping = boost::make_shared<CGSvrPk_PingServer>(atResponse);
    auto grid = boost::make_shared<CGSvrPk_GridOp>(atResponse, GridLoad);
    grid->m_GrdName = "a/grid";
    for (int i = 0; i < 300000; ++i) grid->m_GrdDataINT.push_back(i * 7 - 5);
    for (int i = 0; i < 200000; ++i) grid->m_GrdDataFLT.push_back(0.25f * i);
    auto block = boost::make_shared<CGSvrPk_BlockOp>(atResponse, BlockLoad);
    block->m_GrdName = std::string(100000, 'n');  // a long string is referenced too
    block->m_BlkDataFLT.assign(5, 1.5f);          // small runs are copied
    auto list = boost::make_shared<CGSvrPk_GridList>(atResponse, GridList);
    for (int i = 0; i < 1000; ++i) list->m_GrdList.push_back("grid" + std::to_string(i));
    // The last entry is a null packet, which must also encode to the same bytes as
    // EncodePacketBody gives for it. That is why the failure label below tests p before asking for
    // its action.
    const boost::shared_ptr<CGSvrPacket> packets[] = {ping, grid, block, list, boost::shared_ptr<CGSvrPacket>()};
    for (const auto& p : packets) {
        gridserver::CResponseBody body;
        body.Encode(p);
        const std::string plain = EncodePacketBody(p);
        EXPECT_EQ(body.Size(), plain.size());
        EXPECT_TRUE(body.Flat() == plain) << (p ? ActionIDText(p->GetActionID()) : "null");
    }

    gridserver::CResponseBody body;
    body.Encode(grid);
    EXPECT_TRUE(Refers(body, grid->m_GrdDataINT.data()));
    EXPECT_TRUE(Refers(body, grid->m_GrdDataFLT.data()));
    // The same body takes a second packet without a Clear between. The name of 100,000 characters
    // must be referenced, while the five floats, 20 bytes in all, must have been copied.
    body.Encode(block);
    EXPECT_TRUE(Refers(body, block->m_GrdName.data()));
    EXPECT_FALSE(Refers(body, block->m_BlkDataFLT.data()));
    body.Clear();
    EXPECT_TRUE(body.Empty());
    EXPECT_TRUE(body.Buffers().empty());
}
