// The text shortcut of the core reader (text_snapshot.hpp) against the node-table path it stands
// in for: for every tree it takes, the same ids in the same first-seen order, the same bitsets and
// the same lengths bit for bit; for every tree it declines, the node-table path's result or error.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "interner.hpp"
#include "text_snapshot.hpp"
#include "tree_set_reader.hpp"

using namespace splitmere;

namespace {

TreeInput text_input(std::string text) {
    TreeInput in;
    in.label = "f.trees";
    in.bytes = std::move(text);
    return in;
}

Result<TreeSetRead, TreeSetReadError> read(const std::string &text, bool shortcut, bool rooted,
                                           bool lengths, std::size_t batch = 4096) {
    std::vector<TreeInput> inputs{text_input(text)};
    ReadRequest request;
    request.rooted = rooted;
    request.keep_lengths = lengths;
    request.lengths_needed_by = "WRF";
    request.text_shortcut = shortcut;
    request.batch_trees = batch;
    return read_tree_set(inputs, request);
}

std::vector<std::uint64_t> bits_of(const std::vector<double> &v) {
    std::vector<std::uint64_t> out;
    for (double x : v)
        out.push_back(std::bit_cast<std::uint64_t>(x));
    return out;
}

// Equal results, or equal failures: message, index and kind.
void expect_same(const Result<TreeSetRead, TreeSetReadError> &a,
                 const Result<TreeSetRead, TreeSetReadError> &b) {
    ASSERT_EQ(a.has_value(), b.has_value())
        << (a ? b.error().message : a.error().message);
    if (!a) {
        EXPECT_EQ(a.error().message, b.error().message);
        EXPECT_EQ(a.error().tree, b.error().tree);
        EXPECT_EQ(a.error().truncation, b.error().truncation);
        return;
    }
    const Snapshots &x = a->snapshots, &y = b->snapshots;
    EXPECT_EQ(x.leaf_names, y.leaf_names);
    EXPECT_EQ(x.n_words, y.n_words);
    EXPECT_EQ(x.n_leaves, y.n_leaves);
    EXPECT_TRUE(x.bips == y.bips) << x.bips.size() << " against " << y.bips.size() << " ids";
    ASSERT_EQ(x.snaps.size(), y.snaps.size());
    for (std::size_t k = 0; k < x.snaps.size(); ++k) {
        EXPECT_EQ(x.snaps[k].ids, y.snaps[k].ids) << "tree " << k;
        EXPECT_EQ(bits_of(x.snaps[k].lengths), bits_of(y.snaps[k].lengths)) << "tree " << k;
    }
}

// A random tree over leaves 1..n in Newick, without recursion: joins random pairs (or, now and
// then, triples: polytomies) of a pool until one is left, with lengths of varied forms.
std::string random_tree(std::mt19937_64 &rng, int n, bool lengths) {
    std::vector<std::string> pool;
    for (int i = 1; i <= n; ++i)
        pool.push_back(std::to_string(i));
    std::uniform_real_distribution<double> len(0.0, 0.5);
    std::uniform_int_distribution<int> form(0, 6);
    auto length = [&]() -> std::string {
        if (!lengths)
            return "";
        char buf[48];
        switch (form(rng)) {
        case 0:
            std::snprintf(buf, sizeof buf, ":%.3e", len(rng));
            break;
        case 1:
            std::snprintf(buf, sizeof buf, ":[&rate=%.2f]%.17g", len(rng), len(rng));
            break;
        case 2: // beyond the exact powers of ten, and more digits than 53 bits hold
            std::snprintf(buf, sizeof buf, ":%.6e", len(rng) * 1e-30);
            break;
        case 3:
            std::snprintf(buf, sizeof buf, ":%.25f", len(rng));
            break;
        default:
            std::snprintf(buf, sizeof buf, ":%.10f", len(rng));
        }
        return buf;
    };
    while (pool.size() > 1) {
        const std::size_t take = pool.size() > 3 && rng() % 7 == 0 ? 3 : 2;
        std::string group = "(";
        for (std::size_t j = 0; j < take; ++j) {
            std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
            const std::size_t at = pick(rng);
            group += (j ? "," : "") + pool[at] + length();
            pool[at] = pool.back();
            pool.pop_back();
        }
        pool.push_back(group + ")");
    }
    return pool[0] + ";";
}

std::string nexus_of(int n, const std::vector<std::string> &trees) {
    std::string out = "#NEXUS\nbegin trees;\n translate\n";
    for (int i = 1; i <= n; ++i)
        out += "  " + std::to_string(i) + " taxon_" + std::to_string(i) + (i < n ? ",\n" : ";\n");
    for (std::size_t k = 0; k < trees.size(); ++k)
        out += "tree t" + std::to_string(k) + " = [&U] " + trees[k] + "\n";
    return out + "end;\n";
}

// The open table of a plain Newick file: the first tree's labels are the taxa.
std::string newick_of(const std::vector<std::string> &trees) {
    std::string out;
    for (const auto &t : trees)
        out += t + "\n";
    return out;
}

} // namespace

