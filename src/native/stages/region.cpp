// Region search: greedy growth of connected regions, the exhaustive search
// for the best simple path, and the chain layout built on that path.

#include "stages/region.hpp"

#include "stages/assign.hpp"
#include "stages/circuit.hpp"
#include "chip/native_chip.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <functional>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <utility>

namespace velmora {
namespace {

PyRef new_int(long long v) { return own(PyLong_FromLongLong(v)); }

// A Python int as a long long, saturated: callers compare it with lengths
// that are far inside the range, so a saturated value compares alike.
long long saturated(PyObject* value) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (v == -1 && overflow == 0) check_error();
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return LLONG_MIN;
  return v;
}

// Per-qubit tables indexed by the chip's dense qubit numbers.  Neighbour
// lists can name qubits never seen before, so every table is widened to the
// chip's current count after each chip call that interns qubits.
template <class T>
void widen(std::vector<T>& table, const Chip& chip) {
  const auto n = static_cast<std::size_t>(chip.count());
  if (table.size() < n) table.resize(n);
}

// ---------------------------------------------------------------------------
// Greedy growth.

class Growth {
 public:
  Growth(Chip& chip, Qubit seed) : chip_(chip), sub_{seed} {
    if (chip.observable()) mirror_ = own(PySet_New(nullptr));
    fit();
    in_sub_[static_cast<std::size_t>(seed)] = 1;
    // The seed's neighbours form the first frontier as yielded, without a
    // test against the region.
    for (Qubit nb : neighbours(seed, nbs_)) enter(nb);
  }

  // One growth step per iteration while `wants_more(len(sub))` holds and the
  // frontier is not empty; `stretched()` is asked at every step, after the
  // new frontier qubits are scored.
  template <class WantsMore, class Stretched>
  std::vector<Qubit> run(WantsMore wants_more, Stretched stretched) {
    while (wants_more(sub_.size()) && !frontier_.empty()) {
      score_newcomers();
      const bool penalised = stretched();
      frontier_order();
      const Qubit best = penalised ? best_stretched() : best_quality();
      select(best);
    }
    return std::move(sub_);
  }

 private:
  void fit() {
    widen(in_sub_, chip_);
    widen(in_frontier_, chip_);
    widen(score_, chip_);
  }

  // chip.ag.neighbors(q): the chip's own list when it has one (its qubits
  // are already interned), else the qubits yielded into `buffer`.
  const std::vector<Qubit>& neighbours(Qubit q, std::vector<Qubit>& buffer) {
    if (const std::vector<Qubit>* listed = chip_.neighbor_list(q)) return *listed;
    chip_.neighbors(q, buffer);
    fit();
    return buffer;
  }

  // frontier.add(nb); a qubit that is new to the frontier waits to be scored.
  void enter(Qubit nb) {
    auto i = static_cast<std::size_t>(nb);
    if (in_frontier_[i]) return;
    in_frontier_[i] = 1;
    unscored_.push_back(nb);
    frontier_.push_back(nb);
    if (mirror_) check(PySet_Add(mirror_.get(), chip_.qubit(nb)));
  }

  // Each qubit is scored once, at the start of the first step that finds it
  // in the frontier, in the order in which the qubits entered it.
  void score_newcomers() {
    PyRef answer;
    for (Qubit q : unscored_) {
      const auto i = static_cast<std::size_t>(q);
      score_[i] = chip_.qubit_score(q, answer);
      // Only a NaN's identity can matter to a comparison of keys.
      if (std::isnan(score_[i])) {
        if (nan_answer_.size() <= i) nan_answer_.resize(i + 1);
        nan_answer_[i] = std::move(answer);
      }
    }
    unscored_.clear();
  }

  // The order in which max() meets the frontier qubits.  The choice itself
  // depends on that order only through NaN scores, but a chip that observes
  // its calls sees the stretched penalty's neighbour calls in it, so such a
  // chip gets the iteration order of a real set kept like the frontier.
  void frontier_order() {
    order_.clear();
    if (!mirror_) {
      order_ = frontier_;
      return;
    }
    PyRef it = own(PyObject_GetIter(mirror_.get()));
    while (PyRef item = PyRef::steal(PyIter_Next(it.get())))
      order_.push_back(chip_.intern(item.get()));
    check_error();
  }

  double score(Qubit q) const { return score_[static_cast<std::size_t>(q)]; }

  // Whether the host's tuple comparison takes the scores of a and b as
  // equal and goes on to the next component: equal numbers, or one NaN
  // object answered for both.
  bool same_score(Qubit a, Qubit b) const {
    if (score(a) == score(b)) return true;
    const auto ia = static_cast<std::size_t>(a), ib = static_cast<std::size_t>(b);
    if (ia >= nan_answer_.size() || ib >= nan_answer_.size()) return false;
    return nan_answer_[ia] && nan_answer_[ia].get() == nan_answer_[ib].get();
  }

