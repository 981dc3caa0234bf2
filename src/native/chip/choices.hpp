// The two choices made from the chip's numbers alone, before any search: the
// coupler that a circuit of two logical qubits goes on, and the qubits ranked
// by score, from which regions are grown.
//
// Each is written once, over a chip access with the members it uses: the
// `Chip` interface, through which a Python chip sees every call as the host
// would make it, or a native chip's own access (`NativeChip`), over which its
// tables are built with the answers kept as a cache of this very computation.
#pragma once

#include "chip/chip.hpp"
#include "host/numbers.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

// Readout and single-qubit errors of a qubit the error tables lack.
inline constexpr long kMissingReadout = 10;
inline constexpr long kMissingSingle = 1;
// The weight of the mean single-qubit error in a coupler's score.
inline constexpr double kSingleErrorWeight = 0.5;

// The score of a coupler for a circuit of two qubits, from its CZ error and
// the readout and single-qubit errors of its ends; higher is better.
inline double coupler_score(double cz, double ro_a, double ro_b, double sg_a, double sg_b) {
  const double ro = (ro_a + ro_b) / 2;
  const double sg = (sg_a + sg_b) / 2;
  return ((-cz) - ro) - (sg * kSingleErrorWeight);
}

// for a, b in chip.ag.edges(): the first coupler of strictly greatest
// coupler_score, its ends in the orientation edges() gives; nothing when none
// scores above minus infinity.  The numbers of each coupler are read as soon
// as edges() yields it: cz_error, the readout errors of a then b, the
// single-qubit errors of a then b.
template <class Access>
std::optional<std::pair<Qubit, Qubit>> best_coupler(Access& chip) {
  double best_score = -std::numeric_limits<double>::infinity();
  std::optional<std::pair<Qubit, Qubit>> best;
  chip.edges([&](Qubit a, Qubit b) {
    const double cz = chip.cz_error(a, b);
    const double ro_a = chip.readout_err(a, kMissingReadout);
    const double ro_b = chip.readout_err(b, kMissingReadout);
    const double sg_a = chip.single_err(a, kMissingSingle);
    const double sg_b = chip.single_err(b, kMissingSingle);
    const double score = coupler_score(cz, ro_a, ro_b, sg_a, sg_b);
    if (score > best_score) {
      best_score = score;
      best.emplace(a, b);
    }
  });
  return best;
}

// The first `limit` qubits by descending qubit_score:
//     phy_scores = {q: chip.qubit_score(q) for q in chip.ag.nodes()}
//     sorted(chip.ag.nodes(), key=lambda q: phy_scores[q], reverse=True)
// A qubit of the second nodes() call that the first did not yield raises
// KeyError(qubit).  `descending(keys)` orders the scores as that sorted()
// would (ordered_descending in host/numbers.hpp, or sort_descending where
// NaN may be among them).
template <class Access, class Descending>
std::vector<Qubit> ranked_qubits(Access& chip, std::size_t limit, Descending&& descending) {
  std::vector<Qubit> first;
  chip.nodes(first);
  // Every qubit of the first nodes() call is interned by now.
  std::vector<double> score_of(static_cast<std::size_t>(chip.count()), 0.0);
  std::vector<bool> scored(score_of.size(), false);
  for (Qubit q : first) {
    score_of[static_cast<std::size_t>(q)] = chip.qubit_score(q);
    scored[static_cast<std::size_t>(q)] = true;
  }
  std::vector<Qubit> second;
  chip.nodes(second);
  std::vector<double> keys;
  keys.reserve(second.size());
  for (Qubit q : second) {
    const auto at = static_cast<std::size_t>(q);
    if (at >= scored.size() || !scored[at]) raise_key_error(chip.qubit(q));
    keys.push_back(score_of[at]);
  }
  std::vector<Qubit> ranked;
  for (std::size_t i : descending(keys)) {
    if (ranked.size() == limit) break;
    ranked.push_back(second[i]);
  }
  return ranked;
}

}  // namespace velmora
