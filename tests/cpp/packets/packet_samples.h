// One packet of every class with every field set to a value of its own, and a
// field-by-field comparison. Shared by the packet tests and the 32-bit peer tool,
// so it uses nothing but the packet classes and the standard library.
#pragma once

#include "grd_svr/packets/GSvrPackets.h"

#include <cstring>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace packet_samples {

using namespace grd_svr;
using Packet = boost::shared_ptr<CGSvrPacket>;

// Fills the header fields that the samples set the same way. Signature, action ID and action type
// stay as the constructor left them, so a sample that needs another signature must assign it
// itself. Passing ErrNone repeats the constructor's default; the host name does not, since a new
// packet has an empty one.
inline void SetBase(CGSvrPacket& p, int errorCode) {
    p.SetHostName("host-7");
    p.SetErrorCode(errorCode);
}

// Takes the describe class by reference so that the kill and grid-op samples, which convert to it,
// can share these values. Rows and columns differ, as do the X and Y corners, so a swapped pair
// shows. The fractions are sums of powers of two (88.0625 is 88 + 1/16), so the doubles hold them
// exactly.
inline void SetDescribe(CGSvrPk_GridDescribe& p) {
    p.m_GrdName = "dem/elev 10m";
    p.m_GrdCellType = 2;
    p.m_GrdCountY = 366;
    p.m_GrdCountX = 556;
    p.m_CoordXLL = 480123.25;
    p.m_CoordYLL = 5101234.5;
    p.m_CellSize = 12.5;
    p.m_StatMin = -3.25;
    p.m_StatMax = 1012.75;
    p.m_StatMean = 407.125;
    p.m_StatStdDev = 88.0625;
}

