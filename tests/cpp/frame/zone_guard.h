// Sets TZ for the life of a test and puts the zone the process had back after it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace lorv_test {

class ZoneGuard {
public:
    ZoneGuard() {
        if (const char* tz = std::getenv("TZ")) m_Old = tz;
    }
    ~ZoneGuard() {
        if (m_Old) setenv("TZ", m_Old->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    // Changes TZ the way a host process does (R's Sys.setenv): without tzset.
    void set(const char* tz) { setenv("TZ", tz, 1); }

private:
    std::optional<std::string> m_Old;
};

}  // namespace lorv_test
