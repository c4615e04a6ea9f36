#include "value_statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <utility>

#include "result.hpp"

namespace splitmere {
namespace {

// Doubles as unsigned keys whose order is numeric order (NaNs of either sign at the ends).
std::uint64_t order_key(double x) noexcept {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return (b >> 63) != 0 ? ~b : b ^ (std::uint64_t{1} << 63);
}

double from_key(std::uint64_t k) noexcept {
    const std::uint64_t b = (k >> 63) != 0 ? k ^ (std::uint64_t{1} << 63) : ~k;
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Lists at least this long are ordered through their keys; shorter ones by comparisons.
constexpr std::size_t kLongList = 1024;

// Ascending order of doubles by a radix sort on their keys: a summary sorts thousands of lists
// of 10^4 to 10^5 values, where this is several times faster than comparisons.
void sort_values(std::vector<double> &values) {
    const std::size_t n = values.size();
    if (n < kLongList) {
        std::sort(values.begin(), values.end());
        return;
    }
    constexpr unsigned kBits = 11, kPasses = 6; // 6 x 11 bits cover 64
    constexpr std::size_t kBuckets = std::size_t{1} << kBits;
    std::vector<std::uint64_t> keys(n), other(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = order_key(values[i]);
    std::vector<std::size_t> count(kBuckets);
    for (unsigned pass = 0; pass < kPasses; ++pass) {
        const unsigned shift = pass * kBits;
        std::fill(count.begin(), count.end(), 0);
        for (const std::uint64_t k : keys)
            ++count[(k >> shift) & (kBuckets - 1)];
        if (count[(keys[0] >> shift) & (kBuckets - 1)] == n)
            continue; // every key has this digit
        std::size_t total = 0;
        for (std::size_t &c : count)
            total += std::exchange(c, total);
        for (const std::uint64_t k : keys)
            other[count[(k >> shift) & (kBuckets - 1)]++] = k;
        keys.swap(other);
    }
    for (std::size_t i = 0; i < n; ++i)
        values[i] = from_key(keys[i]);
}

// Values an HPD interval of `proportion` spans: Java's Math.round (halves go up), at least 1.
std::size_t hpd_count(std::size_t n, double proportion) {
    const auto k = static_cast<std::size_t>(std::floor(proportion * static_cast<double>(n) + 0.5));
    return std::clamp<std::size_t>(k, 1, n);
}

} // namespace

std::pair<double, double> hpd_interval(std::span<const double> sorted, double proportion) {
    const std::size_t n = sorted.size();
    SM_CHECK(n > 0);
    const std::size_t k = hpd_count(n, proportion);
    std::size_t best = 0;
    double width = INFINITY;
    for (std::size_t i = 0; i + k <= n; ++i) {
        const double w = sorted[i + k - 1] - sorted[i];
        if (w < width) {
            width = w;
            best = i;
        }
    }
    return {sorted[best], sorted[best + k - 1]};
}

ValueStatistics value_statistics(std::vector<double> &values, double hpd) {
    SM_CHECK(!values.empty());
    ValueStatistics s;
    double sum = 0.0;
    for (const double x : values)
        sum += x;
    const std::size_t n = values.size();
    s.mean = sum / static_cast<double>(n);
    const std::size_t k = hpd_count(n, hpd);
    const std::size_t starts = n - k + 1; // where an interval of k sorted values may start
    if (n < kLongList || starts * 4 > n) {
        sort_values(values);
        s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
        std::tie(s.hpd_low, s.hpd_high) = hpd_interval(values, hpd);
        s.min = values.front();
        s.max = values.back();
        return s;
    }
    // A usual HPD (95%) reads only the lowest and highest few sorted values and the middle
    // ones: those order statistics are put in place by selection, in the keys' order (the
    // radix sort's), so every figure equals the full sort's bit for bit. Here starts <= n / 4,
    // so the ranges [0, starts), the middle and [k - 1, n) do not meet.
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i)
        keys[i] = order_key(values[i]);
    const auto at = [&](std::size_t i) { return keys.begin() + static_cast<std::ptrdiff_t>(i); };
    std::nth_element(at(0), at(starts), keys.end());
    std::sort(at(0), at(starts));
    std::nth_element(at(starts), at(k - 1), keys.end());
    std::sort(at(k - 1), keys.end());
    std::nth_element(at(starts), at(n / 2), at(k - 1));
    s.median = from_key(keys[n / 2]);
    if (n % 2 == 0)
        s.median = (from_key(*std::max_element(at(starts), at(n / 2))) + s.median) / 2.0;
    // As hpd_interval: the first of the shortest.
    std::size_t best = 0;
    double width = INFINITY;
    for (std::size_t i = 0; i < starts; ++i) {
        const double w = from_key(keys[i + k - 1]) - from_key(keys[i]);
        if (w < width) {
            width = w;
            best = i;
        }
    }
    s.hpd_low = from_key(keys[best]);
    s.hpd_high = from_key(keys[best + k - 1]);
    s.min = from_key(keys.front());
    s.max = from_key(keys.back());
    return s;
}

} // namespace splitmere
