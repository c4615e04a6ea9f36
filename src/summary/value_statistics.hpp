// Statistics of one list of values, as BEAST's tools compute them, so that a summary's numbers
// match theirs: the mean summed in the given order, the median of the sorted values (the mean
// of the two middle ones for an even count), the shortest interval holding round(P x n) sorted
// values (the first such interval on a tie), and the range.
#pragma once

#include <span>
#include <utility>
#include <vector>

namespace splitmere {

struct ValueStatistics {
    double mean = 0.0;
    double median = 0.0;
    double hpd_low = 0.0, hpd_high = 0.0;
    double min = 0.0, max = 0.0;
};

// `values` must not be empty; after the mean is taken its order may change (it may end sorted).
ValueStatistics value_statistics(std::vector<double> &values, double hpd);

// The HPD interval of ascending values.
std::pair<double, double> hpd_interval(std::span<const double> sorted, double proportion);

} // namespace splitmere
