#include "search/search.hpp"

#include "search/pool.hpp"
#include "search/rerouting.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace velmora::search {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The search's budgets at the default effort (1.0), which scales the trial
// counts and the work; work is counted in router units (routing_work), not
// time, so that the result never depends on the machine.
struct Budgets {
  // Phase one, the candidates.
  double embed_trials = 16;          // perfect-embedding trials
  double path_trials = 4;            // long-path trials
  double star_trials = 8;            // hub walks, for a star
  int least_trials = 2;              // of each kind, whatever the effort
  // An embedding search's placements: embed_base, plus embed_per_qubit per
  // logical qubit.
  double embed_base = 20000.0;
  double embed_per_qubit = 40.0;
  int polish_sweeps = 50;            // sweeps of polish_embedding
  int walks = 6;                     // Warnsdorff walks of a path trial
  std::size_t most_cycles = 64;      // the short chip cycles a ring tries
  // Phase two, bidirectional routing trials: their total work, and each
  // trial's, which bounds the wall time on many threads.
  double routing = 9e6;
  double trial = 1.2e6;
  // Their number for small circuits, the reverse passes in a trial, and
  // the trials when one affords a single round.
  double most_routing_trials = 288;
  int rounds = 3;
  double wide_trials = 8;
  // Phase three, the refinement's work.
  double refine = 4e6;
  // Phase four, the rerouting walks: run where the SWAPs carry at least
  // rerouting_share of the circuit's CZs, of rerouting_rounds rounds, at
  // most walks_per_finalist from each finalist, within `rerouting` work.
  double rerouting_share = 0.25;
  int rerouting_rounds = 8;
  std::size_t walks_per_finalist = 2;
  double rerouting = 6e6;
  // Phase five, the relocations' work.
  double relocation = 1.2e6;
  // Phase six, the final comparison: the `finalists` layouts of lowest
  // estimate and the `swap_finalists` of fewest SWAPs, each also moved
  // onto better qubits, and the exact one.
  std::size_t finalists = 8;
  std::size_t swap_finalists = 4;
  // Each judged by sturdy_work of routings (at most sturdy_routings of
  // them, as many as a router with trials tries), all of it within `final`.
  double sturdy_work = 1.2e6;
  int sturdy_routings = 8;
  double final = 2.4e6;
};
constexpr Budgets kBudgets;

// The generator seed of the estimates' ties.
constexpr std::uint64_t kEstimateSeed = 0x5eed;

// The phases that draw from a trial's generator, each from its own streams.
enum class Stream : std::uint64_t { candidates = 1, routing = 2, relocation = 4, rerouting = 8 };

// The interaction graph: each logical qubit's distinct partners, with the
// summed gate weight of each pair.
struct Interactions {
  int qubits = 0;
  std::vector<std::vector<int>> partners;
  std::vector<std::vector<double>> weight;   // parallel to partners
  int max_degree = 0;

  int degree(int q) const { return static_cast<int>(partners[q].size()); }
};

Interactions interactions_of(const Circuit& circuit) {
  Interactions g;
  g.qubits = circuit.qubits;
  g.partners.resize(static_cast<std::size_t>(circuit.qubits));
  g.weight.resize(static_cast<std::size_t>(circuit.qubits));
  // Adds w to the pair's weight on a's side and returns its place there.
  auto add = [&](int a, int b, double w) {
    auto& list = g.partners[a];
    const auto at = std::find(list.begin(), list.end(), b);
    if (at == list.end()) {
      list.push_back(b);
      g.weight[a].push_back(w);
      return list.size() - 1;
    }
    const std::size_t place = static_cast<std::size_t>(at - list.begin());
    g.weight[a][place] += w;
    return place;
  };
  // Gates come in runs on one pair (a CNOT is two CZs): a gate on the last
  // gate's pair adds to the places found for it.
  std::pair<int, int> last{-1, -1};
  std::size_t on_a = 0, on_b = 0;
  for (std::size_t i = 0; i < circuit.gates.size(); ++i) {
    const auto [a, b] = circuit.gates[i];
    if (circuit.gates[i] == last) {
      g.weight[a][on_a] += circuit.weight[i];
      g.weight[b][on_b] += circuit.weight[i];
      continue;
    }
    last = circuit.gates[i];
    on_a = add(a, b, circuit.weight[i]);
    on_b = add(b, a, circuit.weight[i]);
  }
  for (int q = 0; q < g.qubits; ++q) g.max_degree = std::max(g.max_degree, g.degree(q));
  return g;
}

// The order in which the embedding search places logical qubits (as in
// VF2++): each next qubit is the one with the most partners placed already,
// then the most partners; a new component starts at its busiest qubit.
// Qubits without partners come last.
std::vector<int> matching_order(const Interactions& g) {
  const int n = g.qubits;
  std::vector<int> order, placed_partners(static_cast<std::size_t>(n), 0);
  std::vector<char> done(static_cast<std::size_t>(n), 0);
  order.reserve(static_cast<std::size_t>(n));
  for (int step = 0; step < n; ++step) {
    int pick = -1;
    for (int q = 0; q < n; ++q) {
      if (done[q] || g.degree(q) == 0) continue;
      if (pick < 0 || placed_partners[q] > placed_partners[pick] ||
          (placed_partners[q] == placed_partners[pick] && g.degree(q) > g.degree(pick)))
        pick = q;
    }
    if (pick < 0) break;
    done[pick] = 1;
    order.push_back(pick);
    for (int r : g.partners[pick]) ++placed_partners[r];
  }
  for (int q = 0; q < n; ++q)
    if (!done[q]) order.push_back(q);
  return order;
}

// Puts the logical qubits that `layout` leaves unplaced (-1) on free
// physical qubits: measured ones first, on the best readouts, those of the
// placed qubits' component before the others.
void place_rest(const SearchChip& chip, const Circuit& circuit, std::vector<int>& layout) {
  const std::size_t unplaced = static_cast<std::size_t>(std::count(layout.begin(), layout.end(), -1));
  if (unplaced == 0) return;
  std::vector<char> used(static_cast<std::size_t>(chip.size), 0);
  int component = -1;
  for (int p : layout)
    if (p >= 0) {
      used[p] = 1;
      if (component < 0) component = chip.component[p];
    }
  std::vector<int> free;
  free.reserve(unplaced);
  for (const bool near : {true, false})
    for (int p : chip.by_readout) {
      if (free.size() == unplaced) break;
      if (!used[p] && (chip.component[p] == component) == near) free.push_back(p);
    }
  std::size_t next = 0;
  for (int pass = 0; pass < 2; ++pass)
    for (std::size_t l = 0; l < layout.size(); ++l)
      if (layout[l] < 0 && (pass == 1 || circuit.measured[l])) layout[l] = free[next++];
}

// ---------------------------------------------------------------------------
// Perfect embeddings: a depth-first subgraph-monomorphism search of the
// interaction graph in the coupling graph, in matching order, with
// branch-and-bound on the error cost and a budget of placements tried.

class Embedder {
 public:
  // A placement takes well under a microsecond, so the search asks whether
  // it is to stop at every kStopStride-th placement only: still within
  // microseconds, without a stop check costing as much as the placement.
  static constexpr long kStopStride = 64;

