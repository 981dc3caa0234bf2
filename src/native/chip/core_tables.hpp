// A native chip's immutable tables in plain C++ data, with no Python
// objects: what the layout search reads, which compiles without the
// interpreter's headers.  `ChipCore` (native_chip.hpp) adds the qubit
// objects.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

struct CoreTables {
  std::vector<long long> ids;
  std::vector<std::pair<int, int>> couplers;
  std::vector<double> cz;
  std::vector<double> readout, single;   // NaN: the mapping lacks the qubit
  std::vector<double> scores;            // always set
  std::vector<std::vector<int>> adjacency;
  std::vector<double> distances;         // n * n
  std::vector<int> coupler_at;           // n * n: coupler index or -1
  bool derived_adjacency = true;         // adjacency follows the coupler order
  bool hop_distances = true;             // distances are the BFS hop counts

  // Derived once, since the tables never change: what the layout search
  // would otherwise work out afresh at every call.
  std::vector<std::size_t> first;        // neighbours of q: flat[first[q] .. first[q+1]-1]
  std::vector<int> flat;                 // the neighbour lists end to end
  // The choices of choices.hpp, made once on the chip's own access.
  std::vector<int> ranked;               // every qubit, by ranked_qubits
  std::optional<std::pair<int, int>> best_coupler;  // best_coupler
  double largest_score = 0.0;            // the largest |score|; infinity if one is not finite
  std::size_t max_degree = 0;            // the longest neighbour list
  // walk_best[(r - 1) * n + q], r = 1 .. walk_rows: the highest sum of the
  // scores along a walk of r qubits that starts at a neighbour of q (qubits
  // may repeat; -inf when q has no neighbour).  No path can do better.  Row
  // 1 holds each qubit's best neighbour score.
  std::vector<double> walk_best;
  std::size_t walk_rows = 0;

  int size() const { return static_cast<int>(ids.size()); }
  int coupler(int p, int q) const { return coupler_at[cell(p, q)]; }
  double distance(int p, int q) const { return distances[cell(p, q)]; }

  std::size_t cell(int p, int q) const {
    return static_cast<std::size_t>(p) * ids.size() + static_cast<std::size_t>(q);
  }
};

}  // namespace velmora
