#include "search/router.hpp"

#include "search/pool.hpp"

#include "chip/core_tables.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmora::search {

namespace {

// The SABRE heuristic's constants: the number of gates beyond the front
// layer that the score looks at, their weight, and the decay a SWAP adds to
// its qubits (forgotten every few SWAPs or when a gate runs).
constexpr std::size_t kExtendedSize = 20;
constexpr double kExtendedWeight = 0.5;
constexpr double kDecayStep = 0.001;
constexpr int kDecayReset = 5;
// Scores this close count as equal.
constexpr double kTie = 1e-12;
// The release valve opens after kValveSwaps SWAPs per chip qubit (counting
// at least kValveLeastQubits qubits) without a gate run.
constexpr int kValveSwaps = 10;
constexpr int kValveLeastQubits = 8;

// -log(1 - error), the cost of one use of an element with that error.  An
// error of kMostError or more costs as much as kMostError, a large finite
// cost, so that layouts using such an element still compare; a negative or
// NaN rate costs nothing.
constexpr double kMostError = 0.999;
double fidelity_cost(double error) {
  if (!(error >= 0.0)) return 0.0;
  return -std::log1p(-std::min(error, kMostError));
}

SearchChip make_search_chip(const CoreTables& core) {
  SearchChip chip;
  chip.core = &core;
  chip.hop_slots = core.hops.slots();
  chip.size = core.size();
  chip.first = core.first;
  chip.flat = core.flat;
  chip.flat_coupler = core.flat_coupler;
  chip.component = core.component;
  if (chip.size <= SearchChip::kDenseQubits) {
    const std::size_t n = static_cast<std::size_t>(chip.size);
    chip.dense_hops = std::make_unique_for_overwrite<NarrowHop[]>(n * n);
    chip.dense_couplers = std::make_unique_for_overwrite<int[]>(n * n);
    std::fill_n(chip.dense_couplers.get(), n * n, -1);
    // Copies of the chip's own rows, which stay made for the counts of
    // kWideMark or more that only their 16-bit copies hold.
    for (int p = 0; p < chip.size; ++p) {
      core.hop_row(p);
      std::copy_n(chip.hop_slots[p].load(std::memory_order_acquire), n, &chip.dense_hops[chip.cell(p, 0)]);
      for (std::size_t i = core.first[p]; i < core.first[p + 1]; ++i)
        chip.dense_couplers[chip.cell(p, core.flat[i])] = core.flat_coupler[i];
    }
  }
  chip.gate_cost.reserve(core.cz.size());
  double total = 0.0;
  for (double cz : core.cz) {
    chip.gate_cost.push_back(fidelity_cost(cz));
    total += chip.gate_cost.back();
  }
  chip.mean_gate_cost = core.cz.empty() ? 0.0 : total / static_cast<double>(core.cz.size());

  // A qubit without a readout or one-qubit rate costs as much as the worst
  // one that has one.
  const auto qubit_costs = [](const std::vector<double>& errors, std::vector<double>& costs) {
    double worst = 0.0;
    for (double error : errors)
      if (error == error) worst = std::max(worst, fidelity_cost(error));
    for (double error : errors) costs.push_back(error == error ? fidelity_cost(error) : worst);
  };
  qubit_costs(core.readout, chip.readout_cost);
  qubit_costs(core.single, chip.single_cost);

  const auto least = [](const std::vector<double>& costs) {
    const double low = costs.empty() ? kInfinity : *std::min_element(costs.begin(), costs.end());
    return low < kInfinity ? low : 0.0;
  };
  chip.least_gate_cost = least(chip.gate_cost);
  chip.least_readout_cost = least(chip.readout_cost);
  chip.least_single_cost = least(chip.single_cost);
  chip.by_readout.resize(static_cast<std::size_t>(chip.size));
  std::iota(chip.by_readout.begin(), chip.by_readout.end(), 0);
  std::stable_sort(chip.by_readout.begin(), chip.by_readout.end(),
                   [&](int x, int y) { return chip.readout_cost[x] < chip.readout_cost[y]; });
  return chip;
}

}  // namespace

