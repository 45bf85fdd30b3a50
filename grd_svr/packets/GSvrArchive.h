// The binary archive pair of the wire: Boost's binary archive with the 32-bit
// layout the grid server peers were built with.
//
// The header is written and checked here (the archives are opened with
// no_header): 4-byte signature length, "serialization::archive", library
// version 9 as two bytes, the sizes of int, long, float and double (4, 4, 4, 8)
// and the int 1 for byte order. String lengths and collection counts are 4 bytes.
// Everything else (class export, polymorphic pointers, shared_ptr tracking,
// class and object ids) is Boost's own, read at library version 9.
//
// The reader faces the network: it checks every length and count against the
// bytes left before Boost allocates for it, every class id against the classes
// the archive has announced, every class key against the packet classes, and
// every bool and tracking byte for 0 or 1, every object id for the next new one
// (no back-references: a body holds each object once). A failed check throws
// boost::archive::archive_exception.
#pragma once

#include <boost/archive/basic_binary_iarchive.hpp>
#include <boost/archive/basic_binary_iprimitive.hpp>
#include <boost/archive/basic_binary_oarchive.hpp>
#include <boost/archive/basic_binary_oprimitive.hpp>
#include <boost/archive/binary_iarchive_impl.hpp>
#include <boost/archive/binary_oarchive_impl.hpp>
#include <boost/archive/detail/register_archive.hpp>
#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/vector.hpp>

#include "grd_svr/packets/GSvrLargePages.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <streambuf>
#include <string>
#include <type_traits>
#include <vector>