// The second tree of each case after the reference tree of five taxa, through both paths, rooted
// and not, with and without lengths. Every case ends either in the same result or in the same
// error; `taken` says whether the shortcut itself must take the tree (checked on its own below).
struct TextCase {
    const char *what;
    const char *tree;
    bool taken;
};

const char *const REFERENCE = "((A:1,B:2):0.5,(C:3,'D_d':4):0.25,\"E e\":1);";

const TextCase TEXT_CASES[] = {
    {"binary", "(((A:1,B:2):3,C:1):1,'D_d':1,\"E e\":2);", true},
    {"polytomy", "(A:1,B:1,C:1,'D_d':1,\"E e\":1);", true},
    {"root bifurcation merges", "((A:1,B:2,C:0.5):0.75,('D_d':1,\"E e\":1):0.125);", true},
    {"single-child chains", "((((A:1,B:2):3):4):0.5,(C:1):2,'D_d':1,\"E e\":1);", true},
    // 0.3 + 0.2 + 0.1 differs from 0.1 + 0.2 + 0.3: repeated clades sum in node order.
    {"a known clade repeated", "((((A:1,B:2):0.1):0.2):0.3,C:1,'D_d':1,\"E e\":1);", true},
    {"a new clade repeated", "((((A:1,C:2):0.1):0.2):0.3,B:1,'D_d':1,\"E e\":1);", true},
    {"comments anywhere", "[&R] ((A[x]:1,B[y [nested] z]:2)[&rate=1]:3,C:[&a=1]1,'D_d':1,"
                          "\"E e\":1)[end];",
     true},
    {"blanks of every kind", "(\tA:1,\vB:2\f,\rC:1 ,\n'D_d':1,\"E e\":1);", true},
    {"a long nested comment",
     "((A:1,B:2)[&a=[b [c] d] and then enough text to run past a block of bytes]:3,C:1,"
     "'D_d':1,\"E e\":1);",
     true},
    {"quoted forms", "(('A':1,B:2):3,C:1,'D''_d':1,'E e':1);", false},
    {"quoted underscore is a name", "((A:1,B:2):3,C:1,D_d:1,\"E e\":1);", false},
    {"quoted and split labels", "(('A':1,B:2):3,C:1,'D_'d:1,\"E\"' e':1);", true},
    {"inner labels dropped", "((A:1,B:2)x:3,(C:1,'D_d':1)'y z':1,\"E e\":1)root:7;", true},
    {"lengths in all forms", "((A:1e-3,B:2.5E+2):.5,(C:5.,'D_d':-0.125):+2,\"E e\": 0.25 );",
     true},
    {"lengths partly missing", "((A,B:2):3,C:,'D_d':1,\"E e\");", true},
    {"no lengths", "((A,B),C,'D_d',\"E e\");", true},
    {"a length written twice", "((A:1:2,B:2):3,C:1,'D_d':1,\"E e\":1);", true},
    {"a number split by blanks", "((A:1 5,B:2):3,C:1,'D_d':1,\"E e\":1);", false},
    {"infinite length", "((A:inf,B:2):3,C:1,'D_d':1,\"E e\":1);", true},
    {"nan length", "((A:nan,B:2):3,C:1,'D_d':1,\"E e\":1);", true},
    {"lengths that overflow when merged",
     "((A:1,B:2,C:1):1.5e308,('D_d':1,\"E e\":1):1.5e308);", true},
    {"unclosed group", "((A,B),(C,'D_d'),\"E e\";", false},
    {"extra bracket", "(A,B,C,'D_d',\"E e\"));", false},
    {"bad length", "(A:x,B,C,'D_d',\"E e\");", false},
    {"exponent without digits", "(A:1e,B,C,'D_d',\"E e\");", false},
    {"exponent sign without digits", "(A:1e-,B,C,'D_d',\"E e\");", false},
    {"sign after the exponent's digits", "(A:1e5-,B,C,'D_d',\"E e\");", false},
    {"two exponents", "(A:1e5e5,B,C,'D_d',\"E e\");", false},
    {"two points", "(A:1.2.3,B,C,'D_d',\"E e\");", false},
    {"sign alone", "(A:-,B,C,'D_d',\"E e\");", false},
    {"unknown leaf", "((A,B),(C,'D_d'),F);", false},
    {"repeated leaf", "((A,B),(C,'D_d'),A);", false},
    {"missing leaf", "((A,B),(C,'D_d'));", false},
    {"unlabelled leaf", "((A,B),(C,'D_d'),\"E e\",);", false},
    {"second tree", "(A,B,C,'D_d',\"E e\")(A,B);", false},
    {"no semicolon", "(A,B,C,'D_d',\"E e\")", false},
    {"unclosed comment", "(A,B,C,'D_d',\"E e\")[x;", false},
    {"unclosed quote", "(A,B,C,'D_d,\"E e\");", false},
};

