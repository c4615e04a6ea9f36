// Fuzz target: the whole collection over a few fuzzed trees (the input split at newlines), in
// both modes, with and without lengths, through a translate map that names some keys only.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    splitmere::fuzz::collect_many(std::string_view(reinterpret_cast<const char *>(data), size));
    return 0;
}
