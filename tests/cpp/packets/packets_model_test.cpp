// Packet classes: text forms, defaults, dumps, brief logs, typed check, cell
// accessors, ClearData.
#include "packet_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>

using namespace grd_svr;
using packet_samples::Packet;

namespace {

// Indexes the samples by class name. Tests look them up with operator[], which inserts a null
// pointer for an unknown name, so a mistyped key leads to a null dereference rather than a clear
// failure.
std::map<std::string, Packet> SampleMap() {
    std::map<std::string, Packet> m;
    for (auto& s : packet_samples::Samples()) m[s.first] = s.second;
    return m;
}

// Besides collecting the text, it checks by address that Dump hands back the stream it was given,
// which is what allows chaining. The stream is new, so numbers use the default format of six
// significant digits.
std::string DumpOf(const CGSvrPacket& p) {
    std::ostringstream s;
    std::ostream& r = p.Dump(s);
    EXPECT_EQ(&r, &s) << "Dump returns its stream";
    return s.str();
}

// The stream goes in as a pointer because BriefLog also accepts null. The default prefix "P> " is
// the one in the expected texts of the EveryClass test.
std::string BriefOf(const CGSvrPacket& p, const std::string& prefix = "P> ") {
    std::ostringstream s;
    p.BriefLog(prefix, &s);
    return s.str();
}

}  // namespace

// Checks names inside the ID range and the fallback text on both sides of it.
TEST(PacketTexts, ActionIDs) {
    // Names are padded with spaces to 17 characters, so the trailing blanks are part of the
    // expected text: "GridServerRetire" has 16 letters and gets one. ID 1 lies inside the range
    // but has no name, so it yields the same fallback as 18 or -1, whereas 0 has a padded text of
    // its own.
    const std::pair<int, const char*> cases[] = {
        {0, "Unknown          "},          {1, "Unknown Action ID"},         {2, "GridLoad         "},
        {3, "GridWrite        "},          {4, "GridKill         "},         {5, "BlockLoad        "},
        {6, "BlockWrite       "},          {7, "PingServer       "},         {8, "ErrorReport      "},
        {9, "GridDescribe     "},          {10, "GridCreate       "},        {11, "GridList         "},
        {12, "AccWndSet        "},         {13, "AccWndMake       "},        {14, "GridCopy         "},
        {15, "GridServerRetire "},         {16, "AccWndGet        "},        {17, "ClearGridCache   "},
        {18, "Unknown Action ID"},         {-1, "Unknown Action ID"},        {1000, "Unknown Action ID"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ActionIDText(c.first), c.second) << c.first;
        // Repeats the width rule on its own, so a wrongly padded entry fails even if the table
        // above was edited to match it. IDs with the fallback text are left out.
        if (c.first != 1 && c.first >= 0 && c.first <= 17) {
            EXPECT_EQ(ActionIDText(c.first).size(), 17u);
        }
    }
}

// The three known types share a width of ten characters, with a blank after the nine-letter names.
// The fallback is longer and is not padded to that width.
TEST(PacketTexts, ActionTypes) {
    EXPECT_EQ(ActionTypeText(0), "atUnknown ");
    EXPECT_EQ(ActionTypeText(1), "atRequest ");
    EXPECT_EQ(ActionTypeText(2), "atResponse");
    EXPECT_EQ(ActionTypeText(3), "unknown aid_val");
    EXPECT_EQ(ActionTypeText(-1), "unknown aid_val");
}