  // (score[a], a) > (score[b], b), tuple-wise as the host compares.
  bool quality_greater(Qubit a, Qubit b) {
    if (same_score(a, b)) return chip_.greater(a, b);
    return score(a) > score(b);
  }

  Qubit best_quality() {
    Qubit best = order_.front();
    for (std::size_t i = 1; i < order_.size(); ++i)
      if (quality_greater(order_[i], best)) best = order_[i];
    return best;
  }

  // How many of the qubits chip.ag.neighbors(q) yields are in the region.
  long selected_neighbours(Qubit q) {
    long k = 0;
    for (Qubit x : neighbours(q, penalty_nbs_)) k += in_sub_[static_cast<std::size_t>(x)];
    return k;
  }

  // Keys (score, -k, q), each computed as max() reaches its qubit.
  Qubit best_stretched() {
    Qubit best = order_.front();
    long best_k = selected_neighbours(best);
    for (std::size_t i = 1; i < order_.size(); ++i) {
      const Qubit q = order_[i];
      const long k = selected_neighbours(q);
      bool greater;
      if (!same_score(q, best)) {
        greater = score(q) > score(best);
      } else if (k != best_k) {
        greater = -k > -best_k;
      } else {
        greater = chip_.greater(q, best);
      }
      if (greater) {
        best = q;
        best_k = k;
      }
    }
    return best;
  }

  void select(Qubit best) {
    sub_.push_back(best);
    in_sub_[static_cast<std::size_t>(best)] = 1;
    in_frontier_[static_cast<std::size_t>(best)] = 0;
    frontier_.erase(std::find(frontier_.begin(), frontier_.end(), best));
    if (mirror_) check(PySet_Discard(mirror_.get(), chip_.qubit(best)));
    for (Qubit nb : neighbours(best, nbs_))
      if (!in_sub_[static_cast<std::size_t>(nb)]) enter(nb);
  }

  Chip& chip_;
  std::vector<Qubit> sub_;
  std::vector<Qubit> frontier_;   // in order of entry
  PyRef mirror_;                  // the frontier as a host set, for its order
  std::vector<Qubit> unscored_;
  std::vector<Qubit> order_;
  std::vector<Qubit> nbs_, penalty_nbs_;
  std::vector<char> in_sub_, in_frontier_;
  std::vector<double> score_;
  std::vector<PyRef> nan_answer_;  // the answer object of each NaN score
};

// ---------------------------------------------------------------------------
// Path search.

// The path length that completes a path, `len(path) == length` as the host
// decides it.  Ints and floats are settled up front; any other object is
// asked once per path length.
class PathTarget {
 public:
  explicit PathTarget(Logical length) : exact_(length) {}

  explicit PathTarget(PyObject* length) {
    if (PyLong_CheckExact(length) || PyBool_Check(length)) {
      exact_ = saturated(length);
    } else if (PyFloat_CheckExact(length)) {
      const double v = PyFloat_AS_DOUBLE(length);
      // Path lengths are at least 1, so -1 never matches.
      exact_ = (v >= 1 && v < 9.0e18 && v == std::floor(v)) ? static_cast<Logical>(v) : -1;
    } else {
      object_ = length;
    }
  }

  // The length as a plain number, or -1 when an object decides it.
  Logical exact() const { return object_ == nullptr ? exact_ : -1; }

  bool complete(std::size_t m) {
    if (object_ == nullptr) return static_cast<Logical>(m) == exact_;
    if (memo_.empty()) memo_.push_back(0);  // no path is empty
    while (memo_.size() <= m) {
      PyRef size = new_int(static_cast<long long>(memo_.size()));
      const int equal = check(PyObject_RichCompareBool(size.get(), object_, Py_EQ));
      memo_.push_back(static_cast<char>(equal));
    }
    return memo_[m] != 0;
  }

 private:
  Logical exact_ = -1;
  PyObject* object_ = nullptr;
  std::vector<char> memo_;
};

// The number of start qubits kept from `n` ranked ones by a TopK bound.
Py_ssize_t seed_count(TopK top_k, Py_ssize_t n) {
  if (top_k.all) return n;
  Py_ssize_t end = top_k.end;
  if (end < 0) end = std::max<Py_ssize_t>(end + n, 0);
  return std::min(end, n);
}

// ranked[:top_k] for an arbitrary top_k object, by the host's slice rules
// (and its TypeError for a bound that is not an index).
Py_ssize_t seed_count(PyObject* top_k, Py_ssize_t n) {
  PyRef slice = own(PySlice_New(nullptr, top_k, nullptr));
  Py_ssize_t start = 0, stop = 0, step = 0;
  check(PySlice_Unpack(slice.get(), &start, &stop, &step));
  return PySlice_AdjustIndices(n, &start, &stop, step);
}

// Depth-first enumeration of the simple paths from each start qubit, in the
// order of a last-in-first-out stack that pushes all unvisited neighbours of
// a qubit at once: neighbours are tried from the last one yielded to the
// first, and a qubit's neighbours are asked each time a path ending in it is
// extended.  The path and its visited marks live in one buffer each, and the
// neighbour lists in one reused buffer per depth, so the enumeration itself
// allocates nothing per path.
class PathSearch {
 public:
  PathSearch(Chip& chip, PathTarget& target) : chip_(chip), target_(target) {}

