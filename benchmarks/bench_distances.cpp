// Speed of the distance kernels against bare loops over the same rows on the same threads:
// RF against an AND + popcount loop, WRF and KF against a multiply-add loop that is free to
// reorder its sum (and so to vectorise along the row). Inputs are synthetic and seeded.
//
// Usage: bench_distances [trees] [non-universal ids] [universal ids] [repeats]
// Times are wall-clock, best of the repeats; each loop's time is its call's time minus that of
// an empty fill (the zero-filled matrix and the mirror).
#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "distances.hpp"

using namespace splitmere;

namespace {

using Clock = std::chrono::steady_clock;

template <class F> double best_seconds(int repeats, F &&f) {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Trees over `universal` ids held by all and `pool` ids each held with probability 1/3, with
// lengths in [0, 1).
Snapshots synthetic(std::size_t n, std::uint32_t universal, std::uint32_t pool) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> length(0.0, 1.0);
    Snapshots s;
    s.snaps.resize(n);
    for (InternSnap &tree : s.snaps) {
        for (std::uint32_t id = 0; id < universal + pool; ++id) {
            if (id >= universal && rng() % 3 != 0)
                continue;
            tree.ids.push_back(id);
            tree.lengths.push_back(length(rng));
        }
    }
    return s;
}

// The bare loops fill their rows through the same parallel fill as the kernels, so that both
// pay for the same zero-filled matrix and mirror.
std::vector<std::uint32_t> bare_popcount(const std::vector<std::uint64_t> &bits, std::size_t n,
                                         std::size_t w) {
    return fill_symmetric_rows<std::uint32_t>(
        n, nullptr, [&](std::size_t i, std::size_t, std::uint32_t *out) {
            const std::uint64_t *a = bits.data() + i * w;
            for (std::size_t j = i + 1; j < n; ++j) {
                const std::uint64_t *b = bits.data() + j * w;
                std::uint32_t c = 0;
                for (std::size_t k = 0; k < w; ++k)
                    c += static_cast<std::uint32_t>(std::popcount(a[k] & b[k]));
                out[j] = c;
            }
        });
}

using V2 = double __attribute__((vector_size(16)));
using V4 = double __attribute__((vector_size(32)));

template <class V>
[[gnu::always_inline]] inline double dot_reordered(const double *a, const double *b,
                                                   std::size_t s) {
    constexpr std::size_t lanes = sizeof(V) / sizeof(double);
    V acc[4] = {};
    std::size_t c = 0;
    for (; c + 4 * lanes <= s; c += 4 * lanes) {
#pragma GCC unroll 4
        for (std::size_t u = 0; u < 4; ++u) {
            V x, y;
            std::memcpy(&x, a + c + u * lanes, sizeof(V));
            std::memcpy(&y, b + c + u * lanes, sizeof(V));
            acc[u] = acc[u] + x * y;
        }
    }
    double sum = 0.0;
    for (std::size_t u = 0; u < 4; ++u)
        for (std::size_t l = 0; l < lanes; ++l)
            sum += acc[u][l];
    for (; c < s; ++c)
        sum += a[c] * b[c];
    return sum;
}

__attribute__((target("avx2"))) void bare_dot_row_avx2(const double *rows, std::size_t n,
                                                       std::size_t s, std::size_t i, double *out) {
    for (std::size_t j = i + 1; j < n; ++j)
        out[j] = dot_reordered<V4>(rows + i * s, rows + j * s, s);
}

void bare_dot_row(const double *rows, std::size_t n, std::size_t s, std::size_t i, double *out) {
    for (std::size_t j = i + 1; j < n; ++j)
        out[j] = dot_reordered<V2>(rows + i * s, rows + j * s, s);
}

std::vector<double> bare_dot(const std::vector<double> &rows, std::size_t n, std::size_t s) {
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    return fill_symmetric_rows<double>(n, nullptr, [&](std::size_t i, std::size_t, double *out) {
        if (avx2)
            bare_dot_row_avx2(rows.data(), n, s, i, out);
        else
            bare_dot_row(rows.data(), n, s, i, out);
    });
}

} // namespace

