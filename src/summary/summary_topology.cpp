#include "summary_topology.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <utility>

#include <tbb/parallel_for.h>

#include "worker_threads.hpp"

namespace splitmere {
namespace {

constexpr std::array<std::pair<std::string_view, SummaryKind>, 8> kKindNames{{
    {"mcc", SummaryKind::Mcc},
    {"mbc", SummaryKind::Mbc},
    {"con", SummaryKind::Con},
    {"all", SummaryKind::All},
    {"hipstr", SummaryKind::Hipstr},
    {"mrhipstr", SummaryKind::MrHipstr},
    {"ccd0", SummaryKind::Ccd0},
    {"ccd1", SummaryKind::Ccd1},
}};

std::uint32_t lowest_leaf(BitsetView b) {
    const auto &w = b.words();
    for (std::size_t j = 0; j < w.size(); ++j)
        if (w[j] != 0)
            return static_cast<std::uint32_t>(j * 64 + static_cast<std::size_t>(std::countr_zero(w[j])));
    return CladeSample::kNone;
}

} // namespace

bool parse_summary_kind(std::string_view name, SummaryKind &kind) noexcept {
    for (const auto &[text, k] : kKindNames)
        if (text == name) {
            kind = k;
            return true;
        }
    return false;
}

std::string_view summary_kind_name(SummaryKind kind) noexcept {
    for (const auto &[text, k] : kKindNames)
        if (k == kind)
            return text;
    return "?";
}

bool kind_is_unrooted(SummaryKind kind) noexcept { return kind == SummaryKind::Mbc; }

bool kind_needs_rooted(SummaryKind kind) noexcept {
    return kind == SummaryKind::Hipstr || kind == SummaryKind::MrHipstr ||
           kind == SummaryKind::Ccd0 || kind == SummaryKind::Ccd1;
}

bool kind_is_sampled(SummaryKind kind) noexcept {
    return kind == SummaryKind::Mcc || kind == SummaryKind::Mbc;
}

bool clades_compatible(BitsetView a, BitsetView b) noexcept {
    bool a_in_b = true, b_in_a = true, disjoint = true;
    const auto &wa = a.words();
    const auto &wb = b.words();
    for (std::size_t j = 0; j < wa.size(); ++j) {
        const std::uint64_t both = wa[j] & wb[j];
        disjoint = disjoint && both == 0;
        a_in_b = a_in_b && both == wa[j];
        b_in_a = b_in_a && both == wb[j];
    }
    return disjoint || a_in_b || b_in_a;
}

int compare_scores(double a, double b) noexcept {
    if (a == b)
        return 0;
    if (std::isinf(a) || std::isinf(b))
        return a > b ? 1 : -1;
    const double tol = 1e-12 * std::max({1.0, std::fabs(a), std::fabs(b)});
    if (a > b + tol)
        return 1;
    if (b > a + tol)
        return -1;
    return 0;
}

SummaryTopology topology_from_clades(const CladeSample &sample, std::vector<std::uint32_t> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::stable_sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) {
        return sample.clade_size(a) > sample.clade_size(b);
    });
    SM_CHECK(!ids.empty() && ids[0] == sample.top_clade());

    // Largest first: a clade's parent is the smallest clade taken so far that holds its
    // lowest leaf, which compatibility makes the smallest one holding all of it.
    const std::uint32_t n = sample.n_leaves();
    const auto m = static_cast<std::uint32_t>(ids.size());
    std::vector<std::uint32_t> deepest(n, CladeSample::kNone);
    std::vector<std::uint32_t> parent(m, CladeSample::kNone);
    std::vector<std::uint32_t> low(m);
    for (std::uint32_t k = 0; k < m; ++k) {
        const BitsetView c = sample.clade(ids[k]);
        low[k] = lowest_leaf(c);
        if (k > 0) {
            parent[k] = deepest[low[k]];
            SM_CHECK(parent[k] != CladeSample::kNone);
        }
        const auto &w = c.words();
        for (std::size_t j = 0; j < w.size(); ++j)
            for (std::uint64_t bits = w[j]; bits != 0; bits &= bits - 1)
                deepest[j * 64 + static_cast<std::size_t>(std::countr_zero(bits))] = k;
    }

    std::vector<std::vector<std::uint32_t>> kids(m);
    for (std::uint32_t k = 1; k < m; ++k)
        kids[parent[k]].push_back(k);
    SummaryTopology t;
    t.unrooted = !sample.rooted();
    auto taxon_of = [&](std::uint32_t k) {
        return sample.clade_size(ids[k]) == 1 ? low[k] : CladeSample::kNone;
    };
    // Pre-order with an explicit stack; children by their lowest leaf.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{0, CladeSample::kNone}};
    while (!stack.empty()) {
        const auto [k, up] = stack.back();
        stack.pop_back();
        const auto me = t.node_count();
        t.clade.push_back(ids[k]);
        t.parent.push_back(up);
        t.taxon.push_back(k == 0 && t.unrooted ? CladeSample::kNone : taxon_of(k));
        if (k == 0 && t.unrooted) {
            t.clade.push_back(ids[0]);
            t.parent.push_back(me);
            t.taxon.push_back(0);
        }
        auto &ch = kids[k];
        std::sort(ch.begin(), ch.end(), [&](std::uint32_t a, std::uint32_t b) { return low[a] < low[b]; });
        for (auto it = ch.rbegin(); it != ch.rend(); ++it)
            stack.emplace_back(*it, me);
    }
    return t;
}

