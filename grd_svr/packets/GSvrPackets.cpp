// Packet classes: constructors, text forms, dumps and brief logs, cell accessors.
#include "grd_svr/packets/GSvrPackets.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace grd_svr {

// Text constants here are plain literals, so they exist before any constructor runs and need no
// dynamic initialisation.
const char* const kGSvrSignature = "grd_svr_v1.4";

namespace {

// Signature of a default-constructed packet, which is given none by its creator. It shows up in
// Dump until something overwrites the member.
const char* const kReaderSignature = "UNKNOWN";

// Fills a name with spaces on the right up to `width`. It never cuts: a name as long as `width` or
// longer comes back whole. With width 17, "GridLoad" (8 characters) gets 9 spaces.
std::string Padded(const char* name, std::size_t width) {
    std::string s(name);
    // The test must come before the subtraction: both sizes are unsigned, so for a longer name
    // `width - s.size()` would wrap to a huge count.
    if (s.size() < width) s.append(width - s.size(), ' ');
    return s;
}

// Index of cell (row, col) in a row-major block of `cols` columns, checked against
// the vector it addresses; data from a peer may be shorter than the block.
std::size_t CellIndex(int row, int col, int cols, std::size_t size) {
    // The product is taken in long long because it can pass the int range: row 50000 in a block of
    // 50000 columns gives 2,500,000,000.
    const long long k = static_cast<long long>(row) * cols + col;
    // Row and column are tested for themselves since a negative one can still yield a
    // valid-looking index: row -1, column 12 with 10 columns gives 2. A negative column count,
    // such as the -1 the constructors set, is caught through k: row 2, column 0 gives -2. With an
    // empty vector every cell throws, as k can't be below size 0.
    if (row < 0 || col < 0 || k < 0 || static_cast<unsigned long long>(k) >= size)
        throw std::out_of_range("block cell outside the block data");
    return static_cast<std::size_t>(k);
}

// Truncation toward zero; values outside the int range (NaN included) give the
// smallest int, as the x86 conversion instruction does, without undefined behaviour.
int FloatToInt(float v) {
    // The range test is written as a negation so that NaN, which fails both comparisons, takes the
    // early return. As a float, the lower literal rounds to -2147483648, so exactly that value
    // also returns here, with the same result the cast would give. The upper literal is exactly
    // 2^31, the first value an int can't hold.
    if (!(v > -2147483649.0f && v < 2147483648.0f)) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

}  // namespace

// ---- text forms ----------------------------------------------------------------

std::string ActionIDText(int actionID) {
    // Each case must set `name` and the default must return: Padded builds a std::string from the
    // pointer, which is undefined for null. A new action needs its case here, or it is logged as
    // unknown.
    const char* name = nullptr;
    switch (actionID) {
        case Unknown: name = "Unknown"; break;
        case GridLoad: name = "GridLoad"; break;
        case GridWrite: name = "GridWrite"; break;
        case GridKill: name = "GridKill"; break;
        case BlockLoad: name = "BlockLoad"; break;
        case BlockWrite: name = "BlockWrite"; break;
        case PingServer: name = "PingServer"; break;
        case ErrorReport: name = "ErrorReport"; break;
        case GridDescribe: name = "GridDescribe"; break;
        case GridCreate: name = "GridCreate"; break;
        case GridList: name = "GridList"; break;
        case AccWndSet: name = "AccWndSet"; break;
        case AccWndMake: name = "AccWndMake"; break;
        case GridCopy: name = "GridCopy"; break;
        case GridServerRetire: name = "GridServerRetire"; break;
        case AccWndGet: name = "AccWndGet"; break;
        case ClearGridCache: name = "ClearGridCache"; break;
        // This text is already 17 characters long, so it lines up with the padded names without a
        // call to Padded.
        default: return "Unknown Action ID";
    }
    // The longest name, "GridServerRetire", has 16 characters, so every known name is followed by
    // at least one space. A longer name would push later text on the same line out of its column.
    return Padded(name, 17);
}

// The three known texts are padded by hand to 10 characters, the length of "atResponse". The
// default text is longer and breaks that alignment.
std::string ActionTypeText(int actionType) {
    switch (actionType) {
        case atUnknown: return "atUnknown ";
        case atRequest: return "atRequest ";
        case atResponse: return "atResponse";
        default: return "unknown aid_val";
    }
}

// Works like ActionIDText: known codes give their padded name and any other value gives a fixed
// text without the number, so a caller that needs the value must print it too.
std::string ErrorCodeText(int errorCode) {
    const char* name = nullptr;
    switch (errorCode) {
        case ErrNone: name = "ErrNone"; break;
        case ErrUnknown: name = "ErrUnknown"; break;
        case ErrPackVersion: name = "ErrPackVersion"; break;
        case ErrPackFunction: name = "ErrPackFunction"; break;
        case ErrPackNull: name = "ErrPackNull"; break;
        case ErrPackMalformed: name = "ErrPackMalformed"; break;
        case ErrGridIOException: name = "ErrGridIOException"; break;
        case ErrGridCannotFind: name = "ErrGridCannotFind"; break;
        case ErrGridCannotOpen: name = "ErrGridCannotOpen"; break;
        case ErrGridCannotRead: name = "ErrGridCannotRead"; break;
        case ErrGridCannotCreate: name = "ErrGridCannotCreate"; break;
        case ErrGridCannotWrite: name = "ErrGridCannotWrite"; break;
        case ErrGridMemAlloc: name = "ErrGridMemAlloc"; break;
        case ErrGridNoAccessWindow: name = "ErrGridNoAccessWindow"; break;
        case ErrGridAccessWindowExists: name = "ErrGridAccessWindowExists"; break;
        case ErrGridBadDimensions: name = "ErrGridBadDimensions"; break;
        case ErrGridTooBig: name = "ErrGridTooBig"; break;
        case ErrGridAlreadyExists: name = "ErrGridAlreadyExists"; break;
        case ErrGridCannotCopy: name = "ErrGridCannotCopy"; break;
        case ErrGridServerRetireBadIOMode: name = "ErrGridServerRetireBadIOMode"; break;
        default: return "Unknown error value";
    }
    // Width 28 is exactly the length of "ErrGridServerRetireBadIOMode", so that name is returned
    // with no trailing space.
    return Padded(name, 28);
}

// ---- typed check texts -------------------------------------------------------------

std::string MalformedPacketText(int expectedType, int actualType) {
    // Only the numbers come from the arguments; the word atResponse is fixed in the text whatever
    // `expectedType` is. Arguments 2 and 1 give "expecting ActionType = atResponse [2] got [1]".
    // The text ends in its own newline, so a caller need not add one.
    return boost::str(boost::format("Malformed packet, expecting ActionType = atResponse [%d] got [%d]\n") %
                      expectedType % actualType);
}

// As with MalformedPacketText, the newline is part of the returned text. The id is given as a
// number only, without its name from ActionIDText.
std::string MismatchedPacketText(int actionID) {
    return boost::str(boost::format("Mismatched packet type for action id [%d]\n") % actionID);
}

// ---- CGSvrPacket -------------------------------------------------------------------

CGSvrPacket::CGSvrPacket()
    : m_Signature(kReaderSignature), m_ActionID(Unknown), m_ActionType(atUnknown), m_ErrorCode(ErrNone) {}

// The error code always starts as ErrNone, so a packet that reports a failure has to have it set
// after construction.
CGSvrPacket::CGSvrPacket(int actionType, int actionID, const std::string& signature)
    : m_Signature(signature), m_ActionID(actionID), m_ActionType(actionType), m_ErrorCode(ErrNone) {}

CGSvrPacket::~CGSvrPacket() = default;

// Base of the Dump chain: derived packets call this first and then append their own fields, so
// each dump opens with these four lines. The stream is returned for chaining.
std::ostream& CGSvrPacket::Dump(std::ostream& out) const {
    out << "Signature  : " << m_Signature << "\n";
    // The number is printed beside the text because all unknown ids share one text, and the number
    // is then the only way to tell them apart.
    out << "Action ID  : [" << m_ActionID << "] = " << ActionIDText(m_ActionID) << "\n";
    out << "Action Type: [" << m_ActionType << "] = " << ActionTypeText(m_ActionType) << "\n";
    // The error code appears as a number only; ErrorCodeText is not applied here.
    out << "Error Code : [" << m_ErrorCode << "]" << "\n";
    return out;
}

// The base has nothing to summarise and ignores both arguments, so a null stream is accepted, as
// it is in the overrides below.
void CGSvrPacket::BriefLog(const std::string&, std::ostream*) const {}

// The base holds no cell data, so there is nothing to release. The packets that carry cell
// vectors, CGSvrPk_GridOp and CGSvrPk_BlockOp, define their own.
void CGSvrPacket::ClearData() {}

// ---- packets without fields of their own --------------------------------------------

CGSvrPk_PingServer::CGSvrPk_PingServer() = default;
// The action id is fixed by the class, so a caller picks only the action type.
CGSvrPk_PingServer::CGSvrPk_PingServer(int actionType) : CGSvrPacket(actionType, PingServer) {}

// Default construction goes through the base's default constructor, so the action id is Unknown
// rather than GridServerRetire until it is filled in. The same holds for the other packets'
// default constructors.
CGSvrPk_GridServerRetire::CGSvrPk_GridServerRetire() = default;
CGSvrPk_GridServerRetire::CGSvrPk_GridServerRetire(int actionType)
    : CGSvrPacket(actionType, GridServerRetire) {}

CGSvrPk_ClearGridCache::CGSvrPk_ClearGridCache() = default;
CGSvrPk_ClearGridCache::CGSvrPk_ClearGridCache(int actionType) : CGSvrPacket(actionType, ClearGridCache) {}

// ---- CGSvrPk_GridDescribe ----------------------------------------------------------

namespace {

// What the grid-describing and grid-creating packets share in their dumps and
// brief logs: the grid's name, cell type, extent, corner and cell size.
template <class P>
void DumpGridShape(const P& p, std::ostream& out) {
    // A template rather than a base-class method: the packets passed in keep these fields as
    // members of their own and need only share the names. Y counts rows and X counts columns, here
    // and in the other dumps.
    out << "  Grid name   : " << p.m_GrdName << "\n";
    out << "  Cell type   : " << p.m_GrdCellType << "\n";
    out << "  Row count   : " << p.m_GrdCountY << "\n";
    out << "  Col count   : " << p.m_GrdCountX << "\n";
    out << "  Y lower-left: " << p.m_CoordYLL << "\n";
    out << "  X lower-left: " << p.m_CoordXLL << "\n";
    out << "  Cell size   : " << p.m_CellSize << "\n";
}

// Puts the prefix on each line, not just the first, so that a multi-line entry stays marked
// throughout. 3 rows by 4 columns print as "GRD_DIMS[ R3 x C4 ]". The corner is left to the full
// dump.
template <class P>
void BriefGridShape(const P& p, const std::string& prefix, std::ostream& out) {
    out << prefix << "GRD[" << p.m_GrdName << "]" << "\n";
    out << prefix << "GRD_DIMS[ R" << p.m_GrdCountY << " x C" << p.m_GrdCountX << " ]" << "\n";
    out << prefix << "GRD_CELL[ TYPE: " << p.m_GrdCellType << " , SIZE: " << p.m_CellSize << " ]" << "\n";
}

}  // namespace

// Extent, corner, cell size and statistics start at -1, so an unfilled packet dumps predictable
// values. This list is repeated in the constructor below; a field added to one must be added to
// both, or it may start indeterminate.
CGSvrPk_GridDescribe::CGSvrPk_GridDescribe()
    : m_GrdCellType(CellTypeNotSet), m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0),
      m_CellSize(-1.0), m_StatMin(-1.0), m_StatMax(-1.0), m_StatMean(-1.0), m_StatStdDev(-1.0) {}