TEST(TextSnapshot, GivesTheNodeTablePathsResultOrError) {
    for (const TextCase &c : TEXT_CASES) {
        SCOPED_TRACE(c.what);
        const std::string file = newick_of({REFERENCE, c.tree, REFERENCE});
        for (bool rooted : {false, true})
            for (bool lengths : {false, true})
                expect_same(read(file, true, rooted, lengths), read(file, false, rooted, lengths));
    }
}

namespace {

// Whether the shortcut itself takes `text`, the case's tree, with and without lengths, as the
// case says it must.
void expect_taken(const TextCase &c, const std::string &text) {
    LeafLookup leaves;
    const char *names[] = {"A", "B", "C", "D_d", "E e"};
    for (std::uint32_t i = 0; i < 5; ++i)
        leaves.add(names[i], i);
    const std::string tree = c.tree;
    const bool finite = tree.find("inf") == std::string::npos &&
                        tree.find("nan") == std::string::npos &&
                        tree.find("e308") == std::string::npos;
    const bool has_lengths = tree.find(':') != std::string::npos;
    for (bool lengths : {false, true}) {
        const Interner interner(1, 1, lengths);
        const TextSnapshotShape shape{5, false, lengths, lengths};
        Snapshot snap;
        std::uint64_t nodes = 0;
        const bool expected = c.taken && (!lengths || (finite && has_lengths));
        EXPECT_EQ(snapshot_from_text(text, leaves, shape, interner, snap, nodes), expected)
            << (lengths ? "with lengths" : "without lengths");
    }
}

} // namespace

// Each case on its own: the shortcut takes exactly the trees it should, and declines the others.
TEST(TextSnapshot, TakesWhatItCoversAndDeclinesTheRest) {
    for (const TextCase &c : TEXT_CASES) {
        SCOPED_TRACE(c.what);
        expect_taken(c, c.tree);
    }
}

// The same cases behind a leading comment of every length up to 66 bytes: the shortcut searches
// the text 16 bytes at a time, and every byte of every case must read the same wherever it falls
// against those blocks, taken or declined as on its own and with the same result.
TEST(TextSnapshot, CasesReadAlikeAtEveryOffset) {
    for (const TextCase &c : TEXT_CASES) {
        SCOPED_TRACE(c.what);
        for (std::size_t shift = 0; shift <= 66; ++shift) {
            SCOPED_TRACE(shift);
            const std::string tree = "[" + std::string(shift, 'x') + "]" + c.tree;
            expect_taken(c, tree);
            const std::string file = newick_of({REFERENCE, tree, REFERENCE});
            for (bool lengths : {false, true})
                expect_same(read(file, true, false, lengths), read(file, false, false, lengths));
        }
    }
}

