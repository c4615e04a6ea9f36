// Node values of summary trees, checked by hand on small samples: HPD, median and mean as BEAST
// computes them, the four height modes, branch lengths of unrooted summaries, annotations
// (numeric and discrete), the writer's text, and the errors.
#include <cmath>
#include <random>

#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include "summary_support.hpp"
#include "value_statistics.hpp"

using namespace splitmere;
using namespace splitmere::test;

namespace {

const Annotation *find_value(const NodeSummary &node, const std::string &key) {
    for (const auto &a : node.values)
        if (a.key == key)
            return &a;
    return nullptr;
}

// The node whose clade has exactly these leaves (by taxon index).
std::uint32_t node_of(const SampleRun &run, const SummaryResult &r, std::vector<std::uint32_t> leaves) {
    for (std::uint32_t i = 0; i < r.topology.node_count(); ++i) {
        const BitsetView c = run.summarizer.sample().clade(r.topology.clade[i]);
        if (c.count() != leaves.size())
            continue;
        bool all = true;
        for (const auto leaf : leaves)
            all = all && (c.words()[leaf / 64] >> (leaf % 64) & 1u);
        if (all && (leaves.size() > 1 || r.topology.taxon[i] != SummaryTopology::kNone))
            return i;
    }
    ADD_FAILURE() << "no such node";
    return 0;
}

TEST(ValueStatistics, MatchBeastsRules) {
    struct Case {
        std::vector<double> values;
        double hpd;
        double low, high, median, mean;
    };
    const std::vector<Case> cases = {
        // round(0.6 x 5) = 3 values: [1,3] and [2,4] are equally short, the first wins.
        {{4, 1, 10, 3, 2}, 0.6, 1, 3, 3, 4},
        // round(0.95 x 5) = 5: every value.
        {{4, 1, 10, 3, 2}, 0.95, 1, 10, 3, 4},
        // Even count: the median is the mean of the middle two; round(0.95 x 10) = 10 (a half
        // rounds up).
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 100}, 0.95, 1, 100, 5.5, 14.5},
        // round(0.5 x 4) = 2: [2,2.5] is the shortest.
        {{0, 2, 2.5, 9}, 0.5, 2, 2.5, 2.25, 3.375},
        {{7}, 0.95, 7, 7, 7, 7},
    };
    for (const auto &c : cases) {
        auto v = c.values;
        const ValueStatistics s = value_statistics(v, c.hpd);
        EXPECT_EQ(s.hpd_low, c.low);
        EXPECT_EQ(s.hpd_high, c.high);
        EXPECT_EQ(s.median, c.median);
        EXPECT_DOUBLE_EQ(s.mean, c.mean);
        EXPECT_EQ(s.min, *std::min_element(c.values.begin(), c.values.end()));
        EXPECT_EQ(s.max, *std::max_element(c.values.begin(), c.values.end()));
    }
}