  // The start qubits: nodes() ranked by qubit_score, highest first, stably;
  // every ranked qubit's score is kept for the path sums.
  std::vector<Qubit> ranked_nodes() {
    std::vector<Qubit> nodes;
    chip_.nodes(nodes);
    fit();
    std::vector<double> keys;
    keys.reserve(nodes.size());
    for (Qubit q : nodes) {
      const double s = chip_.qubit_score(q);
      score_[static_cast<std::size_t>(q)] = s;
      known_[static_cast<std::size_t>(q)] = 1;
      keys.push_back(s);
    }
    std::vector<Qubit> ranked;
    ranked.reserve(nodes.size());
    for (std::size_t i : sort_descending(keys)) ranked.push_back(nodes[i]);
    return ranked;
  }

  void search_from(Qubit start) {
    fit();
    path_.assign(1, start);
    sums_.clear();
    push_sum(start);
    visited_[static_cast<std::size_t>(start)] = 1;
    if (target_.complete(1)) {
      finish_path();
    } else {
      expand(0, start);
      descend();
    }
    visited_[static_cast<std::size_t>(start)] = 0;
  }

  std::optional<std::vector<Qubit>> result() {
    if (!found_) return std::nullopt;
    return std::move(best_path_);
  }

 private:
  struct Level {
    std::vector<Qubit> nbs;
    std::size_t next = 0;  // nbs[0 .. next-1] are still to be tried
  };

  // Levels 0 .. depth-1 hold the neighbour lists of path_[0 .. depth-1]; a
  // level's next neighbour is taken from the back.  When a level runs out,
  // its qubit leaves the path (the start qubit is left to the caller).
  void descend() {
    std::size_t depth = 1;
    while (depth > 0) {
      Level& level = levels_[depth - 1];
      if (level.next == 0) {
        --depth;
        if (depth > 0) {
          visited_[static_cast<std::size_t>(path_.back())] = 0;
          path_.pop_back();
          sums_.pop_back();
        }
        continue;
      }
      const Qubit nb = level.nbs[--level.next];
      if (visited_[static_cast<std::size_t>(nb)]) continue;
      visited_[static_cast<std::size_t>(nb)] = 1;
      path_.push_back(nb);
      push_sum(nb);
      if (target_.complete(path_.size())) {
        finish_path();
        visited_[static_cast<std::size_t>(nb)] = 0;
        path_.pop_back();
        sums_.pop_back();
        continue;
      }
      expand(depth, nb);
      ++depth;
    }
  }

  void fit() {
    const auto n = static_cast<std::size_t>(chip_.count());
    if (n <= visited_.size()) return;
    visited_.resize(n);
    known_.resize(n);
    score_.resize(n);
  }

  void expand(std::size_t depth, Qubit cur) {
    if (levels_.size() <= depth) levels_.resize(depth + 1);
    chip_.neighbors(cur, levels_[depth].nbs);
    levels_[depth].next = levels_[depth].nbs.size();
    fit();
  }

  // The running sum of the path up to q, which adds the same scores in the
  // same order as summing the path from 0; left open (NaN) from the first
  // qubit whose score is not known yet.
  void push_sum(Qubit q) {
    const auto i = static_cast<std::size_t>(q);
    const double before = sums_.empty() ? 0.0 : sums_.back();
    sums_.push_back(known_[i] && !std::isnan(before) ? before + score_[i] : kOpen);
  }

  // The path score: the scores added from 0 in path order; a qubit that the
  // ranking did not see is scored when a complete path first needs it.
  void finish_path() {
    double s = sums_.back();
    if (std::isnan(s)) s = sum_and_score_path();
    if (s > best_sum_) {
      best_sum_ = s;
      best_path_ = path_;
      found_ = true;
    }
  }

  double sum_and_score_path() {
    double s = 0.0;
    for (Qubit q : path_) {
      const auto i = static_cast<std::size_t>(q);
      if (!known_[i]) {
        score_[i] = chip_.qubit_score(q);
        known_[i] = 1;
      }
      s = s + score_[i];
    }
    return s;
  }