// The action id is a parameter because derived packets pass their own through here, as
// CGSvrPk_GridKill does.
CGSvrPk_GridDescribe::CGSvrPk_GridDescribe(int actionType, int actionID)
    : CGSvrPacket(actionType, actionID), m_GrdCellType(CellTypeNotSet), m_GrdCountY(-1), m_GrdCountX(-1),
      m_CoordXLL(-1.0), m_CoordYLL(-1.0), m_CellSize(-1.0), m_StatMin(-1.0), m_StatMax(-1.0),
      m_StatMean(-1.0), m_StatStdDev(-1.0) {}

std::ostream& CGSvrPk_GridDescribe::Dump(std::ostream& out) const {
    CGSvrPacket::Dump(out);
    DumpGridShape(*this, out);
    out << "  StatMin     : " << m_StatMin << "\n";
    out << "  StatMax     : " << m_StatMax << "\n";
    out << "  StatMean    : " << m_StatMean << "\n";
    out << "  StatStdDev  : " << m_StatStdDev << "\n";
    return out;
}

// A null stream means no log is wanted and is not an error. The statistics are not part of the
// brief form.
void CGSvrPk_GridDescribe::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (out) BriefGridShape(*this, prefix, *out);
}

// ---- CGSvrPk_GridKill ----------------------------------------------------------------

