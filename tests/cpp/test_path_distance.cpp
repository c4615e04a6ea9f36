#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <tbb/task_arena.h>

#include "path_rows.hpp"

using namespace splitmere;

namespace {

// Four leaves A..D, unrooted: ((A:1,B:2):5,(C:3,D:4):6) and ((A:1,C:3):5,(B:2,D:4):6). Ids 0..3
// are the pendant edges, 4 = {A,B} | {C,D} (root edges merged, 11), 5 = {A,C} | {B,D}.
Snapshots four_leaf_pair() {
    Snapshots s;
    s.n_leaves = 4;
    s.n_words = 1;
    s.bips = BitsetRows(1);
    for (std::uint64_t bits : {0b0001ull, 0b0010ull, 0b0100ull, 0b1000ull, 0b0011ull, 0b0101ull})
        s.bips.append_zero()[0] = bits;
    s.snaps = {{{0, 1, 2, 3, 4}, {1, 2, 3, 4, 11}}, {{0, 1, 2, 3, 5}, {1, 2, 3, 4, 11}}};
    return s;
}

TEST(PathRows, EdgesAndLengthsOfEveryLeafPair) {
    const Snapshots s = four_leaf_pair();
    const auto edges = build_path_rows(s, false, nullptr);
    ASSERT_TRUE(edges.has_value());
    // Pairs AB AC AD BC BD CD.
    EXPECT_EQ(edges->edges, (std::vector<std::int32_t>{2, 3, 3, 3, 3, 2, 3, 2, 3, 3, 2, 3}));
    const auto lengths = build_path_rows(s, true, nullptr);
    ASSERT_TRUE(lengths.has_value());
    EXPECT_EQ(lengths->lengths[0], 3.0);  // A to B through no internal edge
    EXPECT_EQ(lengths->lengths[1], 15.0); // A to C across the internal edge of 11
}

TEST(PathRows, MatrixBlocksAndThreadCountsAgreeBitForBit) {
    const Snapshots s = four_leaf_pair();
    const auto rows = build_path_rows(s, false, nullptr);
    ASSERT_TRUE(rows.has_value());
    std::vector<double> m(4, -1.0);
    ASSERT_TRUE(path_matrix_into(*rows, m.data(), nullptr, nullptr));
    // Four of the six pairs differ by one edge.
    EXPECT_EQ(m[1], 2.0);
    EXPECT_EQ(m[2], 2.0);
    EXPECT_EQ(m[0], 0.0);

    // Random rows: the weighted sums do not depend on the thread count or the block.
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 3.0);
    PathRows w;
    w.weighted = true;
    w.n = 40;
    w.pairs = 4951;
    w.lengths.resize(w.n * w.pairs);
    for (double &x : w.lengths)
        x = u(rng);
    std::vector<double> one(w.n * w.n), two(w.n * w.n), block(7 * 9);
    bool done_one = false, done_two = false;
    tbb::task_arena(1).execute(
        [&] { done_one = path_matrix_into(w, one.data(), nullptr, nullptr); });
    tbb::task_arena(2).execute(
        [&] { done_two = path_matrix_into(w, two.data(), nullptr, nullptr); });
    ASSERT_TRUE(done_one && done_two);
    EXPECT_EQ(one, two);
    ASSERT_TRUE(path_block_into(w, 30, 37, 2, 11, block.data(), nullptr));
    for (std::size_t r = 0; r < 7; ++r)
        for (std::size_t c = 0; c < 9; ++c)
            EXPECT_EQ(block[r * 9 + c], one[(30 + r) * w.n + 2 + c]);
}

} // namespace
