#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tree_impl.hpp"

using namespace splitmere;
using Kind = NewickParseErrorKind;

namespace {

std::string show_double(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// One node per entry in id order: name (or ~), "<parent", ":length", "[comment]".
std::string render(const Tree &tree) {
    std::string out;
    for (const Node &node : tree.nodes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += node.name ? *node.name : "~";
        if (node.parent) {
            out += '<' + std::to_string(*node.parent);
        }
        if (node.parent_edge) {
            out += ':' + show_double(*node.parent_edge);
        }
        if (node.comment) {
            out += '[' + *node.comment + ']';
        }
    }
    return out;
}

// Equal presence and the same bits (so a mirrored not-a-number matches itself).
bool same_length(std::optional<double> a, std::optional<double> b) {
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

// The structural promises of a tree read from text, checked on every successful read below.
void expect_invariants(const Tree &tree, const std::string &text) {
    SCOPED_TRACE(text);
    for (NodeId id = 0; id < tree.node_count(); ++id) {
        const Node &node = tree.nodes[id];
        EXPECT_EQ(node.id, id);
        std::size_t mirrored = 0;
        for (NodeId child : node.children) {
            ASSERT_LT(child, tree.node_count());
            const Node &c = tree.nodes[child];
            EXPECT_GT(child, id);
            EXPECT_EQ(c.parent, id);
            EXPECT_EQ(c.depth, node.depth + 1);
            EXPECT_TRUE(same_length(node.child_edge(child), c.parent_edge)) << child;
            mirrored += c.parent_edge.has_value();
        }
        EXPECT_EQ(node.child_edges ? node.child_edges->size() : 0u, mirrored);
        if (!node.parent) {
            EXPECT_EQ(node.depth, 0u);
        }
    }
    // Every node with a parent is listed exactly once among its parent's children.
    std::vector<std::size_t> listed(tree.node_count());
    for (const Node &node : tree.nodes) {
        for (NodeId child : node.children) {
            ++listed[child];
        }
    }
    for (const Node &node : tree.nodes) {
        EXPECT_EQ(listed[node.id], node.parent ? 1u : 0u) << "node " << node.id;
    }
    // Children lists in ascending id order, and each subtree a contiguous id range after its
    // root, make the ids a pre-order numbering.
    std::vector<NodeId> end(tree.node_count());
    for (NodeId id = tree.node_count(); id-- > 0;) {
        end[id] = id + 1;
        NodeId expect_next = id + 1;
        for (NodeId child : tree.nodes[id].children) {
            EXPECT_EQ(child, expect_next);
            expect_next = end[child];
        }
        end[id] = expect_next;
    }
}

Result<Tree, NewickParseError> read(const std::string &text) {
    auto tree = Tree::from_newick(text);
    if (tree) {
        expect_invariants(tree.value(), text);
    }
    return tree;
}

} // namespace

TEST(Newick, WorkedExample) {
    auto parsed = read("((A:1,B:2)X:3,C:4)R:5;");
    ASSERT_TRUE(parsed.has_value());
    const Tree &tree = parsed.value();
    struct Row {
        const char *name;
        std::optional<NodeId> parent;
        std::vector<NodeId> children;
        double edge;
        std::uint64_t depth;
        std::map<NodeId, double> child_edges;
    };
    const std::vector<Row> rows = {
        {"R", std::nullopt, {1, 4}, 5, 0, {{1, 3}, {4, 4}}},
        {"X", 0, {2, 3}, 3, 1, {{2, 1}, {3, 2}}},
        {"A", 1, {}, 1, 2, {}},
        {"B", 1, {}, 2, 2, {}},
        {"C", 0, {}, 4, 1, {}},
    };
    ASSERT_EQ(tree.node_count(), rows.size());
    for (NodeId id = 0; id < rows.size(); ++id) {
        SCOPED_TRACE(id);
        const Row &row = rows[id];
        const Node &node = *tree.get_node(id).value();
        EXPECT_EQ(node.id, id);
        EXPECT_EQ(node.name, row.name);
        EXPECT_EQ(node.parent, row.parent);
        EXPECT_EQ(node.children, row.children);
        EXPECT_EQ(node.parent_edge, row.edge);
        EXPECT_EQ(node.depth, row.depth);
        EXPECT_FALSE(node.comment);
        if (row.child_edges.empty()) {
            EXPECT_FALSE(node.child_edges);
        } else {
            ASSERT_TRUE(node.child_edges);
            const std::map<NodeId, double> edges(node.child_edges->begin(),
                                                 node.child_edges->end());
            EXPECT_EQ(edges, row.child_edges);
        }
    }
    EXPECT_EQ(tree.get_root().value(), 0u);
    EXPECT_EQ(tree.get_leaves(), (std::vector<NodeId>{2, 3, 4}));
}

TEST(Newick, CharacterRules) {
    struct Case {
        std::string text;
        std::string nodes;
    };
    const std::vector<Case> cases = {
        {"(A,B);", "~ A<0 B<0"},
        {"(,);", "~ ~<0 ~<0"},
        {"(A,(B,C));", "~ A<0 ~<0 B<2 C<2"},
        // Double quotes keep everything, themselves included; single quotes are plain text.
        {"(\"Homo sapiens\",B);", "~ \"Homo sapiens\"<0 B<0"},
        {"(\"a,(b):c;[d]\"x,B);", "~ \"a,(b):c;[d]\"x<0 B<0"},
        {"(\"\",B);", "~ \"\"<0 B<0"},
        {"(Homo sapiens,B);", "~ Homosapiens<0 B<0"},
        {"('Homo sapiens',B);", "~ 'Homosapiens'<0 B<0"},
        {"('a,b',c);", "~ 'a<0 b'<0 c<0"},
        // Whitespace outside quotes vanishes from labels and lengths, Unicode spaces included.
        {"( A :\t1 .5 ,\r\n B\v\f) ;", "~ A<0:1.5 B<0"},
        {"(A\u00a0B\u3000C\u2009D\u0085E,F\u2028\u2029\u202f\u205f\u1680);", "~ ABCDE<0 F<0"},
        // Neither U+200B nor U+001F is White_Space.
        {"(A\u200bB,C\x1f"
         "D);",
         "~ A\u200bB<0 C\x1f"
         "D<0"},
        {"(\u00c4\u00e9,\U0001f333);", "~ \u00c4\u00e9<0 \U0001f333<0"},
        // Lengths: quotes are not stored, an empty length is absent, a second ':' just continues.
        {"(A:\"1.5\",B);", "~ A<0:1.5 B<0"},
        {"(A:,B:);", "~ A<0 B<0"},
        {"(A:1:2,B);", "~ A<0:12 B<0"},
        {"(A,B):0.5;", "~:0.5 A<0 B<0"},
        {"(A,B)R:-2e-1[c];", "R:-0.2[c] A<0 B<0"},
        // A quote opened in a length stays open in the next label.
        {"(A:\"1,B\");", "~ A<0:1 B\"<0"},
        // Comments attach to the node the next ',' ')' or ';' finishes; ']' returns to labels.
        {"(A[note]:1[more],B);", "~ A<0:1[notemore] B<0"},
        {"(A:1[c]2,B);", "~ A2<0:1[c] B<0"},
        {"(A[a\"b[c(,)],B);", "~ A<0[a\"b[c(,)] B<0"},
        {"(A[],B);", "~ A<0 B<0"},
        {"(A]x,B);", "~ Ax<0 B<0"},
        {"((A,B)[x]:2,C)[root];", "~[root] ~<0:2[x] A<1 B<1 C<0"},
        // A label before '(' stays pending; a '(' after ')' leaves `current` on the closed group.
        {"X(A,B);", "~ XA<0 B<0"},
        {"(A,B)(C,D);", "C A<0 B<0 ~ D<3"},
        {"((A,B)(C,D),E);", "~ C<0 A<1 B<1 ~<0 D<4 E<0"},
        // Group labels; the root takes only what is pending at the ';'.
        {"((A,B)X:1,C)Y;", "Y X<0:1 A<1 B<1 C<0"},
        {"((A,B)X:1,C);", "~ X<0:1 A<1 B<1 C<0"},
        // A ',' does not store a length on a parentless node; only the ';' does.
        {"(A,B):1,(C);", "~ A<0 B<0 ~ C<3"},
        // Nothing after the first ';' acted on is read, not even broken UTF-8.
        {"(A,B);garbage(", "~ A<0 B<0"},
        {"(A,B);\xff", "~ A<0 B<0"},
        {"(\"A;\",B);", "~ \"A;\"<0 B<0"},
        {"(A[;],B);", "~ A<0[;] B<0"},
    };
    for (const Case &c : cases) {
        auto tree = read(c.text);
        ASSERT_TRUE(tree.has_value()) << c.text << ": " << newick_error_text(tree.error());
        EXPECT_EQ(render(tree.value()), c.nodes) << c.text;
    }
}

TEST(Newick, QuotedLabelLength) {
    auto tree = read("(\"Homo sapiens\",B);");
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree.value().nodes[1].name->size(), 14u);
}

TEST(Newick, TwoTopLevelGroups) {
    auto tree = read("(A,B)(C,D);");
    ASSERT_TRUE(tree.has_value());
    EXPECT_FALSE(tree.value().nodes[3].parent);
    EXPECT_EQ(tree.value().get_root().value(), 0u);
}

TEST(Newick, RootLengthIsNotMirrored) {
    auto tree = read("(A:1,B):0.5;");
    ASSERT_TRUE(tree.has_value());
    const Node &root = tree.value().nodes[0];
    EXPECT_EQ(root.parent_edge, 0.5);
    ASSERT_TRUE(root.child_edges);
    EXPECT_EQ(root.child_edges->size(), 1u);
    EXPECT_EQ(root.child_edge(1), 1.0);
}

TEST(Newick, Errors) {
    struct Case {
        std::string text;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"", Kind::MissingSemicolon},
        {"(A,B)", Kind::MissingSemicolon},
        {"   \n\t ", Kind::MissingSemicolon},
        {"(A,B)[x;", Kind::MissingSemicolon},
        {"(A,\"B);\"", Kind::MissingSemicolon},
        {"(A,B):\"x;", Kind::BadBranchLength}, // the quote in a length does not hide ';'
        {"((A,B);", Kind::UnclosedGroup},
        {"((A,B):x;", Kind::UnclosedGroup}, // unclosed groups before anything about the node
        {"(A,B));", Kind::NoSubtreeParent},
        {"(A,B):x);", Kind::BadBranchLength},   // the length before the missing parent
        {"(A,B):x,C);", Kind::BadBranchLength}, // a parentless target still converts
        {"(A,B):x;", Kind::BadBranchLength},
        {"(A:x,B);", Kind::BadBranchLength},
        {"(A:\"1 5\",B);", Kind::WhitespaceInNumber},
        {"(A:\"1\u00a05\",B);", Kind::WhitespaceInNumber},
        {"(A:\"\n\",B);", Kind::WhitespaceInNumber},
        // Chosen outcomes: a node ended outside every group, and a ';' with nothing to finish.
        {"A,B;", Kind::NoSubtreeParent},
        {"A);", Kind::NoSubtreeParent},
        {",", Kind::NoSubtreeParent},
        {";", Kind::NoNodeToFinish},
        {"A;", Kind::NoNodeToFinish},
        {"(A,B),;", Kind::NoNodeToFinish},
        {"(A,B):1,;", Kind::NoNodeToFinish},
        // Bytes that are not UTF-8, wherever the reader meets them.
        {"(A\xff,B);", Kind::InvalidUtf8},
        {"(A\x80,B);", Kind::InvalidUtf8},
        {"(A\xc3", Kind::InvalidUtf8},
        {"(A\xc3(,B);", Kind::InvalidUtf8},
        {"(A\xe2\x80,B);", Kind::InvalidUtf8},
        {"(A\xc0\x80,B);", Kind::InvalidUtf8},         // overlong
        {"(A\xe0\x80\x80,B);", Kind::InvalidUtf8},     // overlong
        {"(A\xed\xa0\x80,B);", Kind::InvalidUtf8},     // surrogate
        {"(A\xf4\x90\x80\x80,B);", Kind::InvalidUtf8}, // above U+10FFFF
        {"(A\xf5\x80\x80\x80,B);", Kind::InvalidUtf8},
        {"(A[\xff],B);", Kind::InvalidUtf8},
        {"(\"\xff\",B);", Kind::InvalidUtf8},
        {"(A:1\xff,B);", Kind::InvalidUtf8},
    };
    for (const Case &c : cases) {
        auto tree = Tree::from_newick(c.text);
        ASSERT_FALSE(tree.has_value()) << c.text << " gave " << render(tree.value());
        EXPECT_EQ(tree.error().kind, c.kind) << c.text << ": " << newick_error_text(tree.error());
    }
}

