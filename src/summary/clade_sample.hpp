// CladeSample: what a summary keeps of each tree of a posterior sample for its second look, and
// the clade counts it needs for its first.
//
// Trees arrive as TreeRecords, a batch at a time, and are reduced at once to compact rows: per
// node (rooted) or per bipartition (unrooted) a clade id, the distance to its parent entry, the
// branch length and the node's annotations as (key id, value) pairs, encoded as varints and raw
// doubles in one byte stream that moves to an unlinked temporary file once it is large
// (spill_buffer.hpp). Memory grows with the distinct clades, never with the trees; the rows are
// read back in order through a Cursor. Checking, clade bitsets and their hashes, the gathering
// of annotation values and the encoding of rows are done on the pool; only the interning and
// counting run in sample order on the calling thread, so ids do not depend on the thread count.
//
// Invariants:
// - clade ids are dense, in first-seen order, and never change; clade(id) has its padding zero;
// - rooted: a tree's entries are its nodes in record order (pre-order), entry 0 the root with
//   parent kNone, parent[i] < i otherwise; the root's clade is the full leaf set;
// - unrooted: a tree's entries are its distinct bipartitions, each written as the side without
//   leaf 0 (so leaf 0's own edge is the clade of all other leaves), parents kNone; the two edges
//   below a root of degree two are one bipartition, its length their sum;
// - count(id) is the number of trees holding the clade (once per tree);
// - rooted samples also count splits: each inner node's clade with its children's clade ids
//   (ascending), one count per node.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bitset.hpp"
#include "spill_buffer.hpp"
#include "result.hpp"
#include "summary_error.hpp"
#include "tree_record.hpp"

namespace splitmere {

// One annotation value of one entry: a number, or (text != kNone) an interned text.
struct EntryValue {
    std::uint32_t entry = 0;
    std::uint32_t key = 0;
    std::uint32_t text = 0;
    double number = 0.0;
};

class CladeSample {
  public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    // `splits`: count each inner node's split too (what HIPSTR and the CCDs need).
    // `memory_bytes`: the rows kept in memory before they move to a temporary file.
    CladeSample(std::uint32_t n_leaves, bool rooted, bool splits = true,
                std::size_t memory_bytes = kMemoryBytes);
    static constexpr std::size_t kMemoryBytes = std::size_t{512} << 10;

    // Reduces one tree. A tree that fails leaves the sample as it was.
    Result<void, SummaryError> add(const TreeRecord &record);
    // The id of a clade that a given tree holds (a target), interned with a count of 0 when
    // no sampled tree holds it; `words` must have the clade width and zero padding.
    std::uint32_t target_clade(const std::uint64_t *words) { return intern(words); }
    // Reduces trees in order; on a failure (the lowest failing index) the trees before it stay.
    // The records are emptied, on the pool, as they are used.
    Result<void, SummaryError> add_batch(std::span<TreeRecord> records);

    std::uint32_t n_leaves() const noexcept { return n_leaves_; }
    bool rooted() const noexcept { return rooted_; }
    std::uint64_t tree_count() const noexcept { return tree_offset_.size() - 1; }
    // Bytes of the rows kept for the second look, and whether they went to a temporary file.
    std::uint64_t row_bytes() const noexcept { return rows_.size(); }
    bool rows_spilled() const noexcept { return rows_.spilled(); }
    // Whether every branch below every root carried a length.
    bool all_lengths() const noexcept { return all_lengths_; }

    std::uint32_t clade_count() const noexcept { return static_cast<std::uint32_t>(sizes_.size()); }
    // Valid until the next tree is added.
    BitsetView clade(std::uint32_t id) const {
        return {clade_words_.data() + std::size_t{id} * n_words_, n_words_};
    }
    std::uint32_t clade_size(std::uint32_t id) const { return sizes_[id]; }
    std::uint64_t count(std::uint32_t id) const { return counts_[id]; }
    // The id of a clade, or kNone if no tree held it.
    std::uint32_t find(BitsetView clade) const;
    // The clade of a single leaf, or (unrooted, leaf 0) of all other leaves.
    std::uint32_t leaf_clade(std::uint32_t taxon) const { return leaf_clade_[taxon]; }
    // The full leaf set (rooted) or all leaves but leaf 0 (unrooted): the root of a summary.
    std::uint32_t top_clade() const noexcept { return top_clade_; }

    // One tree's rows, decoded.
    struct TreeRows {
        std::vector<std::uint32_t> clade;
        std::vector<std::uint32_t> parent;
        std::vector<double> length; // NaN where none was written
        std::vector<EntryValue> values;
    };
    // Reads the trees' rows in sample order, from `first` on, through a window of about
    // kWindowBytes: a spilled sample is read in few system calls, and the passes that run
    // several cursors on the pool still hold little.
    class Cursor {
      public:
        static constexpr std::size_t kWindowBytes = std::size_t{256} << 10;
        explicit Cursor(const CladeSample &sample, std::uint64_t first = 0)
            : sample_(sample), next_(first) {}
        // The next tree into `out`; false after the last.
        Result<bool, SummaryError> next(TreeRows &out);
        std::uint64_t position() const noexcept { return next_; }