// Success is 1 and not 0, so 0 is expected to be an unknown code. The named failures run without a
// gap from -10001 to -10019, and the neighbours -10000 and -10020 check both edges of that range.
TEST(PacketTexts, ErrorCodes) {
    // The padding follows the longest name, ErrGridServerRetireBadIOMode, which fills all 28
    // characters; the fallback text is shorter.
    const std::pair<int, const char*> cases[] = {
        {1, "ErrNone                     "},
        {-10001, "ErrUnknown                  "},
        {-10002, "ErrPackVersion              "},
        {-10003, "ErrPackFunction             "},
        {-10004, "ErrPackNull                 "},
        {-10005, "ErrPackMalformed            "},
        {-10006, "ErrGridIOException          "},
        {-10007, "ErrGridCannotFind           "},
        {-10008, "ErrGridCannotOpen           "},
        {-10009, "ErrGridCannotRead           "},
        {-10010, "ErrGridCannotCreate         "},
        {-10011, "ErrGridCannotWrite          "},
        {-10012, "ErrGridMemAlloc             "},
        {-10013, "ErrGridNoAccessWindow       "},
        {-10014, "ErrGridAccessWindowExists   "},
        {-10015, "ErrGridBadDimensions        "},
        {-10016, "ErrGridTooBig               "},
        {-10017, "ErrGridAlreadyExists        "},
        {-10018, "ErrGridCannotCopy           "},
        {-10019, "ErrGridServerRetireBadIOMode"},
        {0, "Unknown error value"},
        {-10000, "Unknown error value"},
        {-10020, "Unknown error value"},
        {2, "Unknown error value"},
    };
    for (const auto& c : cases) EXPECT_EQ(ErrorCodeText(c.first), c.second) << c.first;
}

// Pins the numbers behind the enumerators. Tests that use the same enumerator on both sides would
// still pass after a renumbering; these lines would not.
TEST(PacketModel, EnumValues) {
    EXPECT_EQ(GridLoad, 2);
    EXPECT_EQ(ClearGridCache, 17);
    EXPECT_EQ(AccWndGet, 16);
    EXPECT_EQ(GridServerRetire, 15);
    EXPECT_EQ(atResponse, 2);
    EXPECT_EQ(ErrNone, 1);
    EXPECT_EQ(ErrGridServerRetireBadIOMode, -10019);
    EXPECT_EQ(ErrGridAccessWindowExists, -10014);
}