  Embedder(const SearchChip& chip, const Interactions& g, const Circuit& circuit, const std::vector<int>& order,
           Random& random, long budget, bool cheapest_first)
      : chip_(chip),
        g_(g),
        circuit_(circuit),
        order_(order),
        random_(random),
        budget_(budget),
        cheapest_first_(cheapest_first),
        layout_(static_cast<std::size_t>(g.qubits), -1),
        owner_(static_cast<std::size_t>(chip.size), -1),
        free_degree_(static_cast<std::size_t>(chip.size)) {
    for (int p = 0; p < chip.size; ++p) free_degree_[p] = chip.degree(p);
    placed_ = 0;
    while (placed_ < order_.size() && g_.degree(order_[placed_]) > 0) ++placed_;
    // still_[d]: a lower bound on the cost still to come once the first d
    // qubits of the order are placed: each pair not yet placed on the
    // cheapest coupler, each qubit's readout and one-qubit gates on the
    // best qubit for them.
    const double cheapest_gate = chip.least_gate_cost;
    std::vector<int> position(static_cast<std::size_t>(g.qubits), -1);
    for (std::size_t d = 0; d < placed_; ++d) position[order_[d]] = static_cast<int>(d);
    still_.assign(placed_ + 1, 0.0);
    for (std::size_t d = placed_; d-- > 0;) {
      const int u = order_[d];
      double own = least_own_cost(chip, circuit, u);
      for (std::size_t i = 0; i < g.partners[u].size(); ++i)
        if (position[g.partners[u][i]] < static_cast<int>(d)) own += g.weight[u][i] * cheapest_gate;
      still_[d] = still_[d + 1] + own;
    }
  }

  // The best embedding found within the budget, or an empty layout.
  std::vector<int> run() {
    options_.resize(placed_);
    descend(0, 0.0);
    return best_;
  }

 private:
  void descend(std::size_t depth, double cost) {
    if (depth == placed_) {
      if (cost < best_cost_) {
        best_cost_ = cost;
        best_ = layout_;
      }
      return;
    }
    const int u = order_[depth];
    int anchor = -1, placed_partners = 0;
    for (int v : g_.partners[u])
      if (layout_[v] >= 0) {
        ++placed_partners;
        if (anchor < 0 || free_degree_[layout_[v]] < free_degree_[layout_[anchor]]) anchor = v;
      }
    const int unplaced_partners = g_.degree(u) - placed_partners;

    // This depth's own list, kept from one visit to the next.
    std::vector<Option>& options = options_[depth];
    options.clear();
    auto consider = [&](int p) {
      if (owner_[p] >= 0 || chip_.degree(p) < g_.degree(u) || free_degree_[p] < unplaced_partners) return;
      double added = own_cost(chip_, circuit_, u, p);
      for (std::size_t i = 0; i < g_.partners[u].size(); ++i) {
        const int at = layout_[g_.partners[u][i]];
        if (at < 0) continue;
        const int e = chip_.coupler(p, at);
        if (e < 0) return;
        added += g_.weight[u][i] * chip_.gate_cost[e];
      }
      // Fewest free neighbours first (Warnsdorff's rule keeps the embedding
      // compact and finds one soon), random among equals; or the cheapest
      // first, which finds good embeddings where they are plentiful.  A
      // component's first qubit goes anywhere, in a random order.
      const double key = anchor < 0 ? random_.uniform()
                         : cheapest_first_
                             ? added + 1e-3 * chip_.mean_gate_cost * (free_degree_[p] + random_.uniform())
                             : free_degree_[p] + 0.5 * random_.uniform();
      options.push_back({key, p, added});
    };
    if (anchor >= 0) {
      const int a = layout_[anchor];
      for (std::size_t i = chip_.first[a]; i < chip_.first[a + 1]; ++i) consider(chip_.flat[i]);
    } else {
      for (int p = 0; p < chip_.size; ++p) consider(p);
    }
    std::sort(options.begin(), options.end(), [](const Option& x, const Option& y) { return x.key < y.key; });
    for (const Option& option : options) {
      if (budget_ <= 0 || (budget_ % kStopStride == 0 && stop_requested())) return;
      --budget_;
      const int p = option.physical;
      if (cost + option.added + still_[depth + 1] >= best_cost_) continue;
      layout_[u] = p;
      owner_[p] = u;
      for (std::size_t i = chip_.first[p]; i < chip_.first[p + 1]; ++i) --free_degree_[chip_.flat[i]];
      descend(depth + 1, cost + option.added);
      for (std::size_t i = chip_.first[p]; i < chip_.first[p + 1]; ++i) ++free_degree_[chip_.flat[i]];
      owner_[p] = -1;
      layout_[u] = -1;
    }
  }

  const SearchChip& chip_;
  const Interactions& g_;
  const Circuit& circuit_;
  const std::vector<int>& order_;
  Random& random_;
  long budget_;
  bool cheapest_first_;
  std::size_t placed_ = 0;   // the qubits with partners, a prefix of the order
  std::vector<int> layout_, owner_, free_degree_;
  std::vector<int> best_;
  std::vector<double> still_;
  struct Option {
    double key;
    int physical;
    double added;   // the error cost placing u there adds
  };
  std::vector<std::vector<Option>> options_;   // per depth: its placements to try
  double best_cost_ = kInf;
};

// Improves a layout on which every pair of partners is coupled by moves
// that keep it so: a logical qubit moves to another physical qubit, trading
// places with whatever sits there, when that lowers the error cost.  The
// embedding search stops at its budget with a good embedding rather than the
// best; this takes it the rest of the way to a local optimum.
void polish_embedding(const SearchChip& chip, const Interactions& g, const Circuit& circuit, std::vector<int>& layout,
                      int sweeps) {
  std::vector<int> owner(static_cast<std::size_t>(chip.size), -1);
  for (std::size_t l = 0; l < layout.size(); ++l) owner[layout[l]] = static_cast<int>(l);
  // The cost of the pairs of `u` and of its own operations with u on p,
  // the others where `at` says; infinite if a pair is not coupled.
  auto local = [&](int u, int p, auto&& at) {
    double cost = own_cost(chip, circuit, u, p);
    for (std::size_t i = 0; i < g.partners[u].size(); ++i) {
      const int e = chip.coupler(p, at(g.partners[u][i]));
      if (e < 0) return kInf;
      cost += g.weight[u][i] * chip.gate_cost[e];
    }
    return cost;
  };
  std::vector<int> options;
  for (int sweep = 0; sweep < sweeps; ++sweep) {
    bool improved = false;
    for (int u = 0; u < g.qubits; ++u) {
      const int from = layout[u];
      options.clear();
      if (g.degree(u) > 0) {
        const int anchor = layout[g.partners[u][0]];
        options.push_back(anchor);
        for (std::size_t i = chip.first[anchor]; i < chip.first[anchor + 1]; ++i) options.push_back(chip.flat[i]);
      } else if (circuit.measured[u] || circuit.ones[u] > 0.0) {
        for (int p = 0; p < chip.size; ++p) options.push_back(p);
      }
      for (int p : options) {
        if (p == from || chip.component[p] != chip.component[from]) continue;
        const int v = owner[p];
        auto now = [&](int w) { return layout[w]; };
        auto moved = [&](int w) { return w == u ? p : w == v ? from : layout[w]; };
        double before = local(u, from, now), after = local(u, p, moved);
        if (v >= 0) {
          before += local(v, p, now);
          after += local(v, from, moved);
          // A pair between u and v is counted twice on both sides alike.
        }
        if (!(after < before - 1e-12)) continue;
        layout[u] = p;
        owner[p] = u;
        owner[from] = v;
        if (v >= 0) layout[v] = from;
        improved = true;
        break;
      }
    }
    if (!improved) break;
  }
}

// ---------------------------------------------------------------------------
// Paths: long simple paths of the chip (snakes on a lattice) by randomised
// Warnsdorff walks, and the logical qubits laid along them in a linear order.

// A Warnsdorff walk's free qubits: `used` marks the qubits taken, and
// `free_degree` counts each qubit's neighbours not taken.
struct WalkState {
  std::vector<char> used;
  std::vector<int> free_degree;

