// Serialisation of the packet classes: members in wire order (x before y), class
// version 0, every class exported under its fully qualified name.
//
// Included by the wire encoding and by tools that read or write packets with other
// Boost archives; include the archive headers before this one in a file that also
// expands GSVR_EXPORT_IMPLEMENT_PACKETS().
#pragma once

#include "grd_svr/packets/GSvrPackets.h"

#include <boost/serialization/base_object.hpp>
#include <boost/serialization/export.hpp>
#include <boost/serialization/shared_ptr.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <boost/serialization/version.hpp>

namespace grd_svr {

// Each serialize template here serves both directions, because ar& writes with an output archive
// and reads with an input one, so the statement order is the wire order for both ends. A derived
// class passes its direct base to the archive first and then adds its own fields. The class table
// near the end feeds the key and version registrations, through which a body holding a pointer to
// CGSvrPacket is restored as the derived class that was sent. Moving, adding or dropping a field
// changes the wire form.
template <class Archive>
void CGSvrPacket::serialize(Archive& ar, const unsigned int) {
    ar& m_Signature;
    ar& m_HostName;
    // Loading overwrites the id that the default constructor set. The class of a loaded packet
    // comes from the archive's class key, not from this number.
    ar& m_ActionID;
    ar& m_ActionType;
    ar& m_ErrorCode;
}

template <class Archive>
void CGSvrPk_PingServer::serialize(Archive& ar, const unsigned int) {
    // Needed even though the class adds no fields: base_object also registers the derived-to-base
    // relation that Boost uses when the packet travels through a CGSvrPacket pointer.
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
}

template <class Archive>
void CGSvrPk_GridServerRetire::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
}

template <class Archive>
void CGSvrPk_ClearGridCache::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
}

template <class Archive>
void CGSvrPk_GridDescribe::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    ar& m_GrdName;
    ar& m_GrdCellType;
    // Rows go before columns here, while the corner below goes x before y. A grid of 3 rows and 5
    // columns sends 3, then 5. Swapping two neighbours of equal type would still decode, but with
    // exchanged values.
    ar& m_GrdCountY;
    ar& m_GrdCountX;
    ar& m_CoordXLL;
    ar& m_CoordYLL;
    ar& m_CellSize;
    // The statistics travel in requests as well as responses, since nothing here branches on the
    // action type.
    ar& m_StatMin;
    ar& m_StatMax;
    ar& m_StatMean;
    ar& m_StatStdDev;
}

template <class Archive>
void CGSvrPk_GridKill::serialize(Archive& ar, const unsigned int) {
    // The direct base must be named: passing CGSvrPacket instead would leave out the grid name,
    // geometry and statistics.
    ar& boost::serialization::base_object<CGSvrPk_GridDescribe>(*this);
}

template <class Archive>
void CGSvrPk_GridOp::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPk_GridDescribe>(*this);
    ar& m_MissingINT;
    ar& m_MissingFLT;
    // Both vectors are sent whatever the cell type, so the layout stays fixed and an empty one
    // still takes its place. Each carries its own length, which is not compared here with rows
    // times columns.
    ar& m_GrdDataINT;
    ar& m_GrdDataFLT;
}

template <class Archive>
void CGSvrPk_GridCreate::serialize(Archive& ar, const unsigned int) {
    // The fields repeat those of CGSvrPk_GridDescribe up to the cell size, but the base is
    // CGSvrPacket, so a field added there does not appear here.
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    ar& m_GrdName;
    ar& m_GrdCellType;
    ar& m_GrdCountY;
    ar& m_GrdCountX;
    ar& m_CoordXLL;
    ar& m_CoordYLL;
    ar& m_CellSize;
    ar& m_BlockOnly;
}

template <class Archive>
void CGSvrPk_GridCopy::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    // Source first: both are strings, so a swapped order would decode without error and reverse
    // the copy.
    ar& m_SrcGrdName;
    ar& m_DstGrdName;
}

