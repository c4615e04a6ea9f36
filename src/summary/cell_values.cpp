#include "cell_values.hpp"

#include <algorithm>
#include <cstring>

namespace splitmere {

CellValues::CellValues(std::size_t cells, std::size_t block, std::size_t memory_bytes)
    : block_(block), open_(cells * block), fill_(cells, 0), blocks_(cells),
      full_(memory_bytes, std::min(memory_bytes, std::size_t{1} << 20)) {
    SM_CHECK(block > 0);
}

Result<void, SpillError> CellValues::close_block(std::size_t cell) {
    blocks_[cell].push_back(full_.size());
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&open_[cell * block_]);
    fill_[cell] = 0;
    return full_.append({bytes, block_ * sizeof(double)});
}

Result<void, SpillError> CellValues::append_values(std::size_t cell,
                                                   std::vector<double> &out) const {
    const std::size_t before = out.size();
    out.resize(before + static_cast<std::size_t>(count(cell)));
    auto *dst = reinterpret_cast<std::uint8_t *>(out.data() + before);
    const std::size_t block_bytes = block_ * sizeof(double);
    for (const std::uint64_t offset : blocks_[cell]) {
        if (auto got = full_.read(offset, {dst, block_bytes}); !got)
            return got;
        dst += block_bytes;
    }
    std::memcpy(dst, &open_[cell * block_], fill_[cell] * sizeof(double));
    return {};
}

} // namespace splitmere