// Random trees of every word count the shortcut has a form for (1, 2, 4 and 8 words) and of
// others (3, 5 words), and a caterpillar thousands of nodes deep, in NEXUS with a TRANSLATE
// block and as plain Newick, in batches small enough that interning runs between them.
TEST(TextSnapshot, LargeTreesOfEveryWordCountMatch) {
    std::mt19937_64 rng(2024);
    for (int n : {40, 64, 65, 100, 128, 150, 250, 300, 500, 512}) {
        SCOPED_TRACE(n);
        std::vector<std::string> trees;
        for (int k = 0; k < 12; ++k)
            trees.push_back(random_tree(rng, n, true));
        const std::string nexus = nexus_of(n, trees), newick = newick_of(trees);
        for (bool rooted : {false, true})
            for (bool lengths : {false, true}) {
                expect_same(read(nexus, true, rooted, lengths, 5),
                            read(nexus, false, rooted, lengths, 5));
                expect_same(read(newick, true, rooted, lengths, 5),
                            read(newick, false, rooted, lengths, 5));
            }
    }
    std::string deep, deep2;
    const int n = 3000;
    for (int i = 1; i < n; ++i) {
        deep += "(" + std::to_string(i) + ":0.5,";
        deep2 += "(" + std::to_string(n + 1 - i) + ":0.25,";
    }
    deep += std::to_string(n) + std::string(static_cast<std::size_t>(n - 1), ')') + ";";
    deep2 += "1" + std::string(static_cast<std::size_t>(n - 1), ')') + ";";
    const std::string nexus = nexus_of(n, {deep, deep2, deep});
    for (bool lengths : {false, true})
        expect_same(read(nexus, true, false, lengths), read(nexus, false, false, lengths));
}

TEST(TextSnapshot, SameResultOnOneTwoAndEightThreads) {
    std::mt19937_64 rng(7);
    std::vector<std::string> trees;
    for (int k = 0; k < 200; ++k)
        trees.push_back(random_tree(rng, 90, true));
    const std::string nexus = nexus_of(90, trees);
    const auto general = read(nexus, false, false, true, 16);
    for (int threads : {1, 2, 8}) {
        SCOPED_TRACE(threads);
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism,
                                  static_cast<std::size_t>(threads));
        expect_same(read(nexus, true, false, true, 16), general);
    }
}