  explicit WalkState(const SearchChip& chip)
      : used(static_cast<std::size_t>(chip.size), 0), free_degree(static_cast<std::size_t>(chip.size)) {
    for (int p = 0; p < chip.size; ++p) free_degree[p] = chip.degree(p);
  }
  void take(const SearchChip& chip, int p) {
    used[p] = 1;
    for (std::size_t i = chip.first[p]; i < chip.first[p + 1]; ++i) --free_degree[chip.flat[i]];
  }
};

// A random qubit of low degree (a lattice's edge) to start a walk at, or -1.
int walk_start(const SearchChip& chip, Random& random) {
  int start = -1;
  double start_key = kInf;
  for (int p = 0; p < chip.size; ++p) {
    if (chip.degree(p) == 0) continue;
    const double key = chip.degree(p) + 1.5 * random.uniform();
    if (key < start_key) {
      start_key = key;
      start = p;
    }
  }
  return start;
}

// A walk's key for stepping from `at` to its neighbour q, lowest first:
// `onward` (the free qubits q leaves to go on to), a random jitter that
// breaks near ties, and `bias` times the coupler's cost against the chip's
// mean.
double step_key(const SearchChip& chip, int at, int q, int onward, Random& random, double bias) {
  const double cost = chip.mean_gate_cost > 0.0 ? chip.gate_cost[chip.coupler(at, q)] / chip.mean_gate_cost : 0.0;
  return onward + 0.5 * random.uniform() + bias * cost;
}

// The walk's next qubit from `at`: the free neighbour of fewest free
// neighbours (Warnsdorff's rule), random among near equals; `bias` > 0
// steers towards good couplers.  -1 at a dead end.
int warnsdorff_step(const SearchChip& chip, const WalkState& walk, int at, Random& random, double bias) {
  int next = -1;
  double next_key = kInf;
  for (std::size_t i = chip.first[at]; i < chip.first[at + 1]; ++i) {
    const int q = chip.flat[i];
    if (walk.used[q]) continue;
    const double key = step_key(chip, at, q, walk.free_degree[q], random, bias);
    if (key < next_key) {
      next_key = key;
      next = q;
    }
  }
  return next;
}

// Walks on from `path`'s last qubit, taking each qubit, to a dead end.
void walk_on(const SearchChip& chip, WalkState& walk, std::vector<int>& path, Random& random, double bias) {
  for (int at = path.back();;) {
    walk.take(chip, at);
    const int next = warnsdorff_step(chip, walk, at, random, bias);
    if (next < 0) break;
    path.push_back(next);
    at = next;
  }
}

std::vector<int> long_path(const SearchChip& chip, Random& random, int walks, std::size_t wanted, double bias) {
  std::vector<int> best, path;
  for (int w = 0; w < walks && best.size() < static_cast<std::size_t>(chip.size); ++w) {
    WalkState walk(chip);
    const int start = walk_start(chip, random);
    if (start < 0) break;
    path.assign(1, start);
    walk_on(chip, walk, path, random, bias);
    if (path.size() > best.size()) best = path;
    if (best.size() >= wanted && w >= 1) break;
  }
  return best;
}

// The logical qubits in an order that keeps partners next to each other: a
// walk from a qubit of few partners to its heaviest unvisited partner, each
// component in turn; for a chain, the chain's own order.  Qubits without
// partners are left out.
std::vector<int> linear_order(const Interactions& g) {
  std::vector<int> order;
  std::vector<char> done(static_cast<std::size_t>(g.qubits), 0);
  for (;;) {
    int start = -1;
    for (int q = 0; q < g.qubits; ++q)
      if (!done[q] && g.degree(q) > 0 && (start < 0 || g.degree(q) < g.degree(start))) start = q;
    if (start < 0) break;
    std::vector<int> stack{start};
    while (!stack.empty()) {
      const int q = stack.back();
      stack.pop_back();
      if (done[q]) continue;
      done[q] = 1;
      order.push_back(q);
      // Lightest partners pushed first, so the heaviest is visited next,
      // and among equals the first to interact with q: a star's leaves
      // follow their hub in the order of its gates, along which the hub
      // walks with one SWAP per leaf, each merging with the gate before it.
      std::vector<std::size_t> idx(g.partners[q].size());
      std::iota(idx.begin(), idx.end(), 0);
      std::sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) {
        return g.weight[q][x] != g.weight[q][y] ? g.weight[q][x] < g.weight[q][y] : x > y;
      });
      for (std::size_t i : idx)
        if (!done[g.partners[q][i]]) stack.push_back(g.partners[q][i]);
    }
  }
  return order;
}

// Lays `order` along `path` at the window and direction of least estimated
// cost: coupled pairs at their gate cost, others at the SWAPs their hop
// distance asks for.
std::vector<int> along_path(const SearchChip& chip, const Interactions& g, const Circuit& circuit,
                            const std::vector<int>& order, const std::vector<int>& path) {
  std::vector<int> layout(static_cast<std::size_t>(g.qubits), -1);
  if (path.size() < order.size() || order.empty()) return {};
  double best = kInf;
  std::size_t best_start = 0;
  bool best_flip = false;
  std::vector<int> trial(static_cast<std::size_t>(g.qubits), -1);
  for (std::size_t start = 0; start + order.size() <= path.size(); ++start) {
    for (bool flip : {false, true}) {
      for (std::size_t i = 0; i < order.size(); ++i)
        trial[order[i]] = path[flip ? start + order.size() - 1 - i : start + i];
      // Every term is at least 0, so a window whose partial sum reaches the
      // best so far cannot beat it: the rest of its sum is left out.
      double cost = 0.0;
      for (std::size_t k = 0; k < order.size() && cost < best; ++k) {
        const int a = order[k];
        for (std::size_t i = 0; i < g.partners[a].size(); ++i) {
          const int b = g.partners[a][i];
          if (b < a) continue;
          const int e = chip.coupler(trial[a], trial[b]);
          cost += g.weight[a][i] * (e >= 0 ? chip.gate_cost[e]
                                           : kCzsPerSwap * chip.mean_gate_cost * (chip.hop(trial[a], trial[b]) - 1));
        }
        cost += own_cost(chip, circuit, a, trial[a]);
      }
      if (cost < best) {
        best = cost;
        best_start = start;
        best_flip = flip;
      }
    }
  }
  for (std::size_t i = 0; i < order.size(); ++i)
    layout[order[i]] = path[best_flip ? best_start + order.size() - 1 - i : best_start + i];
  place_rest(chip, circuit, layout);
  return layout;
}

// Stars: one hub that interacts with every other interacting qubit, each of
// which has at most one partner besides it: an oracle of Deutsch-Jozsa or
// Bernstein-Vazirani kind, or a swap test's controlled swaps of pairs.  The
// hub, or -1.
int star_hub(const Interactions& g) {
  int hub = -1, interacting = 0, busiest_leaf = 0;
  for (int q = 0; q < g.qubits; ++q) {
    if (g.degree(q) == 0) continue;
    ++interacting;
    int leaf = q;
    if (hub < 0 || g.degree(q) > g.degree(hub)) std::swap(hub, leaf);
    if (leaf >= 0) busiest_leaf = std::max(busiest_leaf, g.degree(leaf));
  }
  return hub >= 0 && g.degree(hub) >= 3 && g.degree(hub) == interacting - 1 && busiest_leaf <= 2 ? hub : -1;
}

// The free qubit nearest to `at`, breadth first through used qubits, and
// the used qubit it is reached from (`seen` is scratch, one entry per
// qubit); {-1, -1} when no qubit of the component is free.
std::pair<int, int> nearest_free(const SearchChip& chip, const std::vector<char>& used, int at,
                                 std::vector<char>& seen) {
  std::fill(seen.begin(), seen.end(), 0);
  seen[at] = 1;
  std::vector<int> queue{at};
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const int p = queue[head];
    for (std::size_t i = chip.first[p]; i < chip.first[p + 1]; ++i) {
      const int q = chip.flat[i];
      if (seen[q]) continue;
      if (!used[q]) return {q, p};
      seen[q] = 1;
      queue.push_back(q);
    }
  }
  return {-1, -1};
}

