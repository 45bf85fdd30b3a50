// Request/response packets of the grid service.
//
// Every grid operation travels as one packet: a request (atRequest) built by the
// host side, answered by a packet of the same class and action id carrying
// atResponse and an error code. Packets are always held by
// boost::shared_ptr<CGSvrPacket>, created with boost::make_shared.
//
// Payload fields are public data members; the base fields also have accessors.
// The wire form of these classes is in GSvrWire.h.
#pragma once

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <exception>
#include <ostream>
#include <string>
#include <vector>

namespace boost {
namespace serialization {
class access;
}
}  // namespace boost

namespace grd_svr {

// ---- enumerations ------------------------------------------------------------

enum GSvrActionID {
    Unknown = 0,
    GridLoad = 2,
    GridWrite = 3,
    GridKill = 4,
    BlockLoad = 5,
    BlockWrite = 6,
    PingServer = 7,
    ErrorReport = 8,
    GridDescribe = 9,
    GridCreate = 10,
    GridList = 11,
    AccWndSet = 12,
    AccWndMake = 13,
    GridCopy = 14,
    GridServerRetire = 15,
    AccWndGet = 16,
    ClearGridCache = 17
};

enum GSvrActionType {
    atUnknown = 0,
    atRequest = 1,
    atResponse = 2
};

enum GSvrErrorCode {
    ErrNone = 1,
    ErrUnknown = -10001,
    ErrPackVersion = -10002,
    ErrPackFunction = -10003,
    ErrPackNull = -10004,
    ErrPackMalformed = -10005,
    ErrGridIOException = -10006,
    ErrGridCannotFind = -10007,
    ErrGridCannotOpen = -10008,
    ErrGridCannotRead = -10009,
    ErrGridCannotCreate = -10010,
    ErrGridCannotWrite = -10011,
    ErrGridMemAlloc = -10012,
    ErrGridNoAccessWindow = -10013,
    ErrGridAccessWindowExists = -10014,
    ErrGridBadDimensions = -10015,
    ErrGridTooBig = -10016,
    ErrGridAlreadyExists = -10017,
    ErrGridCannotCopy = -10018,
    ErrGridServerRetireBadIOMode = -10019
};

// Cell types of m_GrdCellType.
enum GSvrCellType {
    CellTypeNotSet = -1,
    CellTypeINT = 1,
    CellTypeFLT = 2
};

// The protocol signature every packet made by code carries.
extern const char* const kGSvrSignature;  // "grd_svr_v1.4"

// ---- text forms (used in dumps and logs) ---------------------------------------

// Name padded with blanks to 17 characters; "Unknown Action ID" for 1 and values
// outside 0..17.
std::string ActionIDText(int actionID);
// Name padded to 10 characters; "unknown aid_val" for other values.
std::string ActionTypeText(int actionType);
// Name padded to 28 characters; "Unknown error value" for other values (0 included).
std::string ErrorCodeText(int errorCode);

// ---- packet classes ------------------------------------------------------------

class CGSvrPacket {
public:
    // For reading from an archive only: signature "UNKNOWN", action id 0,
    // action type 0, error code ErrNone.
    CGSvrPacket();
    CGSvrPacket(int actionType, int actionID, const std::string& signature = kGSvrSignature);
    virtual ~CGSvrPacket();

    // Multi-line dump of every field; returns `out`.
    virtual std::ostream& Dump(std::ostream& out) const;
    // Short log, one line per item, each line starting with `prefix`; nothing when
    // `out` is null.
    virtual void BriefLog(const std::string& prefix, std::ostream* out) const;
    // Empties the cell-data vectors (block and whole-grid packets only).
    virtual void ClearData();

    std::string GetSignature() const { return m_Signature; }
    std::string GetHostName() const { return m_HostName; }
    int GetActionID() const { return m_ActionID; }
    int GetActionType() const { return m_ActionType; }
    int GetErrorCode() const { return m_ErrorCode; }
    void SetHostName(const std::string& hostName) { m_HostName = hostName; }
    void SetActionType(int actionType) { m_ActionType = actionType; }
    void SetErrorCode(int errorCode) { m_ErrorCode = errorCode; }

