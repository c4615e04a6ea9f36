// Fuzz target: annotation stripping, reading and renaming of arbitrary bytes. Every input must
// end in a tree or an error value; a tree must satisfy the reader's invariants.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    splitmere::fuzz::read_one(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
