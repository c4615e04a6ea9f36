#include "value_statistics.hpp"

#include <algorithm>
#include <array>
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

// What the statistics of n keys read when an HPD interval spans k = n - starts + 1 sorted keys
// (so that it may start at any of the `starts` lowest): those lowest and the `starts` highest
// keys, each ascending, and the middle key (n / 2) with the one below it.
struct OrderFigures {
    std::vector<std::uint64_t> low, high;
    std::uint64_t mid_below = 0, mid = 0;
};

// By three selections over the keys (which it reorders).
void figures_by_selection(std::vector<std::uint64_t> &keys, std::size_t starts,
                          OrderFigures &f) {
    const std::size_t n = keys.size(), k = n - starts + 1;
    const auto at = [&](std::size_t i) { return keys.begin() + static_cast<std::ptrdiff_t>(i); };
    std::nth_element(at(0), at(starts), keys.end());
    std::sort(at(0), at(starts));
    std::nth_element(at(starts), at(k - 1), keys.end());
    std::sort(at(k - 1), keys.end());
    std::nth_element(at(starts), at(n / 2), at(k - 1));
    f.low.assign(at(0), at(starts));
    f.high.assign(at(k - 1), keys.end());
    f.mid = keys[n / 2];
    if (n % 2 == 0)
        f.mid_below = *std::max_element(at(starts), at(n / 2));
}

// Ascending order of the first n of a few thousand keys by a radix sort on bytes (a pass whose
// byte is the same for every key is skipped): no comparison, so no branch to mispredict on
// random keys. `keys` and `scratch` may trade their storage.
void sort_few_keys(std::vector<std::uint64_t> &keys, std::size_t n,
                   std::vector<std::uint64_t> &scratch) {
    if (scratch.size() < n)
        scratch.resize(n);
    std::array<std::uint32_t, 256> count;
    for (unsigned shift = 0; shift < 64; shift += 8) {
        count.fill(0);
        for (std::size_t i = 0; i < n; ++i)
            ++count[(keys[i] >> shift) & 0xFF];
        if (count[(keys[0] >> shift) & 0xFF] == n)
            continue;
        std::uint32_t total = 0;
        for (std::uint32_t &c : count)
            total += std::exchange(c, total);
        for (std::size_t i = 0; i < n; ++i)
            scratch[count[(keys[i] >> shift) & 0xFF]++] = keys[i];
        keys.swap(scratch); // both hold at least n
    }
}

// By one pass that keeps the keys beyond thresholds read off an evenly spaced sample, with a
// margin, then sorts of the few kept. False when the sample misled it (the kept keys do not hold
// every figure, or overflow the room made for them); the caller then selects over all keys.
bool figures_by_sample(const std::vector<double> &values, std::size_t starts, OrderFigures &f) {
    const std::size_t n = values.size();
    // 1,024 keys place a quantile within about 1.6% of n (one standard error, at the median);
    // the margins are about four of those.
    constexpr std::size_t kSample = 1024, kMargin = 32, kBand = 64;
    std::vector<std::uint64_t> sample(kSample), scratch;
    for (std::size_t j = 0; j < kSample; ++j)
        sample[j] = order_key(values[j * n / kSample]);
    sort_few_keys(sample, kSample, scratch);
    // starts <= n / 4: q <= kSample / 4 + kMargin, below the band
    const std::size_t q = starts * kSample / n + kMargin;
    const std::uint64_t below_low = sample[q], above_high = sample[kSample - 1 - q];
    const std::uint64_t band_low = sample[kSample / 2 - kBand];
    const std::uint64_t band_high = sample[kSample / 2 + kBand];
    // Room for twice the keys each threshold should keep. Every key is written to each buffer
    // and kept where it belongs, the last slot taking the overflow: no branch to mispredict.
    const std::size_t room_side = 2 * (q * n / kSample) + 64;
    const std::size_t room_band = 2 * (2 * kBand * n / kSample) + 64;
    std::vector<std::uint64_t> low(room_side), high(room_side), band(room_band);
    std::size_t n_low = 0, n_high = 0, n_band = 0, under_band = 0;
    for (const double v : values) {
        const std::uint64_t x = order_key(v);
        low[std::min(n_low, room_side - 1)] = x;
        n_low += x < below_low;
        high[std::min(n_high, room_side - 1)] = x;
        n_high += x > above_high;
        band[std::min(n_band, room_band - 1)] = x;
        n_band += static_cast<std::size_t>(x >= band_low) & static_cast<std::size_t>(x <= band_high);
        under_band += x < band_low;
    }
    const std::size_t mid = n / 2, need_below = n % 2 == 0 ? 1 : 0;
    if (n_low < starts || n_high < starts || n_low >= room_side || n_high >= room_side ||
        n_band >= room_band || under_band + need_below > mid || mid >= under_band + n_band)
        return false;
    sort_few_keys(low, n_low, scratch);
    sort_few_keys(high, n_high, scratch);
    sort_few_keys(band, n_band, scratch);
    low.resize(starts);
    f.low = std::move(low);
    const auto from = high.begin() + static_cast<std::ptrdiff_t>(n_high - starts);
    f.high.assign(from, from + static_cast<std::ptrdiff_t>(starts));
    const std::size_t at = mid - under_band;
    f.mid = band[at];
    if (n % 2 == 0)
        f.mid_below = band[at - 1];
    return true;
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
    // ones: those order statistics are found by selection, in the keys' order (the radix
    // sort's), so every figure equals the full sort's bit for bit. Here starts <= n / 4.
    OrderFigures f;
    if (!figures_by_sample(values, starts, f)) {
        std::vector<std::uint64_t> keys(n);
        for (std::size_t i = 0; i < n; ++i)
            keys[i] = order_key(values[i]);
        figures_by_selection(keys, starts, f);
    }
    s.median = from_key(f.mid);
    if (n % 2 == 0)
        s.median = (from_key(f.mid_below) + s.median) / 2.0;
    // As hpd_interval: the first of the shortest; sorted value k - 1 + i is f.high[i].
    std::size_t best = 0;
    double width = INFINITY;
    for (std::size_t i = 0; i < starts; ++i) {
        const double w = from_key(f.high[i]) - from_key(f.low[i]);
        if (w < width) {
            width = w;
            best = i;
        }
    }
    s.hpd_low = from_key(f.low[best]);
    s.hpd_high = from_key(f.high[best]);
    s.min = from_key(f.low.front());
    s.max = from_key(f.high.back());
    return s;
}

} // namespace splitmere
