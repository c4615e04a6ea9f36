// Up-front memory checks. Linux overcommits, so an allocation far larger than the machine can
// hold may succeed and the process be killed later when the pages are touched; the few large,
// predictable allocations of a call are compared with physical memory first instead.
#pragma once

#include <cstdint>
#include <new>
#include <string>

namespace splitmere {

// An allocation refused before it was tried; what() says what needed how much.
class MemoryLimitError : public std::bad_alloc {
  public:
    explicit MemoryLimitError(std::string message) : message_(std::move(message)) {}
    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
};

// Bytes of physical memory, or 0 when the system does not say.
std::uint64_t physical_memory_bytes() noexcept;

// a * b, saturating at the largest u64 (a size that cannot exist fails the check anyway).
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept;
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept;

// Throws MemoryLimitError("<what> needs about X GiB, more than this machine's Y GiB of physical
// memory") when `bytes` exceeds physical memory.
void ensure_fits_in_memory(std::uint64_t bytes, const std::string &what);

} // namespace splitmere