  Chip& chip_;
  PathTarget& target_;
  std::vector<Qubit> path_;
  static constexpr double kOpen = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sums_;  // per path position: push_sum()
  std::vector<Level> levels_;
  std::vector<char> visited_, known_;
  std::vector<double> score_;
  std::vector<Qubit> best_path_;
  double best_sum_ = -std::numeric_limits<double>::infinity();
  bool found_ = false;
};

// The same enumeration on a native chip, whose members run no Python code:
// it walks the chip's own neighbour and score tables with the GIL released.
// Each partial path carries its running sum, which adds the same scores in
// the same order as summing the complete path from its start.
//
// Branches that cannot reach the best sum found so far are cut: a partial
// path r qubits short of `length` can gain at most the sum of the r highest
// scores; at most the best score among the neighbours of its last qubit
// plus the r-1 highest scores; and at most the best walk of r qubits from
// a neighbour of its last qubit (for long paths, of the chip's longest
// walk rows, plus the highest scores for the rest).  The cut keeps a margin
// far above any rounding of these sums, so it drops only paths that could
// not have replaced the best path, which takes a strictly greater sum; the
// first best path stays the result.
class NativePathSearch {
  struct Frame {
    Qubit q;
    std::size_t next;  // neighbours first_[q] .. next-1 are still to be tried
  };

 public:
  // Working tables, kept from one search to the next on a thread: a search
  // runs no Python code, so none starts on its thread while one runs.
  struct Scratch {
    std::vector<char> visited;
    std::vector<Qubit> path;
    std::vector<double> sum;
    std::vector<Frame> frames;
    std::vector<double> top;
  };

  // Borrows the scratch tables' storage for its lifetime.
  NativePathSearch(const ChipCore& core, std::size_t length, Scratch& scratch)
      : first_(core.first), adjacency_(core.flat), score_(core.scores),
        walk_best_(core.walk_best),
        walk_rows_(core.walk_rows), max_degree_(core.max_degree), length_(length),
        scratch_(scratch) {
    swap_scratch();
    bound_from_scores(core);
  }
  ~NativePathSearch() { swap_scratch(); }
  NativePathSearch(const NativePathSearch&) = delete;
  NativePathSearch& operator=(const NativePathSearch&) = delete;

  // Searches from each start qubit in turn; false when a signal handler
  // raised (its exception is set).  A search bounded by some thirty thousand
  // steps is over before the GIL would come back to it when other threads
  // want the GIL too, so it keeps the GIL.
  bool run(std::span<const Qubit> seeds) {
    visited_.assign(score_.size(), 0);
    path_.resize(length_);
    sum_.resize(length_);
    frames_.resize(length_);
    std::optional<GilReleased> released;
    if (may_walk(seeds.size()) > kStepsWithGil) released.emplace();
    for (Qubit start : seeds) {
      if (!search_from(start, released ? &*released : nullptr)) return false;
    }
    return true;
  }

  std::optional<std::vector<Qubit>> result() {
    if (!found_) return std::nullopt;
    return std::move(best_path_);
  }

 private:
  static constexpr double kStepsWithGil = 32768;

  void swap_scratch() {
    visited_.swap(scratch_.visited);
    path_.swap(scratch_.path);
    sum_.swap(scratch_.sum);
    frames_.swap(scratch_.frames);
    top_.swap(scratch_.top);
  }

  // The most steps a search from `seeds` start qubits can take.
  double may_walk(std::size_t seeds) const {
    double steps = static_cast<double>(seeds);
    for (std::size_t k = 1; k < length_ && steps <= kStepsWithGil; ++k)
      steps *= static_cast<double>(max_degree_);
    return steps;
  }

  // top_[r]: the sum of the r highest scores.
  void bound_from_scores(const ChipCore& core) {
    const double largest = core.largest_score;
    prune_ = std::isfinite(largest) && length_ <= core.ranked.size();
    if (!prune_) return;
    top_.assign(length_ + 1, 0.0);
    for (std::size_t r = 1; r <= length_; ++r)
      top_[r] = top_[r - 1] + score_[static_cast<std::size_t>(core.ranked[r - 1])];
    margin_ = 1e-9 * (1.0 + static_cast<double>(length_) * largest);
  }

  // Whether a partial path ending in `last` with sum `s`, `r` >= 1 qubits
  // short, may still beat the best.
  bool promising(double s, std::size_t r, Qubit last) const {
    if (!prune_ || !found_) return true;
    // A search runs on a chip of at least `length` qubits, so the walk
    // table has a first row (the best neighbour scores).
    const auto at = static_cast<std::size_t>(last);
    const double next = walk_best_[at];
    const std::size_t walked = std::min(r, walk_rows_);
    const double walk = walk_best_[(walked - 1) * score_.size() + at] + top_[r - walked];
    const double gain = std::min({top_[r], next + top_[r - 1], walk});
    return !(s + gain + margin_ < best_sum_);
  }

