// What the fuzz targets run, shared with the regression test that replays saved inputs.
// Each function aborts (through SM_CHECK's exception escaping) when an invariant is broken.
#pragma once

#include <string_view>

namespace splitmere::fuzz {

void read_one(std::string_view text);
void collect_many(std::string_view text);

} // namespace splitmere::fuzz
