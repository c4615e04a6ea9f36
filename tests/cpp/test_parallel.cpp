#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "parallel.hpp"

using splitmere::chunked_parallel_for;
using splitmere::StopCheck;

TEST(ChunkedParallelFor, VisitsEveryItemOnceWithOrWithoutAStopCheck) {
    for (bool with_check : {false, true}) {
        std::vector<std::atomic<int>> seen(100000);
        int checks = 0;
        StopCheck never = [&] {
            ++checks;
            return false;
        };
        bool done = chunked_parallel_for(
            seen.size(), with_check ? &never : nullptr, [](std::size_t) { return 1; },
            [&](std::size_t b, std::size_t e) {
                for (std::size_t i = b; i < e; ++i)
                    seen[i].fetch_add(1);
            });
        EXPECT_TRUE(done);
        for (auto &s : seen)
            ASSERT_EQ(s.load(), 1);
        if (!with_check)
            EXPECT_EQ(checks, 0);
    }
}

TEST(ChunkedParallelFor, StopsBetweenChunksWhenAsked) {
    std::atomic<std::uint64_t> ran{0};
    int checks = 0;
    StopCheck stop_on_third = [&] { return ++checks == 3; };
    bool done = chunked_parallel_for(
        std::size_t{1} << 24, &stop_on_third, [](std::size_t) { return 1; },
        [&](std::size_t b, std::size_t e) { ran.fetch_add(e - b); });
    EXPECT_FALSE(done);
    EXPECT_EQ(checks, 3);
    EXPECT_LT(ran.load(), std::uint64_t{1} << 24);
    EXPECT_GT(ran.load(), 0u);
}

TEST(ChunkedParallelFor, EmptyRangeRunsNothing) {
    int checks = 0;
    StopCheck check = [&] { return ++checks > 0; };
    EXPECT_TRUE(chunked_parallel_for(
        0, &check, [](std::size_t) { return 1; },
        [](std::size_t, std::size_t) { FAIL() << "no item to run"; }));
    EXPECT_EQ(checks, 0);
}
