// Rerouting: the layouts that routing itself proposes.
//
// Routing a circuit forward from a layout ends in a placement; routing the
// circuit in reverse gate order from there ends in a layout on which the
// circuit's first gates found their partners near at hand, as its last
// gates did at the forward pass's end.  Repeating the two passes walks a
// layout towards one that suits the way the router brings qubits together,
// which is what decides on circuits whose routing needs many SWAPs (dense
// ones such as a Fourier transform, or a star whose hub walks along its
// leaves).  The walk routes with the next-layer lookahead, the router that
// predicts Qiskit's SabreSwap best, so that the layouts it meets suit the
// router users run; the search judges them with its own estimate.
#pragma once

#include "search/router.hpp"

#include <vector>

namespace velmora::search {

// The layouts a walk of `rounds` rounds meets, in order, starting from the
// placement `final_mapping` in which a forward routing of some layout ended:
// each round routes the reversed circuit from the current placement (its
// end is the round's layout) and then the circuit forward from that layout.
// Ties between SWAPs are drawn from `random`.  The walk ends early at a
// layout from which the forward pass needs no SWAP.
std::vector<std::vector<int>> rerouted_layouts(const SearchChip& chip, const Circuit& circuit,
                                               std::vector<int> final_mapping, int rounds, Random& random);

}  // namespace velmora::search