// A path too short for the circuit, carried on: from its end to the nearest
// free qubit, then a walk from there, again and again, until it holds
// `wanted` qubits or the component runs out.  Dead couplers cut a real
// device's long paths short; laid along such a walk, a linear order still
// has most partners side by side and the rest a few hops apart.
std::vector<int> extended_path(const SearchChip& chip, std::vector<int> path, std::size_t wanted, Random& random,
                               double bias) {
  WalkState walk(chip);
  for (int p : path) walk.take(chip, p);
  std::vector<char> seen(walk.used);
  while (!path.empty() && path.size() < wanted) {
    const int free = nearest_free(chip, walk.used, path.back(), seen).first;
    if (free < 0) break;
    path.push_back(free);
    walk_on(chip, walk, path, random, bias);
  }
  return path;
}

// A router serves a star best by walking its hub along the leaves: each
// leaf waits beside the place the hub will have at the leaf's gate, and the
// hub moves on by swapping with the leaf it has just met, a SWAP that merges
// with that gate.  No chip path need be as long as the star (dead couplers
// cut real devices' paths short): at each stop the hub's free neighbours
// take the next leaves in the order of their gates, the one it moves on to
// last, chosen as a long path's next qubit is (fewest free neighbours
// onward, at least one where one has any; `bias` > 0 steers towards good
// couplers); at a dead end the hub goes to the nearest free qubit through
// leaves already met.  The start is a qubit of low degree, at random.
std::vector<int> hub_walk(const SearchChip& chip, const Interactions& g, const Circuit& circuit, int hub,
                          Random& random, double bias) {
  std::vector<int> layout(static_cast<std::size_t>(g.qubits), -1);
  WalkState walk(chip);
  std::vector<char> seen(walk.used);
  int at = walk_start(chip, random);
  if (at < 0) return {};
  layout[hub] = at;
  walk.take(chip, at);
  const std::vector<int>& leaves = g.partners[hub];
  std::vector<int> stop;
  for (std::size_t next = 0; next < leaves.size();) {
    stop.clear();
    for (std::size_t i = chip.first[at]; i < chip.first[at + 1]; ++i)
      if (!walk.used[chip.flat[i]]) stop.push_back(chip.flat[i]);
    if (stop.empty()) {
      at = nearest_free(chip, walk.used, at, seen).second;
      if (at < 0) break;
      continue;
    }
    // The qubit to move on to goes last: chosen as a walk's next step, but
    // one with nowhere to go on to only if no other has somewhere.
    std::vector<double> keys(stop.size());
    for (std::size_t i = 0; i < stop.size(); ++i) {
      const int onward = walk.free_degree[stop[i]];
      keys[i] = step_key(chip, at, stop[i], onward <= 0 ? chip.size : onward, random, bias);
    }
    const std::size_t onward = static_cast<std::size_t>(std::min_element(keys.begin(), keys.end()) - keys.begin());
    std::swap(stop[onward], stop.back());
    for (int q : stop) {
      if (next == leaves.size()) break;
      layout[leaves[next++]] = q;
      walk.take(chip, q);
    }
    at = stop.back();
  }
  place_rest(chip, circuit, layout);
  return layout;
}

// Rings: a circuit whose linear order closes on itself (its two ends are
// partners) that embeds nowhere, as a ring of ten on a chip whose shortest
// cycles have twelve qubits, is best laid along a short cycle of the chip at
// least as long as the ring: every pair but one coupled, and the last a few
// hops away.  A breadth-first search from each qubit r gives the cycles
// through r that close across a coupler (x, y) outside its tree, x and y
// reached through different neighbours of r: length d(x) + d(y) + 1.  Those
// at least as long as the ring and of the least such length are kept, the
// cheapest by coupler error first, at most `most` of them.
std::vector<std::vector<int>> short_cycles(const SearchChip& chip, std::size_t wanted, std::size_t most) {
  struct Cycle {
    double cost;
    std::vector<int> qubits;
  };
  std::vector<Cycle> cycles;
  std::size_t shortest = std::numeric_limits<std::size_t>::max();
  const std::size_t n = static_cast<std::size_t>(chip.size);
  std::vector<int> parent(n), depth(n), branch(n);
  std::vector<int> queue;
  for (int r = 0; r < chip.size; ++r) {
    std::fill(parent.begin(), parent.end(), -1);
    parent[r] = r;
    depth[r] = 0;
    branch[r] = r;
    queue.assign(1, r);
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const int p = queue[head];
      for (std::size_t i = chip.first[p]; i < chip.first[p + 1]; ++i) {
        const int q = chip.flat[i];
        if (parent[q] >= 0) continue;
        parent[q] = p;
        depth[q] = depth[p] + 1;
        branch[q] = p == r ? q : branch[p];
        queue.push_back(q);
      }
    }
    for (int x : queue)
      for (std::size_t i = chip.first[x]; i < chip.first[x + 1]; ++i) {
        const int y = chip.flat[i];
        if (y < x || x == r || y == r || parent[x] == y || parent[y] == x || branch[x] == branch[y]) continue;
        const std::size_t length = static_cast<std::size_t>(depth[x] + depth[y] + 1);
        if (length < wanted || length > shortest || (length == shortest && cycles.size() >= 16 * most)) continue;
        if (length < shortest) {
          shortest = length;
          cycles.clear();
        }
        Cycle c;
        c.cost = chip.gate_cost[chip.coupler(x, y)];
        for (int at = x; at != r; at = parent[at]) {
          c.qubits.push_back(at);
          c.cost += chip.gate_cost[chip.coupler(at, parent[at])];
        }
        std::reverse(c.qubits.begin(), c.qubits.end());
        c.qubits.insert(c.qubits.begin(), r);
        for (int at = y; at != r; at = parent[at]) {
          c.qubits.push_back(at);
          c.cost += chip.gate_cost[chip.coupler(at, parent[at])];
        }
        cycles.push_back(std::move(c));
      }
  }
  // The same cycle is found from each of its qubits: kept once.
  std::vector<std::vector<int>> seen;
  std::vector<Cycle> distinct;
  for (Cycle& c : cycles) {
    std::vector<int> key = c.qubits;
    std::sort(key.begin(), key.end());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    distinct.push_back(std::move(c));
  }
  std::stable_sort(distinct.begin(), distinct.end(), [](const Cycle& x, const Cycle& y) { return x.cost < y.cost; });
  std::vector<std::vector<int>> result;
  for (std::size_t i = 0; i < distinct.size() && result.size() < most; ++i) result.push_back(std::move(distinct[i].qubits));
  return result;
}

// A starting layout for the routing trials: a connected region grown from a
// random good qubit, breadth first in random order, filled in linear order.
std::vector<int> random_region(const SearchChip& chip, const Interactions& g, const Circuit& circuit,
                               const std::vector<int>& order, Random& random) {
  // Roots are drawn among the qubits of lowest readout cost plus a random
  // term, so that regions start in good parts of the chip.
  int root = 0;
  double root_key = kInf;
  for (int p = 0; p < chip.size; ++p) {
    if (chip.degree(p) == 0) continue;
    const double key = chip.readout_cost[p] + 0.05 * random.uniform();
    if (key < root_key) {
      root_key = key;
      root = p;
    }
  }
  std::vector<int> region{root};
  std::vector<char> used(static_cast<std::size_t>(chip.size), 0);
  used[root] = 1;
  std::vector<int> frontier;
  auto open = [&](int p) {
    for (std::size_t i = chip.first[p]; i < chip.first[p + 1]; ++i)
      if (!used[chip.flat[i]]) {
        used[chip.flat[i]] = 1;
        frontier.push_back(chip.flat[i]);
      }
  };
  open(root);
  while (region.size() < order.size() && !frontier.empty()) {
    // Mostly the oldest frontier qubit (a compact, round region), sometimes any.
    const std::size_t pick = random.below(4) == 0 ? random.below(frontier.size()) : 0;
    const int p = frontier[pick];
    frontier.erase(frontier.begin() + static_cast<std::ptrdiff_t>(pick));
    region.push_back(p);
    open(p);
  }
  std::vector<int> layout(static_cast<std::size_t>(g.qubits), -1);
  for (std::size_t i = 0; i < order.size() && i < region.size(); ++i) layout[order[i]] = region[i];
  place_rest(chip, circuit, layout);
  return layout;
}