  void consider(std::size_t last, double s) {
    if (s > best_sum_) {
      best_sum_ = s;
      best_path_.assign(path_.begin(), path_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      found_ = true;
    }
  }

  // `released`: the GIL's release, checked now and then for signals; null
  // when the search keeps the GIL.
  bool search_from(Qubit start, GilReleased* released) {
    const auto at = [](Qubit q) { return static_cast<std::size_t>(q); };
    path_[0] = start;
    sum_[0] = 0.0 + score_[at(start)];
    if (length_ == 1) {
      consider(0, sum_[0]);
      return true;
    }
    if (!promising(sum_[0], length_ - 1, start)) return true;
    visited_[at(start)] = 1;
    frames_[0] = {start, first_[at(start) + 1]};
    std::size_t depth = 1;  // qubits on the path
    std::uint32_t steps = 0;
    while (depth > 0) {
      Frame& frame = frames_[depth - 1];
      if (frame.next == first_[at(frame.q)]) {
        visited_[at(frame.q)] = 0;
        --depth;
        continue;
      }
      const Qubit nb = adjacency_[--frame.next];
      if (visited_[at(nb)]) continue;
      const double s = sum_[depth - 1] + score_[at(nb)];
      path_[depth] = nb;
      if (depth + 1 == length_) {
        consider(depth, s);
      } else if (promising(s, length_ - depth - 1, nb)) {
        sum_[depth] = s;
        visited_[at(nb)] = 1;
        frames_[depth] = {nb, first_[at(nb) + 1]};
        ++depth;
      }
      if (++steps == 0x10000) {
        steps = 0;
        if (released != nullptr && released->signals_pending()) return false;
      }
    }
    return true;
  }

  const std::vector<std::size_t>& first_;
  const std::vector<int>& adjacency_;
  const std::vector<double>& score_;
  const std::vector<double>& walk_best_;
  std::size_t walk_rows_;
  std::size_t max_degree_;
  std::size_t length_;
  Scratch& scratch_;
  std::vector<char> visited_;
  std::vector<Qubit> path_;
  std::vector<double> sum_;
  std::vector<Frame> frames_;
  std::vector<double> top_;
  double margin_ = 0.0;
  bool prune_ = false;
  std::vector<Qubit> best_path_;
  double best_sum_ = -std::numeric_limits<double>::infinity();
  bool found_ = false;
};

// `length > _MAX_EXHAUSTIVE_PATH` with the cap read from the namespace now.
bool above_cap(const ModuleNamespace& ns, PyObject* length) {
  PyRef cap = ns.global(ns.names().max_path);
  return check(PyObject_RichCompareBool(length, cap.get(), Py_GT)) == 1;
}

template <class SeedCount>
std::optional<std::vector<Qubit>> best_path(Chip& chip, PathTarget& target, SeedCount count) {
  const Logical length = target.exact();
  const ChipCore* core = chip.native_tables();
  if (core != nullptr && length >= 1 && length <= core->size()) {
    // The ranking of a native chip is one of its tables.
    const auto seeds = static_cast<std::size_t>(count(static_cast<Py_ssize_t>(core->ranked.size())));
    static thread_local NativePathSearch::Scratch scratch;
    NativePathSearch native(*core, static_cast<std::size_t>(length), scratch);
    if (!native.run(std::span<const Qubit>(core->ranked.data(), seeds))) throw PythonError{};
    return native.result();
  }
  PathSearch search(chip, target);
  std::vector<Qubit> seeds = search.ranked_nodes();
  seeds.resize(static_cast<std::size_t>(count(static_cast<Py_ssize_t>(seeds.size()))));
  for (Qubit start : seeds) search.search_from(start);
  return search.result();
}

// ---------------------------------------------------------------------------
// Chain layout.

// The walk of the chain order: from the lower-numbered of the two
// single-partner qubits, always to the first partner not yet walked, in the
// order `partners_of(q)` gives; nothing when it gets stuck before n qubits.
template <class PartnersOf>
std::optional<std::vector<Logical>> walk_chain(const std::vector<Logical>& endpoints, Logical n,
                                               PartnersOf partners_of) {
  if (endpoints.size() != 2) return std::nullopt;
  std::vector<Logical> order{endpoints[0]};
  std::vector<char> on_walk(static_cast<std::size_t>(n), 0);
  on_walk[static_cast<std::size_t>(endpoints[0])] = 1;
  while (static_cast<Logical>(order.size()) < n) {
    const Logical next = partners_of(order.back(), on_walk);
    if (next < 0) return std::nullopt;
    on_walk[static_cast<std::size_t>(next)] = 1;
    order.push_back(next);
  }
  return order;
}

// The chain order with the partner sets as host sets filled as Python fills
// them, since the walk follows their iteration order.
std::optional<std::vector<Logical>> chain_order_by_sets(const Interactions& interactions,
                                                        Logical n) {
  std::map<Logical, PyRef> partners;  // the qubits with at least one partner
  auto add = [&](Logical q, Logical partner) {
    if (q < 0 || q >= n) raise_key_error(q);
    PyRef& set = partners[q];
    if (!set) set = own(PySet_New(nullptr));
    PyRef item = new_int(partner);
    check(PySet_Add(set.get(), item.get()));
  };
  for (const Interaction& p : interactions.pairs) {
    add(p.qa, p.qb);
    add(p.qb, p.qa);
  }
  std::vector<Logical> endpoints;
  for (const auto& [q, set] : partners)
    if (PySet_GET_SIZE(set.get()) == 1) endpoints.push_back(q);
  // Only qubits with partners can be reached, so a longer walk gets stuck.
  if (endpoints.size() == 2 && static_cast<std::size_t>(n) > partners.size()) return std::nullopt;
  return walk_chain(endpoints, n, [&](Logical cur, const std::vector<char>& on_walk) {
    PyRef it = own(PyObject_GetIter(partners[cur].get()));
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      const Logical nb = PyLong_AsLongLong(item.get());
      if (!on_walk[static_cast<std::size_t>(nb)]) return nb;
    }
    check_error();
    return Logical{-1};
  });
}

// The logical qubits in chain order, or nothing when the interaction graph
// is no such chain through all n qubits.  While no qubit has more than two
// partners, a qubit on the walk has at most one partner not yet walked (the
// other is the one it was reached from), so the order of its partners plays
// no part and they are kept natively; otherwise the host's set order
// decides.
std::optional<std::vector<Logical>> chain_order(const Interactions& interactions, Logical n) {
  struct Partners {
    Logical q[2];
    int size = 0;
  };
  std::vector<Partners> partners(static_cast<std::size_t>(std::max<Logical>(n, 0)));
  auto add = [&](Logical q, Logical partner) {
    if (q < 0 || q >= n) raise_key_error(q);
    Partners& mine = partners[static_cast<std::size_t>(q)];
    for (int k = 0; k < mine.size; ++k)
      if (mine.q[k] == partner) return true;
    if (mine.size == 2) return false;
    mine.q[mine.size++] = partner;
    return true;
  };
  for (const Interaction& p : interactions.pairs) {
    if (!add(p.qa, p.qb) || !add(p.qb, p.qa)) return chain_order_by_sets(interactions, n);
  }
  std::vector<Logical> endpoints;
  for (Logical q = 0; q < n; ++q)
    if (partners[static_cast<std::size_t>(q)].size == 1) endpoints.push_back(q);
  return walk_chain(endpoints, n, [&](Logical cur, const std::vector<char>& on_walk) {
    const Partners& mine = partners[static_cast<std::size_t>(cur)];
    for (int k = 0; k < mine.size; ++k)
      if (!on_walk[static_cast<std::size_t>(mine.q[k])]) return mine.q[k];
    return Logical{-1};
  });
}

// _find_best_path(chip, n) through the namespace; a rebound function's path
// is read as phy_path[i] for i in range(n).
std::optional<std::vector<Qubit>> call_find_best_path(const ModuleNamespace& ns, Chip& chip, Logical n) {
  PyRef fn = ns.rebound(Fn::find_best_path);
  if (!fn) return find_best_path(ns, chip, n, TopK{});
  PyRef length = new_int(n);
  PyObject* args[] = {chip.object(), length.get()};
  PyRef result = ModuleNamespace::call(fn.get(), args);
  if (result.get() == Py_None) return std::nullopt;
  std::vector<Qubit> path;
  for (Logical i = 0; i < n; ++i) {
    PyRef index = new_int(i);
    PyRef item = own(PyObject_GetItem(result.get(), index.get()));
    path.push_back(chip.intern(item.get()));
  }
  return path;
}

// The chain laid on the best path: log_order[i] on phy_path[i], inserted in
// chain order.
std::optional<Layout> chain_placement(const ModuleNamespace& ns, Chip& chip,
                                      const Interactions& interactions, Logical n) {
  std::optional<std::vector<Logical>> order = chain_order(interactions, n);
  if (!order) return std::nullopt;
  std::optional<std::vector<Qubit>> path = call_find_best_path(ns, chip, n);
  if (!path) return std::nullopt;
  Layout layout;
  layout.logical = std::move(*order);
  layout.physical = std::move(*path);
  layout.native = true;
  return layout;
}

PyRef none_pair() { return own(PyTuple_Pack(2, Py_None, Py_None)); }

}  // namespace

