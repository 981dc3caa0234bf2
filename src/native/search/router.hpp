// What the layout search knows of a chip and a circuit, and the fast SWAP
// router that estimates what routing makes of a layout.
#pragma once

#include "chip/core_tables.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>


namespace velmora::search {

// A small, fast generator (splitmix64); one per trial, seeded from the
// search seed and the trial index, so that a trial's draws never depend on
// which thread runs it.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound), bound > 0.
  std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

// The chip as the search sees it: the coupling graph in dense indices and
// error costs as negative log fidelities, so that the cost of a routed
// circuit is minus the log of its estimated success probability.  Made once
// per native chip and kept with it; the couplers and hop counts are read
// from the chip's own tables.
struct SearchChip {
  const CoreTables* core = nullptr;
  const std::atomic<NarrowHop*>* hop_slots = nullptr;  // the chip's hop rows, null until made
  int size = 0;
  std::vector<std::size_t> first;     // neighbours of q: flat[first[q] .. first[q+1]-1]
  std::vector<int> flat;
  std::vector<double> gate_cost;      // per coupler: -log(1 - cz error)
  std::vector<double> readout_cost;   // per qubit: -log(1 - readout error)
  std::vector<double> single_cost;    // per qubit: -log(1 - one-qubit gate error)
  std::vector<int> flat_coupler;      // parallel to flat: the coupler to that neighbour
  std::vector<int> component;         // per qubit: its connected component
  double mean_gate_cost = 0.0;
  // The least gate, readout and one-qubit gate costs (0 for a chip without
  // couplers or qubits), and every qubit by readout cost, the lowest first,
  // equal costs in qubit order: the bounds and the order that trials would
  // otherwise work out afresh over the whole chip.
  double least_gate_cost = 0.0, least_readout_cost = 0.0, least_single_cost = 0.0;
  std::vector<int> by_readout;
  // On a chip of at most kDenseQubits qubits, size * size tables made with
  // these: every hop row side by side, and the coupler of each pair (-1
  // for none).  A look-up is then arithmetic and one load, without a row's
  // slot to load first or a hash to probe, which on small chips is a
  // measurable part of routing.  Null on larger chips, whose tables stay
  // linear in the chip (5 bytes a pair here: 1.25 MB at the most).
  std::unique_ptr<NarrowHop[]> dense_hops;
  std::unique_ptr<int[]> dense_couplers;
  static constexpr int kDenseQubits = 512;

  // The router's distance between components.
  static constexpr int kFar = 1 << 29;

  int coupler(int p, int q) const {
    if (dense_couplers) return dense_couplers[cell(p, q)];
    return core->coupler(p, q);
  }
  // Whether p and q share a coupler: they are one hop apart.
  bool coupled(int p, int q) const { return hop_row(p).adjacent(static_cast<std::size_t>(q)); }
  // The hop counts from p, kUnreachable between components.
  HopRow hop_row(int p) const {
    if (dense_hops) return HopRow(&dense_hops[cell(p, 0)], &core->hops, p);
    if (const NarrowHop* row = hop_slots[p].load(std::memory_order_acquire)) [[likely]]
      return HopRow(row, &core->hops, p);
    return core->hop_row(p);
  }
  // The hop count, the router's distance; kFar between components.
  int hop(int p, int q) const {
    const Hop h = hop_row(p)[q];
    return h == kUnreachable ? kFar : h;
  }
  std::size_t cell(int p, int q) const {
    return static_cast<std::size_t>(p) * static_cast<std::size_t>(size) + static_cast<std::size_t>(q);
  }
  int degree(int q) const { return static_cast<int>(first[q + 1] - first[q]); }
};

// The search tables of a native chip's core, made on the first call and
// kept with the core.
const SearchChip& search_chip(const CoreTables& core);

// A SWAP is three CZs: a SWAP in the circuit weighs as much, and a SWAP the
// router inserts costs as much.
inline constexpr double kCzsPerSwap = 3.0;

// A SWAP right after gates on its own pair, with no other two-qubit gate on
// either qubit in between, merges with them into one two-qubit block, which
// takes at most kCzsPerSwap CZs in all, and a single CZ or a pair of them
// followed by a SWAP takes one CZ more: such a SWAP costs at most
// kCzsPerMergedSwap CZs.  A compiler that consolidates blocks (as Qiskit's
// optimising levels do) makes it so; ignoring it overrates layouts whose
// SWAPs happen elsewhere than on the pairs that just interacted, as
// the hub of a star walking along its leaves does.
inline constexpr double kCzsPerMergedSwap = 1.0;

// The circuit as the router sees it: its two-qubit gates in order, each with
// the weight of its CZ count (a SWAP in the circuit is kCzsPerSwap CZs), and the
// dependency links between gates that share a qubit.
struct Circuit {
  int qubits = 0;
  std::vector<std::pair<int, int>> gates;
  std::vector<double> weight;
  std::vector<char> measured;           // per logical qubit
  std::vector<double> ones;             // per logical qubit: its one-qubit gates
  // Per gate: the previous and next gate on its first and second qubit, -1
  // when there is none.
  std::vector<int> prev_a, prev_b, next_a, next_b;
  // Where routing forward and in reverse starts: per gate, how many gates it
  // waits for (0, 1 or 2), and the gates that wait for none, in the order
  // they are taken (first to last, or last to first).
  std::vector<std::uint8_t> waits_forward, waits_reverse;
  std::vector<int> starts_forward, starts_reverse;