// ---------------------------------------------------------------------------

struct Candidate {
  std::vector<int> layout;
  double estimate = kInf;
  int swaps = 0;
  const char* source = "";
  std::vector<int> final_mapping;   // where the estimate's pass left the qubits
  CouplerUsage usage;               // and the CZs it put on the couplers it used
};

// Keeps the better of two candidates: the lower estimate, the earlier one
// on a tie (callers offer candidates in trial order).
void keep_better(Candidate& best, Candidate&& other) {
  if (!other.layout.empty() && (best.layout.empty() || other.estimate < best.estimate)) best = std::move(other);
}

// The best of the trials' candidates: the lowest estimate, then the lowest
// trial index.
Candidate best_of(std::vector<Candidate> trials) {
  Candidate best;
  for (Candidate& c : trials) keep_better(best, std::move(c));
  return best;
}

// The best few distinct layouts offered, by estimate (or by SWAPs, then
// estimate), the earlier one on a tie.
class Shortlist {
 public:
  Shortlist(std::size_t size, bool by_swaps) : size_(size), by_swaps_(by_swaps) {}

  void offer(const Candidate& c) {
    if (c.layout.empty()) return;
    for (const Candidate& kept : kept_)
      if (kept.layout == c.layout) return;
    const auto at = std::upper_bound(kept_.begin(), kept_.end(), c, [this](const Candidate& x, const Candidate& y) {
      if (by_swaps_ && x.swaps != y.swaps) return x.swaps < y.swaps;
      return x.estimate < y.estimate;
    });
    if (static_cast<std::size_t>(at - kept_.begin()) >= size_) return;
    kept_.insert(at, c);
    if (kept_.size() > size_) kept_.pop_back();
  }

  bool empty() const { return kept_.empty(); }
  const Candidate& best() const { return kept_.front(); }
  const std::vector<Candidate>& kept() const { return kept_; }

 private:
  std::size_t size_;
  bool by_swaps_;
  std::vector<Candidate> kept_;
};

// The finalists of the search: the layouts of lowest estimate, and those
// of fewest SWAPs, which moved onto good qubits may beat them.
class Finalists {
 public:
  void offer(const Candidate& c) {
    cheapest_.offer(c);
    fewest_swaps_.offer(c);
  }
  void offer_all(const std::vector<Candidate>& candidates) {
    for (const Candidate& c : candidates) offer(c);
  }
  bool empty() const { return cheapest_.empty(); }
  const Candidate& best() const { return cheapest_.best(); }
  // Both lists, the cheapest first, each layout once.
  std::vector<Candidate> all() const {
    std::vector<Candidate> all = cheapest_.kept();
    for (const Candidate& c : fewest_swaps_.kept())
      if (std::none_of(all.begin(), all.end(), [&](const Candidate& a) { return a.layout == c.layout; })) all.push_back(c);
    return all;
  }

 private:
  Shortlist cheapest_{kBudgets.finalists, false};
  Shortlist fewest_swaps_{kBudgets.swap_finalists, true};
};

// The estimate of a layout: one forward pass, its ties broken at random
// as a router's are, by a generator of fixed seed, so that the estimate is
// a function of the layout alone.
RouteResult estimate_pass(Router& router, std::vector<int>& mapping) {
  Random ties(kEstimateSeed);
  return router.route(mapping, false, &ties);
}

// The same pass, tallying the CZs it puts on each coupler into `usage`.
RouteResult estimate_pass(Router& router, std::vector<int>& mapping, CouplerUsage& usage) {
  Random ties(kEstimateSeed);
  return router.route_counting(mapping, &ties, usage);
}

Candidate estimated(Router& router, std::vector<int> layout, const char* source) {
  Candidate c;
  if (layout.empty()) return c;
  std::vector<int> final = layout;
  const RouteResult r = estimate_pass(router, final, c.usage);
  c.layout = std::move(layout);
  c.estimate = r.cost;
  c.swaps = r.swaps;
  c.source = source;
  c.final_mapping = std::move(final);
  return c;
}

// Moves a layout, its routing and all, onto better qubits.  The couplers
// that the layout's routing uses form a graph on the physical qubits it
// touches; any embedding of that graph in the chip carries the same routing,
// SWAPs and gates alike, on other couplers.  The embedding search finds the
// one whose couplers (weighted by the CZs each carries) and final readouts
// cost least, and the layout follows it.  Empty if none is found.
std::vector<int> relocated(const SearchChip& chip, const Circuit& circuit, const Candidate& candidate, Random& random,
                           long budget) {
  const std::vector<int>& layout = candidate.layout;
  const std::vector<int>& final = candidate.final_mapping;
  std::vector<double> usage(chip.gate_cost.size(), 0.0);
  for (const auto& [e, czs] : candidate.usage) usage[static_cast<std::size_t>(e)] = czs;

  std::vector<int> vertex_of(static_cast<std::size_t>(chip.size), -1), qubit_of;
  auto vertex = [&](int p) {
    if (vertex_of[p] < 0) {
      vertex_of[p] = static_cast<int>(qubit_of.size());
      qubit_of.push_back(p);
    }
    return vertex_of[p];
  };
  for (int p : layout) vertex(p);
  for (int p : final) vertex(p);
  // The routing as a circuit on those qubits: a gate per coupler used,
  // weighing the CZs it carries, and the final places of measured qubits
  // and of one-qubit gates (where the router's cost counts them).
  Circuit routing;
  for (int p = 0; p < chip.size; ++p)
    for (std::size_t i = chip.first[p]; i < chip.first[p + 1]; ++i) {
      const int q = chip.flat[i];
      const double carried = usage[chip.flat_coupler[i]];
      if (q <= p || !(carried > 0.0)) continue;
      const int u = vertex(p), v = vertex(q);   // numbered in this order
      routing.gates.emplace_back(u, v);
      routing.weight.push_back(carried);
    }
  routing.qubits = static_cast<int>(qubit_of.size());
  routing.measured.assign(qubit_of.size(), 0);
  routing.ones.assign(qubit_of.size(), 0.0);
  for (std::size_t l = 0; l < final.size(); ++l) {
    if (circuit.measured[l]) routing.measured[vertex_of[final[l]]] = 1;
    routing.ones[vertex_of[final[l]]] = circuit.ones[l];
  }
  const Interactions shape = interactions_of(routing);

  const std::vector<int> order = matching_order(shape);
  Embedder embedder(chip, shape, routing, order, random, budget, true);
  std::vector<int> image = embedder.run();
  if (image.empty()) return {};
  place_rest(chip, routing, image);
  polish_embedding(chip, shape, routing, image, kBudgets.polish_sweeps);
  std::vector<int> moved(layout.size());
  for (std::size_t l = 0; l < layout.size(); ++l) moved[l] = image[vertex_of[layout[l]]];
  return moved;
}