TEST(ValueStatistics, LongListsGiveTheFiguresOfAFullSort) {
    // Long lists are ordered through integer keys: a radix sort, or for a usual HPD a selection
    // of the order statistics read. Both must give a comparison sort's figures: signs, zeros of
    // both signs, ties, tiny and huge values, odd and even counts; proportions that take the
    // selection (0.95, 0.999, 1) and the full sort (0.5, 0.1).
    // Lists of three kinds: wide and signed with many zeros, smooth (gamma, as heights and rates
    // are), and a few repeated values; sorted, reversed or shuffled. The usual HPD first reads
    // thresholds off a sample and falls back to selecting over every value where that sample
    // misleads it (ties, sorted runs): either way the figures must be the same.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::gamma_distribution<double> gamma(2.0, 0.05);
    std::uniform_int_distribution<int> few(1, 4);
    for (const std::size_t n :
         {std::size_t{1024}, std::size_t{1025}, std::size_t{5000}, std::size_t{40001}})
      for (int kind = 0; kind < 5; ++kind) {
        SCOPED_TRACE("n " + std::to_string(n) + " kind " + std::to_string(kind));
        std::vector<double> v(n);
        for (std::size_t i = 0; i < n; ++i)
            v[i] = kind == 1 || kind == 3 ? gamma(rng)
                   : kind == 2            ? static_cast<double>(few(rng))
                   : i % 7 == 0           ? 0.0
                                          : u(rng) * std::pow(10.0, static_cast<double>(i % 30) - 15);
        if (kind == 3)
            std::sort(v.begin(), v.end());
        if (kind == 4)
            std::sort(v.rbegin(), v.rend());
        v[1] = -0.0;
        v[2] = v[3];
        auto sorted = v;
        std::sort(sorted.begin(), sorted.end());
        const double median = n % 2 == 1 ? sorted[n / 2]
                                         : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
        for (const double p : {0.95, 0.999, 1.0, 0.5, 0.1}) {
            auto work = v;
            const ValueStatistics s = value_statistics(work, p);
            const auto [low, high] = hpd_interval(sorted, p);
            EXPECT_EQ(s.hpd_low, low) << "n " << n << " p " << p;
            EXPECT_EQ(s.hpd_high, high) << "n " << n << " p " << p;
            EXPECT_EQ(s.median, median) << "n " << n << " p " << p;
            EXPECT_EQ(s.min, sorted.front());
            EXPECT_EQ(s.max, sorted.back());
            // The values are kept, in whatever order.
            std::sort(work.begin(), work.end());
            ASSERT_EQ(work, sorted);
        }
      }
}

// Three clock trees: AB in trees 0 and 1 (heights 1, 2); tree 2 joins A and C first, so A and
// B meet only at its root (height 3). Root heights 2, 3, 3.
const std::vector<std::string> kClock = {"((A:1,B:1):1,C:2);", "((A:2,B:2):1,C:3);",
                                         "((A:1,C:1):2,B:3);"};

TEST(SummaryHeights, EachModeGivesTheHandValues) {
    struct Case {
        HeightMode mode;
        double ab, root;
    };
    const std::vector<Case> cases = {
        {HeightMode::CommonAncestor, 2.0, 8.0 / 3.0}, // AB: mean of 1, 2, 3 over all trees
        {HeightMode::Mean, 1.5, 8.0 / 3.0},           // AB: mean over trees holding it
        {HeightMode::Median, 1.5, 3.0},
        {HeightMode::Keep, 1.0, 2.0}, // tree 0's own heights
    };
    for (const auto &c : cases) {
        SummaryOptions opt;
        opt.heights = c.mode;
        SampleRun run = sample_of(kClock, opt);
        auto r = run.summarizer.finish();
        ASSERT_TRUE(r.has_value()) << summary_error_text(r.error());
        EXPECT_EQ(r->topology.source_tree, 0u);
        const auto ab = node_of(run, *r, {0, 1});
        const auto a = node_of(run, *r, {0});
        EXPECT_DOUBLE_EQ(r->nodes[ab].height, c.ab);
        EXPECT_DOUBLE_EQ(r->nodes[0].height, c.root);
        EXPECT_DOUBLE_EQ(r->nodes[ab].length, c.root - c.ab);
        EXPECT_DOUBLE_EQ(r->nodes[a].length, c.ab);
        EXPECT_DOUBLE_EQ(r->nodes[ab].posterior, 2.0 / 3.0);
        ASSERT_NE(find_value(r->nodes[ab], "posterior"), nullptr);
        EXPECT_EQ(find_value(r->nodes[a], "posterior"), nullptr); // leaves carry none
        const Annotation *hpd = find_value(r->nodes[ab], "height_95%_HPD");
        ASSERT_NE(hpd, nullptr);
        // The annotations describe AB in the trees holding it (heights 1 and 2) in every mode.
        EXPECT_EQ(hpd->numbers, (std::vector<double>{1.0, 2.0}));
        EXPECT_EQ(find_value(r->nodes[ab], "height")->numbers, std::vector<double>{1.5});
        // The clade's own branch lengths over the trees holding it: 1 and 1.
        EXPECT_EQ(find_value(r->nodes[ab], "length")->numbers, std::vector<double>{1.0});
        EXPECT_EQ(find_value(r->nodes[ab], "length_range")->numbers,
                  (std::vector<double>{1.0, 1.0}));
    }
}