const SearchChip& search_chip(const CoreTables& core) {
  return core.search_tables.get<SearchChip>([&] { return make_search_chip(core); });
}

void Circuit::link() {
  const std::size_t g = gates.size();
  prev_a.assign(g, -1);
  prev_b.assign(g, -1);
  next_a.assign(g, -1);
  next_b.assign(g, -1);
  std::vector<int> last(static_cast<std::size_t>(qubits), -1);
  auto attach = [&](int gate, int qubit, int& prev) {
    const int before = last[qubit];
    prev = before;
    if (before >= 0) {
      if (gates[before].first == qubit) next_a[before] = gate;
      else next_b[before] = gate;
    }
    last[qubit] = gate;
  };
  for (std::size_t i = 0; i < g; ++i) {
    const int gate = static_cast<int>(i);
    attach(gate, gates[i].first, prev_a[i]);
    attach(gate, gates[i].second, prev_b[i]);
  }
  auto waits = [](int x, int y) { return static_cast<std::uint8_t>((x >= 0) + (y >= 0 && y != x)); };
  waits_forward.resize(g);
  waits_reverse.resize(g);
  starts_forward.clear();
  starts_reverse.clear();
  for (std::size_t i = 0; i < g; ++i) {
    waits_forward[i] = waits(prev_a[i], prev_b[i]);
    waits_reverse[i] = waits(next_a[i], next_b[i]);
    if (waits_forward[i] == 0) starts_forward.push_back(static_cast<int>(i));
    if (waits_reverse[i] == 0) starts_reverse.push_back(static_cast<int>(i));
  }
  std::reverse(starts_reverse.begin(), starts_reverse.end());
}

Router::Router(const SearchChip& chip, const Circuit& circuit)
    : chip_(chip),
      circuit_(circuit),
      p2l_(static_cast<std::size_t>(chip.size), -1),
      front_at_(static_cast<std::size_t>(chip.size), -1),
      step_delta_(std::make_unique_for_overwrite<int[]>(chip.flat.size())),
      seen_(circuit.gates.size(), 0),
      coupler_seen_(chip.gate_cost.size(), 0),
      decay_(static_cast<std::size_t>(chip.size), 1.0),
      listed_count_(static_cast<std::size_t>(chip.size), 0),
      listed_hops_(static_cast<std::size_t>(chip.size), 0),
      listed_far_(static_cast<std::size_t>(chip.size), 0),
      listed_others_(std::make_unique_for_overwrite<int[]>(static_cast<std::size_t>(chip.size) * kExtendedSize)),
      run_end_seen_(circuit.gates.size(), 0),
      block_partner_(static_cast<std::size_t>(chip.size), -1),
      block_czs_(static_cast<std::size_t>(chip.size), 0.0) {}