TEST(PacketModel, ConstructorsSetActionIdsAndDefaults) {
    // Pairs a packet with the action ID its constructor should have stored. Holding the packet by
    // base pointer lets one loop check all the classes.
    struct Case {
        Packet p;
        int id;
    };
    // Ping, kill, retire and clear-cache take just the action type and supply their own ID; the
    // others are given the ID by the caller. The rows with plain numbers (9 to 14 and 16) check
    // the enumerator's value at the same time.
    const Case cases[] = {
        {boost::make_shared<CGSvrPacket>(atRequest, ErrorReport), ErrorReport},
        {boost::make_shared<CGSvrPk_PingServer>(atRequest), PingServer},
        {boost::make_shared<CGSvrPk_GridKill>(atRequest), GridKill},
        {boost::make_shared<CGSvrPk_GridServerRetire>(atRequest), GridServerRetire},
        {boost::make_shared<CGSvrPk_ClearGridCache>(atRequest), ClearGridCache},
        {boost::make_shared<CGSvrPk_GridOp>(atRequest, GridWrite), GridWrite},
        {boost::make_shared<CGSvrPk_BlockOp>(atRequest, BlockWrite), BlockWrite},
        {boost::make_shared<CGSvrPk_GridDescribe>(atRequest, GridDescribe), 9},
        {boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate), 10},
        {boost::make_shared<CGSvrPk_GridCopy>(atRequest, GridCopy), 14},
        {boost::make_shared<CGSvrPk_GridList>(atRequest, GridList), 11},
        {boost::make_shared<CGSvrPk_AccWndGet>(atRequest, AccWndGet), 16},
        {boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet), 12},
        {boost::make_shared<CGSvrPk_AccWndMake>(atRequest, AccWndMake), 13},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.p->GetActionID(), c.id);
        EXPECT_EQ(c.p->GetActionType(), atRequest);
        EXPECT_EQ(c.p->GetErrorCode(), ErrNone);
        // This signature is put in by the constructor when no third argument is given, as the
        // custom packet below shows by passing one.
        EXPECT_EQ(c.p->GetSignature(), "grd_svr_v1.4");
        EXPECT_EQ(c.p->GetHostName(), "");
    }
    CGSvrPacket custom(atResponse, GridList, "grd_svr_v2.0");
    EXPECT_EQ(custom.GetSignature(), "grd_svr_v2.0");

    // Numeric fields start at -1, so a field that was never filled can be told from a real 0. The
    // doubles can be compared exactly because -1.0 has an exact binary form.
    CGSvrPk_GridOp op(atRequest, GridLoad);
    EXPECT_EQ(op.m_GrdName, "");
    EXPECT_EQ(op.m_GrdCellType, -1);
    EXPECT_EQ(op.m_GrdCountY, -1);
    EXPECT_EQ(op.m_GrdCountX, -1);
    EXPECT_EQ(op.m_CoordXLL, -1.0);
    EXPECT_EQ(op.m_CoordYLL, -1.0);
    EXPECT_EQ(op.m_CellSize, -1.0);
    EXPECT_EQ(op.m_StatMin, -1.0);
    EXPECT_EQ(op.m_StatMax, -1.0);
    EXPECT_EQ(op.m_StatMean, -1.0);
    EXPECT_EQ(op.m_StatStdDev, -1.0);
    EXPECT_EQ(op.m_MissingINT, -1);
    EXPECT_EQ(op.m_MissingFLT, -1.0f);
    EXPECT_TRUE(op.m_GrdDataINT.empty());
    EXPECT_TRUE(op.m_GrdDataFLT.empty());

    CGSvrPk_BlockOp blk(atRequest, BlockLoad);
    EXPECT_EQ(blk.m_BlkMinY, -1);
    EXPECT_EQ(blk.m_BlkMaxX, -1);
    // Starts at 0, unlike the -1 of the fields around it.
    EXPECT_EQ(blk.m_Transparency, 0);
    EXPECT_EQ(blk.m_MissingFLT, -1.0f);
    EXPECT_EQ(blk.m_CellSize, -1.0);
    EXPECT_TRUE(blk.m_BlkDataINT.empty() && blk.m_BlkDataFLT.empty());

    CGSvrPk_GridCreate create(atRequest, GridCreate);
    // A bool has no room for a third "not set" state, so the flag starts as false while the
    // numbers beside it start at -1.
    EXPECT_FALSE(create.m_BlockOnly);
    EXPECT_EQ(create.m_GrdCellType, -1);
    CGSvrPk_AccWndMake make(atRequest, AccWndMake);
    EXPECT_FALSE(make.m_BlockOnly);
    EXPECT_EQ(make.m_GrdCountX, -1);
    CGSvrPk_AccWndSet set(atRequest, AccWndSet);
    EXPECT_EQ(set.m_CoordYLL, -1.0);
}

// The constructor without arguments leaves a packet that names no action: signature "UNKNOWN", ID
// 0 and type 0. The error code is still ErrNone, so the code alone does not tell such a packet
// from a filled one. Data fields keep their usual -1 defaults.
TEST(PacketModel, ReaderConstructorMarksUnknown) {
    const CGSvrPk_GridOp op;
    EXPECT_EQ(op.GetSignature(), "UNKNOWN");
    EXPECT_EQ(op.GetActionID(), 0);
    EXPECT_EQ(op.GetActionType(), 0);
    EXPECT_EQ(op.GetErrorCode(), ErrNone);
    EXPECT_EQ(op.m_GrdCountX, -1);
    const CGSvrPacket base;
    EXPECT_EQ(base.GetSignature(), "UNKNOWN");
}

// Turning a request into a response changes the type and leaves the action ID alone, which the
// last check confirms.
TEST(PacketModel, SettersAndAccessors) {
    CGSvrPk_PingServer p(atRequest);
    p.SetHostName("pc-1");
    p.SetActionType(atResponse);
    p.SetErrorCode(ErrGridTooBig);
    EXPECT_EQ(p.GetHostName(), "pc-1");
    EXPECT_EQ(p.GetActionType(), atResponse);
    EXPECT_EQ(p.GetErrorCode(), -10016);
    EXPECT_EQ(p.GetActionID(), PingServer);
}