TEST(Newick, EveryErrorHasItsText) {
    const std::vector<std::pair<Kind, std::string>> texts = {
        {Kind::WhitespaceInNumber, "Cannot have whitespace in number field."},
        {Kind::UnclosedGroup, "Missing a closing bracket."},
        {Kind::MissingSemicolon, "The tree is missin a semi colon at the end."},
        {Kind::NoSubtreeParent, "Parent node of subtree not found"},
        {Kind::TreeBuild, "Problem with building the tree."},
        {Kind::BadBranchLength, "Could not parse a branch length"},
        {Kind::NoNodeToFinish, "No node to finish at the semi colon."},
        {Kind::InvalidUtf8, "The tree is not valid UTF-8."},
    };
    for (const auto &[kind, text] : texts) {
        // Payloads never show in the display text.
        NewickParseError e{kind, TreeError{TreeErrorKind::NodeNotFound, 7}, "some reason"};
        EXPECT_EQ(newick_error_text(e), text);
    }
    auto bad = Tree::from_newick("(A:1e,B);");
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(bad.error().reason.empty());
}

TEST(Newick, NumberSyntax) {
    const double inf = std::numeric_limits<double>::infinity();
    const double max = std::numeric_limits<double>::max();
    const double tiny = std::numeric_limits<double>::denorm_min();
    const std::vector<std::pair<std::string, double>> good = {
        {"1", 1.0},
        {"1.", 1.0},
        {".5", 0.5},
        {"+1.5", 1.5},
        {"-1.5", -1.5},
        {"00012", 12.0},
        {"1e3", 1000.0},
        {"1E+3", 1000.0},
        {"25e-1", 2.5},
        {"0.1", 0.1},
        {"9007199254740993", 9007199254740992.0}, // a tie rounds to even
        {"0.30000000000000004440892098500626", 0.30000000000000004},
        {"1.7976931348623157e308", max},
        {"1.7976931348623159e308", inf}, // beyond the largest double by more than half an ulp
        {"1e400", inf},
        {"-1e400", -inf},
        {"1e99999999999999999999", inf},
        {"0.000001e310", 1e304},
        {"1000000e-316", 1e-310}, // subnormal, correctly rounded
        {"4.9e-324", tiny},
        {"2.4703282292062328e-324", tiny},
        {"2.4703282292062327e-324", 0.0},
        {"1e-400", 0.0},
        {"0e99999", 0.0},
        {"inf", inf},
        {"-INF", -inf},
        {"Infinity", inf},
        {"+iNfInItY", inf},
        {"i n f", inf}, // whitespace is dropped before conversion
    };
    for (const auto &[length, value] : good) {
        auto tree = read("(A:" + length + ",B);");
        ASSERT_TRUE(tree.has_value()) << length;
        ASSERT_TRUE(tree.value().nodes[1].parent_edge) << length;
        EXPECT_EQ(*tree.value().nodes[1].parent_edge, value) << length;
    }
    // Signs survive on zero and not-a-number.
    for (const auto &[length, negative] :
         std::vector<std::pair<std::string, bool>>{{"-1e-400", true},
                                                   {"-0", true},
                                                   {"+0.0", false},
                                                   {"nan", false},
                                                   {"-NaN", true},
                                                   {"+nAn", false}}) {
        auto tree = read("(A:" + length + ",B);");
        ASSERT_TRUE(tree.has_value()) << length;
        const double v = *tree.value().nodes[1].parent_edge;
        EXPECT_EQ(std::signbit(v), negative) << length;
        EXPECT_EQ(std::isnan(v), length.find_first_of("nN") != std::string::npos) << length;
    }
    const std::vector<std::string> bad = {
        ".",     "+",      "-",     "+-1",   "--1", "e5",    "1e",   "1e+",
        "1e-",   "0x1A",   "1.2.3", "1e5.5", "1f",  "infin", "nana", "infinityy",
        "1_000", "\u0663", "1d5",   "in",    "1..", "..5",   ".e1",  "++1",
    };
    for (const std::string &length : bad) {
        auto tree = Tree::from_newick("(A:" + length + ",B);");
        ASSERT_FALSE(tree.has_value()) << length;
        EXPECT_EQ(tree.error().kind, Kind::BadBranchLength) << length;
    }
}

