#include "search/router.hpp"

#include "chip/native_chip.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

namespace velmora::search {

namespace {

// The SABRE heuristic's constants: the number of gates beyond the front
// layer that the score looks at, their weight, and the decay a SWAP adds to
// its qubits (forgotten every few SWAPs or when a gate runs).
constexpr std::size_t kExtendedSize = 20;
constexpr double kExtendedWeight = 0.5;
constexpr double kDecayStep = 0.001;
constexpr int kDecayReset = 5;

// -log(1 - error), the cost of one use of an element with that error; an
// error of 1 (or a missing or nonsensical rate) is a large finite cost, so
// that such layouts still compare.
double fidelity_cost(double error) {
  if (!(error >= 0.0)) return 0.0;
  return -std::log1p(-std::min(error, 0.999));
}

void run_rows(int rows, int threads, const std::function<void(int)>& row) {
  const int workers = std::max(1, std::min(threads, rows / 64));
  if (workers == 1) {
    for (int r = 0; r < rows; ++r) row(r);
    return;
  }
  std::vector<std::thread> pool;
  for (int w = 0; w < workers; ++w)
    pool.emplace_back([&, w] {
      for (int r = w; r < rows; r += workers) row(r);
    });
  for (std::thread& t : pool) t.join();
}

}  // namespace

SearchChip make_search_chip(const ChipCore& core, int threads) {
  SearchChip chip;
  const int n = core.size();
  chip.size = n;
  chip.first.assign(core.first.begin(), core.first.end());
  chip.flat.assign(core.flat.begin(), core.flat.end());
  chip.coupler_at = core.coupler_at;
  chip.gate_cost.reserve(core.cz.size());
  double total = 0.0;
  for (double cz : core.cz) {
    chip.gate_cost.push_back(fidelity_cost(cz));
    total += chip.gate_cost.back();
  }
  chip.mean_gate_cost = core.cz.empty() ? 0.0 : total / static_cast<double>(core.cz.size());

  // A qubit without a readout rate costs as much as the worst one that has one.
  double worst_readout = 0.0;
  for (double ro : core.readout)
    if (ro == ro) worst_readout = std::max(worst_readout, fidelity_cost(ro));
  for (double ro : core.readout) chip.readout_cost.push_back(ro == ro ? fidelity_cost(ro) : worst_readout);

  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  chip.hops.assign(cells, SearchChip::kFar);
  chip.distance.assign(cells, std::numeric_limits<float>::infinity());
  chip.component.assign(static_cast<std::size_t>(n), -1);
  for (int root = 0, label = 0; root < n; ++root) {
    if (chip.component[root] >= 0) continue;
    std::vector<int> queue{root};
    chip.component[root] = label;
    for (std::size_t head = 0; head < queue.size(); ++head)
      for (std::size_t i = chip.first[queue[head]]; i < chip.first[queue[head] + 1]; ++i)
        if (chip.component[chip.flat[i]] < 0) {
          chip.component[chip.flat[i]] = label;
          queue.push_back(chip.flat[i]);
        }
    ++label;
  }

  run_rows(n, threads, [&](int source) {
    int* hop = &chip.hops[chip.cell(source, 0)];
    std::vector<int> queue{source};
    hop[source] = 0;
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const int p = queue[head];
      for (std::size_t i = chip.first[p]; i < chip.first[p + 1]; ++i)
        if (hop[chip.flat[i]] == SearchChip::kFar) {
          hop[chip.flat[i]] = hop[p] + 1;
          queue.push_back(chip.flat[i]);
        }
    }
    float* row = &chip.distance[chip.cell(source, 0)];
    for (int q = 0; q < n; ++q)
      if (hop[q] != SearchChip::kFar) row[q] = static_cast<float>(hop[q]);
  });
  return chip;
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
}

Circuit make_circuit(int qubits, std::vector<std::pair<int, int>> gates, std::vector<double> weight,
                     std::vector<char> measured) {
  Circuit c;
  c.qubits = qubits;
  c.gates = std::move(gates);
  c.weight = std::move(weight);
  c.measured = std::move(measured);
  c.measured.resize(static_cast<std::size_t>(qubits), 0);
  c.link();
  return c;
}