// Dumps that consist of the four header lines alone. The samples also carry the host name
// "host-7", which the dump does not print.
TEST(PacketDump, BaseOnlyClasses) {
    auto m = SampleMap();
    // The error code appears as a bare number, while the ID and type are followed by their padded
    // texts. That is why blanks stand before some line ends; an editor that trims them would break
    // the test.
    EXPECT_EQ(DumpOf(*m["CGSvrPacket"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [8] = ErrorReport      \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [-10004]\n");
    EXPECT_EQ(DumpOf(*m["CGSvrPk_PingServer"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [7] = PingServer       \n"
              "Action Type: [1] = atRequest \n"
              "Error Code : [1]\n");
    EXPECT_EQ(DumpOf(*m["CGSvrPk_GridServerRetire"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [15] = GridServerRetire \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [-10019]\n");
    EXPECT_EQ(DumpOf(*m["CGSvrPk_ClearGridCache"]),
              "Signature  : grd_svr_v0.9\n"
              "Action ID  : [17] = ClearGridCache   \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [-10002]\n");
    // The root folder and five names of this sample are absent from the dump; BriefLog is where
    // they are listed.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_GridList"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [11] = GridList         \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [1]\n");
    // The constructor accepts numbers outside the enumerations and keeps them as they are; the
    // dump shows 7 and 99 next to the fallback texts.
    CGSvrPacket unknown(7, 99);
    EXPECT_EQ(DumpOf(unknown),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [99] = Unknown Action ID\n"
              "Action Type: [7] = unknown aid_val\n"
              "Error Code : [1]\n");
}

namespace {
// What SetDescribe's values look like with six significant digits: 5101234.5 becomes 5.10123e+06
// and 480123.25 becomes 480123, while 1012.75 and 88.0625 fit exactly. Y is printed before X. The
// grid name is not included because the kill sample has a different one.
const char* const kDescribeTail =
    "  Cell type   : 2\n"
    "  Row count   : 366\n"
    "  Col count   : 556\n"
    "  Y lower-left: 5.10123e+06\n"
    "  X lower-left: 480123\n"
    "  Cell size   : 12.5\n"
    "  StatMin     : -3.25\n"
    "  StatMax     : 1012.75\n"
    "  StatMean    : 407.125\n"
    "  StatStdDev  : 88.0625\n";
}

TEST(PacketDump, GridDescribeKillAndOp) {
    auto m = SampleMap();
    // The first part is wrapped in std::string because kDescribeTail is a pointer, and two
    // character pointers cannot be added.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_GridDescribe"]), std::string("Signature  : grd_svr_v1.4\n"
                                                              "Action ID  : [9] = GridDescribe     \n"
                                                              "Action Type: [2] = atResponse\n"
                                                              "Error Code : [1]\n"
                                                              "  Grid name   : dem/elev 10m\n") +
                                                      kDescribeTail);
    // The kill packet adds nothing to the describe dump it inherits.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_GridKill"]), std::string("Signature  : grd_svr_v1.4\n"
                                                          "Action ID  : [4] = GridKill         \n"
                                                          "Action Type: [1] = atRequest \n"
                                                          "Error Code : [1]\n"
                                                          "  Grid name   : tmp_grid\n") +
                                                  kDescribeTail);
    // Builds on the inherited describe dump and adds its own lines with a deeper indent. Cell
    // vectors are shown by element count, so the dump stays short for a large grid.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_GridOp"]), std::string("Signature  : grd_svr_v1.4\n"
                                                        "Action ID  : [2] = GridLoad         \n"
                                                        "Action Type: [2] = atResponse\n"
                                                        "Error Code : [1]\n"
                                                        "  Grid name   : dem/elev 10m\n") +
                                                kDescribeTail +
                                                "    MissingINT: -9999\n"
                                                "    MissingFLT: -3e+38\n"
                                                "    GrdDataINT: 6 elements\n"
                                                "    GrdDataFLT: 5 elements\n");
}

// These classes print their own field lists after the four header lines, and the labels and their
// widths differ from class to class.
TEST(PacketDump, CreateCopyBlockAndWindows) {
    auto m = SampleMap();
    // The flag is printed as 1 or 0, the stream's default for a bool.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_GridCreate"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [10] = GridCreate       \n"
              "Action Type: [1] = atRequest \n"
              "Error Code : [1]\n"
              "  Grid name   : new_grid\n"
              "  Cell type   : 1\n"
              "  Row count   : 40\n"
              "  Col count   : 30\n"
              "  Y lower-left: 45.25\n"
              "  X lower-left: -120.5\n"
              "  Cell size   : 0.001\n"
              "  Block only  : 1\n");
    EXPECT_EQ(DumpOf(*m["CGSvrPk_GridCopy"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [14] = GridCopy         \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [-10018]\n"
              "  Source grid name      : src/grid_a\n"
              "  Destination grid name : dst/grid_b\n");
    // The labels are padded wider than in the grid dumps to make room for "Transparency". The
    // float count of 2 does not match the 2 x 3 block, which shows that the dump reports the
    // vector's size and not rows times columns.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_BlockOp"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [5] = BlockLoad        \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [1]\n"
              "  Grid name     : wind\n"
              "  Cell type     : 1\n"
              "  Row count     : 2\n"
              "  Col count     : 3\n"
              "  Y lower-left  : 22.75\n"
              "  X lower-left  : 11.5\n"
              "  Cell size     : 25\n"
              "    BlkMinY     : 17\n"
              "    BlkMaxX     : 41\n"
              "    MissingINT  : -1\n"
              "    MissingFLT  : -1.5\n"
              "    Transparency: 2\n"
              "    BlkDataINT  : 6 elements\n"
              "    BlkDataFLT  : 2 elements\n");
    // The corners show the exponent form: 1.0e6 has seven digits before the point, more than the
    // six of the default precision, so it prints as 1e+06.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_AccWndGet"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [16] = AccWndGet        \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [-10013]\n"
              "  Grid name   : wind\n"
              "  Row count   : 366\n"
              "  Col count   : 556\n"
              "  Y lower-left: -2e+06\n"
              "  X lower-left: 1e+06\n"
              "  Cell size   : 100\n"
              "  Block only  : 1\n");
    EXPECT_EQ(DumpOf(*m["CGSvrPk_AccWndSet"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [12] = AccWndSet        \n"
              "Action Type: [1] = atRequest \n"
              "Error Code : [1]\n"
              "  Grid name   : ndvi\n"
              "  Row count   : 37\n"
              "  Col count   : 38\n"
              "  Y lower-left: 4.5\n"
              "  X lower-left: 3.5\n"
              "  Cell size   : 0.25\n"
              "  Block only  : 0\n");
    // Has no grid name line, in contrast to the get and set packets.
    EXPECT_EQ(DumpOf(*m["CGSvrPk_AccWndMake"]),
              "Signature  : grd_svr_v1.4\n"
              "Action ID  : [13] = AccWndMake       \n"
              "Action Type: [2] = atResponse\n"
              "Error Code : [-10014]\n"
              "  Row count   : 5\n"
              "  Col count   : 6\n"
              "  Y lower-left: 8.5\n"
              "  X lower-left: 7.5\n"
              "  Cell size   : 9.5\n"
              "  Block only  : 1\n");
}

// Runs BriefLog through the base class, so it checks which override each sample ends up with.
TEST(PacketBriefLog, EveryClass) {
    auto m = SampleMap();
    // Four classes write nothing. The kill packet logs just its name, although it inherits the
    // full describe dump. For the block, START takes its row from m_BlkMinY (17) and its column
    // from m_BlkMaxX (41), and SIZE is rows by columns.
    const std::pair<const char*, const char*> cases[] = {
        {"CGSvrPacket", ""},
        {"CGSvrPk_PingServer", ""},
        {"CGSvrPk_GridServerRetire", ""},
        {"CGSvrPk_ClearGridCache", ""},
        {"CGSvrPk_GridDescribe", "P> GRD[dem/elev 10m]\nP> GRD_DIMS[ R366 x C556 ]\nP> GRD_CELL[ TYPE: 2 , SIZE: 12.5 ]\n"},
        {"CGSvrPk_GridKill", "P> GRD[tmp_grid]\n"},
        {"CGSvrPk_GridOp",
         "P> GRD[dem/elev 10m]\nP> GRD_DIMS[ R366 x C556 ]\nP> GRD_CELL[ TYPE: 2 , SIZE: 12.5 ]\n"
         "P> GRD_DATA[ INT: 6 , FLT: 5 ]\n"},
        {"CGSvrPk_GridCreate", "P> GRD[new_grid]\nP> GRD_DIMS[ R40 x C30 ]\nP> GRD_CELL[ TYPE: 1 , SIZE: 0.001 ]\n"},
        {"CGSvrPk_GridCopy", "P> GRD_SRC[src/grid_a]\nP> GRD_DST[dst/grid_b]\n"},
        {"CGSvrPk_BlockOp",
         "P> GRD[wind]\nP> BLK_DIMS[ START(R17 : C41) , SIZE(2 x 3) ]\nP> BLK_CELL[ TYPE: 1 , SIZE: 25 ]\n"},
        {"CGSvrPk_AccWndGet", "P> GRD[wind]\nP> GRD_DIMS[ R366 x C556 ]\nP> GRD_CELL[ SIZE: 100 ]\n"},
        {"CGSvrPk_AccWndSet", "P> GRD[ndvi]\nP> GRD_DIMS[ R37 x C38 ]\nP> GRD_CELL[ SIZE: 0.25 ]\n"},
        {"CGSvrPk_AccWndMake", "P> GRD_DIMS[ R5 x C6 ]\nP> GRD_CELL[ SIZE: 9.5 ]\n"},
    };
    for (const auto& c : cases) {
        // Must come before the lookup with operator[], which would add a null packet for a missing
        // name. ASSERT leaves the test at once, so the null is never dereferenced.
        ASSERT_TRUE(m.count(c.first)) << c.first;
        EXPECT_EQ(BriefOf(*m[c.first]), c.second) << c.first;
        m[c.first]->BriefLog("P> ", nullptr);  // a null stream is ignored
    }
    // Kept out of the table because its text contains a NUL byte: a const char* there would end at
    // that byte, while a std::string built with length 8 keeps the rest. Names are numbered from 0
    // in list order, and the empty name still takes number 2.
    EXPECT_EQ(BriefOf(*m["CGSvrPk_GridList"]),
              "P> ROOT: data/grids\nP> 0. wind\nP> 1. ndvi\nP> 2. \nP> 3. " + std::string("nul\0byte", 8) +
                  "\nP> 4. h\xc3\xb6he\n");
}

// The root line and the list are independent: the root is logged when it is not empty, and "No
// grids found." stands in for an empty list. The prefix is put before each line exactly as given,
// with no blank added, hence "x0. a".
TEST(PacketBriefLog, GridListRootAndEmptyCases) {
    CGSvrPk_GridList list(atResponse, GridList);
    EXPECT_EQ(BriefOf(list, "   <- "), "   <- No grids found.\n");
    list.m_GrdRoot = "/data";
    EXPECT_EQ(BriefOf(list, ""), "ROOT: /data\nNo grids found.\n");
    list.m_GrdRoot.clear();
    list.m_GrdList = {"a"};
    EXPECT_EQ(BriefOf(list, "x"), "x0. a\n");
}

// Follows the error text through each outcome. A null result goes with three different states of
// it: untouched for an empty packet, cleared for a wrong class, and filled for a wrong action
// type.
TEST(PacketTypedCheck, Cases) {
    std::string err = "previous";
    Packet empty;
    // An empty packet returns before the error text is touched, so an old message survives the
    // call.
    EXPECT_EQ(GSvrPacketCast<CGSvrPk_GridOp>(empty, atResponse, err), nullptr);
    EXPECT_EQ(err, "previous");

    Packet op = boost::make_shared<CGSvrPk_GridOp>(atResponse, GridLoad);
    // Asking for a base class of the real one succeeds too. The result is the same object that op
    // owns, as a plain pointer, so it is valid only as long as op or another shared pointer keeps
    // the packet alive.
    CGSvrPk_GridDescribe* describe = GSvrPacketCast<CGSvrPk_GridDescribe>(op, atResponse, err);
    EXPECT_EQ(describe, op.get());
    EXPECT_EQ(err, "");
    EXPECT_EQ(GSvrPacketCast<CGSvrPk_GridOp>(op, atResponse, err), op.get());
    EXPECT_EQ(GSvrPacketCast<CGSvrPacket>(op, atResponse, err), op.get());

    // Put back so that the next check can see the text being cleared and not simply find it empty
    // from the calls above.
    err = "previous";
    // Callers have to test the returned pointer, since an empty error text does not mean that the
    // cast worked.
    EXPECT_EQ(GSvrPacketCast<CGSvrPk_BlockOp>(op, atResponse, err), nullptr);
    EXPECT_EQ(err, "") << "a class mismatch sets no message";

    Packet request = boost::make_shared<CGSvrPk_PingServer>(atRequest);
    // The class fits here and the action type alone is wrong. The message gives the expected
    // number first and the received one second.
    EXPECT_EQ(GSvrPacketCast<CGSvrPk_PingServer>(request, atResponse, err), nullptr);
    EXPECT_EQ(err, "Malformed packet, expecting ActionType = atResponse [2] got [1]\n");
    // The text names atResponse whichever type was expected.
    Packet response = boost::make_shared<CGSvrPk_PingServer>(atResponse);
    EXPECT_EQ(GSvrPacketCast<CGSvrPk_PingServer>(response, atRequest, err), nullptr);
    EXPECT_EQ(err, "Malformed packet, expecting ActionType = atResponse [1] got [2]\n");

    // The text still holds the message of the failed call above, so this also shows that a success
    // clears it.
    EXPECT_EQ(GSvrPacketCast<CGSvrPk_PingServer>(request, atRequest, err), request.get());
    EXPECT_EQ(err, "");
}

TEST(PacketTypedCheck, MessageTexts) {
    // A pointer dynamic_cast cannot throw, so the second text is only reached by a
    // failure on the way (memory); its wording is checked here.
    EXPECT_EQ(MalformedPacketText(2, 0), "Malformed packet, expecting ActionType = atResponse [2] got [0]\n");
    // The numbers are put into the text unchanged, including values that are no valid action type.
    EXPECT_EQ(MalformedPacketText(1, -7), "Malformed packet, expecting ActionType = atResponse [1] got [-7]\n");
    EXPECT_EQ(MismatchedPacketText(5), "Mismatched packet type for action id [5]\n");
    EXPECT_EQ(MismatchedPacketText(-10001), "Mismatched packet type for action id [-10001]\n");
}

// Reads the same block through both accessors. The cell type selects the vector, and an accessor
// of the other type converts the value and translates the missing marker.
TEST(PacketBlockCells, IntegerAndFloatBlocks) {
    CGSvrPk_BlockOp blk(atResponse, BlockLoad);
    blk.m_GrdCountY = 2;
    blk.m_GrdCountX = 3;
    blk.m_MissingINT = -9999;
    blk.m_MissingFLT = -1.5f;

    blk.m_GrdCellType = 2;
    // Fractions are cut toward zero, so 2.9 gives 2 and -2.9 gives -2. The third cell equals
    // m_MissingFLT and becomes m_MissingINT; plain truncation would have given -1. 3.0e9 exceeds
    // the int maximum of 2147483647, and it and NaN both give the int minimum.
    blk.m_BlkDataFLT = {2.9f, -2.9f, -1.5f, 7.0f, 3.0e9f, std::numeric_limits<float>::quiet_NaN()};
    const int expectInt[] = {2, -2, -9999, 7, std::numeric_limits<int>::min(), std::numeric_limits<int>::min()};
    // Cells are stored row by row, and the accessors take the row first: k = 4 is row 1, column 1,
    // the cell with 3.0e9.
    for (int k = 0; k < 6; ++k) EXPECT_EQ(blk.GetCellINT(k / 3, k % 3), expectInt[k]) << k;
    EXPECT_EQ(blk.GetCellFLT(0, 1), -2.9f);
    EXPECT_EQ(blk.GetCellFLT(1, 0), 7.0f);

    // Type 1 switches reading to the integer vector; the float data from above stays in the packet
    // and is ignored.
    blk.m_GrdCellType = 1;
    // 16777217 is 2^24 + 1, the first positive integer a float cannot hold, so it comes back as
    // 16777216. The cell with -9999 is the missing marker and becomes -1.5.
    blk.m_BlkDataINT = {5, -9999, -7, 0, 16777217, 2};
    const float expectFlt[] = {5.0f, -1.5f, -7.0f, 0.0f, 16777216.0f, 2.0f};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(blk.GetCellFLT(k / 3, k % 3), expectFlt[k]) << k;
    EXPECT_EQ(blk.GetCellINT(0, 1), -9999) << "integer cells are returned as they are";
    EXPECT_EQ(blk.GetCellINT(1, 2), 2);
}

// The position is row times column count plus column, checked against the length of the vector in
// use. With three columns, (1,0) is index 3, the last of four values; (1,1) and (1,2) are 4 and 5,
// beyond the end; and (-1,0) is -3.
TEST(PacketBlockCells, OutsideTheDataThrowsInsteadOfReadingPastIt) {
    CGSvrPk_BlockOp blk(atResponse, BlockLoad);
    blk.m_GrdCellType = 1;
    blk.m_GrdCountX = 3;
    blk.m_BlkDataINT = {1, 2, 3, 4};  // shorter than a 2 x 3 block
    EXPECT_EQ(blk.GetCellINT(1, 0), 4);
    EXPECT_THROW(blk.GetCellINT(1, 1), std::out_of_range);
    EXPECT_THROW(blk.GetCellFLT(1, 2), std::out_of_range);
    EXPECT_THROW(blk.GetCellINT(-1, 0), std::out_of_range);
    // The integer vector is still filled, but type 2 reads the float vector, so even cell (0,0) is
    // out of range. Neither accessor falls back to the other vector.
    blk.m_GrdCellType = 2;  // float block with no float data
    EXPECT_THROW(blk.GetCellFLT(0, 0), std::out_of_range);
    EXPECT_THROW(blk.GetCellINT(0, 0), std::out_of_range);
}

TEST(PacketModel, ClearDataEmptiesOnlyCellVectors) {
    auto m = SampleMap();
    // Called on all the samples, including those without cell vectors, where it must simply do no
    // harm.
    for (auto& kv : m) kv.second->ClearData();
    // The pointers belong to the packets in m, so the map has to outlive them. The casts are
    // needed because the vectors are not members of the base class.
    auto* op = dynamic_cast<CGSvrPk_GridOp*>(m["CGSvrPk_GridOp"].get());
    auto* blk = dynamic_cast<CGSvrPk_BlockOp*>(m["CGSvrPk_BlockOp"].get());
    auto* list = dynamic_cast<CGSvrPk_GridList*>(m["CGSvrPk_GridList"].get());
    // Stops the test if a cast gave null, before the checks below dereference the pointers.
    ASSERT_TRUE(op && blk && list);
    EXPECT_TRUE(op->m_GrdDataINT.empty() && op->m_GrdDataFLT.empty());
    EXPECT_TRUE(blk->m_BlkDataINT.empty() && blk->m_BlkDataFLT.empty());
    // Names, missing markers and block position survive, so a cleared packet can still be
    // described after its cells are released.
    EXPECT_EQ(op->m_GrdName, "dem/elev 10m");
    EXPECT_EQ(op->m_MissingINT, -9999);
    EXPECT_EQ(blk->m_BlkMaxX, 41);
    EXPECT_EQ(list->m_GrdList.size(), 5u) << "the grid list is not cell data";
}