TEST(Newick, DeepNestingNeedsNoCallStack) {
    constexpr std::size_t depth = 1'000'000;
    const std::string opens(depth, '(');

    // Opening groups without end ends in an error value (and in linear time: a quadratic reader
    // would stall this test for hours).
    auto unfinished = Tree::from_newick(opens);
    ASSERT_FALSE(unfinished.has_value());
    EXPECT_EQ(unfinished.error().kind, Kind::MissingSemicolon);

    auto chain = Tree::from_newick(opens + "A" + std::string(depth, ')') + ";");
    ASSERT_TRUE(chain.has_value());
    const Tree &tree = chain.value();
    ASSERT_EQ(tree.node_count(), depth + 1);
    EXPECT_EQ(tree.nodes.back().name, "A");
    EXPECT_EQ(tree.nodes.back().depth, depth);
    EXPECT_EQ(tree.get_leaves(), std::vector<NodeId>{depth});
}

TEST(Newick, LongWhitespaceEndsWithoutASemicolon) {
    auto tree = Tree::from_newick(std::string(std::size_t{1} << 24, ' '));
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().kind, Kind::MissingSemicolon);
}

TEST(Newick, WideStarTree) {
    // Many siblings under one node: child lists and the edge map grow without trouble.
    std::string text = "(";
    constexpr int leaves = 100'000;
    for (int i = 0; i < leaves; ++i) {
        text += (i ? "," : "") + std::to_string(i) + ":1";
    }
    text += ");";
    auto tree = read(text);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree.value().nodes[0].children.size(), std::size_t{leaves});
    EXPECT_EQ(tree.value().nodes[0].child_edges->size(), std::size_t{leaves});
    EXPECT_EQ(tree.value().nodes[leaves].name, std::to_string(leaves - 1));
}