CGSvrPk_GridKill::CGSvrPk_GridKill() = default;
// Being a CGSvrPk_GridDescribe, the packet also carries the shape and statistics fields, which
// stay at their -1 defaults unless set.
CGSvrPk_GridKill::CGSvrPk_GridKill(int actionType) : CGSvrPk_GridDescribe(actionType, GridKill) {}

// The text has the same layout as a describe packet's; the action id line from the base tells the
// two apart.
std::ostream& CGSvrPk_GridKill::Dump(std::ostream& out) const {
    return CGSvrPk_GridDescribe::Dump(out);
}

// Replaces the describing packet's brief log instead of extending it: only the grid's name is
// written.
void CGSvrPk_GridKill::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    *out << prefix << "GRD[" << m_GrdName << "]" << "\n";
}

// ---- CGSvrPk_GridOp ------------------------------------------------------------------

CGSvrPk_GridOp::CGSvrPk_GridOp() : m_MissingINT(-1), m_MissingFLT(-1.0f) {}

// There is one missing-value marker per cell type, and both start at -1. They are separate fields,
// so changing one does not change the other.
CGSvrPk_GridOp::CGSvrPk_GridOp(int actionType, int actionID)
    : CGSvrPk_GridDescribe(actionType, actionID), m_MissingINT(-1), m_MissingFLT(-1.0f) {}