  void link();   // fills the dependency links and starts from `gates`
};

// The error cost of what logical qubit l does alone, placed on physical
// qubit p: its readout if it is measured, and its one-qubit gates.
inline double own_cost(const SearchChip& chip, const Circuit& circuit, int l, int p) {
  return (circuit.measured[l] ? chip.readout_cost[p] : 0.0) + circuit.ones[l] * chip.single_cost[p];
}

// A lower bound on own_cost over every physical qubit.
inline double least_own_cost(const SearchChip& chip, const Circuit& circuit, int l) {
  return (circuit.measured[l] ? chip.least_readout_cost : 0.0) + circuit.ones[l] * chip.least_single_cost;
}

// The CZs a routing puts on the couplers it uses: (coupler, CZs) pairs.
using CouplerUsage = std::vector<std::pair<int, double>>;

struct RouteResult {
  double cost = 0.0;   // -log(estimated success probability); +inf if it cannot route
  int swaps = 0;
};

// A SABRE-style router: executes the front layer of the gate dependency
// graph where its qubits are coupled and otherwise inserts the SWAP that
// best brings the front (and, weighted less, the gates it looks ahead to)
// together, with a decay that spreads SWAPs over qubits.  Its scratch
// tables are reused from one pass to the next; one router per thread.
//
// It looks ahead to the gates that follow the front directly once it has
// run, a run of gates on one pair counting once.  Measured against Qiskit's
// SabreSwap, that predicts the widely used router's SWAPs more closely than
// looking ahead to twenty gates breadth first (their mean
// |log((SWAPs + 1) ratio)| over the benchmark circuits' layouts: 0.044
// against 0.072), and layouts searched with it route with fewer gates end
// to end (bench/pipeline.py).
class Router {
 public:
  Router(const SearchChip& chip, const Circuit& circuit);

  // Routes the circuit from `layout` (logical -> physical), forward or in
  // reverse gate order, and leaves the final mapping in `layout`.  Ties
  // between SWAPs go to the first candidate without `random`, else to a
  // random one.
  RouteResult route(std::vector<int>& layout, bool reverse, Random* random);

  // Routes as above and gives in `usage` the CZs each coupler carries (the
  // circuit's gates by weight, and each SWAP's CZs), as (coupler, CZs) pairs for
  // the couplers that carry any, in the order of their first use: a routing
  // of a small circuit on a large chip is not charged for the chip's other
  // couplers.
  RouteResult route_counting(std::vector<int>& layout, Random* random, CouplerUsage& usage);

 private:
  // A front gate's physical qubits and their distance.
  struct FrontGate {
    int a, b, hops;
  };

  // The phases of a routing: the start from a layout; running the front
  // gates whose qubits are coupled, and what that frees (true when any
  // ran); the front's qubits and distance sums, measured again after a
  // SWAP only where it moved them (follow_swap: true when a front gate is
  // now coupled); the extended set, by the lookahead, and its gates listed
  // on their qubits; the choice of a SWAP (false when none can help) and
  // the decay it adds.
  void start(const std::vector<int>& layout, bool reverse);
  bool run_front(RouteResult& result);
  void measure_front();
  bool follow_swap(int p, int q);
  void forget_front();
  void extend_next_layer();
  void list_extended();
  // A candidate SWAP: front qubit p and its neighbour chip.flat[at].
  struct Swap {
    int p;
    std::size_t at;
  };
  bool choose_swap(Random* random, Swap& chosen);
  void decay(int p, int q, int& swaps_since_reset);
  // Calls visit(s) for each gate s that follows gate g in the routing's
  // direction.
  template <typename Visit>
  void successors(int g, Visit&& visit) const {
    const int x = after_a_[g], y = after_b_[g];
    if (x >= 0) visit(x);
    if (y >= 0 && y != x) visit(y);
  }