Result<SummaryTopology, SummaryError> best_sampled_tree(const CladeSample &sample) {
    const std::uint64_t n = sample.tree_count();
    const double dn = static_cast<double>(n);
    const std::uint32_t leaves = sample.n_leaves();
    // log f of each clade that counts (NaN for the others), taken once per clade.
    std::vector<double> log_freq(sample.clade_count(), NAN);
    for (std::uint32_t id = 0; id < sample.clade_count(); ++id) {
        const std::uint32_t size = sample.clade_size(id);
        const bool informative = sample.rooted() ? size >= 2 : (size >= 2 && size + 2 <= leaves);
        if (informative)
            log_freq[id] = std::log(static_cast<double>(sample.count(id)) / dn);
    }
    // Every tree's score, stretches of trees on the pool; the best is then found in order.
    std::vector<double> scores(n);
    constexpr std::uint64_t kStretch = 256;
    const std::uint64_t stretches = (n + kStretch - 1) / kStretch;
    std::vector<std::optional<SummaryError>> faults(stretches);
    tbb::parallel_for(std::uint64_t{0}, stretches, [&](std::uint64_t s) {
        touch_thread_storage();
        const std::uint64_t first = s * kStretch, last = std::min(n, first + kStretch);
        CladeSample::TreeRows tree;
        CladeSample::Cursor cursor(sample, first);
        std::vector<double> logs;
        for (std::uint64_t k = first; k < last; ++k) {
            auto got = cursor.next(tree);
            if (!got) {
                faults[s] = got.error();
                return;
            }
            SM_CHECK(*got);
            logs.clear();
            for (const std::uint32_t id : tree.clade)
                if (!std::isnan(log_freq[id]))
                    logs.push_back(log_freq[id]);
            // Summed from the rarest clade up, so that equal sets of clades give equal scores
            // whatever order their trees list them in.
            std::sort(logs.begin(), logs.end());
            double score = 0.0;
            for (const double x : logs)
                score += x;
            scores[k] = score;
        }
    });
    for (const auto &fault : faults)
        if (fault)
            return unexpected(*fault);
    std::uint64_t best = 0;
    double best_score = scores[0];
    for (std::uint64_t k = 1; k < n; ++k)
        if (compare_scores(scores[k], best_score) > 0) {
            best = k;
            best_score = scores[k];
        }
    CladeSample::TreeRows tree;
    SummaryTopology t;
    if (auto got = sample.tree(best, tree); !got)
        return unexpected(got.error());
    if (sample.rooted()) {
        t.clade.assign(tree.clade.begin(), tree.clade.end());
        t.parent.assign(tree.parent.begin(), tree.parent.end());
        t.taxon.resize(t.clade.size());
        for (std::size_t i = 0; i < t.clade.size(); ++i) {
            const BitsetView c = sample.clade(t.clade[i]);
            t.taxon[i] = sample.clade_size(t.clade[i]) == 1 ? lowest_leaf(c) : CladeSample::kNone;
        }
        // A node with one child repeats its child's clade; the child then carries no leaf.
        std::vector<std::uint32_t> n_children(t.clade.size(), 0);
        for (std::size_t i = 1; i < t.clade.size(); ++i)
            ++n_children[t.parent[i]];
        for (std::size_t i = 0; i < t.clade.size(); ++i)
            if (n_children[i] != 0)
                t.taxon[i] = CladeSample::kNone;
    } else {
        std::vector<std::uint32_t> ids(tree.clade.begin(), tree.clade.end());
        t = topology_from_clades(sample, std::move(ids));
    }
    t.source_tree = best;
    t.score = best_score;
    return t;
}

