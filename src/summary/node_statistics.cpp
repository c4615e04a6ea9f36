#include "node_statistics.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "cell_values.hpp"
#include "value_statistics.hpp"
#include "worker_threads.hpp"

namespace splitmere {
namespace {

constexpr std::uint32_t kNone = CladeSample::kNone;

std::string hpd_suffix(double hpd) {
    // 0.95 -> "95%"; other proportions keep their digits (0.975 -> "97.5%").
    char buf[32];
    const double pct = std::round(hpd * 1e6) / 1e4;
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pct);
    (void)ec;
    return std::string(buf, end) + "%";
}

void add_number(std::vector<Annotation> &out, std::string key, double x) {
    Annotation a;
    a.key = std::move(key);
    a.numbers = {x};
    out.push_back(std::move(a));
}

void add_pair(std::vector<Annotation> &out, std::string key, double a0, double a1) {
    Annotation a;
    a.key = std::move(key);
    a.numbers = {a0, a1};
    out.push_back(std::move(a));
}

// name, name_95%_HPD, name_median, name_range, in TreeAnnotator's order.
void add_statistics(std::vector<Annotation> &out, const std::string &name, double written,
                    const ValueStatistics &s, const std::string &hpd) {
    add_number(out, name, written);
    add_pair(out, name + "_" + hpd + "_HPD", s.hpd_low, s.hpd_high);
    add_number(out, name + "_median", s.median);
    add_pair(out, name + "_range", s.min, s.max);
}

std::string number_text(double x) {
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
    (void)ec;
    return std::string(buf, end);
}

// The lowest common ancestor of two entries of one tree, through their levels.
std::uint32_t common_ancestor(std::uint32_t a, std::uint32_t b,
                              std::span<const std::uint32_t> parent,
                              const std::vector<std::uint32_t> &level) {
    if (a == kNone)
        return b;
    while (level[a] > level[b])
        a = parent[a];
    while (level[b] > level[a])
        b = parent[b];
    while (a != b) {
        a = parent[a];
        b = parent[b];
    }
    return a;
}

} // namespace

