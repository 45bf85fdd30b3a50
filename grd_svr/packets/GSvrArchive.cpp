// The 32-bit-layout binary archive pair of the wire.
#include "grd_svr/packets/GSvrArchive.h"

#include "grd_svr/packets/GSvrSerialize.h"

#include <boost/archive/archive_exception.hpp>
#include <boost/archive/impl/archive_serializer_map.ipp>
#include <boost/archive/impl/basic_binary_iprimitive.ipp>
#include <boost/archive/impl/basic_binary_oprimitive.ipp>

#include <cstdint>
#include <cstring>
#include <limits>

namespace grd_svr {
namespace wire {

const char* const kArchiveSignature = "serialization::archive";

namespace {

using boost::archive::archive_exception;

[[noreturn]] void Refuse(archive_exception::exception_code code, const char* what = nullptr) {
    boost::serialization::throw_exception(archive_exception(code, what));
}

// The keys of the packet classes, the only classes a body may name.
bool IsPacketKey(const char* key) {
#define GSVR_KEY_MATCH(C) \
    if (std::strcmp(key, "grd_svr::" #C) == 0) return true;
    GSVR_PACKET_CLASSES(GSVR_KEY_MATCH)
#undef GSVR_KEY_MATCH
    return false;
}

// Little-endian 4-byte and 2-byte values, whatever the host order.
void PutU32(std::streambuf& sb, std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    if (sb.sputn(reinterpret_cast<const char*>(b), 4) != 4) Refuse(archive_exception::output_stream_error);
}

}  // namespace

// ---- stream buffers ------------------------------------------------------------------

CMemoryInBuf::CMemoryInBuf(const char* data, std::size_t size) {
    // The get area is only read; std::streambuf wants non-const pointers.
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
}

std::streamsize CMemoryInBuf::xsgetn(char* s, std::streamsize n) {
    const std::streamsize left = egptr() - gptr();
    if (n > left) n = left;
    if (n > 0) {
        std::memcpy(s, gptr(), static_cast<std::size_t>(n));
        setg(eback(), gptr() + n, egptr());
    }
    return n < 0 ? 0 : n;
}

std::streamsize CStringOutBuf::xsputn(const char* s, std::streamsize n) {
    if (n <= 0) return 0;
    if (m_Target) m_Target->append(s, static_cast<std::size_t>(n));
    m_Count += static_cast<std::size_t>(n);
    return n;
}

CStringOutBuf::int_type CStringOutBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

// ---- writer --------------------------------------------------------------------------

CGSvrOArchive::CGSvrOArchive(std::streambuf& sb)
    : base(sb, boost::archive::no_header | boost::archive::no_codecvt) {
    const std::size_t sigLen = std::strlen(kArchiveSignature);
    PutU32(sb, static_cast<std::uint32_t>(sigLen));
    if (sb.sputn(kArchiveSignature, static_cast<std::streamsize>(sigLen)) != static_cast<std::streamsize>(sigLen))
        Refuse(archive_exception::output_stream_error);
    const unsigned char version[2] = {static_cast<unsigned char>(kLibraryVersion & 0xff),
                                      static_cast<unsigned char>(kLibraryVersion >> 8)};
    const unsigned char sizes[4] = {4, 4, 4, 8};  // int, long, float, double of the peers
    if (sb.sputn(reinterpret_cast<const char*>(version), 2) != 2 ||
        sb.sputn(reinterpret_cast<const char*>(sizes), 4) != 4)
        Refuse(archive_exception::output_stream_error);
    PutU32(sb, 1);  // byte order mark: the int 1
}

void CGSvrOArchive::SaveLength(std::size_t n) {
    if (n > std::numeric_limits<std::uint32_t>::max())
        Refuse(archive_exception::output_stream_error, "length over 32 bits");
    PutU32(this->m_sb, static_cast<std::uint32_t>(n));
}

void CGSvrOArchive::save(const std::string& s) {
    SaveLength(s.size());
    if (!s.empty()) this->save_binary(s.data(), s.size());
}

void CGSvrOArchive::save_override(const boost::serialization::collection_size_type& t) {
    SaveLength(static_cast<std::size_t>(t));
}

// ---- reader --------------------------------------------------------------------------

CGSvrIArchive::CGSvrIArchive(CBodyInBuf& sb)
    : base(sb, boost::archive::no_header | boost::archive::no_codecvt), m_In(sb) {
    const std::uint32_t sigLen = LoadLength();
    const std::size_t expected = std::strlen(kArchiveSignature);
    if (sigLen != expected) Refuse(archive_exception::invalid_signature);
    char sig[32];
    this->load_binary(sig, expected);
    if (std::memcmp(sig, kArchiveSignature, expected) != 0) Refuse(archive_exception::invalid_signature);

    unsigned char v[2];
    this->load_binary(v, 2);
    const unsigned version = v[0] | (unsigned(v[1]) << 8);
    if (version == 0 || version > kLibraryVersion) Refuse(archive_exception::unsupported_version);

    unsigned char sizes[4];
    this->load_binary(sizes, 4);
    if (sizes[0] != 4) Refuse(archive_exception::incompatible_native_format, "size of int");
    if (sizes[1] != 4) Refuse(archive_exception::incompatible_native_format, "size of long");
    if (sizes[2] != 4) Refuse(archive_exception::incompatible_native_format, "size of float");
    if (sizes[3] != 8) Refuse(archive_exception::incompatible_native_format, "size of double");
    unsigned char order[4];
    this->load_binary(order, 4);
    if (order[0] != 1 || order[1] != 0 || order[2] != 0 || order[3] != 0)
        Refuse(archive_exception::incompatible_native_format, "endian setting");

    boost::archive::detail::basic_iarchive::set_library_version(
        boost::serialization::library_version_type(version));
}

std::uint32_t CGSvrIArchive::LoadLength() {
    unsigned char b[4];
    this->load_binary(b, 4);
    return std::uint32_t(b[0]) | (std::uint32_t(b[1]) << 8) | (std::uint32_t(b[2]) << 16) |
           (std::uint32_t(b[3]) << 24);
}

void CGSvrIArchive::load(std::string& s) {
    const std::uint32_t n = LoadLength();
    if (n > m_In.Left()) Refuse(archive_exception::input_stream_error, "string longer than the data left");
    s.resize(n);
    if (n > 0) this->load_binary(&s[0], n);
}

void CGSvrIArchive::load(bool& b) {
    unsigned char c = 0;
    this->load_binary(&c, 1);
    if (c > 1) Refuse(archive_exception::input_stream_error, "bool neither 0 nor 1");
    b = (c == 1);
}

void CGSvrIArchive::load_override(boost::serialization::collection_size_type& t) {
    const std::uint32_t n = LoadLength();
    // Every item of every collection in a packet takes at least 4 bytes (an int,
    // a float, or a string's length), so a larger count cannot be genuine; this
    // keeps Boost from allocating for counts the body cannot hold.
    if (n > m_In.Left() / 4) Refuse(archive_exception::input_stream_error, "count larger than the data left");
    t = boost::serialization::collection_size_type(n);
}

void CGSvrIArchive::load_override(boost::archive::class_id_type& t) {
    boost::int_least16_t x = 0;
    this->load_binary(&x, sizeof(x));
    // -1 marks a null pointer; otherwise the id names a class already announced or
    // the next new one. Boost indexes its class table with it unchecked.
    if (x < -1 || x > static_cast<int>(m_Classes.size())) Refuse(archive_exception::unregistered_class, "class id out of range");
    t = boost::archive::class_id_type(x);
}

void CGSvrIArchive::load_override(boost::archive::class_id_reference_type& t) {
    load_override(static_cast<boost::archive::class_id_type&>(t));
}

void CGSvrIArchive::register_basic_serializer(const boost::archive::detail::basic_iserializer& bis) {
    m_Classes.insert(&bis.get_eti());
    boost::archive::detail::basic_iarchive::register_basic_serializer(bis);
}

void CGSvrIArchive::load_object(void* t, const boost::archive::detail::basic_iserializer& bis) {
    m_Classes.insert(&bis.get_eti());
    if (!m_PointerTarget) {
        boost::archive::detail::basic_iarchive::load_object(t, bis);
        return;
    }
    // The object Boost has just created for a pointer: nobody owns it until the
    // pointer read completes, so a failing read must free it here.
    m_PointerTarget = false;
    try {
        boost::archive::detail::basic_iarchive::load_object(t, bis);
    } catch (...) {
        bis.destroy(t);
        throw;
    }
}

const boost::archive::detail::basic_pointer_iserializer* CGSvrIArchive::load_pointer(
    void*& t, const boost::archive::detail::basic_pointer_iserializer* bpis_ptr,
    const boost::archive::detail::basic_pointer_iserializer* (*finder)(
        const boost::serialization::extended_type_info& eti)) {
    m_PointerTarget = true;
    try {
        const auto* result = boost::archive::detail::basic_iarchive::load_pointer(t, bpis_ptr, finder);
        m_PointerTarget = false;
        return result;
    } catch (...) {
        m_PointerTarget = false;
        throw;
    }
}

void CGSvrIArchive::load_override(boost::archive::class_name_type& t) {
    std::string cn;
    load(cn);
    if (cn.size() > BOOST_SERIALIZATION_MAX_KEY_SIZE - 1) Refuse(archive_exception::invalid_class_name);
    std::memcpy(t.t, cn.data(), cn.size());
    t.t[cn.size()] = '\0';
    // A class name follows only a new class id. It must name a packet class that
    // is not registered yet: Boost files the new class under the id it read and
    // would write past its table if the class were already known.
    if (!IsPacketKey(t.t)) Refuse(archive_exception::unregistered_class, "not a packet class");
    const boost::serialization::extended_type_info* eti = boost::serialization::extended_type_info::find(t.t);
    if (!eti || !m_Classes.insert(eti).second)
        Refuse(archive_exception::unregistered_class, "class announced twice");
}

void CGSvrIArchive::load_override(boost::archive::tracking_type& t) {
    unsigned char c = 0;
    this->load_binary(&c, 1);
    if (c > 1) Refuse(archive_exception::input_stream_error, "tracking neither 0 nor 1");
    t = boost::archive::tracking_type(c == 1);
}

void CGSvrIArchive::load_override(boost::archive::object_id_type& t) {
    const std::uint32_t id = LoadLength();
    // Boost takes an id below the count of objects read as a reference to that
    // object and hands its address to the pointer being read whatever its class;
    // an id above the count it files as new. Neither occurs in a packet body.
    if (id != m_NextObjectId) Refuse(archive_exception::input_stream_error, "object id out of sequence");
    ++m_NextObjectId;
    t = boost::archive::object_id_type(id);
}

}  // namespace wire
}  // namespace grd_svr

// Boost's archive templates, instantiated for the two wire archives member by
// member: the stock string members would bring back 8-byte lengths.
namespace boost {
namespace archive {

namespace detail {
template class archive_serializer_map<grd_svr::wire::CGSvrOArchive>;
template class archive_serializer_map<grd_svr::wire::CGSvrIArchive>;
}  // namespace detail

template basic_binary_oprimitive<grd_svr::wire::CGSvrOArchive, char, std::char_traits<char>>::basic_binary_oprimitive(
    std::basic_streambuf<char, std::char_traits<char>>& sb, bool no_codecvt);
template basic_binary_oprimitive<grd_svr::wire::CGSvrOArchive, char,
                                 std::char_traits<char>>::~basic_binary_oprimitive();
template basic_binary_iprimitive<grd_svr::wire::CGSvrIArchive, char, std::char_traits<char>>::basic_binary_iprimitive(
    std::basic_streambuf<char, std::char_traits<char>>& sb, bool no_codecvt);
template basic_binary_iprimitive<grd_svr::wire::CGSvrIArchive, char,
                                 std::char_traits<char>>::~basic_binary_iprimitive();

}  // namespace archive
}  // namespace boost
