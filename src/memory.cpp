#include "memory.hpp"

#include <cstdio>
#include <limits>
#include <unistd.h>

namespace splitmere {

std::uint64_t physical_memory_bytes() noexcept {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0)
        return 0;
    return saturating_mul(static_cast<std::uint64_t>(pages),
                          static_cast<std::uint64_t>(page_size));
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    std::uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

void ensure_fits_in_memory(std::uint64_t bytes, const std::string &what) {
    const std::uint64_t physical = physical_memory_bytes();
    if (physical == 0 || bytes <= physical)
        return;
    constexpr double gib = 1024.0 * 1024.0 * 1024.0;
    char text[160];
    std::snprintf(text, sizeof text,
                  " needs about %.1f GiB, more than this machine's %.1f GiB of physical memory",
                  static_cast<double>(bytes) / gib, static_cast<double>(physical) / gib);
    throw MemoryLimitError(what + text);
}

} // namespace splitmere
