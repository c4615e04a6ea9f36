// Snapshots of trees: each tree's edges as bitsets over its leaves (Snapshot), interned into
// dense 32-bit ids across a tree set (InternSnap, Interner), and the collection of a whole
// call's trees (Snapshots).
//
// After a successful collection: `snaps` has one entry per input tree in input order; every id is
// below bips.size(); bips entries are pairwise distinct; each tree's ids are strictly ascending
// (repeated clades of one tree are merged into one entry, their lengths summed); lengths are
// parallel to ids when lengths were kept and empty otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bitset.hpp"
#include "io.hpp"
#include "result.hpp"
#include "../tree/tree_impl.hpp"

namespace splitmere {

struct InternSnap {
    std::vector<std::uint32_t> ids; // strictly ascending
    std::vector<double> lengths;    // parallel to ids, or empty when lengths are not kept
};

struct Snapshots {
    std::vector<InternSnap> snaps;         // one per input tree, input order
    std::vector<Bitset> bips;              // id -> bitset, first-seen order
    std::vector<std::string> leaf_names;   // tree 0's named leaves, ascending byte-wise
    std::size_t n_words = 0;               // words per bitset
    std::uint64_t n_leaves = 0;            // leaf count of every tree, unnamed leaves included
};

// One input tree: its Newick text and its translate map, both owned by the caller.
struct TreeItem {
    std::string_view text;
    const TranslateMap *map = nullptr;
};

// Strip, read, rename; on failure "Failed to parse newick at index {index}: {reader text}".
Result<Tree, std::string> parse_and_rename(std::string_view text, const TranslateMap &map,
                                           std::uint64_t index);

// Collects every tree of one call: tree 0 on the calling thread, the others in parallel
// batches, each checked against tree 0's leaf set, all interned in input order. On failure,
// the message that the Python layer raises as ValueError.
Result<Snapshots, std::string> from_newick_iter_opts(std::span<const TreeItem> items, bool rooted,
                                                     bool keep_lengths);

} // namespace splitmere