TEST(Newick, RandomTextsGiveATreeOrAnError) {
    // Short texts over the characters that matter; every accepted one must be a sound tree.
    const std::vector<std::string> pieces = {
        "(", ")", ",", ":", ";", "[",      "]",      "\"",   "'",    " ",   "A",   "b",
        "1", ".", "e", "-", "&", "\u00a0", "\u00e9", "\xff", "\xc3", "inf", "[&x]"};
    std::mt19937 rng(12345);
    std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
    std::uniform_int_distribution<int> length(0, 30);
    int accepted = 0;
    for (int round = 0; round < 20000; ++round) {
        // Half of the texts are wrapped like a tree, so that many of them are accepted.
        const bool wrap = round % 2 == 0;
        std::string text = wrap ? "(" : "";
        for (int k = length(rng); k > 0; --k) {
            text += pieces[piece(rng)];
        }
        text += wrap ? ");" : "";
        auto tree = read(text);
        if (tree) {
            ++accepted;
            EXPECT_FALSE(tree.value().nodes.empty()) << text;
        } else {
            EXPECT_FALSE(newick_error_text(tree.error()).empty());
        }
        if (HasFailure()) {
            FAIL() << "text: " << text;
        }
    }
    EXPECT_GT(accepted, 500); // the alphabet does produce trees, so the checks above ran
}

