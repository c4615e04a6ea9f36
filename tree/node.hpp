// Node: one record of a Tree's node arena (see tree_impl.hpp).
//
// A node refers to its parent and children only by id, the index in the owning tree's node
// array. `child_edges` mirrors, for each child whose branch length is known, that length; it is
// absent until the first entry is stored, and its storage is allocated only then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace splitmere {

using NodeId = std::uint64_t;

// Child id -> branch length, kept as an array sorted by child id. Nodes have few children (most
// have two) and the reader stores them in ascending id order, so a store is an append and a
// lookup a short binary search; a hash map would cost several allocations per node instead of
// one. Storing ids out of order is correct but costs a linear insertion each.
class ChildEdges {
  public:
    using value_type = std::pair<NodeId, double>;
    using const_iterator = std::vector<value_type>::const_iterator;

    // Stores the length for `child`, replacing an earlier one.
    void set(NodeId child, double edge);
    std::optional<double> get(NodeId child) const;
    const_iterator find(NodeId child) const;
    bool contains(NodeId child) const { return find(child) != end(); }
    std::size_t count(NodeId child) const { return contains(child) ? 1 : 0; }

    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    const_iterator begin() const noexcept { return entries_.begin(); }
    const_iterator end() const noexcept { return entries_.end(); }

  private:
    std::vector<value_type> entries_; // strictly ascending by child id
};

struct Node {
    NodeId id = 0;
    std::optional<std::string> name;
    std::optional<NodeId> parent;
    std::vector<NodeId> children;          // insertion order, i.e. text order for a parsed tree
    std::optional<double> parent_edge;     // length of the branch above; a root may carry one too
    std::optional<ChildEdges> child_edges; // absent until the first entry
    std::optional<std::string> comment;
    std::uint64_t depth = 0;

    // Stores the length of the branch to `child`; an absent edge changes nothing.
    void set_child_edge(NodeId child, std::optional<double> edge);

    // The mirrored length of the branch to `child`, if one was stored.
    std::optional<double> child_edge(NodeId child) const;
};

} // namespace splitmere
