// TreeRecord: one tree as the file reader hands it to the consumers that need more than its
// clades (summary trees and their node statistics): the node arena with parents, taxa, branch
// lengths and the `[&...]` annotations, each parsed once, in the same pass that finds the tree.
//
// Invariants of a record made by the reader:
// - nodes are numbered in pre-order with children in text order: node 0 is the root and
//   parent[i] < i for every i > 0 (parent[0] == kNoNode);
// - taxon[i] is the leaf's index in the tree set's leaf numbering (the taxon names sorted
//   byte-wise, the same indices as the clade bitsets) for a leaf, kNoTaxon for an inner node;
//   every taxon of the set occurs exactly once;
// - length[i] is the branch length written above node i, NaN where none was written;
// - the annotations of node i are annotations[ann_begin[i] .. ann_begin[i + 1]), in text order,
//   so ann_begin has one more element than there are nodes.
//
// Records are transient: a consumer keeps what it needs (clade ids, values) and lets the record
// go, so that memory grows with the distinct clades, never with the trees.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace splitmere {

// The numbers of one annotation value: one or two of them (a rate, an interval) held in place,
// more on the heap. A tree of a few hundred nodes carries a thousand values or so, and a
// vector each was a heap block each, made and freed for every tree read.
class AnnotationNumbers {
  public:
    using value_type = double;
    using iterator = const double *;
    using const_iterator = const double *;

    AnnotationNumbers() = default;
    AnnotationNumbers(std::initializer_list<double> xs) { assign(xs.begin(), xs.end()); }
    AnnotationNumbers(const AnnotationNumbers &) = default;
    AnnotationNumbers &operator=(const AnnotationNumbers &) = default;
    // A moved-from value is empty, as a moved-from vector is: its count goes with its numbers.
    AnnotationNumbers(AnnotationNumbers &&o) noexcept
        : size_(std::exchange(o.size_, 0)), held_(o.held_), spill_(std::move(o.spill_)) {
        o.spill_.clear();
    }
    AnnotationNumbers &operator=(AnnotationNumbers &&o) noexcept {
        size_ = std::exchange(o.size_, 0);
        held_ = o.held_;
        spill_ = std::move(o.spill_);
        o.spill_.clear();
        return *this;
    }
    AnnotationNumbers &operator=(std::initializer_list<double> xs) {
        assign(xs.begin(), xs.end());
        return *this;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const double *data() const noexcept { return size_ <= IN_PLACE ? held_.data() : spill_.data(); }
    const double *begin() const noexcept { return data(); }
    const double *end() const noexcept { return data() + size_; }
    double operator[](std::size_t i) const noexcept { return data()[i]; }

    void clear() noexcept {
        size_ = 0;
        spill_.clear();
    }
    void push_back(double x) {
        if (size_ < IN_PLACE) {
            held_[size_] = x;
        } else {
            if (size_ == IN_PLACE)
                spill_.assign(held_.begin(), held_.end());
            spill_.push_back(x);
        }
        ++size_;
    }
    template <class It> void assign(It first, It last) {
        clear();
        for (; first != last; ++first)
            push_back(*first);
    }

    friend bool operator==(const AnnotationNumbers &a, const AnnotationNumbers &b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const AnnotationNumbers &a, const std::vector<double> &b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    static constexpr std::size_t IN_PLACE = 2;
    std::size_t size_ = 0;
    std::array<double, IN_PLACE> held_{};
    std::vector<double> spill_; // every number once there are more than IN_PLACE
};

// One `key=value` of an annotation comment. `[&rate=0.9]` has numbers {0.9}; a set such as
// `height_95%_HPD={1.5,2.25}` has numbers {1.5, 2.25}; a value that is not a number, quoted or
// not (`"Asia"`, `Asia`, `{Asia,Europe}`), has its parts, unquoted, in texts and no numbers;
// a key without a value has neither.
struct Annotation {
    std::string key;
    AnnotationNumbers numbers;
    std::vector<std::string> texts;

    bool is_numeric() const noexcept { return texts.empty() && !numbers.empty(); }
};

struct TreeRecord {
    static constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::uint32_t kNoTaxon = std::numeric_limits<std::uint32_t>::max();

    std::string name;                 // the tree's name in its file (`STATE_1000`)
    std::vector<std::uint32_t> parent;
    std::vector<std::uint32_t> taxon;
    std::vector<double> length;
    std::vector<std::uint32_t> ann_begin;
    std::vector<Annotation> annotations;

    std::uint32_t node_count() const noexcept {
        return static_cast<std::uint32_t>(parent.size());
    }
};

} // namespace splitmere
