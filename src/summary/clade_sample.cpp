#include "clade_sample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include <tbb/parallel_for.h>

#include "hash.hpp"
#include "worker_threads.hpp"

namespace splitmere {
namespace {

// Names the summary writes itself; an input annotation of the same name would be written twice.
bool is_summary_name(const std::string &key) {
    return key == "posterior" || key.starts_with("height") || key.starts_with("length");
}

// Reads what CladeSample::encode wrote; the rows are our own, so running past the end
// is a broken invariant, not bad input.
struct RowReader {
    const std::uint8_t *at;
    const std::uint8_t *end;

    std::uint64_t varint() {
        std::uint64_t x = 0;
        for (unsigned shift = 0;; shift += 7) {
            SM_CHECK(at < end && shift < 64);
            const std::uint8_t b = *at++;
            x |= std::uint64_t{b & 0x7Fu} << shift;
            if (b < 0x80)
                return x;
        }
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(varint()); }
    double number() {
        SM_CHECK(end - at >= static_cast<std::ptrdiff_t>(sizeof(double)));
        double x;
        std::memcpy(&x, at, sizeof x);
        at += sizeof x;
        return x;
    }
};

SummaryError temp_file_error(const SpillError &e) {
    return SummaryError{SummaryErrorKind::TempFile, 0, e.detail};
}

} // namespace

std::size_t
CladeSample::SplitHash::operator()(const std::vector<std::uint32_t> &v) const noexcept {
    std::uint64_t h = v.size();
    for (const std::uint32_t x : v)
        h = hash_words(&h, 1) ^ x;
    return static_cast<std::size_t>(hash_words(&h, 1));
}

CladeSample::CladeSample(std::uint32_t n_leaves, bool rooted, bool splits,
                         std::size_t memory_bytes)
    : n_leaves_(n_leaves), n_words_((n_leaves + 63u) / 64u), rooted_(rooted), count_splits_(splits),
      leaf_clade_(n_leaves, kNone), rows_(memory_bytes, std::min(memory_bytes, kChunkBytes)) {}

std::size_t CladeSample::probe(BitsetView clade, std::size_t hash) const noexcept {
    const std::size_t mask = index_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask)
        if (index_[at] == kNone || this->clade(index_[at]) == clade)
            return at;
}

std::uint32_t CladeSample::find(BitsetView clade) const {
    if (index_.empty())
        return kNone;
    return index_[probe(clade, clade.hash())];
}

std::uint32_t CladeSample::intern(const std::uint64_t *words, std::size_t hash) {
    const BitsetView view(words, n_words_);
    if (index_.empty())
        index_.assign(1024, kNone);
    std::size_t at = probe(view, hash);
    if (index_[at] != kNone)
        return index_[at];
    const auto id = static_cast<std::uint32_t>(sizes_.size());
    SM_CHECK(id != kNone);
    clade_words_.insert(clade_words_.end(), words, words + n_words_);
    sizes_.push_back(static_cast<std::uint32_t>(view.count()));
    counts_.push_back(0);
    last_tree_.push_back(0);
    if (count_splits_)
        clade_splits_.emplace_back();
    index_[at] = id;
    if (2 * sizes_.size() > index_.size()) {
        index_.assign(2 * index_.size(), kNone);
        for (std::uint32_t c = 0; c <= id; ++c)
            index_[probe(clade(c), clade(c).hash())] = c;
    }
    return id;
}

std::uint32_t CladeSample::intern_key(const std::string &key) {
    // Called once per key a tree names (prepare_values keeps each tree's own list).
    const auto [it, fresh] = key_index_.emplace(key, static_cast<std::uint32_t>(keys_.size()));
    if (fresh) {
        keys_.push_back(key);
        key_has_text_.push_back(0);
    }
    return it->second;
}

std::uint32_t CladeSample::intern_text(const std::string &text) {
    const auto [it, fresh] = text_index_.emplace(text, static_cast<std::uint32_t>(texts_.size()));
    if (fresh)
        texts_.push_back(text);
    return it->second;
}