// The public module's strings: the shortcut takes a tree only where the module's own reader
// (tree/) reads it the same; every case ends in the same result or error as with every tree
// read by that reader.
TEST(TextSnapshot, ModuleStringsGiveTheModulesResultOrError) {
    const std::string reference = "((Homo_sapiens:1,B:2):0.5,(C:3,D:4):0.25,E:1);";
    const std::vector<const char *> cases = {
        "((Homo_sapiens:1,C:2):3,B:1,D:1,E:2);",
        "((Homo_sapiens[&rate=1]:1,B:[&r=2]2)[&x=1]:3,C:1,D:1,E:1);",
        "((Homo_sapiens:1,B:2)x:3,(C,D)'y':1,E:1)root:7;",
        "((Homo sapiens:1,B:2):3,C:1,D:1,E:1);",   // blanks dropped by the module's reader
        "(('Homo_sapiens':1,B:2):3,C:1,D:1,E:1);", // its quotes are part of the label
        "((\"Homo_sapiens\":1,B:2):3,C:1,D:1,E:1);",
        "((Homo_sapiens:1:2,B:2):3,C:1,D:1,E:1);", // its two lengths are one
        "((Homo_sapiens:1[x]5,B:2):3,C:1,D:1,E:1);",
        "((Homo_sapiens:[x]1,B:2):3,C:1,D:1,E:1);", // its comment ends the length
        "((Homo_sapiens[a[b]c]:1,B:2):3,C:1,D:1,E:1);",
        "((Homo_sapiens[&a[b]c]:1,B:2):3,C:1,D:1,E:1);",
        "((Homo_sapiens:1,B:2):3,C:1,D:1,E\xc3\xa9:1);",
        "((Homo_sapiens:1,B:2):3,C:1,D:1,E:1);((B,C),D,E,Homo_sapiens);",
        "((Homo_sapiens:1,B:2):3,C:1,D:1,E:1)",
        "((Homo_sapiens:1,B:2):3,C:1,D:1,F:1);",
        "((Homo_sapiens:1,B:2):3,C:1,D:1,E:1,);",
        "((Homo_sapiens:1,B:2):3,C:1,D:1,Homo_sapiens:1);",
        "((Homo_sapiens:x,B:2):3,C:1,D:1,E:1);",
        "((Homo_sapiens:1e-,B:2):3,C:1,D:1,E:1);",
        "((Homo_sapiens:inf,B:2):3,C:1,D:1,E:1);",
    };
    const TranslateMap keys = {{"1", "Homo_sapiens"}, {"2", "B"}, {"3", "C"}, {"4", "D"},
                               {"5", "E"}};
    for (const char *text : cases) {
        SCOPED_TRACE(text);
        for (bool rooted : {false, true})
            for (bool lengths : {false, true}) {
                std::vector<TreeItem> items = {{reference, nullptr}, {text, nullptr},
                                               {reference, nullptr}};
                auto fast = from_newick_iter_batched(items, rooted, lengths, 4096, nullptr, true);
                auto slow = from_newick_iter_batched(items, rooted, lengths, 4096, nullptr, false);
                ASSERT_EQ(fast.has_value(), slow.has_value());
                if (!fast) {
                    EXPECT_EQ(collection_error_text(fast.error()),
                              collection_error_text(slow.error()));
                    EXPECT_EQ(fast.error().tree, slow.error().tree);
                    continue;
                }
                EXPECT_TRUE(fast->bips == slow->bips);
                for (std::size_t k = 0; k < 3; ++k) {
                    EXPECT_EQ(fast->snaps[k].ids, slow->snaps[k].ids);
                    EXPECT_EQ(bits_of(fast->snaps[k].lengths), bits_of(slow->snaps[k].lengths));
                }
            }
    }
    // Translated keys, and a key the map lacks (that leaf is then unnamed).
    for (const char *text : {"((1:1,3:2):3,2:1,4:1,5:2);", "((1:1,3:2):3,2:1,4:1,6:2);"}) {
        SCOPED_TRACE(text);
        std::vector<TreeItem> items = {{"((1,2),(3,4),5);", &keys}, {text, &keys}};
        auto fast = from_newick_iter_batched(items, false, true, 4096, nullptr, true);
        auto slow = from_newick_iter_batched(items, false, true, 4096, nullptr, false);
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (fast) {
            EXPECT_EQ(fast->snaps[1].ids, slow->snaps[1].ids);
            EXPECT_EQ(bits_of(fast->snaps[1].lengths), bits_of(slow->snaps[1].lengths));
        } else {
            EXPECT_EQ(collection_error_text(fast.error()), collection_error_text(slow.error()));
        }
    }
}

// The shortcut must take the common module strings, or it buys nothing there.
TEST(TextSnapshot, TakesPlainModuleStrings) {
    LeafLookup leaves;
    const char *names[] = {"B", "C", "D", "E", "Homo_sapiens"};
    for (std::uint32_t i = 0; i < 5; ++i)
        leaves.add(names[i], i);
    TextSnapshotShape shape{5, false, true, false, true};
    const Interner interner(1, 1, true);
    for (const char *text : {"((Homo_sapiens:1,C:2):3,B:1,D:1,E:2);",
                             "[&R] ((Homo_sapiens[&rate=1]:1,B:[&r=2]2)[&x=1]:3,C:1,D:1,E:1);",
                             "((Homo_sapiens,B)x,(C,D)y,E);"}) {
        Snapshot snap;
        std::uint64_t nodes = 0;
        EXPECT_TRUE(snapshot_from_text(text, leaves, shape, interner, snap, nodes)) << text;
    }
}

// One thread's scratch serves a wide shallow set, then a narrow deep one: its rows and its
// per-depth entries must each grow on their own (the sanitizer build catches an overrun).
TEST(TextSnapshot, ScratchServesSetsOfEveryShapeInTurn) {
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    std::mt19937_64 rng(3);
    std::vector<std::string> wide;
    for (int k = 0; k < 4; ++k)
        wide.push_back(random_tree(rng, 500, true));
    std::string deep;
    const int n = 60;
    for (int i = 1; i < n; ++i)
        deep += "(" + std::to_string(i) + ":1,";
    deep += std::to_string(n) + std::string(static_cast<std::size_t>(n - 1), ')') + ";";
    for (const std::string &file : {nexus_of(500, wide), nexus_of(n, {deep, deep, deep})})
        expect_same(read(file, true, false, true), read(file, false, false, true));
}