std::ostream& CGSvrPk_GridOp::Dump(std::ostream& out) const {
    CGSvrPk_GridDescribe::Dump(out);
    out << "    MissingINT: " << m_MissingINT << "\n";
    out << "    MissingFLT: " << m_MissingFLT << "\n";
    // Only the element counts are printed, so the dump stays short however large the grid is.
    out << "    GrdDataINT: " << m_GrdDataINT.size() << " elements" << "\n";
    out << "    GrdDataFLT: " << m_GrdDataFLT.size() << " elements" << "\n";
    return out;
}

// The base's own null check does not cover this method, which dereferences the stream itself after
// the base call returns.
void CGSvrPk_GridOp::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    CGSvrPk_GridDescribe::BriefLog(prefix, out);
    *out << prefix << "GRD_DATA[ INT: " << m_GrdDataINT.size() << " , FLT: " << m_GrdDataFLT.size() << " ]"
         << "\n";
}

// Only the cells go. The shape, missing values and header fields stay, so after this call the
// packet can still be logged, with row and column counts that no longer match the empty vectors.
void CGSvrPk_GridOp::ClearData() {
    // swap with empties so the memory is returned, not just the sizes reset
    std::vector<int>().swap(m_GrdDataINT);
    // The unnamed temporary takes over the old buffer and frees it at the end of the statement. A
    // clear() would set the size to 0 but keep the capacity.
    std::vector<float>().swap(m_GrdDataFLT);
}

// ---- CGSvrPk_GridCreate ----------------------------------------------------------------

CGSvrPk_GridCreate::CGSvrPk_GridCreate()
    : m_GrdCellType(CellTypeNotSet), m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0),
      m_CellSize(-1.0), m_BlockOnly(false) {}

