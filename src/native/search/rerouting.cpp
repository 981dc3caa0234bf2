#include "search/rerouting.hpp"

#include <limits>

namespace velmora::search {

std::vector<int> rerouted_layout(Router& router, std::vector<int> final_mapping, int rounds, Random& random) {
  std::vector<int> mapping = std::move(final_mapping), best;
  double best_cost = std::numeric_limits<double>::infinity();
  for (int round = 0; round < rounds; ++round) {
    router.route(mapping, true, &random);
    // A walk of one round has no other layout to compare this one with:
    // its judging pass is left out, and the caller's estimate judges it.
    if (rounds == 1) return mapping;
    std::vector<int> layout = mapping;
    const RouteResult forward = router.route(mapping, false, &random);
    if (forward.cost < best_cost) {
      best_cost = forward.cost;
      best = std::move(layout);
    }
    if (forward.swaps == 0) break;
  }
  return best;
}

}  // namespace velmora::search
