#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "bitset.hpp"
#include "result.hpp"

using splitmere::Bitset;

namespace {

Bitset leaves(std::size_t n, std::initializer_list<std::uint64_t> set) {
    Bitset b((n + 63) / 64);
    for (std::uint64_t i : set)
        b.set(i);
    return b;
}

} // namespace

TEST(Bitset, LayoutAndCount) {
    Bitset b = leaves(130, {0, 63, 64, 129});
    ASSERT_EQ(b.n_words(), 3u);
    EXPECT_EQ(b.words(), (std::vector<std::uint64_t>{0x8000000000000001ull, 1, 2}));
    EXPECT_EQ(b.count(), 4u);
    EXPECT_TRUE(b.has_leaf0());
    EXPECT_EQ(Bitset(2).count(), 0u);
    EXPECT_FALSE(Bitset(0).has_leaf0());
    EXPECT_THROW(b.set(192), splitmere::InternalError);

    Bitset u = leaves(130, {1, 64});
    u.union_with(b);
    EXPECT_EQ(u.words(), (std::vector<std::uint64_t>{0x8000000000000003ull, 1, 2}));
}

TEST(Bitset, ComplementKeepsPaddingZero) {
    // 64 leaves: every bit of the one word belongs to a leaf.
    EXPECT_EQ(leaves(64, {0, 5}).complement_within(64).words(),
              (std::vector<std::uint64_t>{~std::uint64_t{0x21}}));
    // 65 leaves: only leaf 64 may be set in word 1.
    Bitset c = leaves(65, {3}).complement_within(65);
    EXPECT_EQ(c.words(), (std::vector<std::uint64_t>{~std::uint64_t{8}, 1}));
    EXPECT_EQ(c.count(), 64u);
    EXPECT_EQ(leaves(65, {64}).complement_within(65).words()[1], 0u);
    EXPECT_EQ(leaves(3, {1}).complement_within(3).words(), (std::vector<std::uint64_t>{5}));
    Bitset in_place = leaves(65, {3});
    in_place.complement_in_place(65);
    EXPECT_EQ(in_place, c);
}

TEST(Bitset, OrderIsWordZeroFirst) {
    // One word: numeric order.
    const std::vector<Bitset> one = {leaves(8, {0}), leaves(8, {1}), leaves(8, {0, 1}),
                                     leaves(8, {2})};
    for (std::size_t i = 0; i + 1 < one.size(); ++i)
        EXPECT_LT(one[i], one[i + 1]) << i;
    // 70 leaves: {64} = (0, 1) sorts before {1} = (2, 0) because word 0 decides.
    EXPECT_LT(leaves(70, {64}), leaves(70, {1}));
    EXPECT_GT(leaves(70, {1}), leaves(70, {64}));
    EXPECT_LT(leaves(70, {0, 64}), leaves(70, {0, 65}));
    // Unsigned comparison of words: bit 63 is the largest.
    EXPECT_LT(leaves(64, {62}), leaves(64, {63}));
    EXPECT_EQ(leaves(70, {3, 66}) <=> leaves(70, {66, 3}), std::strong_ordering::equal);
    // A prefix is less, and different word counts are never equal.
    EXPECT_LT(Bitset(1), Bitset(2));
    EXPECT_NE(Bitset(1), Bitset(2));
    EXPECT_NE(leaves(64, {2}), leaves(65, {2}));
}

TEST(Bitset, HashAgreesWithEquality) {
    EXPECT_EQ(leaves(200, {1, 150}).hash(), leaves(200, {150, 1}).hash());
    // Zero-extended words must not collide with the shorter array.
    EXPECT_NE(Bitset(1).hash(), Bitset(2).hash());
    EXPECT_NE(leaves(64, {2}).hash(), leaves(65, {2}).hash());
    // Single-bit sets over 128 leaves all hash apart (low bits are what a table uses).
    std::vector<std::size_t> low;
    for (std::uint64_t i = 0; i < 128; ++i)
        low.push_back(leaves(128, {i}).hash() & 0xffff);
    std::sort(low.begin(), low.end());
    EXPECT_EQ(std::adjacent_find(low.begin(), low.end()), low.end());
}

TEST(Bitset, ByteImage) {
    std::vector<std::uint8_t> out;
    leaves(4, {2, 3}).append_bytes(out, 1);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x0C}));
    out.clear();
    leaves(9, {0, 8}).append_bytes(out, 2);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x01, 0x01}));
    // Bytes cross word boundaries little-endian, and appending keeps what was there.
    leaves(72, {63, 64, 71}).append_bytes(out, 9);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x01, 0x01, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x81}));
}