      private:
        const CladeSample &sample_;
        std::uint64_t next_;
        std::uint64_t window_begin_ = 0;
        std::vector<std::uint8_t> window_;
    };
    Result<void, SummaryError> tree(std::uint64_t k, TreeRows &out) const;

    // Observed splits of a clade (rooted samples): children ids ascending, with their count.
    struct Split {
        std::uint32_t parent = 0;
        std::uint32_t child_begin = 0; // into split_children()
        std::uint32_t arity = 0;
        std::uint64_t count = 0;
    };
    std::span<const std::uint32_t> splits_of(std::uint32_t clade) const;
    const Split &split(std::uint32_t s) const { return splits_[s]; }
    std::span<const std::uint32_t> split_children(const Split &s) const {
        return {split_children_.data() + s.child_begin, s.arity};
    }

    const std::vector<std::string> &keys() const noexcept { return keys_; }
    const std::vector<std::string> &texts() const noexcept { return texts_; }
    // Whether some value of the key was a text (the key is then summarised as discrete).
    bool key_has_text(std::uint32_t key) const { return key_has_text_[key] != 0; }

  private:
    struct SplitHash {
        std::size_t operator()(const std::vector<std::uint32_t> &v) const noexcept;
    };

    // A record checked and its clades computed, before any of it joins the sample; then its
    // entries in the sample's ids, and their encoded rows.
    struct Prepared {
        std::vector<std::uint64_t> words; // one bitset per node
        std::vector<std::size_t> hashes;  // of each node's bitset (rooted samples)
        std::vector<std::uint32_t> n_children;
        bool lengths = true;
        // Annotation values: prepared with their node as entry, a key of local_keys and a text
        // of texts (an index); joined with the sample's entry, key and text ids.
        std::vector<EntryValue> values;
        std::vector<std::string> local_keys;
        std::vector<const std::string *> texts; // into the record
        std::vector<std::uint32_t> entry_clade, entry_parent;
        std::vector<double> entry_length;
        std::vector<std::uint8_t> encoded; // the rows: its first encoded_bytes
        std::size_t encoded_bytes = 0;
    };
    static Result<void, SummaryError> prepare(const TreeRecord &record, std::uint32_t n_leaves,
                                              bool rooted, std::uint64_t k, Prepared &out);
    static void prepare_values(const TreeRecord &record, Prepared &out);
    // Interns tree k's clades, keys and texts and counts them (trees in sample order): fills
    // the entries of `prepared`.
    void join(const TreeRecord &record, std::uint64_t k, Prepared &prepared);
    // The entries as row bytes (safe on the pool), then appended to the rows in sample order.
    void encode(Prepared &prepared) const;
    Result<void, SummaryError> append(const Prepared &prepared);
    std::uint32_t intern(const std::uint64_t *words) {
        return intern(words, BitsetView(words, n_words_).hash());
    }
    std::uint32_t intern(const std::uint64_t *words, std::size_t hash);
    std::uint32_t intern_key(const std::string &key);
    std::uint32_t intern_text(const std::string &text);
    void count_split(std::uint32_t parent, std::vector<std::uint32_t> &children);

    static constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

    std::uint32_t n_leaves_;
    std::size_t n_words_;
    bool rooted_;
    bool count_splits_;
    bool all_lengths_ = true;
    std::uint32_t top_clade_ = kNone;

    // The clades' words, id after id, and an open-addressing index of them: slots hold ids
    // (kNone when empty), at most half of them full, probed linearly from the clade's hash.
    std::vector<std::uint64_t> clade_words_;
    std::vector<std::uint32_t> index_;
    std::size_t probe(BitsetView clade, std::size_t hash) const noexcept;
    std::vector<std::uint32_t> sizes_;
    std::vector<std::uint64_t> counts_;
    std::vector<std::uint64_t> last_tree_; // per clade: 1 + the last tree that counted it
    std::vector<std::uint32_t> leaf_clade_;

    SpillBuffer rows_;
    std::vector<std::uint64_t> tree_offset_{0}; // tree k's rows: [offset k, offset k + 1)

    std::vector<Split> splits_;
    std::vector<std::uint32_t> split_children_;
    std::vector<std::vector<std::uint32_t>> clade_splits_;
    std::unordered_map<std::vector<std::uint32_t>, std::uint32_t, SplitHash> split_index_;

    std::vector<std::string> keys_;
    std::unordered_map<std::string, std::uint32_t> key_index_;
    std::vector<std::uint8_t> key_has_text_;
    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::uint32_t> text_index_;

    // Scratch of the trees being joined, kept to spare the allocations.
    std::vector<Prepared> prepared_;
    std::vector<std::uint32_t> entry_of_node_, local_key_id_;
    std::vector<std::uint32_t> child_begin_, children_, fill_, split_key_;
    std::vector<std::uint64_t> side_;
};

} // namespace splitmere