// Bidirectional routing from `start`: each forward pass estimates the
// layout it starts from, its final mapping seeds a reverse pass, whose final
// mapping is the next start.  The best start seen wins.  The reverse
// passes draw their ties from the trial's generator, for variety.  `known`
// (may be null) is the start's estimate already made, whose pass the first
// round takes instead of routing it again.
Candidate bidirectional(Router& router, std::vector<int> start, int rounds, Random& random, const char* source,
                        const Candidate* known) {
  Candidate best;
  for (int round = 0; round <= rounds; ++round) {
    Candidate c;
    if (round == 0 && known != nullptr) {
      c.estimate = known->estimate;
      c.swaps = known->swaps;
      c.final_mapping = known->final_mapping;
      c.usage = known->usage;
    } else {
      c.final_mapping = start;
      const RouteResult forward = estimate_pass(router, c.final_mapping, c.usage);
      c.estimate = forward.cost;
      c.swaps = forward.swaps;
    }
    c.layout = start;
    c.source = source;
    std::vector<int> mapping = c.final_mapping;
    const bool last = round == rounds || c.swaps == 0;
    keep_better(best, std::move(c));
    if (last) break;
    router.route(mapping, true, &random);
    start = std::move(mapping);
  }
  return best;
}

std::uint64_t trial_seed(std::uint64_t seed, Stream stream, int trial) {
  Random mix(seed ^ (static_cast<std::uint64_t>(stream) * 0xD1B54A32D192ED03ull));
  for (int i = 0; i <= trial % 7; ++i) mix.next();
  return mix.next() ^ (static_cast<std::uint64_t>(trial) * 0x9E3779B97F4A7C15ull);
}

// The work of one routing pass that inserts about `swaps` SWAPs, in the
// units of the budgets: a unit per gate and, per SWAP, one per candidate
// SWAP scored (about four per logical qubit of the front layer).  Counted
// in steps rather than time, so that budgets do not depend on the machine.
double routing_work(const Circuit& circuit, int swaps) {
  return static_cast<double>(circuit.gates.size()) +
         static_cast<double>(std::max(swaps, 1)) * (8.0 + 2.0 * circuit.qubits);
}

int scaled(double base, double effort, int least = 1) {
  return std::max(least, static_cast<int>(std::lround(base * effort)));
}

// A sturdy estimate of a layout: the mean cost of several forward
// routings from it, the k-th drawing its ties from kEstimateSeed + k (the
// first is the plain estimate), as many as the sturdy work affords for a pass
// with the plain estimate's SWAPs.  One routing's ties can flatter a
// layout, and a search that keeps the lowest of many flattered estimates
// keeps the luckiest rather than the best; a router with other ties then
// makes less of it.
int sturdy_routings(const Circuit& circuit, int swaps) {
  return std::clamp(static_cast<int>(kBudgets.sturdy_work / routing_work(circuit, swaps)), 1, kBudgets.sturdy_routings);
}

RouteResult sturdy_routing(Router& router, std::vector<int> layout, int k) {
  Random ties(kEstimateSeed + static_cast<std::uint64_t>(k));
  return router.route(layout, false, &ties);
}

// The sturdy estimate from its routings, in routing order: their mean
// cost, and the fewest SWAPs among them.
RouteResult sturdy_mean(const std::vector<RouteResult>& routings) {
  RouteResult mean;
  mean.swaps = std::numeric_limits<int>::max();
  for (const RouteResult& r : routings) {
    mean.cost += r.cost;
    mean.swaps = std::min(mean.swaps, r.swaps);
  }
  mean.cost /= static_cast<double>(routings.size());
  return mean;
}

}  // namespace

RouteResult estimate_layout(const SearchChip& chip, const Circuit& circuit, std::vector<int> layout) {
  Router router(chip, circuit);
  std::vector<int> mapping = layout;
  std::vector<RouteResult> routings{estimate_pass(router, mapping)};   // the first sturdy routing
  for (int k = 1, count = sturdy_routings(circuit, routings.front().swaps); k < count; ++k)
    routings.push_back(sturdy_routing(router, layout, k));
  return sturdy_mean(routings);
}

namespace {

// One search: the phases in order, each a member function that works on
// what the phases before it left (the shortlist of finalists and the best
// candidate so far).  Each phase runs its trials on the pool; the driver,
// search_layout, checks between phases whether the search was stopped.
class LayoutSearch {
 public:
  LayoutSearch(const SearchChip& chip, const Circuit& circuit, const std::vector<int>& exact,
               const SearchOptions& options, TrialPool& pool, const std::atomic<bool>& stop)
      : chip_(chip),
        circuit_(circuit),
        exact_(exact),
        options_(options),
        effort_(options.effort),
        pool_(pool),
        stop_(stop),
        g_(interactions_of(circuit)),
        order_(matching_order(g_)),
        linear_(linear_order(g_)),
        hub_(star_hub(g_)),
        circuit_czs_(std::accumulate(circuit.weight.begin(), circuit.weight.end(), 0.0)),
        embed_budget_(static_cast<long>(std::max(1.0, effort_) *
                                        (kBudgets.embed_base + kBudgets.embed_per_qubit * static_cast<double>(circuit.qubits)))),
        routers_(static_cast<std::size_t>(pool.threads())) {}

  void candidates();
  void routing_trials();
  void refinement();
  void rerouting();
  void relocation();
  void final_comparison();
  SearchResult result();

 private:
  Candidate embedding(Router& router, Random& random, int t) const;
  Candidate along_cycles(Router& router) const;
  Candidate along_a_path(Router& router, Random& random, int t) const;
  Candidate routing_trial(int t, int rounds, const Candidate& seed_best) const;
  std::vector<std::pair<int, int>> refinement_moves() const;
  std::vector<const Candidate*> finalists(const std::vector<Candidate>& contenders) const;
  // The running thread's router, made on its first trial: a routing pass
  // starts afresh whatever the router routed before, and a search's many
  // short trials would otherwise spend much of their time making routers.
  Router& router() const {
    std::unique_ptr<Router>& kept = routers_[static_cast<std::size_t>(TrialPool::slot())];
    if (!kept) kept = std::make_unique<Router>(chip_, circuit_);
    return *kept;
  }