  // The score of the SWAP of physical qubit p with its neighbour q =
  // chip.flat[i] (lower is better); or, when that is above `above`,
  // possibly a lower value that still is.
  double score(int p, std::size_t i, double above) const;
  // A front gate's entry, and its distance and step deltas made afresh
  // from where its qubits are now.
  void measure_gate(int k, int g);
  void step_deltas(int from, int to, int hops);
  // The score's term for an extended set of distance sum `extended`.
  double extended_term(int extended) const;
  // Lists an extended gate, of distance `hops`, on its qubit `at`.
  void list_gate(int at, int other, int hops);
  void forget_decay();
  void apply_swap(int p, int q, RouteResult& result);
  // The CZs a SWAP of p and q costs, and the block it leaves on them.
  double swap_czs(int p, int q);
  // A gate of `czs` CZs on p and q joins the block on them or starts one.
  void extend_block(int p, int q, double czs);
  bool release(RouteResult& result);   // walks the first front gate together
  const int* list_of(int at) const;   // the other qubits of at's list

  const SearchChip& chip_;
  const Circuit& circuit_;
  std::vector<int> l2p_, p2l_;
  std::vector<std::uint8_t> pending_;   // per gate: unexecuted predecessors
  std::vector<int> front_, next_front_, extended_;
  std::vector<int> front_at_;           // per physical qubit: its front gate's entry or -1
  std::vector<FrontGate> front_gates_;  // parallel to front_
  // Parallel to the chip's neighbour lists, for each qubit p of a front
  // gate: by how much the gate's distance changes when its qubit on p moves
  // to that neighbour (read only where front_at_ is set, so left
  // uninitialised elsewhere).  A gate's deltas are made when it enters the
  // front or one of its qubits moves, so that a SWAP's score reads no hop
  // row for the front.
  std::unique_ptr<int[]> step_delta_;
  int front_sum_ = 0, front_far_ = 0;   // their finite distances' sum, and how many are not
  std::vector<unsigned> seen_;          // per gate / per coupler stamps
  std::vector<unsigned> coupler_seen_;
  unsigned stamp_ = 0;
  std::vector<double> decay_;
  std::vector<int> decayed_;            // the qubits whose decay is not 1, with repeats
  // The extended gates with a qubit on each physical qubit, as their other
  // physical qubits: kExtendedSize places per qubit, listed_count_ of them
  // in use (left uninitialised, as a router is made for every trial and
  // most places are never used); listed_hops_ sums their finite distances
  // and listed_far_ marks the qubits with one whose qubits lie in two
  // components.  listed_qubits_ holds the qubits with a list.
  std::vector<int> listed_count_, listed_hops_;
  std::vector<char> listed_far_;
  std::vector<int> listed_qubits_;
  std::unique_ptr<int[]> listed_others_;
  int extended_sum_ = 0, extended_far_ = 0;   // as front_sum_, front_far_
  double unlisted_term_ = 0.0;   // the extended set's term for a SWAP of qubits without a list
  bool reverse_ = false;
  // The gate links in the routing's direction: the gates before and after
  // each gate on its first and second qubit.
  const int* before_a_ = nullptr;
  const int* before_b_ = nullptr;
  const int* after_a_ = nullptr;
  const int* after_b_ = nullptr;
  std::vector<unsigned> run_end_seen_;  // per gate, stamped where a front run ends
  std::vector<int> run_ends_;
  // route_counting's tally, while it runs: the CZs per coupler (all zero
  // between passes, sized on first use) and the couplers given any.
  void carry(int e, double czs);
  bool counting_ = false;
  std::vector<double> carried_;
  std::vector<int> carrying_;
  // Per physical qubit: the other qubit of the last two-qubit block on it
  // (-1 when none), and the CZs of that block's gates (-1 when it ends in
  // a SWAP, which no further SWAP merges with).
  std::vector<int> block_partner_;
  std::vector<double> block_czs_;
};

}  // namespace velmora::search