// The class derives from CGSvrPacket directly, not from CGSvrPk_GridDescribe, so it sets the shape
// fields itself, and these defaults must be kept in step with the constructor above.
CGSvrPk_GridCreate::CGSvrPk_GridCreate(int actionType, int actionID)
    : CGSvrPacket(actionType, actionID), m_GrdCellType(CellTypeNotSet), m_GrdCountY(-1), m_GrdCountX(-1),
      m_CoordXLL(-1.0), m_CoordYLL(-1.0), m_CellSize(-1.0), m_BlockOnly(false) {}

std::ostream& CGSvrPk_GridCreate::Dump(std::ostream& out) const {
    CGSvrPacket::Dump(out);
    DumpGridShape(*this, out);
    out << "  Block only  : " << m_BlockOnly << "\n";
    return out;
}

// The block-only flag is missing from the brief form; only Dump shows it.
void CGSvrPk_GridCreate::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (out) BriefGridShape(*this, prefix, *out);
}

// ---- CGSvrPk_GridCopy ----------------------------------------------------------------

CGSvrPk_GridCopy::CGSvrPk_GridCopy() = default;
CGSvrPk_GridCopy::CGSvrPk_GridCopy(int actionType, int actionID) : CGSvrPacket(actionType, actionID) {}

// Source comes before destination here and in BriefLog, so the two log forms read the same way.
std::ostream& CGSvrPk_GridCopy::Dump(std::ostream& out) const {
    CGSvrPacket::Dump(out);
    out << "  Source grid name      : " << m_SrcGrdName << "\n";
    out << "  Destination grid name : " << m_DstGrdName << "\n";
    return out;
}

void CGSvrPk_GridCopy::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    *out << prefix << "GRD_SRC[" << m_SrcGrdName << "]" << "\n";
    *out << prefix << "GRD_DST[" << m_DstGrdName << "]" << "\n";
}

// ---- CGSvrPk_GridList ----------------------------------------------------------------

CGSvrPk_GridList::CGSvrPk_GridList() = default;
CGSvrPk_GridList::CGSvrPk_GridList(int actionType, int actionID) : CGSvrPacket(actionType, actionID) {}

// Adds nothing to the base's lines: the root and the grid names are written by BriefLog only.
std::ostream& CGSvrPk_GridList::Dump(std::ostream& out) const { return CGSvrPacket::Dump(out); }

void CGSvrPk_GridList::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    // The root line is left out when there is no root, rather than printed with an empty value.
    if (!m_GrdRoot.empty()) *out << prefix << "ROOT: " << m_GrdRoot << "\n";
    // An empty list gets a line of its own, so the log tells "no grids" apart from a list that was
    // not logged.
    if (m_GrdList.empty()) {
        *out << prefix << "No grids found." << "\n";
        return;
    }
    // Numbering starts at 0, matching the vector index: two grids a and b print as "0. a" and "1.
    // b".
    for (std::size_t i = 0; i < m_GrdList.size(); ++i) *out << prefix << i << ". " << m_GrdList[i] << "\n";
}

// ---- CGSvrPk_BlockOp -----------------------------------------------------------------

CGSvrPk_BlockOp::CGSvrPk_BlockOp()
    : m_GrdCellType(CellTypeNotSet), m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0),
      m_CellSize(-1.0), m_BlkMinY(-1), m_BlkMaxX(-1), m_MissingINT(-1), m_MissingFLT(-1.0f),
      m_Transparency(0) {}

// The counts are those of the block, and the cell accessors use m_GrdCountX as the row stride.
// Until counts and data are filled in, every cell lookup throws, as both vectors are empty.
CGSvrPk_BlockOp::CGSvrPk_BlockOp(int actionType, int actionID)
    : CGSvrPacket(actionType, actionID), m_GrdCellType(CellTypeNotSet), m_GrdCountY(-1), m_GrdCountX(-1),
      m_CoordXLL(-1.0), m_CoordYLL(-1.0), m_CellSize(-1.0), m_BlkMinY(-1), m_BlkMaxX(-1), m_MissingINT(-1),
      m_MissingFLT(-1.0f), m_Transparency(0) {}