// Growth on a native chip's tables.  Every selection key, (score, q) or
// (score, -k, q), ends in the qubit itself, so the greatest key belongs to
// one qubit whatever order the frontier is met in; scores are never NaN in
// a native chip and compare as numbers, and qubits compare by their ids.  k,
// a frontier qubit's number of neighbours in the region, is counted as
// qubits join (the chip's neighbour lists are symmetric).
class RegionGrower::OnTables {
 public:
  explicit OnTables(const ChipCore& core)
      : core_(core), state_(core.ids.size(), kOutside), joined_(core.ids.size(), 0) {}

  std::vector<Qubit> grow(Qubit seed, Logical size, bool stretched) {
    for (Qubit q : touched_) {
      state_[at(q)] = kOutside;
      joined_[at(q)] = 0;
    }
    touched_.clear();
    frontier_.clear();
    std::vector<Qubit> sub{seed};
    join(seed);
    while (static_cast<Logical>(sub.size()) < size && !frontier_.empty()) {
      const std::size_t best = stretched ? best_stretched() : best_quality();
      const Qubit q = frontier_[best];
      frontier_[best] = frontier_.back();
      frontier_.pop_back();
      sub.push_back(q);
      join(q);
    }
    return sub;
  }

 private:
  enum State : char { kOutside, kFrontier, kRegion };