Router::Router(const SearchChip& chip, const Circuit& circuit, Lookahead lookahead)
    : chip_(chip),
      circuit_(circuit),
      p2l_(static_cast<std::size_t>(chip.size), -1),
      pending_(circuit.gates.size(), 0),
      front_at_(static_cast<std::size_t>(chip.size), -1),
      seen_(circuit.gates.size(), 0),
      coupler_seen_(chip.gate_cost.size(), 0),
      decay_(static_cast<std::size_t>(chip.size), 1.0),
      in_extended_(static_cast<std::size_t>(chip.size), 0),
      extended_count_(static_cast<std::size_t>(chip.size), 0),
      extended_ends_(
          std::make_unique_for_overwrite<ExtendedGate[]>(static_cast<std::size_t>(chip.size) * kExtendedSize)),
      lookahead_(lookahead),
      run_end_seen_(lookahead == Lookahead::next_layer ? circuit.gates.size() : 0, 0) {}

void Router::score_swaps(std::size_t first, std::size_t last) {
  // Each candidate's score is its front and extended sums after swapping
  // the contents of p and q: only gates with a qubit on p or q change.
  // Each physical qubit lists the extended gates with a qubit on it, the
  // latest first; every candidate adds the changes of p's list, then those
  // of q's list, to the extended sum, in that order (a gate on both p and
  // q is counted from p's list only).  p's list is walked once for all the
  // candidates, whose sums then grow side by side.
  const int p = candidates_[first];
  const std::size_t count = (last - first) / 2;
  auto partner = [&](std::size_t j) { return candidates_[first + 2 * j + 1]; };
  auto dist = [&](int a, int b) { return static_cast<double>(chip_.distance[chip_.cell(a, b)]); };
  auto list_of = [&](int at) { return &extended_ends_[static_cast<std::size_t>(at) * kExtendedSize]; };
  extended_of_.assign(count, extended_sum_);
  if (in_extended_[p] == stamp_) {
    const ExtendedGate* list = list_of(p);
    for (int k = extended_count_[p]; k-- > 0;) {
      // The gate's qubit on p moves to q; its other qubit stays, unless on q.
      const ExtendedGate& gate = list[k];
      const bool p_first = gate.a == p;
      const int other = p_first ? gate.b : gate.a;
      for (std::size_t j = 0; j < count; ++j) {
        const int q = partner(j);
        const int to = other == q ? p : other;
        extended_of_[j] += (p_first ? dist(q, to) : dist(to, q)) - gate.distance;
      }
    }
  }
  for (std::size_t j = 0; j < count; ++j) {
    const int q = partner(j);
    auto moved = [&](int at) { return at == p ? q : at == q ? p : at; };
    double front = front_sum_;
    const int on_p = front_at_[p], on_q = front_at_[q];
    for (int k : {on_p, on_q == on_p ? -1 : on_q}) {
      if (k < 0) continue;
      const std::size_t i = static_cast<std::size_t>(k);
      front += dist(moved(front_ends_[2 * i]), moved(front_ends_[2 * i + 1])) - front_dist_[i];
    }
    double extended = extended_of_[j];
    if (in_extended_[q] == stamp_) {
      const ExtendedGate* list = list_of(q);
      for (int k = extended_count_[q]; k-- > 0;) {
        const ExtendedGate& gate = list[k];
        if (gate.a == p || gate.b == p) continue;
        extended += dist(moved(gate.a), moved(gate.b)) - gate.distance;
      }
    }
    // The front counts in full and the extended set by its mean, as in
    // SABRE's decay heuristic.
    double h = front;
    if (!extended_.empty()) h += kExtendedWeight * extended / static_cast<double>(extended_.size());
    scores_[first / 2 + j] = h * std::max(decay_[p], decay_[q]);
  }
}

void Router::apply_swap(int p, int q, RouteResult& result) {
  const int a = p2l_[p], b = p2l_[q];
  p2l_[p] = b;
  p2l_[q] = a;
  if (a >= 0) l2p_[a] = q;
  if (b >= 0) l2p_[b] = p;
  ++result.swaps;
  result.cost += 3.0 * chip_.gate_cost[chip_.coupler(p, q)];
  if (usage_ != nullptr) (*usage_)[static_cast<std::size_t>(chip_.coupler(p, q))] += 3.0;
}

