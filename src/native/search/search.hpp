// The quality-first layout search: a portfolio of candidate layouts, each
// judged by what a built-in router makes of the circuit from it.
//
// Plain C++ over plain data: nothing here touches the interpreter, so the
// whole search runs without the GIL, on as many threads as it is given.
// Every trial draws from a generator seeded by (seed, trial index) alone and
// the winner is the lowest estimate, ties going to the lowest trial index, so
// the result does not depend on the number of threads or their timing.
#pragma once

#include "search/router.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::search {

struct SearchOptions {
  std::uint64_t seed = 0;
  double effort = 1.0;   // scales every trial count and budget; 1 is the default
  int threads = 1;
};

struct SearchResult {
  std::vector<int> physical;   // logical -> physical qubit, empty if none fits
  double estimate = 0.0;       // its sturdy estimate (lower is better)
  int swaps = 0;               // the fewest SWAPs of the estimate's routings
  const char* source = "";     // the candidate kind that won
  bool interrupted = false;    // `poll` asked to stop
};

// Searches a layout of `circuit` on `chip`.  `exact` is the exact
// strategy's layout (logical -> physical, or empty), always one of the
// candidates.  `stop` is polled by every trial; when it is set the search
// ends early with the best layout found so far.  `poll` (may be null) is
// called from the calling thread between its own trials and returns true to
// stop.
SearchResult search_layout(const SearchChip& chip, const Circuit& circuit, const std::vector<int>& exact,
                           const SearchOptions& options, bool (*poll)(void*), void* poll_state);

// The sturdy estimate of one layout, exactly as the search computes it for
// its finalists: the mean cost of several routings with different ties.
RouteResult estimate_layout(const SearchChip& chip, const Circuit& circuit, std::vector<int> layout);

}  // namespace velmora::search