// Writes the shape lines itself instead of calling DumpGridShape: the labels are two characters
// wider here, so that their colons line up with the longer "Transparency" label below.
std::ostream& CGSvrPk_BlockOp::Dump(std::ostream& out) const {
    CGSvrPacket::Dump(out);
    out << "  Grid name     : " << m_GrdName << "\n";
    out << "  Cell type     : " << m_GrdCellType << "\n";
    out << "  Row count     : " << m_GrdCountY << "\n";
    out << "  Col count     : " << m_GrdCountX << "\n";
    out << "  Y lower-left  : " << m_CoordYLL << "\n";
    out << "  X lower-left  : " << m_CoordXLL << "\n";
    out << "  Cell size     : " << m_CellSize << "\n";
    out << "    BlkMinY     : " << m_BlkMinY << "\n";
    out << "    BlkMaxX     : " << m_BlkMaxX << "\n";
    out << "    MissingINT  : " << m_MissingINT << "\n";
    out << "    MissingFLT  : " << m_MissingFLT << "\n";
    out << "    Transparency: " << m_Transparency << "\n";
    out << "    BlkDataINT  : " << m_BlkDataINT.size() << " elements" << "\n";
    out << "    BlkDataFLT  : " << m_BlkDataFLT.size() << " elements" << "\n";
    return out;
}

// The start is printed from m_BlkMinY and m_BlkMaxX, the size from the two counts. With 10, 20, 3
// and 4 the line reads "BLK_DIMS[ START(R10 : C20) , SIZE(3 x 4) ]".
void CGSvrPk_BlockOp::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    *out << prefix << "GRD[" << m_GrdName << "]" << "\n";
    *out << prefix << "BLK_DIMS[ START(R" << m_BlkMinY << " : C" << m_BlkMaxX << ") , SIZE(" << m_GrdCountY
         << " x " << m_GrdCountX << ") ]" << "\n";
    *out << prefix << "BLK_CELL[ TYPE: " << m_GrdCellType << " , SIZE: " << m_CellSize << " ]" << "\n";
}

// After this call GetCellINT and GetCellFLT throw std::out_of_range for every cell, so values must
// be read out first.
void CGSvrPk_BlockOp::ClearData() {
    std::vector<int>().swap(m_BlkDataINT);
    std::vector<float>().swap(m_BlkDataFLT);
}

// Integer cells are returned as stored, missing marker included. Any other cell type,
// CellTypeNotSet too, is read from the float vector, and the lookup throws if that vector is too
// short.
int CGSvrPk_BlockOp::GetCellINT(int row, int col) const {
    if (m_GrdCellType == CellTypeINT) return m_BlkDataINT[CellIndex(row, col, m_GrdCountX, m_BlkDataINT.size())];
    const float v = m_BlkDataFLT[CellIndex(row, col, m_GrdCountX, m_BlkDataFLT.size())];
    // The marker has to be tested before the conversion, or it would turn into an ordinary number.
    // With markers -9999.0f and -1, a cell of -9999.0f returns -1; without the test it would
    // return -9999.
    if (v == m_MissingFLT) return m_MissingINT;
    // Fractions are dropped, not rounded: 2.9 gives 2 and -2.9 gives -2.
    return FloatToInt(v);
}

// Mirror of GetCellINT: here every type but CellTypeFLT is read from the integer vector. For a
// packet whose type is not set, the two accessors therefore look in different vectors.
float CGSvrPk_BlockOp::GetCellFLT(int row, int col) const {
    if (m_GrdCellType == CellTypeFLT) return m_BlkDataFLT[CellIndex(row, col, m_GrdCountX, m_BlkDataFLT.size())];
    const int v = m_BlkDataINT[CellIndex(row, col, m_GrdCountX, m_BlkDataINT.size())];
    // Compared as int, before the conversion, where the match is exact.
    if (v == m_MissingINT) return m_MissingFLT;
    // A float holds every integer only up to 2^24 in magnitude, so larger cells may be rounded:
    // 16777217 becomes 16777216.
    return static_cast<float>(v);
}

// ---- access window packets -------------------------------------------------------------

CGSvrPk_AccWndGet::CGSvrPk_AccWndGet()
    : m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0), m_CellSize(-1.0), m_BlockOnly(false) {}

