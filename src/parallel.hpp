// Parallel loops that a caller can stop between chunks.
//
// A long loop (the collection's batches, a distance matrix's rows) runs as consecutive
// tbb::parallel_for chunks, each sized from the measured speed of the previous one to take a
// fraction of a second; between chunks the calling thread runs the stop check. Workers never run
// it, so a check may do what only the calling thread may (the Python layer takes the GIL there and
// looks for signals). Without a check the whole range is one parallel_for.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

namespace splitmere {

// Returns true when the computation must stop. Runs on the calling thread only.
using StopCheck = std::function<bool()>;

// How long one chunk should take: short enough to answer a stop request well within a second.
inline constexpr double CHUNK_SECONDS = 0.1;

// Runs body(begin, end) over [0, n); cost(i) is the relative work of item i. Every chunk runs in
// `context` when one is given, so that cancelling it also ends the chunks still to come. Returns
// false when the stop check asked to stop (some items then never ran).
template <class Cost, class Body>
bool chunked_parallel_for(std::size_t n, const StopCheck *stop, Cost &&cost, Body &&body,
                          tbb::task_group_context *context = nullptr) {
    tbb::task_group_context own_context;
    tbb::task_group_context &ctx = context ? *context : own_context;
    auto run = [&](std::size_t begin, std::size_t end) {
        tbb::parallel_for(
            tbb::blocked_range<std::size_t>(begin, end),
            [&](const tbb::blocked_range<std::size_t> &r) { body(r.begin(), r.end()); }, ctx);
    };
    if (stop == nullptr || !*stop) {
        if (n > 0)
            run(0, n);
        return true;
    }
    using Clock = std::chrono::steady_clock;
    double budget = 16.0; // cost units for the first chunk; then sized from the measured rate
    std::size_t i = 0;
    while (i < n && !ctx.is_group_execution_cancelled()) {
        std::size_t j = i;
        double chunk_cost = 0.0;
        do {
            chunk_cost += static_cast<double>(cost(j));
            ++j;
        } while (j < n && chunk_cost < budget);
        const auto start = Clock::now();
        run(i, j);
        const double seconds =
            std::max(std::chrono::duration<double>(Clock::now() - start).count(), 1e-6);
        const double next = chunk_cost / seconds * CHUNK_SECONDS;
        budget = std::clamp(next, budget / 4.0, budget * 4.0);
        i = j;
        if (i < n && (*stop)())
            return false;
    }
    return true;
}

} // namespace splitmere
