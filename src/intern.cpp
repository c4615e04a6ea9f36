#include <algorithm>
#include <limits>

#include "snapshot.hpp"

namespace splitmere {

namespace {

constexpr std::uint32_t EMPTY_SLOT = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t INITIAL_SLOTS = 1024;

} // namespace

Interner::Interner(std::size_t expected_snaps, std::size_t words, bool lengths_kept)
    : n_words(words), keep_lengths(lengths_kept), index_(INITIAL_SLOTS, EMPTY_SLOT),
      mask_(INITIAL_SLOTS - 1) {
    snaps.reserve(expected_snaps);
}

void Interner::grow() {
    std::vector<std::uint32_t> bigger(index_.size() * 2, EMPTY_SLOT);
    const std::size_t mask = bigger.size() - 1;
    for (std::uint32_t id : index_) {
        if (id == EMPTY_SLOT)
            continue;
        std::size_t slot = bips[id].hash() & mask;
        while (bigger[slot] != EMPTY_SLOT)
            slot = (slot + 1) & mask;
        bigger[slot] = id;
    }
    index_ = std::move(bigger);
    mask_ = mask;
}

// Linear probing at a load factor of at most one half: a probe that misses usually stops at the
// first word of the first candidate, so looking an id up costs little more than the hash.
std::uint32_t Interner::intern(Bitset &bitset) {
    std::size_t slot = bitset.hash() & mask_;
    for (;;) {
        const std::uint32_t id = index_[slot];
        if (id == EMPTY_SLOT)
            break;
        if (bips[id] == bitset)
            return id;
        slot = (slot + 1) & mask_;
    }
    SM_CHECK(bips.size() < EMPTY_SLOT);
    const auto id = static_cast<std::uint32_t>(bips.size());
    bips.push_back(std::move(bitset));
    index_[slot] = id;
    if (2 * bips.size() > index_.size())
        grow();
    return id;
}

void Interner::push(Snapshot snapshot) {
    SM_CHECK(snapshot.bitsets.size() == snapshot.lengths.size());
    scratch_.clear();
    scratch_.reserve(snapshot.bitsets.size());
    // Equal bitsets are adjacent in a snapshot, so repeated clades merge here, their lengths
    // summed in the snapshot's order (ascending node id).
    for (std::size_t i = 0; i < snapshot.bitsets.size(); ++i) {
        const std::uint32_t id = intern(snapshot.bitsets[i]);
        if (!scratch_.empty() && scratch_.back().first == id)
            scratch_.back().second += snapshot.lengths[i];
        else
            scratch_.emplace_back(id, snapshot.lengths[i]);
    }
    snapshot = Snapshot{};
    // Ids are distinct now, so the sort's order is unique.
    const auto by_id = [](const auto &a, const auto &b) { return a.first < b.first; };
    if (!std::is_sorted(scratch_.begin(), scratch_.end(), by_id))
        std::sort(scratch_.begin(), scratch_.end(), by_id);

    InternSnap out;
    out.ids.reserve(scratch_.size());
    for (const auto &p : scratch_)
        out.ids.push_back(p.first);
    if (keep_lengths) {
        out.lengths.reserve(scratch_.size());
        for (const auto &p : scratch_)
            out.lengths.push_back(p.second);
    }
    snaps.push_back(std::move(out));
}

} // namespace splitmere