  static std::size_t at(Qubit q) { return static_cast<std::size_t>(q); }
  double score(Qubit q) const { return core_.scores[at(q)]; }
  long long id(Qubit q) const { return core_.ids[at(q)]; }

  // q joins the region; its neighbours outside it join the frontier.
  void join(Qubit q) {
    if (state_[at(q)] == kOutside) touched_.push_back(q);
    state_[at(q)] = kRegion;
    for (std::size_t i = core_.first[at(q)]; i < core_.first[at(q) + 1]; ++i) {
      const Qubit nb = core_.flat[i];
      ++joined_[at(nb)];
      if (state_[at(nb)] == kOutside) {
        state_[at(nb)] = kFrontier;
        touched_.push_back(nb);
        frontier_.push_back(nb);
      }
    }
  }

  std::size_t best_quality() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < frontier_.size(); ++i) {
      const Qubit q = frontier_[i], b = frontier_[best];
      if (score(q) > score(b) || (score(q) == score(b) && id(q) > id(b))) best = i;
    }
    return best;
  }

  std::size_t best_stretched() const {
    std::size_t best = 0;
    for (std::size_t i = 1; i < frontier_.size(); ++i) {
      const Qubit q = frontier_[i], b = frontier_[best];
      if (score(q) != score(b)) {
        if (score(q) > score(b)) best = i;
      } else if (joined_[at(q)] != joined_[at(b)]) {
        if (joined_[at(q)] < joined_[at(b)]) best = i;
      } else if (id(q) > id(b)) {
        best = i;
      }
    }
    return best;
  }

  const ChipCore& core_;
  std::vector<State> state_;
  std::vector<int> joined_;     // per qubit: its neighbours in the region
  std::vector<Qubit> touched_;  // qubits whose state_ or joined_ changed
  std::vector<Qubit> frontier_;
};

RegionGrower::RegionGrower(Chip& chip) : chip_(chip) {
  if (const ChipCore* core = chip.native_tables()) tables_ = std::make_unique<OnTables>(*core);
}

RegionGrower::~RegionGrower() = default;

std::vector<Qubit> RegionGrower::grow(Qubit seed, Logical size, bool stretched) {
  if (tables_ && chip_.tables_for(std::span<const Qubit>(&seed, 1)))
    return tables_->grow(seed, size, stretched);
  Growth growth(chip_, seed);
  return growth.run([size](std::size_t len) { return static_cast<Logical>(len) < size; },
                    [stretched] { return stretched; });
}

Subgraph call_grow_connected_subgraph(const ModuleNamespace& ns, RegionGrower& grower, Qubit seed,
                                      Logical size, bool stretched) {
  Chip& chip = grower.chip();
  Subgraph sub;
  PyRef fn = ns.rebound(Fn::grow_connected_subgraph);
  if (!fn) {
    sub.qubits = grower.grow(seed, size, stretched);
    return sub;
  }
  PyRef wanted = new_int(size);
  PyObject* args[] = {chip.object(), chip.qubit(seed), wanted.get(),
                      stretched ? Py_True : Py_False};
  sub.object = ModuleNamespace::call(fn.get(), args, ns.names().kw_stretched);
  const Py_ssize_t len = PyObject_Size(sub.object.get());
  if (len < 0) throw PythonError{};
  for (Py_ssize_t i = 0; i < len; ++i) {
    PyRef index = own(PyLong_FromSsize_t(i));
    PyRef item = own(PyObject_GetItem(sub.object.get(), index.get()));
    sub.qubits.push_back(chip.intern(item.get()));
  }
  return sub;
}