TEST(SummaryHeights, KeepNeedsASampledTree) {
    SummaryOptions opt;
    opt.kind = SummaryKind::Con;
    opt.heights = HeightMode::Keep;
    SampleRun run = sample_of(kClock, opt);
    auto r = run.summarizer.finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, SummaryErrorKind::KeepNeedsSample);
}

TEST(SummaryHeights, TipHeightsOfSerialSamples) {
    // B sampled 1 unit before A: its height is 1.
    SummaryOptions opt;
    opt.heights = HeightMode::Mean;
    SampleRun run = sample_of({"((A:2,B:1):1,C:3);"}, opt);
    auto r = run.summarizer.finish();
    ASSERT_TRUE(r.has_value());
    EXPECT_DOUBLE_EQ(r->nodes[node_of(run, *r, {1})].height, 1.0);
    EXPECT_DOUBLE_EQ(r->nodes[node_of(run, *r, {0, 1})].height, 2.0);
    EXPECT_DOUBLE_EQ(r->nodes[0].height, 3.0);
}

TEST(SummaryLengths, UnrootedSummariesAverageBipartitionLengths) {
    // The root's two edges are one bipartition AB|CD: 0.5 + 0.25 in tree 0, 1.0 in tree 1.
    const std::vector<std::string> sample = {"((A:1,B:2):0.5,(C:1,D:1):0.25);",
                                             "(A:3,B:1,(C:1,D:1):1.0);"};
    for (const bool median : {false, true}) {
        SummaryOptions opt;
        opt.kind = SummaryKind::Mbc;
        opt.heights = median ? HeightMode::Median : HeightMode::Mean;
        SampleRun run = sample_of(sample, opt);
        auto r = run.summarizer.finish();
        ASSERT_TRUE(r.has_value());
        EXPECT_DOUBLE_EQ(r->nodes[node_of(run, *r, {2, 3})].length, 0.875);
        EXPECT_DOUBLE_EQ(r->nodes[node_of(run, *r, {1})].length, 1.5);
        EXPECT_TRUE(std::isnan(r->nodes[0].height));
        // Leaf A (leaf 0) hangs from the root by its own edge: 1 and 3.
        std::uint32_t a = 0;
        for (std::uint32_t i = 0; i < r->topology.node_count(); ++i)
            if (r->topology.taxon[i] == 0)
                a = i;
        EXPECT_DOUBLE_EQ(r->nodes[a].length, 2.0);
    }
}

