/*
 * Runs Newick texts through from_newick_iter_opts and from_newick_iter_batched and checks the
 * Snapshots or the CollectionError that comes back. items_of pairs each text with a translate map;
 * on success the trees share one table of bipartitions, and each tree holds ascending ids into it,
 * with lengths where they were asked for. The tests pin down that ids, leaf names and the reported
 * failure follow the input order, not the batch limit or the timing of parallel work. Random trees
 * come from fixed seeds.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "interner.hpp"
#include "snapshot.hpp"
#include "snapshot_collection.hpp"
#include "snapshot_parse.hpp"

using namespace splitmere;

namespace {

const TranslateMap NO_MAP;

// The items all point at the one map passed in, so the caller must keep it alive as long as they
// are used; NO_MAP sits at namespace scope for that reason.
std::vector<TreeItem> items_of(const std::vector<std::string> &texts,
                               const TranslateMap &map = NO_MAP) {
    std::vector<TreeItem> items;
    for (const auto &t : texts)
        items.push_back({t, &map});
    return items;
}

std::string error_of(const Result<Snapshots, CollectionError> &r) {
    return r.has_value() ? std::string("<no error>") : collection_error_text(r.error());
}

// A random binary tree over `n` leaves named t0 .. t{n-1}, with lengths; joining random pairs
// gives varied topologies, and shuffling the names varies the text order.
std::string random_tree(std::mt19937_64 &rng, int n) {
    std::vector<std::string> parts;
    for (int i = 0; i < n; ++i)
        parts.push_back("t" + std::to_string(i));
    std::shuffle(parts.begin(), parts.end(), rng);
    std::uniform_real_distribution<double> len(0.01, 2.0);
    for (auto &p : parts)
        p += ":" + std::to_string(len(rng));
    // Stops at two parts, which the return statement joins without a length, as a root has no
    // parent edge. That statement reads parts[0] and parts[1], so n must be at least 2.
    while (parts.size() > 2) {
        std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
        std::size_t a = pick(rng), b = pick(rng);
        while (b == a)
            b = pick(rng);
        std::string joined = "(" + parts[a] + "," + parts[b] + "):" + std::to_string(len(rng));
        // The larger index is erased so that the smaller one stays valid: with a = 4 and b = 1,
        // part 4 goes and part 1 is overwritten. joined comes first because it reads both.
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(std::max(a, b)));
        parts[std::min(a, b)] = joined;
    }
    return "(" + parts[0] + "," + parts[1] + ");";
}

// Lengths are compared exactly, without a tolerance. A failed ASSERT returns from this helper
// only, so the calling test carries on.
void expect_same(const Snapshots &a, const Snapshots &b) {
    ASSERT_EQ(a.snaps.size(), b.snaps.size());
    for (std::size_t i = 0; i < a.snaps.size(); ++i) {
        ASSERT_EQ(a.snaps[i].ids, b.snaps[i].ids) << i;
        ASSERT_EQ(a.snaps[i].lengths, b.snaps[i].lengths) << i;
    }
    EXPECT_EQ(a.bips, b.bips);
    EXPECT_EQ(a.leaf_names, b.leaf_names);
    EXPECT_EQ(a.n_words, b.n_words);
    EXPECT_EQ(a.n_leaves, b.n_leaves);
}

} // namespace

TEST(Collection, InternsTreesInInputOrder) {
    const std::vector<std::string> texts = {
        "((A:1,B:2):5,(C:3,D:4):6);", "((A:1,C:2):5,(B:3,D:4):6);", "((D:4,C:3):6,(B:2,A:1):5);"};
    auto r = from_newick_iter_opts(items_of(texts), false, true);
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->leaf_names, (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(r->n_words, 1u);
    EXPECT_EQ(r->n_leaves, 4u);
    ASSERT_EQ(r->snaps.size(), 3u);
    // The pendant edges of A to D take ids 0 to 3. Unrooted, {A,B} and {C,D} are two sides of one
    // bipartition, which gets id 4 and the sum of both root edges, 5 + 6 = 11.
    EXPECT_EQ(r->snaps[0].ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(r->snaps[0].lengths, (std::vector<double>{1, 2, 3, 4, 11}));
    // The second tree shares the four pendants and adds only {A,C} against {B,D}, so its one new
    // id is 5.
    EXPECT_EQ(r->snaps[1].ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 5}));
    EXPECT_EQ(r->snaps[2].ids, r->snaps[0].ids);
    EXPECT_EQ(r->snaps[2].lengths, r->snaps[0].lengths);
    EXPECT_EQ(r->bips.size(), 6u);
    // 0xA is binary 1010, leaves 1 and 3, which are B and D: the stored side is the one without
    // leaf 0.
    EXPECT_EQ(r->bips[5], Bitset::from_words({0xA}));

    auto rooted = from_newick_iter_opts(items_of(texts), true, false);
    ASSERT_TRUE(rooted.has_value()) << error_of(rooted);
    EXPECT_EQ(rooted->snaps[0].ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
    for (const auto &s : rooted->snaps)
        EXPECT_TRUE(s.lengths.empty());
}

TEST(Collection, EmptyAndSingleInputs) {
    // No trees at all is a valid input with an empty result, not an error.
    auto none = from_newick_iter_opts({}, false, true);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->snaps.empty());
    EXPECT_TRUE(none->bips.empty());
    EXPECT_TRUE(none->leaf_names.empty());
    EXPECT_EQ(none->n_words, 0u);

    const std::vector<std::string> one = {"(A,B,C);"};
    auto single = from_newick_iter_opts(items_of(one), false, true);
    ASSERT_TRUE(single.has_value());
    ASSERT_EQ(single->snaps.size(), 1u);
    // A root with three leaf children has no inner edge, so only the pendants remain. Lengths are
    // asked for but absent from the text, and the call still succeeds.
    EXPECT_EQ(single->snaps[0].ids, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(Collection, TranslateMapAndUnnamedLeaves) {
    // Keys to names, BEAST annotations stripped; taxon 4 is missing from the map and stays
    // unnamed in every tree, so it is leaf 0 and leaf i + 1 is leaf_names[i].
    TranslateMap map = {{"1", "Zeta"}, {"2", "Alpha"}, {"3", "Mu"}};
    const std::vector<std::string> texts = {
        "[&R] ((1[&rate=0.5]:1,2:2):3,(3:4,4:5):6);",
        "[&R] ((4[&rate=0.1]:1,2:2):3,(3:4,1:5):6);",
    };
    auto r = from_newick_iter_opts(items_of(texts, map), true, true);
    ASSERT_TRUE(r.has_value()) << error_of(r);
    EXPECT_EQ(r->leaf_names, (std::vector<std::string>{"Alpha", "Mu", "Zeta"}));
    EXPECT_EQ(r->n_leaves, 4u);
    // Tree 0's clade {Zeta, Alpha} is leaves {3, 1}; tree 1's {unnamed, Alpha} is {0, 1}.
    const auto has = [&](std::size_t tree, std::uint64_t w) {
        // Looks a clade up by its leaf mask among the tree's own ids, so the test does not depend
        // on which id it was given.
        for (std::uint32_t id : r->snaps[tree].ids)
            if (r->bips[id] == Bitset::from_words({w}))
                return true;
        return false;
    };
    // 0xA is bits 1 and 3, Alpha and Zeta; 0x5 is bits 0 and 2, the unnamed leaf and Mu. In the
    // second tree, 0xC is bits 2 and 3, Mu and Zeta.
    EXPECT_TRUE(has(0, 0xA));
    EXPECT_TRUE(has(0, 0x5));
    EXPECT_TRUE(has(1, 0x3));
    EXPECT_TRUE(has(1, 0xC));
}

TEST(Collection, BatchSizesDoNotChangeResults) {
    std::mt19937_64 rng(20261215);
    std::vector<std::string> texts;
    for (int i = 0; i < 5000; ++i)
        texts.push_back(random_tree(rng, 10));
    const auto items = items_of(texts);
    for (bool rooted : {false, true}) {
        auto full = from_newick_iter_opts(items, rooted, true);
        ASSERT_TRUE(full.has_value()) << error_of(full);
        auto single = from_newick_iter_batched(items, rooted, true, 1);
        ASSERT_TRUE(single.has_value()) << error_of(single);
        expect_same(*full, *single);
        // And the parallel run itself is reproducible.
        auto again = from_newick_iter_opts(items, rooted, true);
        ASSERT_TRUE(again.has_value());
        expect_same(*full, *again);

        // Ids ascending, each below bips.size(), bips distinct.
        for (const auto &s : full->snaps) {
            // With greater_equal, adjacent_find stops at the first pair that is not strictly
            // ascending, so reaching the end rules out repeats too, and the last id is the
            // largest.
            EXPECT_TRUE(std::adjacent_find(s.ids.begin(), s.ids.end(), std::greater_equal<>()) ==
                        s.ids.end());
            EXPECT_LT(s.ids.back(), full->bips.size());
        }
        // Sorting puts equal bitsets side by side. One bipartition under two ids would make trees
        // that share it look different.
        std::vector<Bitset> sorted;
        for (std::size_t id = 0; id < full->bips.size(); ++id)
            sorted.push_back(full->bips.bitset(id));
        std::sort(sorted.begin(), sorted.end());
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    }
}

TEST(Collection, FailureMessages) {
    const std::string good = "((A:1,B:1):1,(C:1,D:1):1);";
    const std::string bad_parse = "((A,B),(C,D);";
    const std::string dup = "((A,A),(B,C));";
    const std::string extra = "((A,B),(C,(D,E)));";
    const std::string missing = "((A,B),C);";
    const std::string unnamed = "((A,B),(C,(D,)));";
    const std::string two_unnamed = "((A,B),(C,(D,(,))));";
    const std::string nan_length = "((A:1,B:nan):1,(C:1,D:1):1);";
    const std::string set_msg =
        " has a different leaf set than tree 0. All trees must share the same taxa.";
    const std::string dup_tail = " has duplicate leaf names. All leaf names must be unique.";
    // Tree 0 has a sentence of its own without an index, while later trees are named by theirs.
    const std::string dup0 = "Trees have duplicate leaf names. All leaf names must be unique.";
    const std::string finite_msg = " has a branch length that is not a finite number (NaN or "
                                   "infinite). Weighted distances need finite branch lengths.";
    struct Case {
        std::vector<std::string> texts;
        std::size_t batch_limit;
        bool keep_lengths;
        CollectionErrorKind kind;
        std::uint64_t tree;
        std::string expected; // a prefix for parse failures, else the whole message
    };
    using K = CollectionErrorKind;
    // The trees are collected unrooted, so the two root edges merge: 1e308 + 1e308 = 2e308 is
    // beyond the largest double, about 1.8e308, although each length alone is finite.
    const Case cases[] = {
        // Tree 0 is checked before any other tree is read.
        {{bad_parse, bad_parse, extra}, 4096, false, K::Parse, 0,
         "Failed to parse newick at index 0: "},
        {{dup, bad_parse}, 4096, false, K::DuplicateNames, 0, dup0},
        {{good, good, good, extra}, 4096, false, K::LeafSet, 3, "Tree 3" + set_msg},
        {{good, good, missing}, 4096, false, K::LeafSet, 2, "Tree 2" + set_msg},
        // Every tree is checked for repeated names, under its own index.
        {{good, dup}, 4096, false, K::DuplicateNames, 1, "Tree 1" + dup_tail},
        // One unnamed leaf is a taxon of its own; two cannot be told apart.
        {{good, unnamed}, 4096, false, K::LeafSet, 1, "Tree 1" + set_msg},
        {{good, good, two_unnamed}, 4096, false, K::UnnamedLeaves, 2,
         "Tree 2 has 2 unnamed leaves. At most one leaf per tree may be unnamed"},
        {{two_unnamed, good}, 4096, false, K::UnnamedLeaves, 0, "Tree 0 has 2 unnamed leaves."},
        // Lengths matter only where they are kept; an overflowing literal is infinite.
        {{good, nan_length}, 4096, true, K::NonFiniteLength, 1, "Tree 1" + finite_msg},
        {{"((A:1,B:1):1e309,(C:1,D:1):1);", good}, 4096, true, K::NonFiniteLength, 0,
         "Tree 0" + finite_msg},
        {{good, "((A:1,B:-inf):1,(C:1,D:1):1);"}, 4096, true, K::NonFiniteLength, 1,
         "Tree 1" + finite_msg},
        // Finite lengths whose merged sum overflows.
        {{good, "((A:1,B:1):1e308,(C:1,D:1):1e308);"}, 4096, true, K::LengthOverflow, 1,
         "Tree 1 has finite branch lengths whose sum overflows a double where its edges merge"},
        // Within one tree: parse, then repeated names, then the leaf set.
        {{good, "((A,A),(B,C,D,E));"}, 4096, false, K::DuplicateNames, 1, "Tree 1" + dup_tail},
        {{good, "((A,A),(B,C,D,E);"}, 4096, false, K::Parse, 1,
         "Failed to parse newick at index 1: "},
        // The lowest failing index wins, across batches and within one.
        {{good, good, extra, bad_parse, dup}, 2, false, K::LeafSet, 2, "Tree 2" + set_msg},
        {{good, good, extra, bad_parse, dup}, 4096, false, K::LeafSet, 2, "Tree 2" + set_msg},
        {{good, bad_parse, extra}, 1, false, K::Parse, 1, "Failed to parse newick at index 1: "},
    };
    for (const Case &c : cases) {
        auto r = from_newick_iter_batched(items_of(c.texts), false, c.keep_lengths, c.batch_limit);
        ASSERT_FALSE(r.has_value()) << c.expected;
        EXPECT_EQ(r.error().kind, c.kind) << c.expected;
        EXPECT_EQ(r.error().tree, c.tree) << c.expected;
        const std::string text = collection_error_text(r.error());
        // rfind from position 0 can match only at the very start, so this holds whenever the text
        // begins with the expected words; what follows them is not compared.
        EXPECT_EQ(text.rfind(c.expected, 0), 0u) << text;
    }
    // RF ignores lengths, so a NaN changes nothing there.
    EXPECT_TRUE(from_newick_iter_opts(items_of({good, nan_length}), false, false).has_value());
}

TEST(Collection, EveryErrorKindHasAText) {
    // Walks the enum by number, so it relies on values running from 0 without gaps and on Stopped
    // being last; a kind added after it would be missed.
    for (int k = 0; k <= static_cast<int>(CollectionErrorKind::Stopped); ++k)
        EXPECT_FALSE(
            collection_error_text({static_cast<CollectionErrorKind>(k), 1, 2, "x"}).empty());
}

TEST(Collection, SeveralFailuresGiveTheLowestIndexWhateverTheBatches) {
    std::vector<std::string> texts(3000, "((A,B),(C,D));");
    texts[2999] = "((A,B),(C,D);";
    texts[1500] = "((A,A),(C,D));";
    // E replaces D, so the leaf count still equals that of tree 0 and only the names tell them
    // apart. This is the lowest bad index and must win over 1500, 2200 and 2999.
    texts[700] = "((A,B),(C,E));";
    texts[2200] = "((A,B),(C,E));";
    for (std::size_t batch : {std::size_t{4096}, std::size_t{1000}, std::size_t{7}}) {
        // Thread timing varies between runs, so a result that depended on which failure was found
        // first might show only now and then; repeating gives it more chances.
        for (int repeat = 0; repeat < 20; ++repeat) {
            auto r = from_newick_iter_batched(items_of(texts), true, true, batch);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().tree, 700u);
            EXPECT_EQ(collection_error_text(r.error()),
                      "Tree 700 has a different leaf set than tree 0. All trees must share the "
                      "same taxa.");
        }
    }
}

// Trees after tree 0 that have its leaves find their leaf order through tree 0's names instead
// of sorting; every tree's interned clades must still be those of its own snapshot, whatever the
// text order of its leaves: plain names, an unnamed leaf among them, and (through a translate
// map) a leaf named "" beside an unnamed one, which both sort as the empty name, so that their
// order follows the text of each tree.
TEST(Collection, LeafOrderFromTreeZerosNamesMatchesSorting) {
    std::mt19937_64 rng(5);
    // t3 gets no entry and stays unnamed, t5 maps to the empty string, and the other names map to
    // themselves.
    TranslateMap empty_name;
    for (int i = 0; i < 70; ++i)
        if (i != 3)
            empty_name.emplace("t" + std::to_string(i), i == 5 ? "" : "t" + std::to_string(i));
    struct Case {
        const char *what;
        bool drop_t3;
        const TranslateMap *map;
    };
    const Case cases[] = {{"named", false, &NO_MAP},
                          {"one unnamed", true, &NO_MAP},
                          {"unnamed and empty name", false, &empty_name}};
    for (const Case &c : cases) {
        std::vector<std::string> texts;
        for (int k = 0; k < 12; ++k) {
            std::string t = random_tree(rng, 70);
            // The colon in the search text keeps t30 to t39 from matching. What remains is a leaf
            // with a length but no name.
            if (c.drop_t3)
                t.replace(t.find("t3:"), 3, ":");
            texts.push_back(t);
        }
        for (bool rooted : {false, true}) {
            auto r = from_newick_iter_opts(items_of(texts, *c.map), rooted, true);
            ASSERT_TRUE(r.has_value()) << error_of(r);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                // The reference is a snapshot of this one text built by itself, with no other tree
                // to take a leaf order from.
                const Snapshot own =
                    from_tree(parse_and_rename(texts[i], *c.map).value(), rooted).value();
                const InternSnap &got = r->snaps[i];
                ASSERT_EQ(got.ids.size(), own.bitsets.size()) << c.what << " tree " << i;
                // Ids follow the order in which bipartitions were first met across the collection,
                // so both sides are compared as bitsets. Only the interned ones are sorted; the
                // comparison therefore also requires the snapshot's own to be in ascending order
                // already.
                std::vector<Bitset> interned, expected;
                for (std::uint32_t id : got.ids)
                    interned.push_back(r->bips.bitset(id));
                for (std::size_t e = 0; e < own.bitsets.size(); ++e)
                    expected.push_back(own.bitsets.bitset(e));
                std::sort(interned.begin(), interned.end());
                EXPECT_EQ(interned, expected) << c.what << " tree " << i << " rooted " << rooted;
            }
        }
    }
}
