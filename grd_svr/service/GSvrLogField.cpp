/*
 * LogField turns one outside string into bounded, single-line text, and CapSummary bounds a whole
 * multi-line summary. CLoggedNames applies LogField to the name fields inside a packet by swapping
 * cleaned copies in, and its destructor swaps the originals back. It holds raw pointers to those
 * fields, so the packet must outlive it.
 */
#include "grd_svr/service/GSvrLogField.h"

#include <cstdio>

#include "grd_svr/packets/GSvrPackets.h"

namespace grd_svr {

namespace {

// Bytes from 0x80 up are not counted as control characters, so UTF-8 names pass through unchanged.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool NeedsCleaning(const std::string& text, std::size_t limit) {
    if (text.size() > limit) return true;
    for (unsigned char c : text)
        if (IsControl(c)) return true;
    return false;
}

void AppendEscaped(std::string& out, const char* begin, const char* end) {
    for (const char* p = begin; p != end; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!IsControl(c)) {
            out += *p;
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                // Five bytes hold the backslash, the x, two hex digits and the terminating null:
                // 0x1B becomes \x1B.
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            }
        }
    }
}

}  // namespace

std::string LogField(const std::string& text, std::size_t limit) {
    if (!NeedsCleaning(text, limit)) return text;
    std::string out;
    // The limit counts input characters before escaping. 1024 control bytes can therefore grow to
    // 4096 characters of output, plus the length note.
    const std::size_t kept = text.size() > limit ? limit : text.size();
    out.reserve(kept + 32);
    AppendEscaped(out, text.data(), text.data() + kept);
    if (kept < text.size()) out += "...[" + std::to_string(text.size()) + " characters]";
    return out;
}

std::string CapSummary(const std::string& summary, const std::string& prefix) {
    if (summary.size() <= kMaxLoggedSummary) return summary;
    // The search starts at index 65535, so a newline there still keeps exactly 65536 characters.
    // With no newline in range the cut is 0 and only the note is returned.
    std::size_t cut = summary.rfind('\n', kMaxLoggedSummary - 1);
    cut = cut == std::string::npos ? 0 : cut + 1;
    return summary.substr(0, cut) + prefix + "...[" + std::to_string(summary.size() - cut) +
           " more characters not logged]\n";
}

CLoggedNames::CLoggedNames(CGSvrPacket& packet) {
    if (auto* p = dynamic_cast<CGSvrPk_GridDescribe*>(&packet)) Clean(p->m_GrdName);  // kill, load, write too
    if (auto* p = dynamic_cast<CGSvrPk_GridCreate*>(&packet)) Clean(p->m_GrdName);
    if (auto* p = dynamic_cast<CGSvrPk_BlockOp*>(&packet)) Clean(p->m_GrdName);
    if (auto* p = dynamic_cast<CGSvrPk_AccWndSet*>(&packet)) Clean(p->m_GrdName);
    if (auto* p = dynamic_cast<CGSvrPk_AccWndGet*>(&packet)) Clean(p->m_GrdName);
    if (auto* p = dynamic_cast<CGSvrPk_GridCopy*>(&packet)) {
        Clean(p->m_SrcGrdName);
        Clean(p->m_DstGrdName);
    }
    if (auto* p = dynamic_cast<CGSvrPk_GridList*>(&packet)) {
        Clean(p->m_GrdRoot);
        bool dirty = false;
        // One unclean name is enough to replace the whole list; a clean list is neither copied nor
        // touched.
        for (const std::string& name : p->m_GrdList)
            if (NeedsCleaning(name, kMaxLoggedNameLength)) dirty = true;
        if (dirty) {
            std::vector<std::string> cleaned;
            cleaned.reserve(p->m_GrdList.size());
            for (const std::string& name : p->m_GrdList) cleaned.push_back(LogField(name));
            m_List = &p->m_GrdList;
            m_KeptList.swap(*m_List);
            m_List->swap(cleaned);
        }
    }
}

void CLoggedNames::Clean(std::string& field) {
    if (!NeedsCleaning(field, kMaxLoggedNameLength)) return;
    std::string cleaned = LogField(field);
    // The steps that allocate come before the two swaps, so an exception here leaves this field
    // with its own text.
    m_Kept.emplace_back(&field, std::string());
    m_Kept.back().second.swap(field);
    field.swap(cleaned);
}

CLoggedNames::~CLoggedNames() {
    // Swapping needs no allocation, so the names can be put back even when memory is short.
    for (auto& kept : m_Kept) kept.first->swap(kept.second);
    if (m_List) m_List->swap(m_KeptList);
}

}  // namespace grd_svr