TEST(SummaryAnnotations, NumericAndDiscreteValues) {
    const std::vector<std::string> sample = {
        "((A[&rate=1,state=\"x\"]:1,B:1)[&rate=2,state=\"x\"]:1,C:2);",
        "((A[&rate=3,state=\"y\"]:1,B:1)[&rate=4,state=y]:1,C:2);",
        "((A[&rate=5,state=\"y\"]:1,B:1)[&rate=6,state=\"z\"]:1,C:2);",
    };
    SummaryOptions opt;
    SampleRun run = sample_of(sample, opt);
    auto r = run.summarizer.finish();
    ASSERT_TRUE(r.has_value());
    const NodeSummary &a = r->nodes[node_of(run, *r, {0})];
    EXPECT_EQ(find_value(a, "rate")->numbers, std::vector<double>{3.0});
    EXPECT_EQ(find_value(a, "rate_median")->numbers, std::vector<double>{3.0});
    EXPECT_EQ(find_value(a, "rate_range")->numbers, (std::vector<double>{1.0, 5.0}));
    EXPECT_EQ(find_value(a, "state")->texts, std::vector<std::string>{"y"});
    EXPECT_EQ(find_value(a, "state.prob")->numbers, std::vector<double>{2.0 / 3.0});
    EXPECT_EQ(find_value(a, "state.set")->texts, (std::vector<std::string>{"y", "x"}));
    ASSERT_EQ(find_value(a, "state.set.prob")->numbers.size(), 2u);
    EXPECT_DOUBLE_EQ(find_value(a, "state.set.prob")->numbers[0], 2.0 / 3.0);
    // A tie goes to the value seen first.
    const NodeSummary &ab = r->nodes[node_of(run, *r, {0, 1})];
    EXPECT_EQ(find_value(ab, "state.set")->texts, (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(find_value(ab, "rate")->numbers, std::vector<double>{4.0});
    // Leaf B has no annotations at all.
    EXPECT_EQ(find_value(r->nodes[node_of(run, *r, {1})], "rate"), nullptr);
}

TEST(SummaryWriter, NexusDocument) {
    SummaryOptions opt;
    opt.heights = HeightMode::Keep;
    SampleRun run = sample_of({"((B:1,A:1)[&rate=2]:1,C:2);"}, opt);
    auto r = run.summarizer.finish();
    ASSERT_TRUE(r.has_value());
    const std::string text = summary_nexus(r->topology, r->nodes, run.names, "TREE1");
    const std::string head = "#NEXUS\n\nBegin taxa;\n\tDimensions ntax=3;\n\tTaxlabels\n"
                             "\t\tA\n\t\tB\n\t\tC\n\t\t;\nEnd;\n\n"
                             "Begin trees;\n\tTranslate\n\t\t1 A,\n\t\t2 B,\n"
                             "\t\t3 C\n\t\t;\ntree TREE1 = [&R] ((2[&height=0,";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // The sampled tree's own child order (B before A) is kept.
    EXPECT_NE(text.find("[&posterior=1,height=1,height_95%_HPD={1,1},height_median=1,"
                        "height_range={1,1},length=1,length_95%_HPD={1,1},length_median=1,"
                        "length_range={1,1},rate=2,rate_95%_HPD={2,2},rate_median=2,"
                        "rate_range={2,2}]:1,3[&"),
              std::string::npos)
        << text;
    EXPECT_TRUE(text.ends_with("]:2)[&posterior=1,height=2,height_95%_HPD={2,2},height_median=2,"
                               "height_range={2,2}];\nEnd;\n"))
        << text;
}

TEST(SummaryWriter, TaxonNamesAreQuotedWhereNexusNeedsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Homo", "Homo"},
        {"Homo sapiens", "Homo_sapiens"}, // NEXUS reads a bare '_' as a space
        {"Homo_sapiens", "'Homo_sapiens'"},
        {"it's", "'it''s'"},
        {"a  b", "'a  b'"},
        {" a", "' a'"},
        {"x(1)", "'x(1)'"},
        {"1.5", "1.5"},
        {"", "''"},
    };
    for (const auto &[name, want] : cases)
        EXPECT_EQ(quote_taxon_name(name), want) << name;
}

TEST(SummaryWriter, NumbersReadBackExactly) {
    SummaryOptions opt;
    opt.heights = HeightMode::Mean;
    SampleRun run = sample_of({"((A:0.1,B:0.1):0.2,C:0.3);", "((A:0.7,B:0.7):1e-3,C:0.701);"},
                              opt);
    auto r = run.summarizer.finish();
    ASSERT_TRUE(r.has_value());
    const std::string nwk = summary_newick(r->topology, r->nodes, run.names, false);
    Tree back = Tree::from_newick(nwk.substr(5)).value();
    const auto ab = node_of(run, *r, {0, 1});
    EXPECT_EQ(*back.nodes[ab].parent_edge, r->nodes[ab].length);
}

// `count` random clock trees of `leaves` leaves, every `repeat`-th (from the second) a copy of
// the one before; every node carries a numeric `rate` and, with `states`, every other node a
// discrete `state`. Their leaf names go to `names`.
std::vector<TreeRecord> annotated_clock_records(std::uint64_t seed, int count, int leaves,
                                                int repeat, bool states,
                                                std::vector<std::string> &names) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> newicks;
    for (int k = 0; k < count; ++k)
        newicks.push_back(k > 0 && k % repeat == 0 ? newicks[k - 1]
                                                   : test::random_clock_tree(rng, leaves));
    names = newick_leaf_names(newicks[0], 0).value();
    TaxonIndex taxa(names);
    std::uniform_real_distribution<double> rate(0.5, 1.5);
    std::vector<TreeRecord> records;
    for (std::size_t k = 0; k < newicks.size(); ++k) {
        TreeRecord r = record_from_newick(newicks[k], taxa, k).value();
        r.annotations.clear();
        for (std::uint32_t i = 0; i < r.node_count(); ++i) {
            r.ann_begin[i] = static_cast<std::uint32_t>(r.annotations.size());
            r.annotations.push_back(Annotation{"rate", {rate(rng)}, {}});
            if (states && i % 2 == 0)
                r.annotations.push_back(Annotation{"state", {}, {i % 4 == 0 ? "x" : "y"}});
        }
        r.ann_begin[r.node_count()] = static_cast<std::uint32_t>(r.annotations.size());
        records.push_back(std::move(r));
    }
    return records;
}