inline double Router::score(int p, std::size_t i, double above) const {
  // Only the gates with a qubit on p or q change their distance, and a gate
  // on both keeps it.  The distances are hop counts: the sums of the front
  // and the extended set, as a sum of the same distances as doubles in any
  // order would give them, are exact integers, unless a gate's qubits lie in
  // two components of the chip; a SWAP leaves such a gate's distance
  // infinite, so a sum with one is infinite, and a sum that takes away its
  // infinite distance from an infinite one is NaN, a score no SWAP is chosen
  // by.  A front gate's new distance is its step delta: p's for the move to
  // q, and q's for the move back to p.
  const int q = chip_.flat[i];
  int front = front_sum_;
  const int on_p = front_at_[p], on_q = front_at_[q];
  if (on_p >= 0) {
    if (front_gates_[static_cast<std::size_t>(on_p)].hops >= SearchChip::kFar)
      return std::numeric_limits<double>::quiet_NaN();
    if (on_q != on_p) front += step_delta_[i];
  }
  if (on_q >= 0 && on_q != on_p) {
    if (front_gates_[static_cast<std::size_t>(on_q)].hops >= SearchChip::kFar)
      return std::numeric_limits<double>::quiet_NaN();
    std::size_t back = chip_.first[q];
    while (chip_.flat[back] != p) ++back;
    front += step_delta_[back];
  }
  double h = front_far_ > 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(front);
  // The rest only adds to h, and the decay is at least 1: a front above
  // `above` is a score above it.
  if (h > above) return h;
  if (!extended_.empty()) {
    if (listed_far_[p] || listed_far_[q]) return std::numeric_limits<double>::quiet_NaN();
    if (listed_count_[p] == 0 && listed_count_[q] == 0) return (h + unlisted_term_) * std::max(decay_[p], decay_[q]);
    // A gate of p's list moves to q, its other qubit staying unless it is
    // on q, and the other way round: the new distances are those from q to
    // the other qubits of p's list and from p to those of q's list, but for
    // a gate on both, which keeps its distance of 1 where these count 0.
    int extended = extended_sum_ - listed_hops_[p] - listed_hops_[q];
    if (listed_count_[p] > 0) {
      const HopRow from_q = chip_.hop_row(q);
      for (const int *other = list_of(p), *last = other + listed_count_[p]; other != last; ++other)
        extended += from_q[*other];
    }
    if (listed_count_[q] > 0) {
      const HopRow from_p = chip_.hop_row(p);
      int on_both = 0;
      for (const int *other = list_of(q), *last = other + listed_count_[q]; other != last; ++other) {
        extended += from_p[*other];
        on_both += *other == p;
      }
      extended += 2 * on_both;
    }
    h += extended_term(extended);
  }
  return h * std::max(decay_[p], decay_[q]);
}

// The front counts in full and the extended set by its mean, as in SABRE's
// decay heuristic.
double Router::extended_term(int extended) const {
  const double sum = extended_far_ > 0 ? std::numeric_limits<double>::infinity() : static_cast<double>(extended);
  return kExtendedWeight * sum / static_cast<double>(extended_.size());
}

const int* Router::list_of(int at) const { return &listed_others_[static_cast<std::size_t>(at) * kExtendedSize]; }

void Router::list_gate(int at, int other, int hops) {
  const int count = listed_count_[at]++;
  if (count == 0) listed_qubits_.push_back(at);
  listed_others_[static_cast<std::size_t>(at) * kExtendedSize + static_cast<std::size_t>(count)] = other;
  if (hops < SearchChip::kFar) listed_hops_[at] += hops;
  else listed_far_[at] = 1;
}

void Router::forget_decay() {
  for (int p : decayed_) decay_[p] = 1.0;
  decayed_.clear();
}

void Router::apply_swap(int p, int q, RouteResult& result) {
  const int a = p2l_[p], b = p2l_[q];
  p2l_[p] = b;
  p2l_[q] = a;
  if (a >= 0) l2p_[a] = q;
  if (b >= 0) l2p_[b] = p;
  ++result.swaps;
  const int e = chip_.coupler(p, q);
  const double czs = swap_czs(p, q);
  result.cost += czs * chip_.gate_cost[e];
  if (counting_) carry(e, czs);
}

double Router::swap_czs(int p, int q) {
  const bool merges = block_partner_[p] == q && block_partner_[q] == p && block_czs_[p] > 0.0;
  const double czs =
      merges ? std::min(kCzsPerMergedSwap, std::max(0.0, kCzsPerSwap - block_czs_[p])) : kCzsPerSwap;
  block_partner_[p] = q;
  block_partner_[q] = p;
  block_czs_[p] = block_czs_[q] = -1.0;
  return czs;
}

bool Router::release(RouteResult& result) {
  // Brings the first front gate's qubits together along a shortest path,
  // as SABRE's release valve does when the heuristic goes round in circles.
  const int gate = reverse_ ? *std::max_element(front_.begin(), front_.end())
                            : *std::min_element(front_.begin(), front_.end());
  const auto [a, b] = circuit_.gates[gate];
  while (chip_.coupler(l2p_[a], l2p_[b]) < 0) {
    const int from = l2p_[a], to = l2p_[b];
    if (chip_.hop(from, to) >= SearchChip::kFar) return false;
    int step = -1;
    for (std::size_t i = chip_.first[from]; i < chip_.first[from + 1]; ++i)
      if (chip_.hop(chip_.flat[i], to) < chip_.hop(from, to)) {
        step = chip_.flat[i];
        break;
      }
    apply_swap(from, step, result);
  }
  return true;
}

