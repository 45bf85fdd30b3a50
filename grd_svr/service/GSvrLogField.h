// What a request may put into the service log. Names come from outside (a host
// name, a grid name, a folder entry): they are written with their control
// characters escaped, so that no name can start a line of its own, and shortened
// past a limit with their length noted, so that no request can grow the log by
// more than a few kilobytes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace grd_svr {

class CGSvrPacket;

// Longest host name a request may carry (the longest a host name can be).
constexpr std::size_t kMaxHostNameLength = 255;
// Longest grid name or path written to the log in full.
constexpr std::size_t kMaxLoggedNameLength = 1024;
// Most a packet summary (the "<- " lines of a response) may take in the log.
constexpr std::size_t kMaxLoggedSummary = 64 * 1024;

// `text` with control characters escaped (\n, \r, \t, \xHH); longer than `limit`
// characters, its first `limit` characters followed by "...[N characters]".
std::string LogField(const std::string& text, std::size_t limit = kMaxLoggedNameLength);
inline std::string LogHost(const std::string& host) { return LogField(host, kMaxHostNameLength); }

// A summary longer than kMaxLoggedSummary, cut after its last whole line within the
// limit, with a line saying how much was left out.
std::string CapSummary(const std::string& summary, const std::string& prefix);

// While it lives, the names a packet's summary prints (grid names, folder, listed
// names) read as LogField gives them; the packet gets its own names back after.
class CLoggedNames {
public:
    explicit CLoggedNames(CGSvrPacket& packet);
    ~CLoggedNames();
    CLoggedNames(const CLoggedNames&) = delete;
    CLoggedNames& operator=(const CLoggedNames&) = delete;

private:
    void Clean(std::string& field);

    std::vector<std::pair<std::string*, std::string>> m_Kept;  // field, its own text
    std::vector<std::string>* m_List = nullptr;
    std::vector<std::string> m_KeptList;
};

}  // namespace grd_svr