Result<SummaryTopology, SummaryError> target_topology(CladeSample &sample,
                                                      const TreeRecord &target) {
    if (!sample.rooted())
        return unexpected(SummaryError{SummaryErrorKind::Target, 0,
                                       "needs a rooted summary (not mbc or --unrooted)"});
    const std::uint32_t n = target.node_count();
    const std::uint32_t leaves = sample.n_leaves();
    const std::size_t w = (leaves + 63u) / 64u;
    std::vector<std::uint64_t> words(std::size_t{n} * w, 0);
    std::vector<std::uint32_t> n_children(n, 0);
    for (std::uint32_t i = 1; i < n; ++i)
        ++n_children[target.parent[i]];
    std::uint32_t found = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (n_children[i] != 0)
            continue;
        const std::uint32_t t = target.taxon[i];
        if (t >= leaves)
            return unexpected(SummaryError{SummaryErrorKind::Target, 0,
                                           "has a leaf that is not a taxon of the trees"});
        words[i * w + t / 64] |= std::uint64_t{1} << (t % 64);
        ++found;
    }
    for (std::uint32_t i = n - 1; i > 0; --i)
        for (std::size_t j = 0; j < w; ++j)
            words[target.parent[i] * w + j] |= words[i * w + j];
    if (found != leaves || BitsetView(words.data(), w).count() != leaves)
        return unexpected(SummaryError{SummaryErrorKind::Target, 0,
                                       "does not hold every taxon of the trees exactly once"});
    SummaryTopology t;
    t.clade.resize(n);
    t.parent.assign(target.parent.begin(), target.parent.end());
    t.parent[0] = SummaryTopology::kNone;
    t.taxon.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        t.clade[i] = sample.target_clade(&words[i * w]);
        t.taxon[i] = n_children[i] == 0 ? target.taxon[i] : SummaryTopology::kNone;
    }
    bool lengths = true;
    for (std::uint32_t i = 1; i < n; ++i)
        lengths = lengths && !std::isnan(target.length[i]);
    if (lengths) {
        std::vector<double> depth(n, 0.0);
        double deepest = 0.0;
        for (std::uint32_t i = 1; i < n; ++i) {
            depth[i] = depth[target.parent[i]] + target.length[i];
            if (n_children[i] == 0)
                deepest = std::max(deepest, depth[i]);
        }
        t.given_height.resize(n);
        for (std::uint32_t i = 0; i < n; ++i)
            t.given_height[i] = deepest - depth[i];
    }
    return t;
}

Result<SummaryTopology, SummaryError> choose_topology(const CladeSample &sample, SummaryKind kind,
                                                      double limit) {
    if (sample.tree_count() == 0)
        return unexpected(SummaryError{SummaryErrorKind::NoTrees, 0, {}});
    if (kind_needs_rooted(kind) && !sample.rooted())
        return unexpected(SummaryError{SummaryErrorKind::BadOption, 0,
                                       std::string(summary_kind_name(kind)) +
                                           " is defined on rooted clades"});
    if (kind == SummaryKind::Mbc && sample.rooted())
        return unexpected(SummaryError{SummaryErrorKind::BadOption, 0,
                                       "mbc is defined on unrooted bipartitions"});
    switch (kind) {
    case SummaryKind::Mcc:
    case SummaryKind::Mbc:
        return best_sampled_tree(sample);
    case SummaryKind::Con:
        return consensus_tree(sample, false, limit);
    case SummaryKind::All:
        return consensus_tree(sample, true, limit);
    case SummaryKind::Hipstr:
    case SummaryKind::MrHipstr:
    case SummaryKind::Ccd0:
    case SummaryKind::Ccd1:
        return clade_dp_tree(sample, kind);
    }
    return unexpected(SummaryError{SummaryErrorKind::BadOption, 0, "unknown kind"});
}

} // namespace splitmere
