#include "trace_moments.hpp"

#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace splitmere {
namespace {

double lane_dot(const double *a, const double *b, std::size_t k) noexcept {
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t p = 0;
    for (; p + 4 <= k; p += 4)
        for (std::size_t lane = 0; lane < 4; ++lane)
            s[lane] += a[p + lane] * b[p + lane];
    for (std::size_t lane = 0; p < k; ++p, ++lane)
        s[lane] += a[p] * b[p];
    return (s[0] + s[1]) + (s[2] + s[3]);
}

template <class T>
void moments_of_rows(const T *data, std::size_t rows, std::size_t n, std::size_t max_lag,
                     double *out) {
    const std::size_t width = max_lag + 3;
    if (n == 0) {
        for (std::size_t i = 0; i < rows * width; ++i)
            out[i] = 0.0;
        return;
    }
    std::vector<double> time(n);
    for (std::size_t t = 0; t < n; ++t)
        time[t] = static_cast<double>(t) - static_cast<double>(n - 1) / 2.0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rows), [&](const auto &range) {
        thread_local std::vector<double> y;
        y.resize(n);
        for (std::size_t r = range.begin(); r < range.end(); ++r) {
            const T *row = data + r * n;
            double s[4] = {0.0, 0.0, 0.0, 0.0};
            std::size_t t = 0;
            for (; t + 4 <= n; t += 4)
                for (std::size_t lane = 0; lane < 4; ++lane)
                    s[lane] += static_cast<double>(row[t + lane]);
            for (std::size_t lane = 0; t < n; ++t, ++lane)
                s[lane] += static_cast<double>(row[t]);
            const double mean = ((s[0] + s[1]) + (s[2] + s[3])) / static_cast<double>(n);
            for (std::size_t i = 0; i < n; ++i)
                y[i] = static_cast<double>(row[i]) - mean;
            double *o = out + r * width;
            for (std::size_t k = 0; k <= max_lag; ++k)
                o[k] = k < n ? lane_dot(y.data(), y.data() + k, n - k) : 0.0;
            o[max_lag + 1] = lane_dot(time.data(), y.data(), n);
            o[max_lag + 2] = mean;
        }
    });
}

} // namespace

void trace_moments(const std::uint32_t *data, std::size_t rows, std::size_t n,
                   std::size_t max_lag, double *out) {
    moments_of_rows(data, rows, n, max_lag, out);
}

void trace_moments(const double *data, std::size_t rows, std::size_t n, std::size_t max_lag,
                   double *out) {
    moments_of_rows(data, rows, n, max_lag, out);
}

} // namespace splitmere
