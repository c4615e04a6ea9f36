// Node: one record of a Tree's node arena (see tree_impl.hpp).
//
// A node refers to its parent and children only by id, the index in the owning tree's node
// array. `child_edges` mirrors, for each child whose branch length is known, that length; it is
// allocated only when the first entry is stored, so nodes without lengths below them stay small.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace splitmere {

using NodeId = std::uint64_t;

struct Node {
    NodeId id = 0;
    std::optional<std::string> name;
    std::optional<NodeId> parent;
    std::vector<NodeId> children;       // insertion order, i.e. text order for a parsed tree
    std::optional<double> parent_edge;  // length of the branch above; a root may carry one too
    std::unique_ptr<std::unordered_map<NodeId, double>> child_edges; // absent until first entry
    std::optional<std::string> comment;
    std::uint64_t depth = 0;

    // Stores the length of the branch to `child`; an absent edge changes nothing.
    void set_child_edge(NodeId child, std::optional<double> edge);

    // The mirrored length of the branch to `child`, if one was stored.
    std::optional<double> child_edge(NodeId child) const;
};

} // namespace splitmere
