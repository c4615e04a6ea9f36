// The quick reading of numbers that both tree parsers and the annotation parser try first: where
// it gives a value, the value must be the one the full conversions give, bit for bit; where it
// calls a text bad, the full conversion must refuse it too.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "branch_length.hpp"
#include "length_text.hpp"

using namespace splitmere;

namespace {

void expect_agrees(const std::string &text) {
    SCOPED_TRACE(text);
    double quick = 0, full = 0;
    const char *reason = nullptr;
    const Quick q = quick_length(text, quick);
    const bool converted = convert_length(text, full, reason);
    if (q == Quick::Bad) {
        EXPECT_FALSE(converted);
        return;
    }
    if (q != Quick::Value)
        return;
    ASSERT_TRUE(converted);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(quick), std::bit_cast<std::uint64_t>(full));
    // The annotation parser's numbers: from_chars, after a leading '+' is dropped.
    const std::string word = text.size() > 1 && text[0] == '+' ? text.substr(1) : text;
    double parsed = 0;
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), parsed);
    ASSERT_EQ(end, word.data() + word.size());
    ASSERT_EQ(ec, std::errc());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(quick), std::bit_cast<std::uint64_t>(parsed));
}

} // namespace

TEST(QuickLength, AgreesWithTheFullConversions) {
    const std::vector<std::string> table = {
        "0",     "1",       "-0",     "+2.5",    ".5",       "5.",       "-.25",
        "1e5",   "1E-05",   "1e+308", "1e-22",   "1e-23",    "1e22",     "1e23",
        "0.1",   "0.30000000000000004",          "9007199254740992", "9007199254740993",
        "123456789012345678901",   "0.0000000000000000000001",       "1e0001",
        "inf",   "-Infinity",        "nan",     "",         ".",        "-",
        "+",     "1e",      "1e-",    "1.2.3",   "1e5e5",    "1e5-",     "1-",
        "x",     "0x10",    "1,5",    "--1",     "+-1",      "e5",       "1 ",
        // Runs of eight digits are read as one word: every byte of a run must be a digit.
        "12345678", "12345678.87654321", "0.04687717258", "1234567/", "1234567:",
        "0.1234567:", "12345678e-3", "99999999999999999999", "1234567812345678.5",
        "00000000000000000001", "0.00000000000000000001"};
    for (const std::string &t : table)
        expect_agrees(t);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> scale(-40, 40);
    const char *forms[] = {"%.17g", "%.3e", "%.10f", "%.25f", "%g", "%.6E", "%+.12f"};
    char buf[96];
    for (int k = 0; k < 20000; ++k) {
        const double x = unit(rng) * std::pow(10.0, scale(rng));
        std::snprintf(buf, sizeof buf, forms[k % 7], k % 3 == 0 ? -x : x);
        expect_agrees(buf);
    }
}