void CladeSample::count_split(std::uint32_t parent, std::vector<std::uint32_t> &children) {
    std::sort(children.begin(), children.end());
    children.insert(children.begin(), parent);
    const auto [it, fresh] =
        split_index_.try_emplace(children, static_cast<std::uint32_t>(splits_.size()));
    if (fresh) {
        Split s;
        s.parent = parent;
        s.child_begin = static_cast<std::uint32_t>(split_children_.size());
        s.arity = static_cast<std::uint32_t>(children.size() - 1);
        split_children_.insert(split_children_.end(), children.begin() + 1, children.end());
        splits_.push_back(s);
        clade_splits_[parent].push_back(it->second);
    }
    ++splits_[it->second].count;
}

std::span<const std::uint32_t> CladeSample::splits_of(std::uint32_t clade) const {
    if (clade >= clade_splits_.size())
        return {};
    return clade_splits_[clade];
}

Result<bool, SummaryError> CladeSample::Cursor::next(TreeRows &out) {
    if (next_ >= sample_.tree_count())
        return false;
    const std::uint64_t b = sample_.tree_offset_[next_], e = sample_.tree_offset_[next_ + 1];
    if (b < window_begin_ || e > window_begin_ + window_.size()) {
        const std::uint64_t want = std::max<std::uint64_t>(e - b, kWindowBytes);
        const std::uint64_t size = std::min(want, sample_.rows_.size() - b);
        window_.resize(static_cast<std::size_t>(size));
        window_begin_ = b;
        if (auto got = sample_.rows_.read(b, window_); !got)
            return unexpected(temp_file_error(got.error()));
    }
    RowReader in{window_.data() + (b - window_begin_), window_.data() + (e - window_begin_)};
    const std::uint32_t entries = in.u32();
    const std::uint32_t values = in.u32();
    out.clade.resize(entries);
    out.parent.resize(entries);
    out.length.resize(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        out.clade[i] = in.u32();
        if (sample_.rooted_ && i > 0)
            out.parent[i] = i - in.u32();
        else
            out.parent[i] = kNone;
        out.length[i] = in.number();
    }
    out.values.resize(values);
    std::uint32_t entry = 0;
    for (EntryValue &v : out.values) {
        entry += in.u32();
        v.entry = entry;
        const std::uint32_t key = in.u32();
        v.key = key >> 1;
        if (key & 1u) {
            v.text = in.u32();
            v.number = 0.0;
        } else {
            v.text = kNone;
            v.number = in.number();
        }
    }
    SM_CHECK(in.at == in.end);
    ++next_;
    return true;
}

Result<void, SummaryError> CladeSample::tree(std::uint64_t k, TreeRows &out) const {
    SM_CHECK(k < tree_count());
    Cursor cursor(*this, k);
    auto got = cursor.next(out);
    if (!got)
        return unexpected(got.error());
    return {};
}

void CladeSample::prepare_values(const TreeRecord &record, Prepared &out) {
    out.values.clear();
    out.local_keys.clear();
    out.texts.clear();
    // Trees name the same few keys over and over: the tree's own short list of them.
    auto local_key = [&](std::string_view key) {
        for (std::uint32_t j = 0; j < out.local_keys.size(); ++j)
            if (out.local_keys[j] == key)
                return j;
        out.local_keys.emplace_back(key);
        return static_cast<std::uint32_t>(out.local_keys.size() - 1);
    };
    std::string component;
    for (std::uint32_t node = 0; node < record.node_count(); ++node) {
        for (std::uint32_t a = record.ann_begin[node]; a < record.ann_begin[node + 1]; ++a) {
            const Annotation &ann = record.annotations[a];
            if (is_summary_name(ann.key))
                continue;
            EntryValue v;
            v.entry = node;
            if (ann.numbers.size() == 1 && ann.texts.empty()) {
                v.key = local_key(ann.key);
                v.text = kNone;
                v.number = ann.numbers[0];
            } else if (ann.texts.size() == 1 && ann.numbers.empty()) {
                v.key = local_key(ann.key);
                v.text = static_cast<std::uint32_t>(out.texts.size());
                out.texts.push_back(&ann.texts[0]);
            } else if (ann.texts.empty() && !ann.numbers.empty() &&
                       !ann.key.ends_with(".set.prob")) {
                // A vector (BEAST's location={1.2,3.4}): each component under the key and its
                // 1-based index, as TreeAnnotator names them (location1, location2).
                for (std::size_t j = 0; j < ann.numbers.size(); ++j) {
                    component = ann.key;
                    component += std::to_string(j + 1);
                    v.key = local_key(component);
                    v.text = kNone;
                    v.number = ann.numbers[j];
                    out.values.push_back(v);
                }
                continue;
            } else {
                continue; // sets of texts are not summarised
            }
            out.values.push_back(v);
        }
    }
}