// The three access window packets repeat the same field defaults, in two constructors each, so a
// change to a shared default has to be made in all six.
CGSvrPk_AccWndGet::CGSvrPk_AccWndGet(int actionType, int actionID)
    : CGSvrPacket(actionType, actionID), m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0),
      m_CellSize(-1.0), m_BlockOnly(false) {}

CGSvrPk_AccWndSet::CGSvrPk_AccWndSet()
    : m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0), m_CellSize(-1.0), m_BlockOnly(false) {}

CGSvrPk_AccWndSet::CGSvrPk_AccWndSet(int actionType, int actionID)
    : CGSvrPacket(actionType, actionID), m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0),
      m_CellSize(-1.0), m_BlockOnly(false) {}

CGSvrPk_AccWndMake::CGSvrPk_AccWndMake()
    : m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0), m_CellSize(-1.0), m_BlockOnly(false) {}

CGSvrPk_AccWndMake::CGSvrPk_AccWndMake(int actionType, int actionID)
    : CGSvrPacket(actionType, actionID), m_GrdCountY(-1), m_GrdCountX(-1), m_CoordXLL(-1.0), m_CoordYLL(-1.0),
      m_CellSize(-1.0), m_BlockOnly(false) {}

namespace {

// Shared by the three window packets, which need only have the same member names. The grid name is
// left to the callers, because the dump of CGSvrPk_AccWndMake prints none.
template <class P>
void DumpWindowTail(const P& p, std::ostream& out) {
    out << "  Row count   : " << p.m_GrdCountY << "\n";
    out << "  Col count   : " << p.m_GrdCountX << "\n";
    out << "  Y lower-left: " << p.m_CoordYLL << "\n";
    out << "  X lower-left: " << p.m_CoordXLL << "\n";
    out << "  Cell size   : " << p.m_CellSize << "\n";
    out << "  Block only  : " << p.m_BlockOnly << "\n";
}

// Differs from BriefGridShape in that the GRD_CELL line has a size but no type, as these packets'
// logs carry no cell type.
template <class P>
void BriefWindowTail(const P& p, const std::string& prefix, std::ostream& out) {
    out << prefix << "GRD_DIMS[ R" << p.m_GrdCountY << " x C" << p.m_GrdCountX << " ]" << "\n";
    out << prefix << "GRD_CELL[ SIZE: " << p.m_CellSize << " ]" << "\n";
}

}  // namespace

std::ostream& CGSvrPk_AccWndGet::Dump(std::ostream& out) const {
    CGSvrPacket::Dump(out);
    out << "  Grid name   : " << m_GrdName << "\n";
    DumpWindowTail(*this, out);
    return out;
}

// The null check must stay ahead of the helper call as well, since the helper takes a reference
// and can't test for a missing stream.
void CGSvrPk_AccWndGet::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    *out << prefix << "GRD[" << m_GrdName << "]" << "\n";
    BriefWindowTail(*this, prefix, *out);
}

// Apart from the action lines the base writes, the layout matches the dump of CGSvrPk_AccWndGet.
std::ostream& CGSvrPk_AccWndSet::Dump(std::ostream& out) const {
    CGSvrPacket::Dump(out);
    out << "  Grid name   : " << m_GrdName << "\n";
    DumpWindowTail(*this, out);
    return out;
}

void CGSvrPk_AccWndSet::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    *out << prefix << "GRD[" << m_GrdName << "]" << "\n";
    BriefWindowTail(*this, prefix, *out);
}

// Goes straight from the base's lines to the window fields, with no grid name between them.
std::ostream& CGSvrPk_AccWndMake::Dump(std::ostream& out) const {
    CGSvrPacket::Dump(out);
    DumpWindowTail(*this, out);
    return out;
}

// The entry starts at GRD_DIMS, so a reader of the log can't expect a GRD line to open every
// window packet.
void CGSvrPk_AccWndMake::BriefLog(const std::string& prefix, std::ostream* out) const {
    if (!out) return;
    BriefWindowTail(*this, prefix, *out);
}

}  // namespace grd_svr