// Named samples, one per class (the name is the class name without namespace).
inline std::vector<std::pair<std::string, Packet>> Samples() {
    // Built anew on each call, so a test may change or clear its packets without affecting another
    // test. The expected dumps and brief logs in the model test repeat these values, so a change
    // here needs a change there.
    std::vector<std::pair<std::string, Packet>> s;
    {
        // The base class has no action of its own, so the sample passes both the type and the ID.
        auto p = boost::make_shared<CGSvrPacket>(atResponse, ErrorReport);
        SetBase(*p, ErrPackNull);
        s.emplace_back("CGSvrPacket", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_PingServer>(atRequest);
        SetBase(*p, ErrNone);
        s.emplace_back("CGSvrPk_PingServer", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_GridServerRetire>(atResponse);
        SetBase(*p, ErrGridServerRetireBadIOMode);
        s.emplace_back("CGSvrPk_GridServerRetire", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_ClearGridCache>(atResponse);
        SetBase(*p, ErrPackVersion);
        // Replaces the constructor's "grd_svr_v1.4". This is the one sample with another
        // signature, so it tells a signature that was really carried over from one that was merely
        // defaulted.
        p->m_Signature = "grd_svr_v0.9";
        s.emplace_back("CGSvrPk_ClearGridCache", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_GridDescribe>(atResponse, GridDescribe);
        SetBase(*p, ErrNone);
        SetDescribe(*p);
        s.emplace_back("CGSvrPk_GridDescribe", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_GridKill>(atRequest);
        SetBase(*p, ErrNone);
        SetDescribe(*p);
        // Must follow SetDescribe, which has just written "dem/elev 10m" into the same field.
        p->m_GrdName = "tmp_grid";
        s.emplace_back("CGSvrPk_GridKill", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_GridOp>(atResponse, GridLoad);
        SetBase(*p, ErrNone);
        SetDescribe(*p);
        p->m_MissingINT = -9999;
        // Close to the lowest finite float, about -3.4e38. The same value ends m_GrdDataFLT below,
        // so the data holds one missing cell.
        p->m_MissingFLT = -3.0e38f;
        // Covers both ends of the 32-bit int range. The minimum is written as -2147483647 - 1
        // because 2147483648 does not fit an int, so a minus sign before it would not give an int
        // expression. Six integers against five floats keep the two element counts apart.
        p->m_GrdDataINT = {1, -2, 3, 2147483647, -2147483647 - 1, 0};
        p->m_GrdDataFLT = {0.5f, -1.25f, 3.0e-30f, 7.0f, -3.0e38f};
        s.emplace_back("CGSvrPk_GridOp", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_GridCreate>(atRequest, GridCreate);
        SetBase(*p, ErrNone);
        p->m_GrdName = "new_grid";
        p->m_GrdCellType = 1;
        p->m_GrdCountY = 40;
        p->m_GrdCountX = 30;
        p->m_CoordXLL = -120.5;
        p->m_CoordYLL = 45.25;
        // Has no exact binary form, unlike the cell sizes of the other samples, so a loss of low
        // bits that they would survive shows up here.
        p->m_CellSize = 0.001;
        // Differs from the constructor's false, so a flag that is dropped on the way is noticed.
        p->m_BlockOnly = true;
        s.emplace_back("CGSvrPk_GridCreate", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_GridCopy>(atResponse, GridCopy);
        SetBase(*p, ErrGridCannotCopy);
        // The two names differ in folder and grid, so exchanging source and destination cannot go
        // unseen.
        p->m_SrcGrdName = "src/grid_a";
        p->m_DstGrdName = "dst/grid_b";
        s.emplace_back("CGSvrPk_GridCopy", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_GridList>(atResponse, GridList);
        SetBase(*p, ErrNone);
        p->m_GrdRoot = "data/grids";
        // Holds the awkward names: an empty one, one with a NUL inside and one in UTF-8. The
        // explicit length 8 (3 + 1 + 4 bytes) is needed because a string built from the bare
        // literal would end at "nul".
        p->m_GrdList = {"wind", "ndvi", "", std::string("nul\0byte", 8), "h\xc3\xb6he"};
        s.emplace_back("CGSvrPk_GridList", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_BlockOp>(atResponse, BlockLoad);
        SetBase(*p, ErrNone);
        p->m_GrdName = "wind";
        p->m_GrdCellType = 1;
        // 2 rows by 3 columns match the six entries of m_BlkDataINT, which is the vector read for
        // cell type 1. m_BlkDataFLT has two entries on purpose of being distinct in length; the
        // vectors are filled independently of the dimensions.
        p->m_GrdCountY = 2;
        p->m_GrdCountX = 3;
        p->m_CoordXLL = 11.5;
        p->m_CoordYLL = 22.75;
        p->m_CellSize = 25.0;
        p->m_BlkMinY = 17;
        p->m_BlkMaxX = 41;
        p->m_MissingINT = -1;
        p->m_MissingFLT = -1.5f;
        p->m_Transparency = 2;
        // The third entry equals m_MissingINT, so the block contains a missing cell.
        p->m_BlkDataINT = {10, 11, -1, 13, 14, 15};
        p->m_BlkDataFLT = {1.5f, 2.5f};
        s.emplace_back("CGSvrPk_BlockOp", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_AccWndGet>(atResponse, AccWndGet);
        SetBase(*p, ErrGridNoAccessWindow);
        p->m_GrdName = "wind";
        p->m_GrdCountY = 366;
        p->m_GrdCountX = 556;
        p->m_CoordXLL = 1.0e6;
        p->m_CoordYLL = -2.0e6;
        p->m_CellSize = 100.0;
        p->m_BlockOnly = true;
        s.emplace_back("CGSvrPk_AccWndGet", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_AccWndSet>(atRequest, AccWndSet);
        SetBase(*p, ErrNone);
        p->m_GrdName = "ndvi";
        p->m_GrdCountY = 37;
        p->m_GrdCountX = 38;
        p->m_CoordXLL = 3.5;
        p->m_CoordYLL = 4.5;
        p->m_CellSize = 0.25;
        // The other two window samples carry true, so both values of the flag occur among them.
        p->m_BlockOnly = false;
        s.emplace_back("CGSvrPk_AccWndSet", p);
    }
    {
        auto p = boost::make_shared<CGSvrPk_AccWndMake>(atResponse, AccWndMake);
        SetBase(*p, ErrGridAccessWindowExists);
        p->m_GrdCountY = 5;
        p->m_GrdCountX = 6;
        p->m_CoordXLL = 7.5;
        p->m_CoordYLL = 8.5;
        p->m_CellSize = 9.5;
        p->m_BlockOnly = true;
        s.emplace_back("CGSvrPk_AccWndMake", p);
    }
    return s;
}

// Field-by-field comparison of two packets (floating-point values bit for bit).
// Empty `why` means equal.
class Compare {
public:
    // Takes the types without an overload below: strings, integers, flags, and vectors of int or
    // string. An int argument lands here rather than in the double overload, because an exact
    // template match beats a conversion.
    template <class T>
    void Field(const char* name, const T& a, const T& b) {
        if (!(a == b)) Differ(name);
    }
    // Comparing bytes makes a NaN equal to an identical NaN and tells 0.0 from -0.0; operator==
    // would give the opposite answer in both cases.
    void Field(const char* name, double a, double b) {
        if (std::memcmp(&a, &b, sizeof a) != 0) Differ(name);
    }
    // Needed beside the double overload: without it a float would pick the template as the closer
    // match and be compared with ==.
    void Field(const char* name, float a, float b) {
        if (std::memcmp(&a, &b, sizeof a) != 0) Differ(name);
    }
    // Sizes are compared first, so memcmp never reads past the shorter vector. Empty vectors skip
    // memcmp because data() may then be null, which memcmp must not be given even for zero bytes.
    // Without this overload the template would compare the elements with ==.
    void Field(const char* name, const std::vector<float>& a, const std::vector<float>& b) {
        if (a.size() != b.size() ||
            (!a.empty() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) != 0))
            Differ(name);
    }
    // Appends instead of replacing, so one run reports all differences, for example "m_GrdName
    // differs; m_CellSize differs; ".
    void Differ(const std::string& what) { m_Why += what + " differs; "; }
    std::string m_Why;
};

// True only when both packets are a T or derive from it. A pointer dynamic_cast yields null on a
// mismatch instead of throwing, and both outputs are written either way, so callers may pass
// uninitialised pointers but must use them only after a true result.
template <class T>
bool As(const CGSvrPacket& a, const CGSvrPacket& b, const T*& ta, const T*& tb) {
    ta = dynamic_cast<const T*>(&a);
    tb = dynamic_cast<const T*>(&b);
    return ta && tb;
}

// Two null packets count as equal, and a single null one ends the comparison before anything is
// dereferenced. Otherwise the header fields are compared first, then the blocks below add the
// fields of those classes that both packets share.
inline std::string Differences(const Packet& pa, const Packet& pb) {
    if (!pa || !pb) return (pa || pb) ? "one packet empty" : "";
    const CGSvrPacket& a = *pa;
    const CGSvrPacket& b = *pb;
    Compare c;
    // typeid on a reference to a polymorphic object gives its real class, not CGSvrPacket. A
    // mismatch is recorded without returning, so the fields the two packets have in common are
    // still compared.
    if (typeid(a) != typeid(b)) c.Differ(std::string("class (") + typeid(a).name() + " vs " + typeid(b).name() + ")");
    c.Field("m_Signature", a.m_Signature, b.m_Signature);
    c.Field("m_HostName", a.m_HostName, b.m_HostName);
    c.Field("m_ActionID", a.m_ActionID, b.m_ActionID);
    c.Field("m_ActionType", a.m_ActionType, b.m_ActionType);
    c.Field("m_ErrorCode", a.m_ErrorCode, b.m_ErrorCode);
    {
        const CGSvrPk_GridDescribe *x, *y;
        // Also true for kill and grid-op packets, which inherit these fields. The blocks are
        // therefore independent ifs and not an else chain: a grid-op pair goes through this one
        // and the next.
        if (As(a, b, x, y)) {
            c.Field("m_GrdName", x->m_GrdName, y->m_GrdName);
            c.Field("m_GrdCellType", x->m_GrdCellType, y->m_GrdCellType);
            c.Field("m_GrdCountY", x->m_GrdCountY, y->m_GrdCountY);
            c.Field("m_GrdCountX", x->m_GrdCountX, y->m_GrdCountX);
            c.Field("m_CoordXLL", x->m_CoordXLL, y->m_CoordXLL);
            c.Field("m_CoordYLL", x->m_CoordYLL, y->m_CoordYLL);
            c.Field("m_CellSize", x->m_CellSize, y->m_CellSize);
            c.Field("m_StatMin", x->m_StatMin, y->m_StatMin);
            c.Field("m_StatMax", x->m_StatMax, y->m_StatMax);
            c.Field("m_StatMean", x->m_StatMean, y->m_StatMean);
            c.Field("m_StatStdDev", x->m_StatStdDev, y->m_StatStdDev);
        }
    }
    {
        const CGSvrPk_GridOp *x, *y;
        // Lists just what the class adds; its inherited fields were compared in the block above,
        // and repeating them would report a difference twice.
        if (As(a, b, x, y)) {
            c.Field("m_MissingINT", x->m_MissingINT, y->m_MissingINT);
            c.Field("m_MissingFLT", x->m_MissingFLT, y->m_MissingFLT);
            c.Field("m_GrdDataINT", x->m_GrdDataINT, y->m_GrdDataINT);
            c.Field("m_GrdDataFLT", x->m_GrdDataFLT, y->m_GrdDataFLT);
        }
    }
    {
        const CGSvrPk_GridCreate *x, *y;
        if (As(a, b, x, y)) {
            c.Field("m_GrdName", x->m_GrdName, y->m_GrdName);
            c.Field("m_GrdCellType", x->m_GrdCellType, y->m_GrdCellType);
            c.Field("m_GrdCountY", x->m_GrdCountY, y->m_GrdCountY);
            c.Field("m_GrdCountX", x->m_GrdCountX, y->m_GrdCountX);
            c.Field("m_CoordXLL", x->m_CoordXLL, y->m_CoordXLL);
            c.Field("m_CoordYLL", x->m_CoordYLL, y->m_CoordYLL);
            c.Field("m_CellSize", x->m_CellSize, y->m_CellSize);
            c.Field("m_BlockOnly", x->m_BlockOnly, y->m_BlockOnly);
        }
    }
    {
        const CGSvrPk_GridCopy *x, *y;
        if (As(a, b, x, y)) {
            c.Field("m_SrcGrdName", x->m_SrcGrdName, y->m_SrcGrdName);
            c.Field("m_DstGrdName", x->m_DstGrdName, y->m_DstGrdName);
        }
    }
    {
        const CGSvrPk_GridList *x, *y;
        if (As(a, b, x, y)) {
            c.Field("m_GrdRoot", x->m_GrdRoot, y->m_GrdRoot);
            // Compared as a vector of strings, so the number of names, their order and the bytes
            // after an embedded NUL all count.
            c.Field("m_GrdList", x->m_GrdList, y->m_GrdList);
        }
    }
    {
        const CGSvrPk_BlockOp *x, *y;
        if (As(a, b, x, y)) {
            c.Field("m_GrdName", x->m_GrdName, y->m_GrdName);
            c.Field("m_GrdCellType", x->m_GrdCellType, y->m_GrdCellType);
            c.Field("m_GrdCountY", x->m_GrdCountY, y->m_GrdCountY);
            c.Field("m_GrdCountX", x->m_GrdCountX, y->m_GrdCountX);
            c.Field("m_CoordXLL", x->m_CoordXLL, y->m_CoordXLL);
            c.Field("m_CoordYLL", x->m_CoordYLL, y->m_CoordYLL);
            c.Field("m_CellSize", x->m_CellSize, y->m_CellSize);
            c.Field("m_BlkMinY", x->m_BlkMinY, y->m_BlkMinY);
            c.Field("m_BlkMaxX", x->m_BlkMaxX, y->m_BlkMaxX);
            c.Field("m_MissingINT", x->m_MissingINT, y->m_MissingINT);
            c.Field("m_MissingFLT", x->m_MissingFLT, y->m_MissingFLT);
            c.Field("m_Transparency", x->m_Transparency, y->m_Transparency);
            // The integer cells go through the template and the float cells through the byte-wise
            // overload, so a NaN cell does not make equal blocks differ.
            c.Field("m_BlkDataINT", x->m_BlkDataINT, y->m_BlkDataINT);
            c.Field("m_BlkDataFLT", x->m_BlkDataFLT, y->m_BlkDataFLT);
        }
    }
    {
        const CGSvrPk_AccWndGet *x, *y;
        if (As(a, b, x, y)) {
            c.Field("m_GrdName", x->m_GrdName, y->m_GrdName);
            c.Field("m_GrdCountY", x->m_GrdCountY, y->m_GrdCountY);
            c.Field("m_GrdCountX", x->m_GrdCountX, y->m_GrdCountX);
            c.Field("m_CoordXLL", x->m_CoordXLL, y->m_CoordXLL);
            c.Field("m_CoordYLL", x->m_CoordYLL, y->m_CoordYLL);
            c.Field("m_CellSize", x->m_CellSize, y->m_CellSize);
            c.Field("m_BlockOnly", x->m_BlockOnly, y->m_BlockOnly);
        }
    }
    {
        const CGSvrPk_AccWndSet *x, *y;
        if (As(a, b, x, y)) {
            c.Field("m_GrdName", x->m_GrdName, y->m_GrdName);
            c.Field("m_GrdCountY", x->m_GrdCountY, y->m_GrdCountY);
            c.Field("m_GrdCountX", x->m_GrdCountX, y->m_GrdCountX);
            c.Field("m_CoordXLL", x->m_CoordXLL, y->m_CoordXLL);
            c.Field("m_CoordYLL", x->m_CoordYLL, y->m_CoordYLL);
            c.Field("m_CellSize", x->m_CellSize, y->m_CellSize);
            c.Field("m_BlockOnly", x->m_BlockOnly, y->m_BlockOnly);
        }
    }
    {
        const CGSvrPk_AccWndMake *x, *y;
        // No grid name is compared here, and the sample sets none for this class.
        if (As(a, b, x, y)) {
            c.Field("m_GrdCountY", x->m_GrdCountY, y->m_GrdCountY);
            c.Field("m_GrdCountX", x->m_GrdCountX, y->m_GrdCountX);
            c.Field("m_CoordXLL", x->m_CoordXLL, y->m_CoordXLL);
            c.Field("m_CoordYLL", x->m_CoordYLL, y->m_CoordYLL);
            c.Field("m_CellSize", x->m_CellSize, y->m_CellSize);
            c.Field("m_BlockOnly", x->m_BlockOnly, y->m_BlockOnly);
        }
    }
    return c.m_Why;
}

}  // namespace packet_samples