Result<void, SummaryError> CladeSample::prepare(const TreeRecord &record, std::uint32_t n_leaves,
                                                bool rooted, std::uint64_t k, Prepared &out) {
    const std::uint32_t n = record.node_count();
    SM_CHECK(n > 0 && record.taxon.size() == n && record.length.size() == n &&
             record.ann_begin.size() == std::size_t{n} + 1);
    out.n_children.assign(n, 0);
    for (std::uint32_t i = 1; i < n; ++i) {
        SM_CHECK(record.parent[i] < i);
        ++out.n_children[record.parent[i]];
    }
    const std::size_t w = (n_leaves + 63u) / 64u;
    out.words.assign(std::size_t{n} * w, 0);
    std::uint32_t leaves = 0;
    out.lengths = true;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (out.n_children[i] == 0) {
            const std::uint32_t t = record.taxon[i];
            if (t >= n_leaves)
                return unexpected(SummaryError{SummaryErrorKind::LeafSet, k, {}});
            // A taxon twice is caught below: the root then holds fewer than n_leaves.
            out.words[i * w + t / 64] |= std::uint64_t{1} << (t % 64);
            ++leaves;
        }
        const double len = record.length[i];
        if (std::isinf(len))
            return unexpected(SummaryError{SummaryErrorKind::NonFinite, k,
                                           "node " + std::to_string(i)});
        if (i > 0 && std::isnan(len))
            out.lengths = false;
    }
    if (leaves != n_leaves)
        return unexpected(SummaryError{SummaryErrorKind::LeafSet, k, {}});
    // Every node's bits into its parent, last node first.
    for (std::uint32_t i = n - 1; i > 0; --i) {
        std::uint64_t *dst = &out.words[record.parent[i] * w];
        const std::uint64_t *src = &out.words[i * w];
        for (std::size_t j = 0; j < w; ++j)
            dst[j] |= src[j];
    }
    if (BitsetView(out.words.data(), w).count() != n_leaves)
        return unexpected(SummaryError{SummaryErrorKind::LeafSet, k, {}});
    prepare_values(record, out);
    // Rooted samples intern each node's bitset as it stands: hashed here, on the pool.
    out.hashes.resize(rooted ? n : 0);
    if (rooted)
        for (std::uint32_t i = 0; i < n; ++i)
            out.hashes[i] = BitsetView(&out.words[i * w], w).hash();
    return {};
}

Result<void, SummaryError> CladeSample::add(const TreeRecord &record) {
    if (prepared_.empty())
        prepared_.emplace_back();
    if (auto ok = prepare(record, n_leaves_, rooted_, tree_count(), prepared_[0]); !ok)
        return ok;
    join(record, tree_count(), prepared_[0]);
    encode(prepared_[0]);
    return append(prepared_[0]);
}

