// Trace moments: for each row of a row-major matrix read as a univariate trace y_0 .. y_{n-1}
// (a tree's distances to every tree of its chain, a parameter's samples), the sums that an
// autoregressive fit and a trend check need, all about the row's mean m:
//   out[k]         = sum_t (y_t - m)(y_{t+k} - m)   for k = 0 .. max_lag (0 when k >= n),
//   out[max_lag+1] = sum_t (t - (n - 1) / 2)(y_t - m),
//   out[max_lag+2] = m.
// Every sum runs in four interleaved partial sums (index mod 4) combined as (s0 + s1) + (s2 + s3),
// an order fixed by the row alone, so the result does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace splitmere {

// `out` holds rows * (max_lag + 3) doubles. Rows are computed in parallel.
void trace_moments(const std::uint32_t *data, std::size_t rows, std::size_t n,
                   std::size_t max_lag, double *out);
void trace_moments(const double *data, std::size_t rows, std::size_t n, std::size_t max_lag,
                   double *out);

} // namespace splitmere
