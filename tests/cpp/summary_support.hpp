// Helpers of the summary tests: a sample from Newick strings through the core reader, and clades
// computed independently of CladeSample (as sorted name lists) for the brute-force checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "record_from_tree.hpp"
#include "summary.hpp"
#include "summary_writer.hpp"
#include "tree_impl.hpp"

namespace splitmere::test {

struct SampleRun {
    std::vector<std::string> names;
    Summarizer summarizer;
};

inline SampleRun sample_of(const std::vector<std::string> &newicks, const SummaryOptions &options) {
    auto names = newick_leaf_names(newicks.at(0), 0);
    EXPECT_TRUE(names.has_value());
    TaxonIndex taxa(names.value());
    SampleRun run{names.value(), Summarizer(static_cast<std::uint32_t>(names->size()), options)};
    for (std::size_t k = 0; k < newicks.size(); ++k) {
        auto record = record_from_newick(newicks[k], taxa, k);
        EXPECT_TRUE(record.has_value()) << newicks[k];
        auto added = run.summarizer.add(record.value());
        EXPECT_TRUE(added.has_value()) << summary_error_text(added.error());
    }
    return run;
}

// A clade as the sorted names of its leaves joined by spaces.
using Clade = std::string;

// The clades of every inner node (rooted) of one Newick tree, the root's included.
inline std::vector<Clade> clades_of_newick(const std::string &text) {
    Tree tree = Tree::from_newick(text).value();
    std::vector<std::vector<std::string>> below(tree.nodes.size());
    for (std::size_t i = tree.nodes.size(); i-- > 0;) {
        const Node &node = tree.nodes[i];
        if (node.children.empty())
            below[i].push_back(node.name.value_or(""));
        if (node.parent)
            below[*node.parent].insert(below[*node.parent].end(), below[i].begin(),
                                       below[i].end());
    }
    std::vector<Clade> out;
    for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
        if (tree.nodes[i].children.empty())
            continue;
        auto names = below[i];
        std::sort(names.begin(), names.end());
        Clade c;
        for (const auto &n : names)
            c += (c.empty() ? "" : " ") + n;
        out.push_back(c);
    }
    return out;
}

// The clades of a summary's inner nodes, in the same spelling.
inline std::set<Clade> clades_of_summary(const SampleRun &run, const SummaryTopology &t) {
    const CladeSample &s = run.summarizer.sample();
    std::set<Clade> out;
    std::vector<std::uint32_t> n_children(t.node_count(), 0);
    for (std::uint32_t i = 1; i < t.node_count(); ++i)
        ++n_children[t.parent[i]];
    for (std::uint32_t i = 0; i < t.node_count(); ++i) {
        if (n_children[i] == 0)
            continue;
        Clade c;
        for (std::uint32_t leaf = 0; leaf < run.names.size(); ++leaf)
            if (s.clade(t.clade[i]).words()[leaf / 64] >> (leaf % 64) & 1u)
                c += (c.empty() ? "" : " ") + run.names[leaf];
        out.insert(c);
    }
    return out;
}

// A random rooted binary tree over t0 .. t{n-1} with branch lengths, built by joining random
// pairs (its heights are those of a clock tree: every tip at 0).
inline std::string random_clock_tree(std::mt19937_64 &rng, int n) {
    struct Part {
        std::string text;
        double height;
    };
    std::vector<Part> parts;
    for (int i = 0; i < n; ++i)
        parts.push_back({"t" + std::to_string(i), 0.0});
    std::uniform_real_distribution<double> step(0.05, 1.0);
    double now = 0.0;
    while (parts.size() > 1) {
        now += step(rng);
        std::uniform_int_distribution<std::size_t> pick(0, parts.size() - 1);
        std::size_t a = pick(rng), b = pick(rng);
        while (b == a)
            b = pick(rng);
        if (a > b)
            std::swap(a, b);
        auto edge = [&](const Part &p) {
            char buf[64];
            std::snprintf(buf, sizeof buf, ":%.6f", now - p.height);
            return p.text + buf;
        };
        Part joined{"(" + edge(parts[a]) + "," + edge(parts[b]) + ")", now};
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(b));
        parts[a] = joined;
    }
    return parts[0].text + ";";
}

} // namespace splitmere::test
