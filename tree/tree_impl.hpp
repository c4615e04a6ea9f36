// Tree: one rooted tree as an arena of Nodes addressed by id (their index in `nodes`), and the
// Newick reader that builds it.
//
// Invariants of a tree built by the reader from well-formed text: node 0 is the only node without
// a parent; every other node occurs once in its parent's `children`, has a larger id than its
// parent and depth parent.depth + 1; ids are a pre-order numbering with children in text order;
// whenever a node has both a parent and a parent_edge, the parent's child_edges maps the node's id
// to the same value. Nodes are never removed, so ids are exactly 0 .. node count - 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "node.hpp"
#include "../src/result.hpp"

namespace splitmere {

enum class TreeErrorKind : std::uint8_t {
    NodeNotFound, // an id not smaller than the node count; carries the id
    RootNotFound, // no node without a parent (includes a tree without nodes)
};

struct TreeError {
    TreeErrorKind kind = TreeErrorKind::RootNotFound;
    NodeId node = 0; // the id, for NodeNotFound
};

// The display text of a tree error, e.g. "There is no node with index: 7".
std::string tree_error_text(const TreeError &e);

enum class NewickParseErrorKind : std::uint8_t {
    WhitespaceInNumber, // a White_Space character inside a double-quoted branch length
    UnclosedGroup,      // ';' acted on while a '(' is still open
    MissingSemicolon,   // the text ends before a ';' is acted on
    NoSubtreeParent,    // ')' with no open group; also ',' or ')' ending a node outside every
                        // group (e.g. "A,B;"), since such a node has no parent to hang from
    TreeBuild,          // get_node or add_child failed; carries that TreeError
    BadBranchLength,    // a branch length that is not a number; carries the reason
    NoNodeToFinish,     // ';' acted on while no node is awaiting its label (e.g. "A;" or ";")
    InvalidUtf8,        // the text holds a byte sequence that is not UTF-8, before the ';'
};

struct NewickParseError {
    NewickParseErrorKind kind = NewickParseErrorKind::MissingSemicolon;
    TreeError tree_error{}; // for TreeBuild
    std::string reason;     // for BadBranchLength; not part of the display text
};

// The display text of a reader error, e.g. "Missing a closing bracket.".
std::string newick_error_text(const NewickParseError &e);

class Tree {
  public:
    std::vector<Node> nodes;

    // Reads one Newick string (UTF-8). See tree_impl.cpp for the dialect.
    static Result<Tree, NewickParseError> from_newick(std::string_view text);

    std::uint64_t node_count() const noexcept { return nodes.size(); }

    Result<const Node *, TreeError> get_node(NodeId id) const;
    Result<Node *, TreeError> get_node_mut(NodeId id);
    Result<NodeId, TreeError> get_root() const;
    std::vector<NodeId> get_leaves() const;
    Result<NodeId, TreeError> add_child(Node node, NodeId parent, std::optional<double> edge);
    // The same as add_child(Node{}, parent, std::nullopt), building the node in place.
    Result<NodeId, TreeError> add_child(NodeId parent);
};

} // namespace splitmere
