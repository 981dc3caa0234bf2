#include "search/rerouting.hpp"

namespace velmora::search {

std::vector<std::vector<int>> rerouted_layouts(const SearchChip& chip, const Circuit& circuit,
                                               std::vector<int> final_mapping, int rounds, Random& random) {
  Router router(chip, circuit, Lookahead::next_layer);
  std::vector<std::vector<int>> layouts;
  std::vector<int> mapping = std::move(final_mapping);
  for (int round = 0; round < rounds; ++round) {
    router.route(mapping, true, &random);
    layouts.push_back(mapping);
    if (router.route(mapping, false, &random).swaps == 0) break;
  }
  return layouts;
}

}  // namespace velmora::search