int main(int argc, char **argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 5000;
    const auto pool =
        static_cast<std::uint32_t>(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300);
    const auto universal =
        static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100);
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    const Snapshots s = synthetic(n, universal, pool);
    const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2.0;
    std::printf("trees %zu, non-universal ids %u, universal ids %u, threads %d, avx2 %s\n", n, pool,
                universal, tbb::this_task_arena::max_concurrency(),
                weighted_path_supported(WeightedPath::lanes4) ? "yes" : "no");

    // RF: the kernel's whole call (counts, bit rows, matrix, mirror) against the bare pair loop.
    {
        const std::size_t w = (pool + 63) / 64;
        std::vector<std::uint64_t> bits(n * w);
        for (std::size_t t = 0; t < n; ++t)
            for (std::uint32_t id : s.snaps[t].ids)
                if (id >= universal)
                    bits[t * w + (id - universal) / 64] |= std::uint64_t{1}
                                                           << ((id - universal) % 64);
        std::uint64_t check = 0;
        // The share of a call that is not the pair loop: the zero-filled matrix and the mirror.
        const double t_frame = best_seconds(repeats, [&] {
            check += fill_symmetric_rows<std::uint32_t>(
                n, nullptr, [](std::size_t, std::size_t, std::uint32_t *) {})[1];
        });
        const double t_bare = best_seconds(repeats, [&] { check += bare_popcount(bits, n, w)[1]; });
        const double bare_loop = t_bare - t_frame;
        const double pw = pairs * static_cast<double>(w);
        std::printf("RF  words/row %zu: matrix and mirror %.3f s; bare AND+popcount call %.3f s, "
                    "loop %.3f s  %6.3f ns/pair  %6.3f ns/pair-word\n",
                    w, t_frame, t_bare, bare_loop, bare_loop * 1e9 / pairs, bare_loop * 1e9 / pw);
        const std::pair<const char *, RfPath> paths[] = {{"scalar", RfPath::scalar},
                                                         {"wide  ", RfPath::wide}};
        for (const auto &[name, path] : paths) {
            if (!rf_path_supported(path))
                continue;
            const double t =
                best_seconds(repeats, [&] { check += distance_rf(s, nullptr, path)[1]; });
            const double loop = t - t_frame;
            std::printf("RF  %s call %.3f s, loop %.3f s  %6.3f ns/pair  %6.3f ns/pair-word | "
                        "bare loop %6.3f ns/pair  %6.3f ns/pair-word | loop ratio %.2f, call "
                        "ratio %.2f\n",
                        name, t, loop, loop * 1e9 / pairs, loop * 1e9 / pw, bare_loop * 1e9 / pairs,
                        bare_loop * 1e9 / pw, loop / bare_loop, t / t_bare);
        }
        std::printf("(checksum %llu)\n", static_cast<unsigned long long>(check));
    }

    // WRF / KF: each path's whole call against a reordering multiply-add over the same columns.
    {
        const std::vector<std::uint32_t> counts = split_tree_counts(s.snaps);
        std::size_t cols = 0;
        for (std::uint32_t c : counts)
            cols += c >= 2 ? 1 : 0;
        std::vector<double> rows(n * cols);
        for (std::size_t t = 0; t < n; ++t) {
            std::size_t c = 0;
            for (std::uint32_t id = 0, p = 0; id < counts.size(); ++id) {
                if (counts[id] < 2)
                    continue;
                const InternSnap &tree = s.snaps[t];
                while (p < tree.ids.size() && tree.ids[p] < id)
                    ++p;
                rows[t * cols + c] =
                    p < tree.ids.size() && tree.ids[p] == id ? tree.lengths[p] : 0.0;
                ++c;
            }
        }
        double check = 0.0;
        const double t_frame = best_seconds(repeats, [&] {
            check += fill_symmetric_rows<double>(n, nullptr,
                                                 [](std::size_t, std::size_t, double *) {})[1];
        });
        const double t_bare = best_seconds(repeats, [&] { check += bare_dot(rows, n, cols)[1]; });
        const double bare_loop = t_bare - t_frame;
        const double pc = pairs * static_cast<double>(cols);
        std::printf("WRF/KF columns %zu: matrix and mirror %.3f s; bare multiply-add call %.3f s, "
                    "loop %.3f s  %6.3f ns/pair-column\n",
                    cols, t_frame, t_bare, bare_loop, bare_loop * 1e9 / pc);
        struct Variant {
            const char *name;
            bool kf;
            WeightedPath path;
        };
        const Variant variants[] = {{"WRF lanes2", false, WeightedPath::lanes2},
                                    {"WRF lanes4", false, WeightedPath::lanes4},
                                    {"KF  lanes2", true, WeightedPath::lanes2},
                                    {"KF  lanes4", true, WeightedPath::lanes4}};
        for (const Variant &v : variants) {
            if (!weighted_path_supported(v.path))
                continue;
            const double t = best_seconds(repeats, [&] {
                check +=
                    v.kf ? distance_kf(s, nullptr, v.path)[1] : distance_wrf(s, nullptr, v.path)[1];
            });
            const double loop = t - t_frame;
            std::printf("%s call %.3f s, loop %.3f s  %6.3f ns/pair-column | bare loop %6.3f "
                        "ns/pair-column | loop ratio %.2f, call ratio %.2f\n",
                        v.name, t, loop, loop * 1e9 / pc, bare_loop * 1e9 / pc, loop / bare_loop,
                        t / t_bare);
        }
        std::printf("(checksum %g)\n", check);
    }
    return 0;
}