bool Router::release(RouteResult& result) {
  // Brings the first front gate's qubits together along a shortest path,
  // as SABRE's release valve does when the heuristic goes round in circles.
  const int gate = reverse_ ? *std::max_element(front_.begin(), front_.end())
                            : *std::min_element(front_.begin(), front_.end());
  const auto [a, b] = circuit_.gates[gate];
  while (chip_.coupler(l2p_[a], l2p_[b]) < 0) {
    const int from = l2p_[a], to = l2p_[b];
    if (chip_.hops[chip_.cell(from, to)] >= SearchChip::kFar) return false;
    int step = -1;
    for (std::size_t i = chip_.first[from]; i < chip_.first[from + 1]; ++i)
      if (chip_.hops[chip_.cell(chip_.flat[i], to)] < chip_.hops[chip_.cell(from, to)]) {
        step = chip_.flat[i];
        break;
      }
    apply_swap(from, step, result);
  }
  return true;
}

RouteResult Router::route(std::vector<int>& layout, bool reverse, Random* random) {
  RouteResult result;
  reverse_ = reverse;
  l2p_ = layout;
  std::fill(p2l_.begin(), p2l_.end(), -1);
  for (std::size_t l = 0; l < l2p_.size(); ++l) p2l_[l2p_[l]] = static_cast<int>(l);
  std::fill(decay_.begin(), decay_.end(), 1.0);
  std::fill(front_at_.begin(), front_at_.end(), -1);

  const auto& before_a = reverse ? circuit_.next_a : circuit_.prev_a;
  const auto& before_b = reverse ? circuit_.next_b : circuit_.prev_b;
  const auto& after_a = reverse ? circuit_.prev_a : circuit_.next_a;
  const auto& after_b = reverse ? circuit_.prev_b : circuit_.next_b;
  const int gates = static_cast<int>(circuit_.gates.size());
  front_.clear();
  for (int g = 0; g < gates; ++g) {
    const int x = before_a[g], y = before_b[g];
    pending_[g] = (x >= 0) + (y >= 0 && y != x);
    if (pending_[g] == 0) front_.push_back(g);
  }
  if (reverse) std::reverse(front_.begin(), front_.end());

  auto successors = [&](int g, auto&& visit) {
    const int x = after_a[g], y = after_b[g];
    if (x >= 0) visit(x);
    if (y >= 0 && y != x) visit(y);
  };

  int swaps_since_progress = 0, swaps_since_reset = 0;
  const int valve = 10 * std::max(chip_.size, 8);
  // Whether extended_ follows the current front: a SWAP that runs no gate
  // leaves the front, and so the extended gates, as they are.
  bool extended_current = false;
  while (!front_.empty()) {
    // Run every front gate whose qubits are coupled, and what that frees.
    bool ran = false;
    for (bool progress = true; progress;) {
      progress = false;
      next_front_.clear();
      for (int g : front_) {
        const auto [a, b] = circuit_.gates[g];
        const int e = chip_.coupler(l2p_[a], l2p_[b]);
        if (e < 0) {
          next_front_.push_back(g);
          continue;
        }
        result.cost += circuit_.weight[g] * chip_.gate_cost[e];
        if (usage_ != nullptr) (*usage_)[static_cast<std::size_t>(e)] += circuit_.weight[g];
        progress = ran = true;
        successors(g, [&](int s) {
          if (--pending_[s] == 0) next_front_.push_back(s);
        });
      }
      front_.swap(next_front_);
    }
    if (front_.empty()) break;
    if (ran) {
      swaps_since_progress = 0;
      swaps_since_reset = 0;
      std::fill(decay_.begin(), decay_.end(), 1.0);
      extended_current = false;
    }
    if (swaps_since_progress > valve) {
      if (!release(result)) {
        result.cost = std::numeric_limits<double>::infinity();
        break;
      }
      swaps_since_progress = 0;
      extended_current = false;
      continue;
    }

    // The front's qubits and sums.
    ++stamp_;
    front_sum_ = 0.0;
    front_ends_.clear();
    front_dist_.clear();
    for (int g : front_) {
      const int a = l2p_[circuit_.gates[g].first], b = l2p_[circuit_.gates[g].second];
      front_at_[a] = front_at_[b] = static_cast<int>(front_dist_.size());
      front_ends_.push_back(a);
      front_ends_.push_back(b);
      front_dist_.push_back(chip_.distance[chip_.cell(a, b)]);
      front_sum_ += front_dist_.back();
    }
    // The extended set: the gates the lookahead looks at, at most
    // kExtendedSize, listed on their qubits with their distances.
    if (!extended_current) {
      for (int g : front_) seen_[g] = stamp_;
      extended_.clear();
      if (lookahead_ == Lookahead::next_layer) {
        // The gates that follow the front directly once it has run, a run of
        // gates on one pair counting as one gate: each front gate's run, and
        // then each next gate on its qubits whose every other predecessor
        // has run or ends a front gate's run.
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
            const int x = before_a[s], y = before_b[s];
            const int ends = (x >= 0 && run_end_seen_[x] == stamp_) + (y >= 0 && y != x && run_end_seen_[y] == stamp_);
            if (pending_[s] != ends) return;
            seen_[s] = stamp_;
            extended_.push_back(s);
          });
      } else {
        for (std::size_t i = 0; i < front_.size() + extended_.size() && extended_.size() < kExtendedSize; ++i) {
          const int g = i < front_.size() ? front_[i] : extended_[i - front_.size()];
          successors(g, [&](int s) {
            if (seen_[s] != stamp_ && extended_.size() < kExtendedSize) {
              seen_[s] = stamp_;
              extended_.push_back(s);
            }
          });
        }
      }
      extended_current = true;
    }
    extended_sum_ = 0.0;
    for (int g : extended_) {
      const int a = l2p_[circuit_.gates[g].first], b = l2p_[circuit_.gates[g].second];
      const ExtendedGate gate{a, b, chip_.distance[chip_.cell(a, b)]};
      for (int at : {a, b}) {
        if (in_extended_[at] != stamp_) {
          in_extended_[at] = stamp_;
          extended_count_[at] = 0;
        }
        const std::size_t place = static_cast<std::size_t>(extended_count_[at]++);
        extended_ends_[static_cast<std::size_t>(at) * kExtendedSize + place] = gate;
      }
      extended_sum_ += gate.distance;
    }

    candidates_.clear();
    for (int p : front_ends_) {
      for (std::size_t i = chip_.first[p]; i < chip_.first[p + 1]; ++i) {
        const int e = chip_.coupler(p, chip_.flat[i]);
        if (coupler_seen_[e] == stamp_) continue;
        coupler_seen_[e] = stamp_;
        candidates_.push_back(p);
        candidates_.push_back(chip_.flat[i]);
      }
    }
    // All scores first, then the choice.  The candidates of each front
    // qubit (its couplers not listed yet) are scored together.
    scores_.resize(candidates_.size() / 2);
    for (std::size_t first = 0, last = 0; first < candidates_.size(); first = last) {
      while (last < candidates_.size() && candidates_[last] == candidates_[first]) last += 2;
      score_swaps(first, last);
    }
    double best = std::numeric_limits<double>::infinity();
    int chosen = -1, ties = 0;
    for (std::size_t c = 0; c < candidates_.size(); c += 2) {
      const double s = scores_[c / 2];
      if (s < best - 1e-12) {
        best = s;
        chosen = static_cast<int>(c);
        ties = 1;
      } else if (random != nullptr && s <= best + 1e-12 && random->below(static_cast<std::size_t>(++ties)) == 0) {
        chosen = static_cast<int>(c);
      }
    }
    for (int p : front_ends_) front_at_[p] = -1;
    if (chosen < 0) {   // the front spans two components of the chip
      result.cost = std::numeric_limits<double>::infinity();
      break;
    }
    const int p = candidates_[chosen], q = candidates_[chosen + 1];
    apply_swap(p, q, result);
    ++swaps_since_progress;
    decay_[p] += kDecayStep;
    decay_[q] += kDecayStep;
    if (++swaps_since_reset >= kDecayReset) {
      swaps_since_reset = 0;
      std::fill(decay_.begin(), decay_.end(), 1.0);
    }
  }
  for (std::size_t l = 0; l < l2p_.size(); ++l)
    if (circuit_.measured[l]) result.cost += chip_.readout_cost[l2p_[l]];
  layout = l2p_;
  return result;
}

RouteResult Router::route_counting(std::vector<int>& layout, Random* random, std::vector<double>& usage) {
  usage_ = &usage;
  const RouteResult result = route(layout, false, random);
  usage_ = nullptr;
  return result;
}

}  // namespace velmora::search