Result<std::vector<NodeSummary>, SummaryError>
node_statistics(const CladeSample &sample, const SummaryTopology &topology,
                const StatisticsOptions &options) {
    if (!(options.hpd > 0.0 && options.hpd <= 1.0))
        return unexpected(SummaryError{SummaryErrorKind::BadOption, 0, "hpd must be in (0, 1]"});
    const std::uint64_t n = sample.tree_count();
    const std::uint32_t m = topology.node_count();
    const bool heights = sample.rooted() && sample.all_lengths();
    const HeightMode mode = options.heights;
    const bool given = !topology.given_height.empty();
    // `keep` draws a sampled tree's own heights or lengths: a summary that is none has none.
    if (mode == HeightMode::Keep && topology.source_tree == SummaryTopology::kNoTree && !given)
        return unexpected(SummaryError{SummaryErrorKind::KeepNeedsSample, 0, {}});

    // One slot per distinct clade of the summary.
    std::vector<std::uint32_t> slot_of_clade(sample.clade_count(), kNone);
    std::vector<std::uint32_t> node_slot(m);
    std::uint32_t n_slots = 0;
    for (std::uint32_t i = 0; i < m; ++i) {
        std::uint32_t &s = slot_of_clade[topology.clade[i]];
        if (s == kNone)
            s = n_slots++;
        node_slot[i] = s;
    }
    const auto n_keys = static_cast<std::uint32_t>(sample.keys().size());
    // Per slot: its heights, its lengths, then each key's values (texts as ids), in one cell each.
    const std::size_t per_slot = std::size_t{2} + n_keys;
    auto cell_of = [&](std::uint32_t s, std::size_t what) { return s * per_slot + what; };
    const bool ca = heights && mode == HeightMode::CommonAncestor;
    // With common-ancestor heights, one more cell per node: the height of its clade's most recent
    // common ancestor in each tree, for their own statistics (CAheight_*).
    const std::size_t ca_cells = std::size_t{n_slots} * per_slot;
    // Numbers written under a key that also has texts are tallied as their shortest text.
    std::vector<std::string> texts = sample.texts();
    std::unordered_map<std::string, std::uint32_t> number_texts;
    auto text_of_number = [&](double x) {
        if (number_texts.empty())
            for (std::uint32_t t = 0; t < texts.size(); ++t)
                number_texts.emplace(texts[t], t);
        const auto [it, fresh] =
            number_texts.try_emplace(number_text(x), static_cast<std::uint32_t>(texts.size()));
        if (fresh)
            texts.push_back(it->first);
        return it->second;
    };
    std::vector<double> kept_heights;
    // Without heights, `keep` draws the picked tree's own branch lengths, per slot.
    const bool keep_lengths = !heights && mode == HeightMode::Keep;
    std::vector<double> kept_lengths(keep_lengths ? n_slots : 0, NAN);

    std::vector<std::uint32_t> clade_taxon(sample.clade_count(), kNone);
    for (std::uint32_t t = 0; t < sample.n_leaves(); ++t)
        if (sample.leaf_clade(t) != kNone && sample.clade_size(sample.leaf_clade(t)) == 1)
            clade_taxon[sample.leaf_clade(t)] = t;

    auto spill_failed = [](const SpillError &e) {
        return unexpected(SummaryError{SummaryErrorKind::TempFile, 0, e.detail});
    };
    // The values of trees [first, last) into `cells`, in sample order.
    auto gather = [&](std::uint64_t first, std::uint64_t last,
                      CellValues &cells) -> Result<void, SummaryError> {
        std::vector<double> depth, height;
        std::vector<std::uint32_t> level, entry_slot, entry_of_taxon(sample.n_leaves()), mrca(m);
        std::vector<std::uint64_t> slot_seen(n_slots, 0);
        CladeSample::TreeRows tree;
        CladeSample::Cursor cursor(sample, first);
        for (std::uint64_t k = first; k < last; ++k) {
            auto got = cursor.next(tree);
            if (!got)
                return unexpected(got.error());
            SM_CHECK(*got);
            const auto e_count = static_cast<std::uint32_t>(tree.clade.size());
            if (heights) {
                depth.assign(e_count, 0.0);
                level.assign(e_count, 0);
                double deepest = -INFINITY;
                for (std::uint32_t e = 1; e < e_count; ++e) {
                    depth[e] = depth[tree.parent[e]] + tree.length[e];
                    level[e] = level[tree.parent[e]] + 1;
                }
                for (std::uint32_t e = 0; e < e_count; ++e)
                    if (sample.clade_size(tree.clade[e]) == 1)
                        deepest = std::max(deepest, depth[e]);
                height.resize(e_count);
                for (std::uint32_t e = 0; e < e_count; ++e)
                    height[e] = deepest - depth[e];
            }
            entry_slot.assign(e_count, kNone);
            for (std::uint32_t e = 0; e < e_count; ++e) {
                const std::uint32_t s = slot_of_clade[tree.clade[e]];
                if (clade_taxon[tree.clade[e]] != kNone)
                    entry_of_taxon[clade_taxon[tree.clade[e]]] = e; // the last: the leaf itself
                if (s == kNone || slot_seen[s] == k + 1)
                    continue;
                slot_seen[s] = k + 1;
                entry_slot[e] = s;
                if (heights)
                    if (auto ok = cells.push(cell_of(s, 0), height[e]); !ok)
                        return spill_failed(ok.error());
                if (!std::isnan(tree.length[e]))
                    if (auto ok = cells.push(cell_of(s, 1), tree.length[e]); !ok)
                        return spill_failed(ok.error());
                if (keep_lengths && k == topology.source_tree)
                    kept_lengths[s] = tree.length[e];
            }
            for (const EntryValue &v : tree.values) {
                const std::uint32_t s = entry_slot[v.entry];
                if (s == kNone)
                    continue;
                double x = v.number;
                if (v.text != kNone)
                    x = static_cast<double>(v.text);
                else if (sample.key_has_text(v.key))
                    x = static_cast<double>(text_of_number(v.number));
                if (auto ok = cells.push(cell_of(s, 2 + std::size_t{v.key}), x); !ok)
                    return spill_failed(ok.error());
            }
            if (ca) {
                std::fill(mrca.begin(), mrca.end(), kNone);
                for (std::uint32_t i = m; i-- > 0;) {
                    if (topology.taxon[i] != kNone)
                        mrca[i] = entry_of_taxon[topology.taxon[i]];
                    if (auto ok = cells.push(ca_cells + i, height[mrca[i]]); !ok)
                        return spill_failed(ok.error());
                    if (i > 0) {
                        const std::uint32_t p = topology.parent[i];
                        mrca[p] = common_ancestor(mrca[p], mrca[i], tree.parent, level);
                    }
                }
            }
            if (heights && mode == HeightMode::Keep && k == topology.source_tree)
                kept_heights = height;
        }
        return {};
    };

    // Stretches of trees gathered on the pool, each into its own cells, read back in sample
    // order: every cell's values, and so every statistic, are those of one pass. Numbers under
    // a key with texts take text ids that are made as they come, so those samples take one pass.
    bool number_texts_needed = false;
    for (std::uint32_t key = 0; key < n_keys; ++key)
        number_texts_needed = number_texts_needed || sample.key_has_text(key);
    const std::uint64_t per_part = 512;
    const auto threads = static_cast<std::uint64_t>(tbb::this_task_arena::max_concurrency());
    const std::uint64_t n_parts =
        number_texts_needed ? 1 : std::clamp<std::uint64_t>(n / per_part, 1, threads);
    const std::size_t n_cells = ca_cells + (ca ? m : 0);
    // The parts share what one pass would hold: its open blocks and its memory bound.
    const std::size_t block = std::max<std::size_t>(32, 256 / n_parts);
    std::vector<CellValues> parts;
    parts.reserve(n_parts);
    for (std::uint64_t p = 0; p < n_parts; ++p)
        parts.emplace_back(n_cells, block, options.memory_bytes / n_parts);
    std::vector<std::optional<SummaryError>> part_faults(n_parts);
    tbb::parallel_for(std::uint64_t{0}, n_parts, [&](std::uint64_t p) {
        touch_thread_storage();
        if (auto ok = gather(n * p / n_parts, n * (p + 1) / n_parts, parts[p]); !ok)
            part_faults[p] = ok.error();
    });
    for (const auto &fault : part_faults)
        if (fault)
            return unexpected(*fault);
    auto count_of = [&](std::size_t c) {
        std::uint64_t total = 0;
        for (const CellValues &part : parts)
            total += part.count(c);
        return total;
    };
    auto values_of = [&](std::size_t c, std::vector<double> &out) -> Result<void, SpillError> {
        out.clear();
        for (const CellValues &part : parts)
            if (auto got = part.append_values(c, out); !got)
                return got;
        return {};
    };

    // The statistics of every numeric cell, on the pool: each cell is sorted on its own.
    std::vector<std::optional<ValueStatistics>> stats(n_cells);
    std::vector<std::optional<SpillError>> faults(n_cells);
    tbb::parallel_for(std::size_t{0}, n_cells, [&](std::size_t c) {
        touch_thread_storage();
        const std::size_t what = c % per_slot;
        if (count_of(c) == 0 ||
            (c < ca_cells && what >= 2 &&
             sample.key_has_text(static_cast<std::uint32_t>(what - 2))))
            return;
        std::vector<double> values;
        if (auto got = values_of(c, values); !got) {
            faults[c] = got.error();
            return;
        }
        stats[c] = value_statistics(values, options.hpd);
    });
    for (const auto &fault : faults)
        if (fault)
            return spill_failed(*fault);

    const std::string hpd = hpd_suffix(options.hpd);
    std::vector<NodeSummary> out(m);
    // Heights first: lengths need the parent's.
    for (std::uint32_t i = 0; i < m && heights; ++i) {
        // Only a target's clades can be in no sampled tree; they keep the target's height
        // (common-ancestor heights exist for every clade).
        const auto &st = stats[cell_of(node_slot[i], 0)];
        double h = NAN;
        if (mode == HeightMode::CommonAncestor)
            h = stats[ca_cells + i]->mean; // over all trees: every tree has the ancestor
        else if (mode == HeightMode::Keep)
            h = given ? topology.given_height[i] : kept_heights[i];
        else if (st)
            h = mode == HeightMode::Median ? st->median : st->mean;
        else if (given)
            h = topology.given_height[i];
        else
            return unexpected(SummaryError{
                SummaryErrorKind::Target, 0,
                "has a clade that no sampled tree holds, and no branch lengths to give its "
                "height"});
        out[i].height = h;
        if (i > 0)
            out[i].length = out[topology.parent[i]].height - h;
        // The annotations describe the clade in the trees that hold it, whatever height the
        // tree is drawn with (as TreeAnnotator writes them).
        if (st)
            add_statistics(out[i].values, "height", st->mean, *st, hpd);
        // The common-ancestor heights over all trees, under the names BEAST 2 writes them.
        if (const auto &cs = ca ? stats[ca_cells + i] : std::nullopt; cs) {
            add_number(out[i].values, "CAheight_mean", cs->mean);
            add_number(out[i].values, "CAheight_median", cs->median);
            add_pair(out[i].values, "CAheight_" + hpd + "_HPD", cs->hpd_low, cs->hpd_high);
            add_pair(out[i].values, "CAheight_range", cs->min, cs->max);
        }
    }
    std::vector<double> ids;
    for (std::uint32_t i = 0; i < m; ++i) {
        NodeSummary &node = out[i];
        const std::uint32_t s = node_slot[i];
        const bool unrooted_root = topology.unrooted && i == 0;
        if (unrooted_root)
            continue;
        node.posterior =
            static_cast<double>(sample.count(topology.clade[i])) / static_cast<double>(n);
        // Leaves hold their clade in every tree; TreeAnnotator writes no posterior there either.
        if (topology.taxon[i] == kNone) {
            std::vector<Annotation> front;
            add_number(front, "posterior", node.posterior);
            node.values.insert(node.values.begin(), front.begin(), front.end());
        }
        if (keep_lengths)
            node.length = kept_lengths[s];
        if (const auto &st = stats[cell_of(s, 1)]; st && (i > 0 || !heights)) {
            if (!heights && !keep_lengths)
                node.length = mode == HeightMode::Median ? st->median : st->mean;
            add_statistics(node.values, "length", st->mean, *st, hpd);
        }
        for (std::uint32_t key = 0; key < n_keys; ++key) {
            const std::size_t cell = cell_of(s, 2 + std::size_t{key});
            const std::string &name = sample.keys()[key];
            if (stats[cell]) {
                add_statistics(node.values, name, stats[cell]->mean, *stats[cell], hpd);
            } else if (count_of(cell) != 0) {
                if (auto got = values_of(cell, ids); !got)
                    return spill_failed(got.error());
                // Most frequent first, the first seen on a tie.
                std::vector<std::pair<std::uint32_t, std::uint64_t>> tally;
                for (const double x : ids) {
                    const auto id = static_cast<std::uint32_t>(x);
                    auto it = std::find_if(tally.begin(), tally.end(),
                                           [&](const auto &p) { return p.first == id; });
                    if (it == tally.end())
                        tally.emplace_back(id, 1);
                    else
                        ++it->second;
                }
                std::stable_sort(tally.begin(), tally.end(),
                                 [](const auto &a, const auto &b) { return a.second > b.second; });
                const double total = static_cast<double>(ids.size());
                Annotation mode_value, mode_prob, set, prob;
                mode_value.key = name;
                mode_value.texts = {texts[tally.front().first]};
                mode_prob.key = name + ".prob";
                mode_prob.numbers = {static_cast<double>(tally.front().second) / total};
                set.key = name + ".set";
                prob.key = name + ".set.prob";
                for (const auto &[id, c] : tally) {
                    set.texts.push_back(texts[id]);
                    prob.numbers.push_back(static_cast<double>(c) / total);
                }
                node.values.push_back(std::move(mode_value));
                node.values.push_back(std::move(mode_prob));
                node.values.push_back(std::move(set));
                node.values.push_back(std::move(prob));
            }
        }
    }
    return out;
}

} // namespace splitmere
