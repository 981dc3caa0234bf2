// Rerouting: the layouts that routing itself proposes.
//
// Routing a circuit forward from a layout ends in a placement; routing the
// circuit in reverse gate order from there ends in a layout on which the
// circuit's first gates found their partners near at hand, as its last
// gates did at the forward pass's end.  Repeating the two passes walks a
// layout towards one that suits the way the router brings qubits together,
// which is what decides on circuits whose routing needs many SWAPs (dense
// ones such as a Fourier transform or a phase estimation).  Walks from the
// search's finalists, of more rounds than its routing trials afford, find
// layouts that those trials' random starts miss.
#pragma once

#include "search/router.hpp"

#include <vector>

namespace velmora::search {

// The best layout a walk of `rounds` rounds meets, starting from the
// placement `final_mapping` in which a forward routing of some layout
// ended: each round routes the reversed circuit from the current placement
// (its end is the round's layout) and then the circuit forward from that
// layout, which judges it.  Ties between SWAPs are drawn from `random`.  The
// walk ends early at a layout that needs no SWAP.  A walk of one round
// gives its one layout unjudged.  `router` routes the passes.
std::vector<int> rerouted_layout(Router& router, std::vector<int> final_mapping, int rounds, Random& random);

}  // namespace velmora::search