TEST(SummarySpill, RowsAndValuesInATemporaryFileGiveTheSameTree) {
    // A bound of one byte sends every row and every full block of values to the temporary file
    // (blocks of 256 values: 300 trees fill some); the trees are added one by one on one side
    // and in batches on the other. The written trees must be the same, byte for byte.
    std::vector<std::string> names;
    const std::vector<TreeRecord> records = annotated_clock_records(11, 300, 7, 3, true, names);
    struct Case {
        SummaryKind kind;
        HeightMode heights;
        bool rooted;
    };
    for (const Case c : {Case{SummaryKind::Mcc, HeightMode::Mean, true},
                         Case{SummaryKind::Mcc, HeightMode::CommonAncestor, true},
                         Case{SummaryKind::Con, HeightMode::Median, true},
                         Case{SummaryKind::Ccd0, HeightMode::CommonAncestor, true},
                         Case{SummaryKind::Mbc, HeightMode::Mean, false}}) {
        SummaryOptions memory;
        memory.kind = c.kind;
        memory.heights = c.heights;
        memory.rooted = c.rooted;
        SummaryOptions disk = memory;
        disk.memory_bytes = 1;
        Summarizer a(static_cast<std::uint32_t>(names.size()), memory);
        Summarizer b(static_cast<std::uint32_t>(names.size()), disk);
        for (const TreeRecord &r : records)
            ASSERT_TRUE(a.add(r).has_value());
        auto copies = records;
        for (std::size_t k = 0; k < copies.size(); k += 64) {
            const std::size_t e = std::min(copies.size(), k + 64);
            ASSERT_TRUE(b.add_batch(std::span(copies).subspan(k, e - k)).has_value());
        }
        EXPECT_FALSE(a.sample().rows_spilled());
        EXPECT_TRUE(b.sample().rows_spilled());
        auto ra = a.finish();
        auto rb = b.finish();
        ASSERT_TRUE(ra.has_value() && rb.has_value());
        const std::string ta = summary_nexus(ra->topology, ra->nodes, names, "T");
        EXPECT_EQ(ta, summary_nexus(rb->topology, rb->nodes, names, "T"))
            << summary_kind_name(c.kind);
        EXPECT_NE(ta.find("rate_95%_HPD"), std::string::npos);
        EXPECT_NE(ta.find("state.set.prob"), std::string::npos);
    }
}

