// Which requests the server refuses because their answer could not travel in one
// message, judged from the request alone.
#include "grd_svr/packets/GSvrPackets.h"
#include "grd_svr/packets/GSvrWire.h"
#include "server/AnswerSize.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

using namespace grd_svr;
using gridserver::AnswerFitsMessage;

TEST(AnswerSize, BlockLoadsAreJudgedByTheirCells) {
    // 4 bytes a cell: 1 GiB holds 268,435,456 cells less the fields.
    struct Case {
        int rows, cols;
        bool fits;
    } cases[] = {
        {8, 8, true},
        {16000, 16000, true},         // 1,024,000,000 bytes of cells
        {16384, 16384, false},        // exactly 1 GiB of cells, and the fields on top
        {16384, 16380, true},         // 256 kB under it
        {65536, 65536, false},
        {2147483647, 1, false},
        {1, 2147483647, false},
        {2147483647, 2147483647, false},  // no overflow of the product
        {-1, 2147483647, true},       // left to the service, which refuses it
        {0, 0, true},
    };
    for (const auto& c : cases) {
        CGSvrPk_BlockOp b(atRequest, BlockLoad);
        b.m_GrdName = "g";
        b.m_GrdCountY = c.rows;
        b.m_GrdCountX = c.cols;
        EXPECT_EQ(AnswerFitsMessage(b, 0), c.fits) << c.rows << " x " << c.cols;
    }
    // A block write answers without its cells: its size is its request's.
    CGSvrPk_BlockOp w(atRequest, BlockWrite);
    w.m_GrdCountY = w.m_GrdCountX = 65536;
    EXPECT_TRUE(AnswerFitsMessage(w, 0));
}

TEST(AnswerSize, WholeGridLoadsAreJudgedByTheWindow) {
    CGSvrPk_GridOp g(atRequest, GridLoad);
    g.m_GrdName = "g";
    EXPECT_TRUE(AnswerFitsMessage(g, 0));
    EXPECT_TRUE(AnswerFitsMessage(g, 10000ull * 10000));
    EXPECT_FALSE(AnswerFitsMessage(g, 20000ull * 20000));
    EXPECT_FALSE(AnswerFitsMessage(g, 16384ull * 16384));
    // Cells sent with the request are replaced, not added to.
    g.m_GrdDataFLT.assign(1000, 1.0f);
    EXPECT_GE(gridserver::AnswerBound(g, 10), EncodedBodySize(g) - 4000 + 40);
    EXPECT_LT(gridserver::AnswerBound(g, 10), EncodedBodySize(g) + gridserver::kAnswerSlack);
}