TEST(Newick, LengthsMatchTheStandardConversion) {
    // Random decimals of every shape, read through the tree and compared bit for bit with
    // std::from_chars, which rounds correctly: this covers the reader's own fast path.
    std::mt19937_64 rng(777);
    auto digits = [&](int count) {
        std::string out;
        for (int k = 0; k < count; ++k) {
            out += static_cast<char>('0' + rng() % 10);
        }
        return out;
    };
    int compared = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string number = digits(static_cast<int>(rng() % 12));
        if (rng() % 4 != 0) {
            number += "." + digits(static_cast<int>(rng() % 22));
        }
        if (number.find_first_of("0123456789") == std::string::npos) {
            number += "7";
        }
        if (rng() % 3 == 0) {
            number += "e" + std::to_string(static_cast<int>(rng() % 80) - 40);
        }
        double expected = 0.0;
        const auto [ptr, ec] =
            std::from_chars(number.data(), number.data() + number.size(), expected);
        ASSERT_EQ(ptr, number.data() + number.size()) << number;
        if (ec != std::errc()) {
            continue;
        }
        auto tree = Tree::from_newick("(A:" + number + ",B);");
        ASSERT_TRUE(tree.has_value()) << number;
        const double got = *tree.value().nodes[1].parent_edge;
        ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
            << number << " read as " << show_double(got) << ", expected " << show_double(expected);
        ++compared;
    }
    EXPECT_GT(compared, 19000);
}