std::optional<std::vector<Qubit>> find_best_path(const ModuleNamespace& ns, Chip& chip,
                                                 Logical length, TopK top_k) {
  PyRef length_object = new_int(length);
  if (above_cap(ns, length_object.get())) return std::nullopt;
  PathTarget target(length);
  return best_path(chip, target, [top_k](Py_ssize_t n) { return seed_count(top_k, n); });
}

Scored chain_layout(const ModuleNamespace& ns, Chip& chip, const Interactions& interactions,
                    Logical n) {
  Scored out;
  std::optional<Layout> layout = chain_placement(ns, chip, interactions, n);
  if (!layout) return out;
  Scored evaluated = call_eval_layout(ns, chip, *layout, interactions);
  out.found = true;
  out.score = evaluated.score;
  out.score_object = std::move(evaluated.score_object);
  out.layout = std::move(*layout);
  return out;
}

Scored call_chain_layout(const ModuleNamespace& ns, Chip& chip, const Interactions& interactions,
                         Logical n) {
  PyRef fn = ns.rebound(Fn::chain_layout);
  if (!fn) return chain_layout(ns, chip, interactions, n);
  PyRef count = new_int(n);
  PyObject* args[] = {chip.object(), interactions.counter(), count.get()};
  PyRef result = ModuleNamespace::call(fn.get(), args);
  Two two = unpack_two(result.get());
  // The caller tests only whether the score is None and reads the layout by
  // subscription, so neither is converted here.
  Scored out;
  out.found = two.first.get() != Py_None;
  out.score_object = std::move(two.first);
  out.layout.object = std::move(two.second);
  return out;
}

PyRef py_grow_connected_subgraph(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  const Qubit seed = chip->intern(args[1]);
  PyObject* size = args[2];
  PyObject* stretched = args[3];

  if ((PyLong_CheckExact(size) || PyBool_Check(size)) && PyBool_Check(stretched)) {
    RegionGrower grower(*chip);
    return qubit_list(*chip, grower.grow(seed, saturated(size), stretched == Py_True));
  }
  // Otherwise `stretched` is asked for its truth at every step.
  Growth growth(*chip, seed);
  std::vector<Qubit> sub;
  auto truth = [stretched] { return check(PyObject_IsTrue(stretched)) == 1; };
  if (PyLong_CheckExact(size) || PyBool_Check(size)) {
    const long long wanted = saturated(size);
    sub = growth.run([wanted](std::size_t len) { return static_cast<long long>(len) < wanted; },
                     truth);
  } else {
    // len(sub) < size with whatever comparison the object brings.
    sub = growth.run(
        [size](std::size_t len) {
          PyRef have = new_int(static_cast<long long>(len));
          return check(PyObject_RichCompareBool(have.get(), size, Py_LT)) == 1;
        },
        truth);
  }
  return qubit_list(*chip, sub);
}

PyRef py_find_best_path(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  PyObject* length = args[1];
  PyObject* top_k = args[2];
  if (above_cap(ns, length)) return PyRef::borrow(Py_None);
  PathTarget target(length);
  std::optional<std::vector<Qubit>> path =
      best_path(*chip, target, [top_k](Py_ssize_t n) { return seed_count(top_k, n); });
  if (!path) return PyRef::borrow(Py_None);
  return qubit_list(*chip, *path);
}

PyRef py_chain_layout(const ModuleNamespace& ns, PyObject* const* args) {
  PyObject* chip_object = args[0];
  PyObject* counter = args[1];
  // range(n) comes first, then the keys are read against it (an empty range
  // for a negative n, so that every key is then missing).
  PyRef index = own(PyNumber_Index(args[2]));
  // A count beyond the native range saturates: such a chain can never be
  // walked, whatever the keys.
  const long long n = saturated(index.get());
  Interactions interactions = read_counter_keys(ns, counter, std::max<long long>(n, 0));

  std::unique_ptr<Chip> chip = make_chip(ns, chip_object);
  std::optional<Layout> layout = chain_placement(ns, *chip, interactions, n);
  if (!layout) return none_pair();

  // The placement is scored as _eval_layout(chip, layout, interactions) on
  // the caller's counter, which the evaluation reads by items() itself: the
  // keys read above carry no counts.
  PyObject* layout_dict = layout_object(*chip, *layout);
  PyObject* eval_args[] = {chip_object, layout_dict, counter};
  PyRef score;
  if (PyRef fn = ns.rebound(Fn::eval_layout))
    score = ModuleNamespace::call(fn.get(), eval_args);
  else
    score = py_eval_layout(ns, eval_args);
  return own(PyTuple_Pack(2, score.get(), layout_dict));
}

}  // namespace velmora
