// Huge-page advice for large buffers: a whole grid's cells or a message body run to
// tens of megabytes, and filling them in 4 KB page faults costs as much as reading
// them. The advice is given after the storage is reserved, before a byte is written.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace grd_svr {
namespace wire {

// Asks the kernel for huge pages under a buffer of at least 4 MB (advice only;
// nothing changes where it is not taken). The advice covers every page the buffer
// touches, not only its 2 MB-aligned stretches: a large buffer is a mapping of its
// own, and advising a part of it splits the mapping, which costs a TLB flush on
// every core the process runs on (the kernel still backs only the aligned
// stretches with huge pages).
inline void AdviseLargePages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t(2) << 20;
    if (bytes < 2 * kHuge) return;
    static const std::uintptr_t kPage = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) & ~(kPage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes + kPage - 1) & ~(kPage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace wire
}  // namespace grd_svr
