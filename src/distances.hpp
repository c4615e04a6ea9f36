// Pairwise distance matrices over interned snapshots: Robinson-Foulds (u32) and the weighted
// metrics (f64), each a flat row-major n x n matrix, exactly symmetric with a zero diagonal.
//
// Each kernel fills rows on the thread pool and, when `progress` is given, adds n - i - 1 to it
// with one relaxed atomic addition when row i is finished. A matrix too large to allocate ends the
// call with std::bad_alloc.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "snapshot.hpp"

namespace splitmere {

std::vector<std::uint32_t> distance_rf(const Snapshots &snapshots,
                                       std::atomic<std::uint64_t> *progress);
std::vector<double> distance_wrf(const Snapshots &snapshots, std::atomic<std::uint64_t> *progress);
std::vector<double> distance_kf(const Snapshots &snapshots, std::atomic<std::uint64_t> *progress);

} // namespace splitmere
