// Node: one record of a Tree's node arena (see tree_impl.hpp).
//
// A node refers to its parent and children only by id, the index in the owning tree's node
// array. `child_edges` mirrors, for each child whose branch length is known, that length; it is
// absent until the first entry is stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace splitmere {

using NodeId = std::uint64_t;

// Child id -> branch length, kept as an array sorted by child id. Nodes have few children (most
// have two) and the reader stores them in ascending id order, so a store is an append and a
// lookup a short binary search. The first two entries live inside the object, so a binary node
// needs no allocation for its lengths; more spill to the heap. Storing ids out of order is
// correct but costs a linear insertion each.
class ChildEdges {
  public:
    using value_type = std::pair<NodeId, double>;
    using const_iterator = const value_type *;

    ChildEdges() noexcept = default;
    ChildEdges(const ChildEdges &other);
    ChildEdges(ChildEdges &&other) noexcept;
    ChildEdges &operator=(const ChildEdges &other);
    ChildEdges &operator=(ChildEdges &&other) noexcept;
    ~ChildEdges() = default;

    // Stores the length for `child`, replacing an earlier one.
    void set(NodeId child, double edge) {
        if (size_ < capacity_ && (size_ == 0 || data()[size_ - 1].first < child)) {
            data()[size_++] = {child, edge};
        } else {
            set_slow(child, edge);
        }
    }
    std::optional<double> get(NodeId child) const;
    const_iterator find(NodeId child) const;
    bool contains(NodeId child) const { return find(child) != end(); }
    std::size_t count(NodeId child) const { return contains(child) ? 1 : 0; }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size_; }

  private:
    static constexpr std::size_t inline_capacity = 2;

    const value_type *data() const noexcept { return heap_ ? heap_.get() : inline_.data(); }
    value_type *data() noexcept { return heap_ ? heap_.get() : inline_.data(); }
    void make_room();
    void set_slow(NodeId child, double edge);

    std::array<value_type, inline_capacity> inline_{};
    std::unique_ptr<value_type[]> heap_; // set once the entries outgrow inline_
    std::size_t size_ = 0;               // entries, strictly ascending by child id
    std::size_t capacity_ = inline_capacity;
};

struct Node {
    // User-provided so that value-initialisation (`Node{}`, `emplace_back()`) runs only the member
    // initialisers below instead of first zeroing the whole record, which costs more than the
    // rest of creating a node.
    Node() noexcept {}

    NodeId id = 0;
    std::optional<std::string> name;
    std::optional<NodeId> parent;
    std::vector<NodeId> children;          // insertion order, i.e. text order for a parsed tree
    std::optional<double> parent_edge;     // length of the branch above; a root may carry one too
    std::optional<ChildEdges> child_edges; // absent until the first entry
    std::optional<std::string> comment;
    std::uint64_t depth = 0;

    // Stores the length of the branch to `child`; an absent edge changes nothing.
    void set_child_edge(NodeId child, std::optional<double> edge) {
        if (edge) {
            if (!child_edges) {
                child_edges.emplace();
            }
            child_edges->set(child, *edge);
        }
    }

    // The mirrored length of the branch to `child`, if one was stored.
    std::optional<double> child_edge(NodeId child) const;
};

} // namespace splitmere