Result<void, SummaryError> CladeSample::add_batch(std::span<TreeRecord> records) {
    const std::size_t m = records.size();
    if (prepared_.size() < m)
        prepared_.resize(m);
    const std::uint64_t base = tree_count();
    std::vector<std::optional<SummaryError>> faults(m);
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t j) {
        touch_thread_storage();
        if (auto ok = prepare(records[j], n_leaves_, rooted_, base + j, prepared_[j]); !ok)
            faults[j] = ok.error();
    });
    // The trees before the first that fails join, given their ids in sample order; their rows
    // are encoded on the pool and appended in order.
    std::size_t good = 0;
    while (good < m && !faults[good])
        ++good;
    for (std::size_t j = 0; j < good; ++j)
        join(records[j], base + j, prepared_[j]);
    tbb::parallel_for(std::size_t{0}, good, [&](std::size_t j) { encode(prepared_[j]); });
    for (std::size_t j = 0; j < good; ++j)
        if (auto ok = append(prepared_[j]); !ok)
            return ok;
    if (good < m)
        return unexpected(std::move(*faults[good]));
    // The records' annotations are many small allocations: given back on the pool.
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t j) { records[j] = TreeRecord(); });
    return {};
}

void CladeSample::join(const TreeRecord &record, std::uint64_t k, Prepared &prepared) {
    const std::uint32_t n = record.node_count();
    const std::size_t w = n_words_;
    const auto &n_children = prepared.n_children;
    auto &entry_clade_ = prepared.entry_clade;
    auto &entry_parent_ = prepared.entry_parent;
    auto &entry_length_ = prepared.entry_length;
    auto &values_ = prepared.values;
    entry_of_node_.assign(n, kNone);
    entry_clade_.clear();
    entry_parent_.clear();
    entry_length_.clear();
    std::uint32_t top = kNone;
    if (rooted_) {
        for (std::uint32_t i = 0; i < n; ++i) {
            // A leaf's clade is its taxon alone: known by the taxon once seen.
            const std::uint32_t known =
                n_children[i] == 0 ? leaf_clade_[record.taxon[i]] : kNone;
            const std::uint32_t id =
                known != kNone ? known : intern(&prepared.words[i * w], prepared.hashes[i]);
            if (last_tree_[id] != k + 1) {
                last_tree_[id] = k + 1;
                ++counts_[id];
            }
            const auto entry = static_cast<std::uint32_t>(entry_clade_.size());
            entry_of_node_[i] = entry;
            entry_clade_.push_back(id);
            entry_parent_.push_back(i == 0 ? kNone : entry_of_node_[record.parent[i]]);
            entry_length_.push_back(record.length[i]);
            if (n_children[i] == 0)
                leaf_clade_[record.taxon[i]] = id;
        }
        top = entry_clade_[0];
        if (count_splits_) {
            // Each node's children, grouped by a counting sort on their parents.
            child_begin_.assign(std::size_t{n} + 1, 0);
            for (std::uint32_t i = 0; i < n; ++i)
                child_begin_[i + 1] = child_begin_[i] + n_children[i];
            children_.resize(n);
            fill_.assign(child_begin_.begin(), child_begin_.end() - 1);
            for (std::uint32_t i = 1; i < n; ++i)
                children_[fill_[record.parent[i]]++] = entry_clade_[i];
            for (std::uint32_t p = 0; p < n; ++p) {
                if (n_children[p] < 2)
                    continue;
                split_key_.assign(children_.begin() + child_begin_[p],
                                  children_.begin() + child_begin_[p + 1]);
                count_split(entry_clade_[p], split_key_);
            }
        }
    } else {
        side_.resize(w);
        const std::uint64_t last_bits = n_leaves_ % 64 == 0
                                            ? ~std::uint64_t{0}
                                            : (std::uint64_t{1} << (n_leaves_ % 64)) - 1;
        for (std::uint32_t i = 1; i < n; ++i) {
            const std::uint64_t *bits = &prepared.words[i * w];
            std::uint64_t size = 0;
            if (bits[0] & 1u) {
                for (std::size_t j = 0; j < w; ++j)
                    side_[j] = ~bits[j];
                side_[w - 1] &= last_bits;
            } else {
                std::copy(bits, bits + w, side_.begin());
            }
            for (std::size_t j = 0; j < w; ++j)
                size += static_cast<std::uint64_t>(__builtin_popcountll(side_[j]));
            if (size == 0)
                continue;
            const std::uint32_t id = intern(side_.data());
            if (last_tree_[id] == k + 1) {
                // The second edge below a root of degree two: the same bipartition.
                for (std::size_t e = 0; e < entry_clade_.size(); ++e)
                    if (entry_clade_[e] == id)
                        entry_length_[e] += record.length[i];
                continue;
            }
            last_tree_[id] = k + 1;
            ++counts_[id];
            const auto entry = static_cast<std::uint32_t>(entry_clade_.size());
            entry_clade_.push_back(id);
            entry_parent_.push_back(kNone);
            entry_length_.push_back(record.length[i]);
            entry_of_node_[i] = entry;
            if (n_children[i] == 0)
                leaf_clade_[record.taxon[i]] = id;
            if (size == n_leaves_ - 1u)
                top = id;
        }
    }

    // The values of nodes that made an entry, their keys and texts interned in the order they
    // are first used.
    local_key_id_.assign(prepared.local_keys.size(), kNone);
    std::size_t kept = 0;
    for (EntryValue v : prepared.values) {
        const std::uint32_t entry = entry_of_node_[v.entry];
        if (entry == kNone)
            continue;
        v.entry = entry;
        std::uint32_t &key = local_key_id_[v.key];
        if (key == kNone)
            key = intern_key(prepared.local_keys[v.key]);
        v.key = key;
        if (v.text != kNone) {
            v.text = intern_text(*prepared.texts[v.text]);
            key_has_text_[key] = 1;
        }
        values_[kept++] = v;
    }
    values_.resize(kept);
    all_lengths_ = all_lengths_ && prepared.lengths;
    if (top != kNone)
        top_clade_ = top;
    // Leaf 0's edge may have merged into the root's other edge above.
    if (!rooted_ && top_clade_ != kNone)
        leaf_clade_[0] = top_clade_;
}

