// The values written on a summary tree's nodes: each node's posterior, its height and branch
// length with their statistics, and the input's own annotations summarised per clade, gathered
// in one second look over a CladeSample's rows.
//
// Names are those TreeAnnotator writes: `posterior`, `height`, `height_median`,
// `height_95%_HPD`, `height_range`, `length`, ... and for an input annotation `rate`: `rate`,
// `rate_median`, `rate_95%_HPD`, `rate_range`; a discrete one `state` gives `state` (the most
// frequent value; the first seen on a tie), `state.prob` (its share of the trees that hold the
// clade and the value), `state.set` and `state.set.prob` (most frequent first); a vector `location={1.2,3.4}` gives each component under its 1-based index,
// `location1`, `location1_median`, ... (TreeAnnotator's names; it writes a 2-D HPD contour
// where this writes each component's own interval).
//
// Heights (rooted samples with every branch length) set where each node is drawn: `ca` at the
// mean over all trees of the height of its clade's most recent common ancestor, `mean` and
// `median` at the mean or median of the clade's height in the trees that hold it, `keep` at the
// picked sampled tree's own height; with `ca` each node also gets `CAheight_mean`,
// `CAheight_median`, `CAheight_95%_HPD` and `CAheight_range`, the statistics of that common
// ancestor's height over all trees (BEAST 2's names). Branch lengths written are parent height
// minus height. The `height...` annotations describe the clade in the trees that hold it in every mode (`height`
// is their mean), as TreeAnnotator writes them. Without heights (unrooted samples, or trees
// lacking some branch length) each branch is drawn with a length instead: `ca` and `mean` the
// mean of the bipartition's (clade's) length over the trees that hold it, `median` its median,
// `keep` the picked tree's own length (mcc, mbc). `keep` on a summary that is no sampled tree
// (and no target) is an error, with heights or without.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "clade_sample.hpp"
#include "result.hpp"
#include "summary_error.hpp"
#include "summary_topology.hpp"
#include "tree_record.hpp"

namespace splitmere {

enum class HeightMode : std::uint8_t { CommonAncestor, Mean, Median, Keep };

struct NodeSummary {
    double posterior = NAN; // NaN on an unrooted summary's root, which stands for no clade
    double height = NAN;    // NaN without heights
    double length = NAN;    // the branch above, NaN at the root or without lengths
    std::vector<Annotation> values; // in the order they are written
};

struct StatisticsOptions {
    HeightMode heights = HeightMode::CommonAncestor;
    double hpd = 0.95;
    std::size_t memory_bytes = CladeSample::kMemoryBytes; // values held before they spill
};

Result<std::vector<NodeSummary>, SummaryError>
node_statistics(const CladeSample &sample, const SummaryTopology &topology,
                const StatisticsOptions &options);

} // namespace splitmere