template <class Archive>
void CGSvrPk_GridList::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    ar& m_GrdRoot;
    ar& m_GrdList;
}

template <class Archive>
void CGSvrPk_BlockOp::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    ar& m_GrdName;
    ar& m_GrdCellType;
    ar& m_GrdCountY;
    ar& m_GrdCountX;
    ar& m_CoordXLL;
    ar& m_CoordYLL;
    ar& m_CellSize;
    // Row first, then column. With m_BlkMinY 10 and m_GrdCountY 3, the block covers grid rows 10
    // to 12.
    ar& m_BlkMinY;
    ar& m_BlkMaxX;
    ar& m_MissingINT;
    ar& m_MissingFLT;
    ar& m_Transparency;
    ar& m_BlkDataINT;
    ar& m_BlkDataFLT;
}

template <class Archive>
void CGSvrPk_AccWndGet::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    ar& m_GrdName;
    ar& m_GrdCountY;
    ar& m_GrdCountX;
    ar& m_CoordXLL;
    ar& m_CoordYLL;
    ar& m_CellSize;
    ar& m_BlockOnly;
}

template <class Archive>
void CGSvrPk_AccWndSet::serialize(Archive& ar, const unsigned int) {
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    ar& m_GrdName;
    ar& m_GrdCountY;
    ar& m_GrdCountX;
    ar& m_CoordXLL;
    ar& m_CoordYLL;
    ar& m_CellSize;
    ar& m_BlockOnly;
}

template <class Archive>
void CGSvrPk_AccWndMake::serialize(Archive& ar, const unsigned int) {
    // Unlike the Get and Set forms, this one has no grid name, so the row count directly follows
    // the base part.
    ar& boost::serialization::base_object<CGSvrPacket>(*this);
    ar& m_GrdCountY;
    ar& m_GrdCountX;
    ar& m_CoordXLL;
    ar& m_CoordYLL;
    ar& m_CellSize;
    ar& m_BlockOnly;
}

// The registered class keys, in one table for the exports and the reader's check.
#define GSVR_PACKET_CLASSES(X)                                  \
    X(CGSvrPacket)                                              \
    X(CGSvrPk_PingServer)                                       \
    X(CGSvrPk_GridServerRetire)                                 \
    X(CGSvrPk_ClearGridCache)                                   \
    X(CGSvrPk_GridDescribe)                                     \
    X(CGSvrPk_GridKill)                                         \
    X(CGSvrPk_GridOp)                                           \
    X(CGSvrPk_GridCreate)                                       \
    X(CGSvrPk_GridCopy)                                         \
    X(CGSvrPk_GridList)                                         \
    X(CGSvrPk_BlockOp)                                          \
    X(CGSvrPk_AccWndGet)                                        \
    X(CGSvrPk_AccWndSet)                                        \
    X(CGSvrPk_AccWndMake)

}  // namespace grd_svr

// The key is built from the class name, for example grd_svr::CGSvrPk_GridOp, so renaming a class
// changes what peers must recognise.
#define GSVR_EXPORT_KEY_ONE(C) BOOST_CLASS_EXPORT_KEY2(grd_svr::C, "grd_svr::" #C)
// The serialize functions ignore their version argument, so raising this number alone would not
// make them read an older layout.
#define GSVR_VERSION_ONE(C) BOOST_CLASS_VERSION(grd_svr::C, 0)
// Expanded outside grd_svr because the Boost macros open namespace boost themselves.
GSVR_PACKET_CLASSES(GSVR_EXPORT_KEY_ONE)
GSVR_PACKET_CLASSES(GSVR_VERSION_ONE)

// Expands the exports in the one file that instantiates the archives.
#define GSVR_EXPORT_IMPLEMENT_ONE(C) BOOST_CLASS_EXPORT_IMPLEMENT(grd_svr::C)
#define GSVR_EXPORT_IMPLEMENT_PACKETS() GSVR_PACKET_CLASSES(GSVR_EXPORT_IMPLEMENT_ONE)
