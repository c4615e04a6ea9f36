#include <gtest/gtest.h>

#include <optional>

#include "tree_impl.hpp"

using namespace splitmere;

namespace {

// A root with two children, built by hand: 0 -> 1, 0 -> 2.
Tree cherry() {
    Tree tree;
    tree.nodes.emplace_back();
    EXPECT_EQ(tree.add_child(Node{}, 0, 1.5).value(), 1u);
    EXPECT_EQ(tree.add_child(Node{}, 0, std::nullopt).value(), 2u);
    return tree;
}

} // namespace

TEST(TreeModel, GetNodeChecksTheId) {
    Tree tree = cherry();
    ASSERT_TRUE(tree.get_node(2).has_value());
    EXPECT_EQ(tree.get_node(2).value()->id, 2u);
    for (NodeId bad : {NodeId{3}, NodeId{1} << 40}) {
        auto found = tree.get_node(bad);
        ASSERT_FALSE(found.has_value());
        EXPECT_EQ(found.error().kind, TreeErrorKind::NodeNotFound);
        EXPECT_EQ(found.error().node, bad);
        EXPECT_FALSE(tree.get_node_mut(bad).has_value());
    }
    EXPECT_EQ(tree_error_text(tree.get_node(3).error()), "There is no node with index: 3");
}

TEST(TreeModel, GetRoot) {
    Tree empty;
    auto none = empty.get_root();
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, TreeErrorKind::RootNotFound);
    EXPECT_EQ(tree_error_text(none.error()), "No root node found");

    // Two parentless nodes: the lower id wins, wherever it stands.
    Tree two;
    two.nodes.resize(3);
    for (NodeId i = 0; i < 3; ++i) {
        two.nodes[i].id = i;
    }
    two.nodes[0].parent = 1;
    EXPECT_EQ(two.get_root().value(), 1u);

    // Every node has a parent (a cycle): no root.
    Tree cycle;
    cycle.nodes.resize(1);
    cycle.nodes[0].parent = 0;
    EXPECT_FALSE(cycle.get_root().has_value());
}

TEST(TreeModel, GetLeaves) {
    Tree single;
    single.nodes.emplace_back();
    EXPECT_EQ(single.get_leaves(), std::vector<NodeId>{0});
    EXPECT_EQ(cherry().get_leaves(), (std::vector<NodeId>{1, 2}));
    EXPECT_TRUE(Tree{}.get_leaves().empty());
}

TEST(TreeModel, AddChildLinksAndMirrorsTheEdge) {
    Tree tree = cherry();
    const Node &root = *tree.get_node(0).value();
    EXPECT_EQ(root.children, (std::vector<NodeId>{1, 2}));
    ASSERT_TRUE(root.child_edges);
    EXPECT_EQ(root.child_edges->size(), 1u); // the absent edge of node 2 made no entry
    EXPECT_EQ(root.child_edge(1), 1.5);
    EXPECT_EQ(root.child_edge(2), std::nullopt);

    Node named;
    named.name = "x";
    named.comment = "c";
    named.id = 99;   // overwritten
    named.depth = 7; // overwritten
    const NodeId id = tree.add_child(std::move(named), 2, std::nullopt).value();
    const Node &added = *tree.get_node(id).value();
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(added.id, 3u);
    EXPECT_EQ(added.parent, NodeId{2});
    EXPECT_EQ(added.depth, 2u);
    EXPECT_EQ(added.name, "x");
    EXPECT_EQ(added.comment, "c");
    EXPECT_FALSE(added.parent_edge);
    EXPECT_FALSE(tree.get_node(2).value()->child_edges); // still no map on node 2
}

TEST(TreeModel, AddChildToAMissingParentChangesNothing) {
    Tree tree = cherry();
    for (auto added : {tree.add_child(Node{}, 3, 2.0), tree.add_child(3)}) { // parent == count
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().kind, TreeErrorKind::NodeNotFound);
        EXPECT_EQ(added.error().node, 3u);
    }
    EXPECT_EQ(tree.node_count(), 3u);
    EXPECT_EQ(tree.get_node(0).value()->children.size(), 2u);
}

TEST(TreeModel, AddDefaultChildInPlace) {
    Tree tree = cherry();
    const NodeId id = tree.add_child(1).value();
    const Node &added = tree.nodes[id];
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(added.id, 3u);
    EXPECT_EQ(added.parent, NodeId{1});
    EXPECT_EQ(added.depth, 2u);
    EXPECT_FALSE(added.name || added.parent_edge || added.comment || added.child_edges);
    EXPECT_EQ(tree.nodes[1].children, std::vector<NodeId>{3});
    EXPECT_FALSE(tree.nodes[1].child_edges);
}

TEST(TreeModel, SetChildEdge) {
    Node node;
    node.set_child_edge(4, std::nullopt);
    EXPECT_FALSE(node.child_edges); // an absent edge creates no map
    node.set_child_edge(4, 1.0);
    node.set_child_edge(4, 2.5);
    node.set_child_edge(5, 0.0);
    ASSERT_TRUE(node.child_edges);
    EXPECT_EQ(node.child_edges->size(), 2u);
    EXPECT_EQ(node.child_edge(4), 2.5); // the later length wins
    EXPECT_EQ(node.child_edge(5), 0.0);
    node.set_child_edge(4, std::nullopt); // absent: the stored entry stays
    EXPECT_EQ(node.child_edge(4), 2.5);
    // Stores out of id order land in place.
    node.set_child_edge(1, 7.0);
    node.set_child_edge(9, 8.0);
    node.set_child_edge(3, 9.0);
    const std::vector<std::pair<NodeId, double>> all(node.child_edges->begin(),
                                                     node.child_edges->end());
    const std::vector<std::pair<NodeId, double>> expected = {
        {1, 7.0}, {3, 9.0}, {4, 2.5}, {5, 0.0}, {9, 8.0}};
    EXPECT_EQ(all, expected);
    EXPECT_EQ(node.child_edge(2), std::nullopt);
    EXPECT_EQ(node.child_edge(10), std::nullopt);

    // Copies and moves keep every entry, wherever it is stored.
    const Node copy = node;
    Node moved = std::move(node);
    using Entries = std::vector<std::pair<NodeId, double>>;
    for (const Node *n : std::vector<const Node *>{&copy, &moved}) {
        const Entries entries(n->child_edges->begin(), n->child_edges->end());
        EXPECT_EQ(entries, expected);
    }
    Node small;
    small.set_child_edge(1, 1.0);
    Node small_moved = std::move(small);
    EXPECT_EQ(small_moved.child_edge(1), 1.0);
    small_moved = copy;
    EXPECT_EQ(small_moved.child_edges->size(), 5u);
}
