// Sets LORV_THREADS for the life of a test scope and, when asked, lets the
// kernels start their workers on inputs of any size, so that small fixtures
// take the many-thread paths; both are undone at the end of the scope.
#pragma once

#include <cstdlib>
#include <string>

#include "algorithms/parallel.h"

namespace lorv_test {

class ScopedThreads {
public:
    explicit ScopedThreads(int threads, bool any_size = false) {
        const char* old = std::getenv("LORV_THREADS");
        m_Had = old != nullptr;
        if (old) m_Old = old;
        setenv("LORV_THREADS", std::to_string(threads).c_str(), 1);
        lorv::parallel_any_size(any_size);
    }
    ~ScopedThreads() {
        if (m_Had)
            setenv("LORV_THREADS", m_Old.c_str(), 1);
        else
            unsetenv("LORV_THREADS");
        lorv::parallel_any_size(false);
    }
    ScopedThreads(const ScopedThreads&) = delete;
    ScopedThreads& operator=(const ScopedThreads&) = delete;

private:
    bool m_Had = false;
    std::string m_Old;
};

// The thread counts every kernel must agree across.
constexpr int kThreadCounts[] = {1, 2, 3, 8};

}  // namespace lorv_test