// The phases of route, each called from there alone: declared inline, so
// that the compiler folds them back into its loop.
inline void Router::start(const std::vector<int>& layout, bool reverse) {
  reverse_ = reverse;
  l2p_ = layout;
  std::fill(p2l_.begin(), p2l_.end(), -1);
  for (std::size_t l = 0; l < l2p_.size(); ++l) p2l_[l2p_[l]] = static_cast<int>(l);
  std::fill(decay_.begin(), decay_.end(), 1.0);
  decayed_.clear();
  std::fill(front_at_.begin(), front_at_.end(), -1);
  std::fill(block_partner_.begin(), block_partner_.end(), -1);
  front_gates_.clear();
  before_a_ = (reverse ? circuit_.next_a : circuit_.prev_a).data();
  before_b_ = (reverse ? circuit_.next_b : circuit_.prev_b).data();
  after_a_ = (reverse ? circuit_.prev_a : circuit_.next_a).data();
  after_b_ = (reverse ? circuit_.prev_b : circuit_.next_b).data();
  pending_ = reverse ? circuit_.waits_reverse : circuit_.waits_forward;
  front_ = reverse ? circuit_.starts_reverse : circuit_.starts_forward;
}

inline void Router::extend_block(int p, int q, double czs) {
  if (block_partner_[p] == q && block_partner_[q] == p && block_czs_[p] >= 0.0) {
    block_czs_[p] += czs;
    block_czs_[q] += czs;
    return;
  }
  block_partner_[p] = q;
  block_partner_[q] = p;
  block_czs_[p] = block_czs_[q] = czs;
}

inline bool Router::run_front(RouteResult& result) {
  bool ran = false;
  double cost = result.cost;   // summed in the same order, in a register
  for (bool progress = true; progress;) {
    progress = false;
    next_front_.clear();
    for (int g : front_) {
      const auto [a, b] = circuit_.gates[g];
      if (!chip_.coupled(l2p_[a], l2p_[b])) {
        next_front_.push_back(g);
        continue;
      }
      const int e = chip_.coupler(l2p_[a], l2p_[b]);
      cost += circuit_.weight[g] * chip_.gate_cost[e];
      extend_block(l2p_[a], l2p_[b], circuit_.weight[g]);
      if (counting_) carry(e, circuit_.weight[g]);
      progress = ran = true;
      successors(g, [&](int s) {
        if (--pending_[s] == 0) next_front_.push_back(s);
      });
    }
    front_.swap(next_front_);
  }
  result.cost = cost;
  return ran;
}

void Router::step_deltas(int from, int to, int hops) {
  const HopRow row = chip_.hop_row(to);
  for (std::size_t i = chip_.first[from]; i < chip_.first[from + 1]; ++i) {
    const Hop h = row[chip_.flat[i]];
    step_delta_[i] = (h == kUnreachable ? SearchChip::kFar : h) - hops;
  }
}

void Router::measure_gate(int k, int g) {
  const int a = l2p_[circuit_.gates[g].first], b = l2p_[circuit_.gates[g].second];
  front_at_[a] = front_at_[b] = k;
  const FrontGate gate{a, b, chip_.hop(a, b)};
  front_gates_[static_cast<std::size_t>(k)] = gate;
  if (gate.hops >= SearchChip::kFar) return;   // its deltas are never read
  step_deltas(a, b, gate.hops);
  step_deltas(b, a, gate.hops);
}

void Router::forget_front() {
  for (const FrontGate& gate : front_gates_) front_at_[gate.a] = front_at_[gate.b] = -1;
  front_gates_.clear();
}