namespace grd_svr {
namespace wire {

constexpr std::uint16_t kLibraryVersion = 9;
extern const char* const kArchiveSignature;  // "serialization::archive"

// The stream buffer a body is read from: it tells the archive how many bytes of
// the body are left, so that no length or count can ask for more.
class CBodyInBuf : public std::streambuf {
public:
    virtual std::size_t Left() const = 0;
};

// A read-only stream buffer over bytes the caller keeps alive.
class CMemoryInBuf : public CBodyInBuf {
public:
    CMemoryInBuf(const char* data, std::size_t size);
    std::size_t Left() const override { return static_cast<std::size_t>(egptr() - gptr()); }

protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override;
};

// A stream buffer appending to a std::string, or only counting when none is given.
class CStringOutBuf : public std::streambuf {
public:
    explicit CStringOutBuf(std::string* target) : m_Target(target) {}
    std::size_t Count() const { return m_Count; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int_type overflow(int_type c) override;

private:
    std::string* m_Target;
    std::size_t m_Count = 0;
};

class CGSvrOArchive
    : public boost::archive::binary_oarchive_impl<CGSvrOArchive, char, std::char_traits<char>> {
    typedef boost::archive::binary_oarchive_impl<CGSvrOArchive, char, std::char_traits<char>> base;
    typedef boost::archive::basic_binary_oprimitive<CGSvrOArchive, char, std::char_traits<char>> primitive;
    friend class boost::archive::detail::interface_oarchive<CGSvrOArchive>;
    friend class boost::archive::basic_binary_oarchive<CGSvrOArchive>;
    friend class boost::archive::basic_binary_oprimitive<CGSvrOArchive, char, std::char_traits<char>>;
    friend class boost::archive::save_access;

public:
    // Writes the archive header at once.
    explicit CGSvrOArchive(std::streambuf& sb);

protected:
    using primitive::save;
    void save(const std::string& s);  // 4-byte length, then the bytes

    template <class T>
    void save_override(const T& t) {
        base::save_override(t);
    }
    void save_override(const boost::serialization::collection_size_type& t);

private:
    void SaveLength(std::size_t n);
};

class CGSvrIArchive
    : public boost::archive::binary_iarchive_impl<CGSvrIArchive, char, std::char_traits<char>> {
    typedef boost::archive::binary_iarchive_impl<CGSvrIArchive, char, std::char_traits<char>> base;
    typedef boost::archive::basic_binary_iprimitive<CGSvrIArchive, char, std::char_traits<char>> primitive;
    friend class boost::archive::detail::interface_iarchive<CGSvrIArchive>;
    friend class boost::archive::basic_binary_iarchive<CGSvrIArchive>;
    friend class boost::archive::basic_binary_iprimitive<CGSvrIArchive, char, std::char_traits<char>>;
    friend class boost::archive::load_access;

public:
    // Reads and checks the archive header at once; throws archive_exception when
    // it is not a version 1..9 archive of the 32-bit little-endian layout.
    explicit CGSvrIArchive(CBodyInBuf& sb);

    // Boost's class registrations pass through these two (they hide the base's),
    // so the reader knows the class table Boost will index with a class id.
    void register_basic_serializer(const boost::archive::detail::basic_iserializer& bis);
    void load_object(void* t, const boost::archive::detail::basic_iserializer& bis);
    // Boost creates the object a pointer points to before reading it and does not
    // free it when the read fails; the reader does.
    const boost::archive::detail::basic_pointer_iserializer* load_pointer(
        void*& t, const boost::archive::detail::basic_pointer_iserializer* bpis_ptr,
        const boost::archive::detail::basic_pointer_iserializer* (*finder)(
            const boost::serialization::extended_type_info& eti));

protected:
    using primitive::load;
    void load(std::string& s);  // 4-byte length, checked against the bytes left
    void load(bool& b);         // one byte, 0 or 1

    template <class T>
    void load_override(T& t) {
        base::load_override(t);
    }
    void load_override(boost::serialization::collection_size_type& t);
    void load_override(boost::archive::class_id_type& t);
    void load_override(boost::archive::class_id_reference_type& t);
    void load_override(boost::archive::class_name_type& t);
    void load_override(boost::archive::tracking_type& t);
    void load_override(boost::archive::object_id_type& t);

private:
    std::uint32_t LoadLength();
    CBodyInBuf& m_In;
    // The classes registered with Boost so far, in Boost's terms: the class id an
    // archive may announce next is their count, an older id is below it.
    std::set<const boost::serialization::extended_type_info*> m_Classes;
    // Set while Boost reads a pointer: the next object loaded is the one it created.
    bool m_PointerTarget = false;
    // The object id the next tracked object must carry. A packet body holds every
    // object once, so each id is a new one, counted from 0; Boost would resolve a
    // smaller id to whatever object it names, of any class.
    std::uint32_t m_NextObjectId = 0;
};

// Vectors of strings are read item by item: Boost's own loader reserves the
// announced count up front, at the size of a std::string per item.
template <class Allocator>
void load(CGSvrIArchive& ar, std::vector<std::string, Allocator>& t, const unsigned int) {
    boost::serialization::collection_size_type count;
    ar >> count;
    boost::serialization::item_version_type itemVersion(0);
    if (boost::serialization::library_version_type(3) < ar.get_library_version()) ar >> itemVersion;
    t.clear();
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        std::string s;
        ar >> s;
        t.push_back(std::move(s));
    }
}

// Vectors of cells are read into storage made for them at once: the count is
// checked, room for the cells reserved (large runs on huge pages, so that a grid's
// cells do not take a page fault every 4 kB), then the bytes read straight into it.
// The bytes read are Boost's for an array-optimised vector: the count, at library
// versions 4 and 5 an item version, then the elements.
template <class T, class Allocator>
typename std::enable_if<std::is_arithmetic<T>::value && !std::is_same<T, bool>::value>::type load(
    CGSvrIArchive& ar, std::vector<T, Allocator>& t, const unsigned int) {
    boost::serialization::collection_size_type count;
    ar >> count;
    if (BOOST_SERIALIZATION_VECTOR_VERSIONED(ar.get_library_version())) {
        unsigned int itemVersion = 0;
        ar >> itemVersion;
    }
    const std::size_t n = static_cast<std::size_t>(count);
    std::vector<T, Allocator>().swap(t);
    t.reserve(n);
    AdviseLargePages(t.data(), n * sizeof(T));
    // Sized and read 1 MB at a time: the fresh pages are faulted in and zeroed a
    // step ahead of the bytes that overwrite them, while the sender goes on sending,
    // rather than all before the first cell is read.
    constexpr std::size_t kStep = (std::size_t(1) << 20) / sizeof(T);
    for (std::size_t done = 0; done < n;) {
        const std::size_t k = std::min(kStep, n - done);
        t.resize(done + k);  // within the capacity: the storage stays where it is
        ar.load_binary(t.data() + done, k * sizeof(T));
        done += k;
    }
}

}  // namespace wire
}  // namespace grd_svr

BOOST_SERIALIZATION_REGISTER_ARCHIVE(grd_svr::wire::CGSvrOArchive)
BOOST_SERIALIZATION_REGISTER_ARCHIVE(grd_svr::wire::CGSvrIArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(grd_svr::wire::CGSvrOArchive)
BOOST_SERIALIZATION_USE_ARRAY_OPTIMIZATION(grd_svr::wire::CGSvrIArchive)