    std::string m_Signature;
    std::string m_HostName;
    int m_ActionID;    // GSvrActionID; never changed after construction
    int m_ActionType;  // GSvrActionType
    int m_ErrorCode;   // GSvrErrorCode

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_PingServer : public CGSvrPacket {
public:
    CGSvrPk_PingServer();
    explicit CGSvrPk_PingServer(int actionType);

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_GridServerRetire : public CGSvrPacket {
public:
    CGSvrPk_GridServerRetire();
    explicit CGSvrPk_GridServerRetire(int actionType);

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_ClearGridCache : public CGSvrPacket {
public:
    CGSvrPk_ClearGridCache();
    explicit CGSvrPk_ClearGridCache(int actionType);

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_GridDescribe : public CGSvrPacket {
public:
    CGSvrPk_GridDescribe();
    CGSvrPk_GridDescribe(int actionType, int actionID);  // callers pass GridDescribe

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

    std::string m_GrdName;
    int m_GrdCellType;  // GSvrCellType
    int m_GrdCountY;    // rows
    int m_GrdCountX;    // columns
    double m_CoordXLL;
    double m_CoordYLL;
    double m_CellSize;
    double m_StatMin;
    double m_StatMax;
    double m_StatMean;
    double m_StatStdDev;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_GridKill : public CGSvrPk_GridDescribe {
public:
    CGSvrPk_GridKill();
    explicit CGSvrPk_GridKill(int actionType);

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_GridOp : public CGSvrPk_GridDescribe {
public:
    CGSvrPk_GridOp();
    CGSvrPk_GridOp(int actionType, int actionID);  // GridLoad or GridWrite

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;
    void ClearData() override;

    int m_MissingINT;
    float m_MissingFLT;
    std::vector<int> m_GrdDataINT;    // all cells, row by row
    std::vector<float> m_GrdDataFLT;  // all cells, row by row

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_GridCreate : public CGSvrPacket {
public:
    CGSvrPk_GridCreate();
    CGSvrPk_GridCreate(int actionType, int actionID);  // callers pass GridCreate

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

    std::string m_GrdName;
    int m_GrdCellType;
    int m_GrdCountY;
    int m_GrdCountX;
    double m_CoordXLL;
    double m_CoordYLL;
    double m_CellSize;
    bool m_BlockOnly;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_GridCopy : public CGSvrPacket {
public:
    CGSvrPk_GridCopy();
    CGSvrPk_GridCopy(int actionType, int actionID);  // callers pass GridCopy

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

    std::string m_SrcGrdName;
    std::string m_DstGrdName;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_GridList : public CGSvrPacket {
public:
    CGSvrPk_GridList();
    CGSvrPk_GridList(int actionType, int actionID);  // callers pass GridList

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

    std::string m_GrdRoot;               // folder whose grids are listed
    std::vector<std::string> m_GrdList;  // grid names found

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_BlockOp : public CGSvrPacket {
public:
    CGSvrPk_BlockOp();
    CGSvrPk_BlockOp(int actionType, int actionID);  // BlockLoad or BlockWrite

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;
    void ClearData() override;

    // Cell (row, col) of the block, index row * m_GrdCountX + col, converted to the
    // asked type with missing-value translation. Throws std::out_of_range when the
    // index lies outside the data vector it reads.
    int GetCellINT(int row, int col) const;
    float GetCellFLT(int row, int col) const;

    std::string m_GrdName;
    int m_GrdCellType;
    int m_GrdCountY;  // rows in the block
    int m_GrdCountX;  // columns in the block
    double m_CoordXLL;
    double m_CoordYLL;
    double m_CellSize;
    int m_BlkMinY;  // 0-based grid row of the block's first row
    int m_BlkMaxX;  // 0-based grid column of the block's first column
    int m_MissingINT;
    float m_MissingFLT;
    int m_Transparency;  // 0, 1 or 2
    std::vector<int> m_BlkDataINT;    // row-major block cells
    std::vector<float> m_BlkDataFLT;  // row-major block cells

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_AccWndGet : public CGSvrPacket {
public:
    CGSvrPk_AccWndGet();
    CGSvrPk_AccWndGet(int actionType, int actionID);  // callers pass AccWndGet

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

    std::string m_GrdName;
    int m_GrdCountY;
    int m_GrdCountX;
    double m_CoordXLL;
    double m_CoordYLL;
    double m_CellSize;
    bool m_BlockOnly;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_AccWndSet : public CGSvrPacket {
public:
    CGSvrPk_AccWndSet();
    CGSvrPk_AccWndSet(int actionType, int actionID);  // callers pass AccWndSet

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

    std::string m_GrdName;
    int m_GrdCountY;
    int m_GrdCountX;
    double m_CoordXLL;
    double m_CoordYLL;
    double m_CellSize;
    bool m_BlockOnly;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

class CGSvrPk_AccWndMake : public CGSvrPacket {
public:
    CGSvrPk_AccWndMake();
    CGSvrPk_AccWndMake(int actionType, int actionID);  // callers pass AccWndMake

    std::ostream& Dump(std::ostream& out) const override;
    void BriefLog(const std::string& prefix, std::ostream* out) const override;

    int m_GrdCountY;
    int m_GrdCountX;
    double m_CoordXLL;
    double m_CoordYLL;
    double m_CellSize;
    bool m_BlockOnly;

private:
    friend class boost::serialization::access;
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

// ---- typed check ---------------------------------------------------------------

// The typed check's two explanations:
// "Malformed packet, expecting ActionType = atResponse [<expected>] got [<actual>]\n"
// (the text names atResponse whichever type was expected) and
// "Mismatched packet type for action id [<id>]\n".
std::string MalformedPacketText(int expectedType, int actualType);
std::string MismatchedPacketText(int actionID);

// Returns the packet as a T*, or null:
// - empty pointer: null, errorText untouched;
// - action type differs from expectedType: null, errorText set to the malformed
//   text;
// - otherwise the dynamic_cast result (null when the class does not fit, errorText
//   cleared either way);
// - an exception on the way: null, errorText set to the mismatched text.
// The pointer is valid only while a shared owner of the packet lives. Never throws.
template <class T>
T* GSvrPacketCast(const boost::shared_ptr<CGSvrPacket>& packet, int expectedType,
                  std::string& errorText) {
    if (!packet) return nullptr;
    try {
        if (packet->GetActionType() != expectedType) {
            errorText = MalformedPacketText(expectedType, packet->GetActionType());
            return nullptr;
        }
        T* typed = dynamic_cast<T*>(packet.get());
        errorText.clear();
        return typed;
    } catch (...) {
        try {
            errorText = MismatchedPacketText(packet->GetActionID());
        } catch (...) {
        }
        return nullptr;
    }
}

}  // namespace grd_svr
