// CellValues: lists of doubles, one per cell (a summary node's height, length or annotation),
// filled in sample order and read back whole, one cell at a time, for the statistics that need
// every value (median, HPD). Each cell fills a small block in memory; full blocks go to one
// SpillBuffer, so that 10^5 trees of 10^3 nodes cost page cache rather than resident memory.
//
// Invariants: cell c's values are its full blocks (blocks_[c], in order) then the first fill_[c]
// doubles of its open block; every full block holds exactly block_ values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "result.hpp"
#include "spill_buffer.hpp"

namespace splitmere {

class CellValues {
  public:
    // Full blocks stay in memory up to `memory_bytes`, then go to a temporary file.
    explicit CellValues(std::size_t cells, std::size_t block = 256,
                        std::size_t memory_bytes = std::size_t{512} << 10);

    std::size_t cells() const noexcept { return fill_.size(); }
    std::uint64_t count(std::size_t cell) const noexcept {
        return blocks_[cell].size() * block_ + fill_[cell];
    }
    Result<void, SpillError> push(std::size_t cell, double x) {
        open_[cell * block_ + fill_[cell]] = x;
        if (++fill_[cell] == block_)
            return close_block(cell);
        return {};
    }
    // The cell's values, in the order pushed, in place of `out`'s or after them. Safe from
    // several threads once filling is done.
    Result<void, SpillError> values(std::size_t cell, std::vector<double> &out) const {
        out.clear();
        return append_values(cell, out);
    }
    Result<void, SpillError> append_values(std::size_t cell, std::vector<double> &out) const;

  private:
    Result<void, SpillError> close_block(std::size_t cell);

    std::size_t block_;
    std::vector<double> open_;
    std::vector<std::uint32_t> fill_;
    std::vector<std::vector<std::uint64_t>> blocks_; // offsets into full_
    SpillBuffer full_;
};

} // namespace splitmere