  const SearchChip& chip_;
  const Circuit& circuit_;
  const std::vector<int>& exact_;
  const SearchOptions& options_;
  const double effort_;
  TrialPool& pool_;
  const std::atomic<bool>& stop_;   // set when the search is to end
  const Interactions g_;
  const std::vector<int> order_;
  const std::vector<int> linear_;
  const int hub_;   // a star's hub, or -1
  const double circuit_czs_;   // the CZs of the circuit's two-qubit gates
  const long embed_budget_;
  Candidate exact_candidate_;
  Finalists shortlist_;
  Candidate best_;
  mutable std::vector<std::unique_ptr<Router>> routers_;   // per pool thread
};

// Phase one: the exact strategy's layout, perfect embeddings, paths, for a
// ring cycles, and for a star hub walks.  (A circuit without two-qubit gates embeds
// trivially: the embedding trials put its measured qubits on the best
// readouts.)
void LayoutSearch::candidates() {
  const int embed_trials = scaled(kBudgets.embed_trials, effort_, kBudgets.least_trials);
  const int path_trials = g_.max_degree == 0 ? 0 : scaled(kBudgets.path_trials, effort_, kBudgets.least_trials);
  // A ring, or a ring with a few chords: at most three partners each, and
  // the linear order's ends partners.
  const bool ring = linear_.size() >= 3 && g_.max_degree <= 3 &&
                    std::find(g_.partners[linear_.front()].begin(), g_.partners[linear_.front()].end(),
                              linear_.back()) != g_.partners[linear_.front()].end();
  const int cycle_trials = ring ? 1 : 0;
  const int star_trials = hub_ < 0 ? 0 : scaled(kBudgets.star_trials, effort_, kBudgets.least_trials);
  const int before_stars = 1 + embed_trials + path_trials + cycle_trials;
  const std::vector<Candidate> first =
      pool_.run_all(before_stars + star_trials, [&](int t) -> Candidate {
        Router& router = this->router();
        Random random(trial_seed(options_.seed, Stream::candidates, t));
        if (t == 0) return estimated(router, exact_, "exact");
        if (t <= embed_trials) return embedding(router, random, t);
        if (t >= before_stars) return estimated(router, hub_walk(chip_, g_, circuit_, hub_, random, t % 2 == 0 ? 1.0 : 0.0), "star");
        if (t > embed_trials + path_trials) return along_cycles(router);
        return along_a_path(router, random, t);
      });
  exact_candidate_ = first.front();
  shortlist_.offer_all(first);
  if (!shortlist_.empty()) best_ = shortlist_.best();
}

Candidate LayoutSearch::embedding(Router& router, Random& random, int t) const {
  Embedder embedder(chip_, g_, circuit_, order_, random, embed_budget_, t % 2 == 0);
  std::vector<int> layout = embedder.run();
  if (layout.empty()) return {};
  place_rest(chip_, circuit_, layout);
  polish_embedding(chip_, g_, circuit_, layout, kBudgets.polish_sweeps);
  return estimated(router, std::move(layout), "embedding");
}

// The ring laid along each short cycle in every way: which of its pairs
// spans the cycle's unused qubits (`open`), from which qubit of the cycle
// and in which direction, each arrangement estimated by the router (how the
// closing pair's SWAPs go decides), while the budget of one trial lasts.
Candidate LayoutSearch::along_cycles(Router& router) const {
  Candidate c;
  double arrangements =
      std::max(1.0, kBudgets.trial * effort_ / routing_work(circuit_, static_cast<int>(linear_.size())));
  std::vector<int> layout(static_cast<std::size_t>(g_.qubits));
  const long ring_size = static_cast<long>(linear_.size());
  for (const std::vector<int>& cycle : short_cycles(chip_, linear_.size(), kBudgets.most_cycles)) {
    const long length = static_cast<long>(cycle.size());
    for (long open = 0; open < ring_size; ++open)
      for (long start = 0; start < length; ++start)
        for (long direction : {1L, -1L}) {
          if (arrangements <= 0) return c;
          arrangements -= 1;
          std::fill(layout.begin(), layout.end(), -1);
          for (long i = 0; i < ring_size; ++i)
            layout[linear_[static_cast<std::size_t>((open + i) % ring_size)]] =
                cycle[static_cast<std::size_t>((start + direction * i + length) % length)];
          place_rest(chip_, circuit_, layout);
          keep_better(c, estimated(router, layout, "cycle"));
        }
  }
  return c;
}

Candidate LayoutSearch::along_a_path(Router& router, Random& random, int t) const {
  const double bias = t % 2 == 0 ? 1.0 : 0.0;
  std::vector<int> path = long_path(chip_, random, kBudgets.walks, linear_.size(), bias);
  if (path.size() < linear_.size()) path = extended_path(chip_, std::move(path), linear_.size(), random, bias);
  std::vector<int> layout = along_path(chip_, g_, circuit_, linear_, path);
  if (!layout.empty()) polish_embedding(chip_, g_, circuit_, layout, kBudgets.polish_sweeps);
  return estimated(router, std::move(layout), "path");
}

// Phase two: bidirectional routing trials from the best layout so far, the
// exact one and random regions, unless a layout needs no SWAP already.  The
// trials share a budget of routing work, and each has a budget of its own
// that bounds the search's wall time on many threads; large circuits get
// fewer trials of fewer rounds.
void LayoutSearch::routing_trials() {
  if (!best_.layout.empty() && best_.swaps == 0) return;
  const double pass_cost = routing_work(circuit_, best_.swaps);
  const double passes = kBudgets.routing * effort_ / pass_cost;
  const double trial_passes = kBudgets.trial * effort_ / pass_cost;
  const int rounds = std::clamp(static_cast<int>((trial_passes - 1) / 2), 1, kBudgets.rounds);
  // A circuit whose trial affords only one round gets at most wide_trials
  // of them: one each for the threads of a usual machine, rather than a
  // second wave that doubles the wall time for little.
  const int most_trials = scaled(rounds == 1 ? kBudgets.wide_trials : kBudgets.most_routing_trials, effort_);
  const int trials = std::max(1, static_cast<int>(std::min(passes / (2 * rounds + 1), static_cast<double>(most_trials))));
  const Candidate seed_best = best_;
  shortlist_.offer_all(pool_.run_all(trials, [&](int t) { return routing_trial(t, rounds, seed_best); }));
  if (!shortlist_.empty()) best_ = shortlist_.best();
}

Candidate LayoutSearch::routing_trial(int t, int rounds, const Candidate& seed_best) const {
  Router& router = this->router();
  Random random(trial_seed(options_.seed, Stream::routing, t));
  const char* source = "routing";
  // The best and the exact layouts come with phase one's estimates.
  if (t % 4 == 0 && !seed_best.layout.empty())
    return bidirectional(router, seed_best.layout, rounds, random, source, &seed_best);
  if (t % 4 == 1 && !exact_.empty()) return bidirectional(router, exact_, rounds, random, source, &exact_candidate_);
  std::vector<int> region = random_region(chip_, g_, circuit_, order_, random);
  // A trial of one round starts from a random region with its reverse
  // pass: the region's own estimate would cost a third of the trial's wall
  // time (the other trials' first passes come free) for a layout that is
  // hardly ever the best.
  if (rounds > 1) return bidirectional(router, std::move(region), rounds, random, source, nullptr);
  router.route(region, true, &random);
  return bidirectional(router, std::move(region), 0, random, source, nullptr);
}

// Phase three: steepest descent from the winner by the router's own
// estimate, while the budget affords a whole neighbourhood per step.  Every
// move of a step is estimated, the best wins (ties: the first move), and
// the step is taken if it lowers the estimate.
void LayoutSearch::refinement() {
  if (best_.layout.empty() || best_.swaps == 0) return;
  double passes = kBudgets.refine * effort_ / routing_work(circuit_, best_.swaps);
  for (;;) {
    const std::vector<std::pair<int, int>> moves = refinement_moves();
    if (moves.empty() || passes < static_cast<double>(moves.size())) break;
    passes -= static_cast<double>(moves.size());
    const Candidate& from = best_;
    Candidate next = best_of(pool_.run_all(static_cast<int>(moves.size()), [&](int m) -> Candidate {
      Router& router = this->router();
      std::vector<int> layout = from.layout;
      const auto [u, p] = moves[static_cast<std::size_t>(m)];
      const auto v = std::find(layout.begin(), layout.end(), p);
      if (v != layout.end()) *v = layout[u];
      layout[u] = p;
      return estimated(router, std::move(layout), "refined");
    }));
    // A stopped pool leaves trials unrun: the driver ends the search.
    if (stop_ || next.layout.empty() || !(next.estimate < best_.estimate)) break;
    best_ = std::move(next);
    if (best_.swaps == 0) break;
  }
}

// Phase four: rerouting walks (rerouting.hpp) from each finalist, on a
// circuit whose estimate routing dominates (its SWAPs carry at least
// rerouting_share of its CZs), each layout met estimated and offered; as
// many walks as the budget affords, at most walks_per_finalist each.  A
// sparse circuit, whose few SWAPs the other phases place well, skips it.
void LayoutSearch::rerouting() {
  if (best_.layout.empty() || !(kCzsPerSwap * best_.swaps >= kBudgets.rerouting_share * circuit_czs_)) return;
  shortlist_.offer(best_);
  const std::vector<Candidate> starts = shortlist_.all();
  const double pass_cost = routing_work(circuit_, best_.swaps);
  const double walk_cost = (2.0 * kBudgets.rerouting_rounds + 1) * pass_cost;
  const int walks = static_cast<int>(std::clamp(kBudgets.rerouting * effort_ / walk_cost, 1.0,
                                                static_cast<double>(kBudgets.walks_per_finalist * starts.size())));
  // A walk's passes run one after another: where the budget affords less
  // than one whole walk (a large circuit), the one walk has the rounds it
  // affords, at least one, so that it does not outlast the other phases.
  const int rounds = std::clamp(static_cast<int>((kBudgets.rerouting * effort_ / pass_cost - 1) / 2), 1,
                                kBudgets.rerouting_rounds);
  // Each walk and the estimate of the layout it met are one trial.  A
  // layout that cannot be routed (its pairs on two components of the chip)
  // is not offered.
  shortlist_.offer_all(pool_.run_all(walks, [&](int t) -> Candidate {
    Random random(trial_seed(options_.seed, Stream::rerouting, t));
    const Candidate& from = starts[static_cast<std::size_t>(t) % starts.size()];
    Router& router = this->router();
    Candidate c = estimated(router, rerouted_layout(router, from.final_mapping, rounds, random), "rerouted");
    if (!(c.estimate < kInf)) return {};
    return c;
  }));
  best_ = shortlist_.best();
}

// The moves of a refinement step: a logical qubit next to one of its two
// heaviest partners (trading places with what sits there).
std::vector<std::pair<int, int>> LayoutSearch::refinement_moves() const {
  std::vector<std::pair<int, int>> moves;
  for (int u = 0; u < g_.qubits; ++u) {
    std::vector<std::size_t> heavy(g_.partners[u].size());
    std::iota(heavy.begin(), heavy.end(), 0);
    std::stable_sort(heavy.begin(), heavy.end(),
                     [&](std::size_t x, std::size_t y) { return g_.weight[u][x] > g_.weight[u][y]; });
    if (heavy.size() > 2) heavy.resize(2);
    for (std::size_t h : heavy) {
      const int at = best_.layout[g_.partners[u][h]];
      for (std::size_t i = chip_.first[at]; i < chip_.first[at + 1]; ++i)
        if (chip_.flat[i] != best_.layout[u]) moves.emplace_back(u, chip_.flat[i]);
    }
  }
  return moves;
}

// Phase five: the finalists so far, each moved onto better qubits, as many
// as the relocation budget affords (a move costs a routing pass, the moved
// layout's estimate; its embedding search has a budget of its own).
void LayoutSearch::relocation() {
  shortlist_.offer(best_);
  if (shortlist_.empty()) return;
  std::vector<Candidate> starts = shortlist_.all();
  const double move_cost = routing_work(circuit_, best_.swaps);
  starts.resize(static_cast<std::size_t>(
      std::clamp(kBudgets.relocation * effort_ / move_cost, 1.0, static_cast<double>(starts.size()))));
  shortlist_.offer_all(pool_.run_all(static_cast<int>(starts.size()), [&](int t) -> Candidate {
    Router& router = this->router();
    Random random(trial_seed(options_.seed, Stream::relocation, t));
    return estimated(router, relocated(chip_, circuit_, starts[static_cast<std::size_t>(t)], random, embed_budget_),
                     "relocated");
  }));
  best_ = shortlist_.best();
}

// The finalists of the last comparison: the exact layout first (it wins a
// tie), then the shortlist's, as many as the final budget affords.
std::vector<const Candidate*> LayoutSearch::finalists(const std::vector<Candidate>& contenders) const {
  std::vector<const Candidate*> finalists;
  double work = 0.0;
  auto work_of = [&](const Candidate& c) { return sturdy_routings(circuit_, c.swaps) * routing_work(circuit_, c.swaps); };
  if (!exact_candidate_.layout.empty()) {
    finalists.push_back(&exact_candidate_);
    work += work_of(exact_candidate_);
  }
  for (const Candidate& c : contenders) {
    if (c.layout == exact_) continue;
    if (finalists.size() >= 2 && work + work_of(c) > kBudgets.final * effort_) break;
    finalists.push_back(&c);
    work += work_of(c);
  }
  return finalists;
}

// Phase six: the last word goes to sturdy estimates of the finalists.
// Each routing is a trial of its own, so that the comparison of a large
// circuit spreads over the threads; every trial fills its own slot.  The
// winner: the lowest sturdy cost, the exact layout on a tie, so that the
// search never ends worse than the exact strategy by its estimate.  (An
// extra charge per SWAP, which let a layout of fewer SWAPs win at a
// slightly higher cost, lost end to end: on real devices' error data,
// Qiskit's routing of the cheaper layout gave the better success
// probability on three circuits in four where the two picks differed.)
void LayoutSearch::final_comparison() {
  const std::vector<Candidate> contenders = shortlist_.all();
  const std::vector<const Candidate*> finalists = this->finalists(contenders);
  std::vector<std::pair<std::size_t, int>> routings;   // (finalist, k)
  for (std::size_t f = 0; f < finalists.size(); ++f)
    for (int k = 0, count = sturdy_routings(circuit_, finalists[f]->swaps); k < count; ++k) routings.emplace_back(f, k);
  std::vector<RouteResult> routed(routings.size());
  pool_.run_all(static_cast<int>(routings.size()), [&](int t) -> Candidate {
    const auto [f, k] = routings[static_cast<std::size_t>(t)];
    if (k == 0) {   // the first sturdy routing is the finalist's estimate
      routed[static_cast<std::size_t>(t)] = {finalists[f]->estimate, finalists[f]->swaps};
      return {};
    }
    Router& router = this->router();
    routed[static_cast<std::size_t>(t)] = sturdy_routing(router, finalists[f]->layout, k);
    return {};
  });
  if (stop_) return;
  RouteResult winner;
  const Candidate* chosen = nullptr;
  for (std::size_t f = 0, next = 0; f < finalists.size(); ++f) {
    std::vector<RouteResult> own;
    for (; next < routings.size() && routings[next].first == f; ++next) own.push_back(routed[next]);
    const RouteResult sturdy = sturdy_mean(own);
    if (chosen == nullptr || sturdy.cost < winner.cost) {
      winner = sturdy;
      chosen = finalists[f];
    }
  }
  if (chosen != nullptr) {
    best_ = *chosen;
    best_.estimate = winner.cost;
    best_.swaps = winner.swaps;
  }
}

SearchResult LayoutSearch::result() {
  // exact may be empty and nothing else fit: no layout.
  SearchResult result;
  result.physical = std::move(best_.layout);
  result.estimate = best_.estimate;
  result.swaps = best_.swaps;
  result.source = best_.source;
  return result;
}

}  // namespace

SearchResult search_layout(const SearchChip& chip, const Circuit& circuit, const std::vector<int>& exact,
                           const SearchOptions& options, bool (*poll)(void*), void* poll_state) {
  SearchResult result;
  if (circuit.qubits == 0 || circuit.qubits > chip.size) return result;
  // The pool's helpers start while the circuit's graph is worked out.
  std::atomic<bool> stop{false};
  TrialPool pool(options.threads, stop, poll, poll_state);
  LayoutSearch search(chip, circuit, exact, options, pool, stop);
  using Phase = void (LayoutSearch::*)();
  for (Phase phase : {&LayoutSearch::candidates, &LayoutSearch::routing_trials, &LayoutSearch::refinement,
                      &LayoutSearch::rerouting, &LayoutSearch::relocation, &LayoutSearch::final_comparison}) {
    (search.*phase)();
    if (stop) {
      result.interrupted = true;
      return result;
    }
  }
  return search.result();
}

}  // namespace velmora::search