inline void Router::measure_front() {
  forget_front();
  front_gates_.resize(front_.size());
  int front_sum = 0, front_far = 0;
  for (std::size_t k = 0; k < front_.size(); ++k) {
    measure_gate(static_cast<int>(k), front_[k]);
    const int hops = front_gates_[k].hops;
    if (hops < SearchChip::kFar) front_sum += hops;
    else ++front_far;
  }
  front_sum_ = front_sum;
  front_far_ = front_far;
}

// After the SWAP of p and q, which ran no gate: the front gates on them
// measured again, the rest of the front as it was.  Whether one of them is
// now coupled, so that the front may run.
inline bool Router::follow_swap(int p, int q) {
  const int on_p = front_at_[p], on_q = front_at_[q];
  bool runs = false;
  for (int k : {on_p, on_q == on_p ? -1 : on_q}) {
    if (k < 0) continue;
    FrontGate& gate = front_gates_[static_cast<std::size_t>(k)];
    if (gate.hops < SearchChip::kFar) front_sum_ -= gate.hops;
    else --front_far_;
    front_at_[gate.a] = front_at_[gate.b] = -1;
  }
  for (int k : {on_p, on_q == on_p ? -1 : on_q}) {
    if (k < 0) continue;
    measure_gate(k, front_[static_cast<std::size_t>(k)]);
    const int hops = front_gates_[static_cast<std::size_t>(k)].hops;
    if (hops < SearchChip::kFar) front_sum_ += hops;
    else ++front_far_;
    runs = runs || hops == 1;
  }
  return runs;
}

inline void Router::extend_next_layer() {
  // The gates that follow the front directly once it has run, a run of
  // gates on one pair counting as one gate: each front gate's run, and then
  // each next gate on its qubits whose every other predecessor has run or
  // ends a front gate's run.
  const int* after_a = after_a_;
  const int* after_b = after_b_;
  auto same_pair = [&](int g, int h) {
    const auto [a, b] = circuit_.gates[g];
    const auto [c, d] = circuit_.gates[h];
    return (a == c && b == d) || (a == d && b == c);
  };
  run_ends_.clear();
  for (int g : front_) {
    for (int x = after_a[g]; x >= 0 && x == after_b[g] && same_pair(g, x); x = after_a[g]) g = x;
    run_end_seen_[g] = stamp_;
    run_ends_.push_back(g);
  }
  for (int r : run_ends_)
    successors(r, [&](int s) {
      if (seen_[s] == stamp_ || extended_.size() >= kExtendedSize) return;
      const int x = before_a_[s], y = before_b_[s];
      const int ends = (x >= 0 && run_end_seen_[x] == stamp_) + (y >= 0 && y != x && run_end_seen_[y] == stamp_);
      if (pending_[s] != ends) return;
      seen_[s] = stamp_;
      extended_.push_back(s);
    });
}

inline void Router::list_extended() {
  for (int at : listed_qubits_) {
    listed_count_[at] = listed_hops_[at] = 0;
    listed_far_[at] = 0;
  }
  listed_qubits_.clear();
  int extended_sum = 0, extended_far = 0;
  for (int g : extended_) {
    const int a = l2p_[circuit_.gates[g].first], b = l2p_[circuit_.gates[g].second];
    const int hops = chip_.hop(a, b);
    list_gate(a, b, hops);
    list_gate(b, a, hops);
    if (hops < SearchChip::kFar) extended_sum += hops;
    else ++extended_far;
  }
  extended_sum_ = extended_sum;
  extended_far_ = extended_far;
  if (!extended_.empty()) unlisted_term_ = extended_term(extended_sum);
}

inline bool Router::choose_swap(Random* random, Swap& chosen) {
  // The candidates: each front qubit's couplers not scored yet, in order;
  // the best, ties within kTie; a score above best + kTie changes nothing.
  const std::size_t* first = chip_.first.data();
  const int* flat_coupler = chip_.flat_coupler.data();
  unsigned* seen = coupler_seen_.data();
  const unsigned stamp = stamp_;
  double best = std::numeric_limits<double>::infinity();
  int ties = 0;
  bool any = false;
  for (const FrontGate& gate : front_gates_)
    for (int p : {gate.a, gate.b})
      for (std::size_t i = first[p], last = first[p + 1]; i < last; ++i) {
        const int e = flat_coupler[i];
        if (seen[e] == stamp) continue;
        seen[e] = stamp;
        const double s = score(p, i, best + kTie);
        if (s < best - kTie) {
          best = s;
          chosen = {p, i};
          ties = 1;
          any = true;
        } else if (random != nullptr && s <= best + kTie && random->below(static_cast<std::size_t>(++ties)) == 0) {
          chosen = {p, i};
          any = true;
        }
      }
  return any;
}