TEST(SummaryThreads, NodeValuesGatheredInStretchesEqualOnePass) {
    // Node values are gathered from stretches of trees on the pool, one set of cells each, read
    // back in sample order. With one thread there is one stretch; with four, 2,100 trees make
    // four. Every mode (heights, lengths, a numeric annotation) must write the same text, and
    // so must a sample whose values go to the temporary file.
    std::vector<std::string> names;
    const std::vector<TreeRecord> records = annotated_clock_records(5, 2100, 6, 4, false, names);
    auto summary_text = [&](int threads, SummaryOptions options) {
        std::string text;
        tbb::task_arena arena(threads);
        arena.execute([&] {
            Summarizer s(static_cast<std::uint32_t>(names.size()), options);
            for (const TreeRecord &r : records)
                ASSERT_TRUE(s.add(r).has_value());
            auto result = s.finish();
            ASSERT_TRUE(result.has_value()) << summary_error_text(result.error());
            text = summary_nexus(result->topology, result->nodes, names, "T");
        });
        return text;
    };
    for (const HeightMode mode : {HeightMode::CommonAncestor, HeightMode::Mean,
                                  HeightMode::Median, HeightMode::Keep}) {
        for (const std::size_t memory : {CladeSample::kMemoryBytes, std::size_t{1}}) {
            SummaryOptions options;
            options.heights = mode;
            options.memory_bytes = memory;
            const std::string one = summary_text(1, options);
            EXPECT_NE(one.find("rate_95%_HPD"), std::string::npos);
            EXPECT_EQ(one, summary_text(4, options))
                << "mode " << static_cast<int>(mode) << ", memory " << memory;
        }
    }
}

TEST(SummaryErrors, EveryKindHasAText) {
    for (int k = 0; k <= static_cast<int>(SummaryErrorKind::Target); ++k)
        EXPECT_FALSE(summary_error_text({static_cast<SummaryErrorKind>(k), 3, "x"}).empty());
}

TEST(SummaryErrors, RefusedTreesLeaveTheSampleUnchanged) {
    TaxonIndex taxa({"A", "B", "C"});
    Summarizer s(3, SummaryOptions{});
    ASSERT_TRUE(s.add(record_from_newick("((A:1,B:1):1,C:2);", taxa, 0).value()).has_value());
    // A leaf named twice, and C missing.
    auto bad = s.add(record_from_newick("((A:1,B:1):1,A:2);", taxa, 1).value());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, SummaryErrorKind::LeafSet);
    EXPECT_EQ(bad.error().tree, 1u);
    EXPECT_EQ(s.sample().tree_count(), 1u);
    EXPECT_FALSE(record_from_newick("((A,B),X);", taxa, 2).has_value());
    // Infinite lengths are refused; missing ones only turn heights off.
    auto inf = s.add(record_from_newick("((A:1,B:1):1,C:1e999);", taxa, 1).value());
    EXPECT_FALSE(inf.has_value());
    ASSERT_TRUE(s.add(record_from_newick("((A,B),C);", taxa, 1).value()).has_value());
    auto r = s.finish();
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(std::isnan(r->nodes[0].height));
    EXPECT_EQ(s.sample().tree_count(), 2u);
}

TEST(CommentAnnotations, ParseBeastComments) {
    const auto a = parse_comment_annotations(
        "&rate=0.9,height_95%_HPD={1.5,2.25},state=\"Asia, east\",set={Asia,Europe},flag");
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].key, "rate");
    EXPECT_EQ(a[0].numbers, std::vector<double>{0.9});
    EXPECT_EQ(a[1].numbers, (std::vector<double>{1.5, 2.25}));
    EXPECT_EQ(a[2].texts, std::vector<std::string>{"Asia, east"});
    EXPECT_EQ(a[3].texts, (std::vector<std::string>{"Asia", "Europe"}));
    EXPECT_TRUE(a[4].numbers.empty() && a[4].texts.empty());
    EXPECT_TRUE(parse_comment_annotations("a plain comment").empty());
}

} // namespace
