#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "newick_writer.hpp"
#include "prune.hpp"
#include "tree_impl.hpp"

using namespace splitmere;

namespace {

struct PruneCase {
    const char *text;
    std::set<std::string> drop;
    const char *expected;
};

std::string pruned(const char *text, const std::set<std::string> &drop) {
    auto tree = Tree::from_newick(text);
    EXPECT_TRUE(tree.has_value()) << text;
    auto out = prune_leaves(tree.value(), [&](const Node &leaf) {
        return leaf.name && drop.count(*leaf.name) != 0;
    });
    EXPECT_TRUE(out.has_value()) << text;
    return write_newick(out.value());
}

// Pre-order ids, parents before children, depth one more than the parent's, and mirrored
// child edges: the invariants the reader gives its trees.
void expect_reader_invariants(const Tree &tree) {
    ASSERT_FALSE(tree.nodes.empty());
    EXPECT_FALSE(tree.nodes[0].parent.has_value());
    for (std::size_t k = 1; k < tree.nodes.size(); ++k) {
        const Node &node = tree.nodes[k];
        EXPECT_EQ(node.id, k);
        ASSERT_TRUE(node.parent.has_value());
        const Node &parent = tree.nodes[*node.parent];
        EXPECT_LT(*node.parent, k);
        EXPECT_EQ(node.depth, parent.depth + 1);
        EXPECT_EQ(parent.child_edge(k), node.parent_edge);
    }
}

} // namespace

TEST(Prune, RemovesLeavesSuppressesUnaryNodesAndJoinsLengths) {
    const std::vector<PruneCase> cases = {
        // Nothing to drop: the text comes back as written (lengths in shortest form).
        {"((A:1,B:2):0.5,(C:3,D:4):0.25);", {}, "((A:1,B:2):0.5,(C:3,D:4):0.25);"},
        // B goes: A's edge and its parent's are joined.
        {"((A:1,B:2):0.5,(C:3,D:4):0.25);", {"B"}, "(A:1.5,(C:3,D:4):0.25);"},
        // A whole clade goes, and the root left with one child is suppressed.
        {"((A:1,B:2):0.5,(C:3,(D:4,E:5):1):0.25);", {"A", "B"}, "(C:3,(D:4,E:5):1);"},
        // A chain of unary nodes collapses into one edge; a missing length counts as 0.
        {"(((((A:1):2):3,X):4,B:1),C);", {"X"}, "((A:10,B:1),C);"},
        // Both lengths missing stay missing; internal names are kept.
        {"((A,B)n1,(C,D)n2)root;", {"C"}, "((A,B)n1,D)root;"},
        // Quoted labels are matched and written as stored, quotes included.
        {"(\"A b\":1,(\"C,d\":2,E:3):1);", {"E"}, "(\"A b\":1,\"C,d\":3);"},
        // A trifurcating (unrooted) root keeps its other children.
        {"(A:1,B:2,(C:1,D:1):3);", {"A"}, "(B:2,(C:1,D:1):3);"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pruned(c.text, c.drop), c.expected) << c.text;
}

TEST(Prune, ResultKeepsTheReaderInvariantsAndReadsBack) {
    auto tree = Tree::from_newick("((A:1,(B:2,X:1):1):1,((C:1,Y:2):2,(D:1,E:1):1):1,F:3);");
    ASSERT_TRUE(tree.has_value());
    auto out = prune_leaves(tree.value(), [](const Node &leaf) {
        return *leaf.name == "X" || *leaf.name == "Y";
    });
    ASSERT_TRUE(out.has_value());
    expect_reader_invariants(out.value());
    const std::string text = write_newick(out.value());
    EXPECT_EQ(text, "((A:1,B:3):1,(C:3,(D:1,E:1):1):1,F:3);");
    auto again = Tree::from_newick(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(write_newick(again.value()), text);
}

TEST(Prune, DeepCaterpillarWithoutRecursion) {
    // 200,000 leaves: a recursive walk would overflow the stack.
    std::string text;
    const int n = 200000;
    for (int i = 0; i < n - 1; ++i)
        text += '(';
    text += "L0";
    for (int i = 1; i < n; ++i)
        text += ",L" + std::to_string(i) + ')';
    text += ';';
    auto tree = Tree::from_newick(text);
    ASSERT_TRUE(tree.has_value());
    auto out = prune_leaves(tree.value(), [](const Node &leaf) {
        return leaf.name->back() == '7';
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out.value().get_leaves().size(), static_cast<std::size_t>(n - n / 10));
    expect_reader_invariants(out.value());
    EXPECT_TRUE(Tree::from_newick(write_newick(out.value())).has_value());
}

TEST(Prune, FewerThanTwoLeavesIsAnError) {
    auto tree = Tree::from_newick("((A,B),C);");
    ASSERT_TRUE(tree.has_value());
    auto out = prune_leaves(tree.value(), [](const Node &leaf) { return *leaf.name != "A"; });
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kept, 1u);
    EXPECT_EQ(prune_error_text(out.error()), "only 1 leaf would remain after pruning");
}