void CladeSample::encode(Prepared &prepared) const {
    const auto &entry_clade = prepared.entry_clade;
    const std::size_t entries = entry_clade.size();
    auto &out = prepared.encoded;
    // At most 10 bytes a varint and 8 a double, written through a pointer into a buffer that
    // only grows (resizing it down and up would clear it for every tree).
    const std::size_t most = 20 + entries * 28 + prepared.values.size() * 28;
    if (out.size() < most)
        out.resize(most);
    std::uint8_t *at = out.data();
    auto varint = [&at](std::uint64_t x) {
        while (x >= 0x80) {
            *at++ = static_cast<std::uint8_t>(x | 0x80);
            x >>= 7;
        }
        *at++ = static_cast<std::uint8_t>(x);
    };
    auto number = [&at](double x) {
        std::memcpy(at, &x, sizeof x);
        at += sizeof x;
    };
    varint(entries);
    varint(prepared.values.size());
    for (std::size_t e = 0; e < entries; ++e) {
        varint(entry_clade[e]);
        if (rooted_ && e > 0)
            varint(e - prepared.entry_parent[e]);
        number(prepared.entry_length[e]);
    }
    std::uint32_t last_entry = 0;
    for (const EntryValue &v : prepared.values) {
        varint(v.entry - last_entry);
        last_entry = v.entry;
        if (v.text == kNone) {
            varint(std::uint64_t{v.key} << 1);
            number(v.number);
        } else {
            varint((std::uint64_t{v.key} << 1) | 1u);
            varint(v.text);
        }
    }
    prepared.encoded_bytes = static_cast<std::size_t>(at - out.data());
}

Result<void, SummaryError> CladeSample::append(const Prepared &prepared) {
    if (auto ok = rows_.append({prepared.encoded.data(), prepared.encoded_bytes}); !ok)
        return unexpected(temp_file_error(ok.error()));
    tree_offset_.push_back(rows_.size());
    return {};
}

} // namespace splitmere