inline void Router::decay(int p, int q, int& swaps_since_reset) {
  decay_[p] += kDecayStep;
  decay_[q] += kDecayStep;
  decayed_.push_back(p);
  decayed_.push_back(q);
  if (++swaps_since_reset >= kDecayReset) {
    swaps_since_reset = 0;
    forget_decay();
  }
}

RouteResult Router::route(std::vector<int>& layout, bool reverse, Random* random) {
  RouteResult result;
  start(layout, reverse);
  int swaps_since_progress = 0, swaps_since_reset = 0;
  const int valve = kValveSwaps * std::max(chip_.size, kValveLeastQubits);
  // Whether extended_ follows the current front: a SWAP that runs no gate
  // leaves the front, and so the extended gates, as they are.  Whether
  // front_gates_ follows the front and the mapping, and whether a front
  // gate may be coupled: a SWAP that runs no gate moves at most two front
  // gates, which follow_swap measures again.
  bool extended_current = false, front_measured = false, may_run = true;
  while (!front_.empty()) {
    if (stop_requested()) {   // the search ends, this pass's result unused
      result.cost = std::numeric_limits<double>::infinity();
      break;
    }
    // Run every front gate whose qubits are coupled, and what that frees.
    const bool ran = may_run && run_front(result);
    if (front_.empty()) break;
    if (ran) {
      swaps_since_progress = 0;
      swaps_since_reset = 0;
      forget_decay();
      extended_current = front_measured = false;
    }
    if (swaps_since_progress > valve) {
      forget_front();
      if (!release(result)) {
        result.cost = std::numeric_limits<double>::infinity();
        break;
      }
      swaps_since_progress = 0;
      extended_current = front_measured = false;
      may_run = true;
      continue;
    }
    ++stamp_;
    if (!front_measured) measure_front();
    front_measured = true;
    // The extended set: the gates the lookahead looks at, at most
    // kExtendedSize, listed on their qubits.
    if (!extended_current) {
      for (int g : front_) seen_[g] = stamp_;
      extended_.clear();
      extend_next_layer();
      extended_current = true;
    }
    list_extended();
    Swap chosen{};
    if (!choose_swap(random, chosen)) {   // the front spans two components of the chip
      result.cost = std::numeric_limits<double>::infinity();
      break;
    }
    const int p = chosen.p, q = chip_.flat[chosen.at];
    apply_swap(p, q, result);
    may_run = follow_swap(p, q);
    ++swaps_since_progress;
    decay(p, q, swaps_since_reset);
  }
  for (std::size_t l = 0; l < l2p_.size(); ++l) result.cost += own_cost(chip_, circuit_, static_cast<int>(l), l2p_[l]);
  layout = l2p_;
  return result;
}

void Router::carry(int e, double czs) {
  double& carried = carried_[static_cast<std::size_t>(e)];
  if (carried == 0.0) carrying_.push_back(e);
  carried += czs;
}

RouteResult Router::route_counting(std::vector<int>& layout, Random* random, CouplerUsage& usage) {
  carried_.resize(chip_.gate_cost.size(), 0.0);
  counting_ = true;
  const RouteResult result = route(layout, false, random);
  counting_ = false;
  usage.clear();
  for (int e : carrying_) {
    double& carried = carried_[static_cast<std::size_t>(e)];
    if (carried == 0.0) continue;   // listed twice, or given nothing
    usage.emplace_back(e, carried);
    carried = 0.0;
  }
  carrying_.clear();
  return result;
}

}  // namespace velmora::search
