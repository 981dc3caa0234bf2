// Region search: greedy growth of connected regions, the exhaustive search
// for the best simple path, and the chain layout built on that path.
//
// Growth and path search are each one algorithm over a chip-access policy:
// the Observed* policy asks any chip every question where and as often as
// the host's reading does, keeping host sets where their order counts; the
// Table* policy answers from a native chip's tables and adds what those
// allow (counts kept as the region grows, bound pruning, the GIL released).
// The chain order is likewise one walk over two partner stores.

#include "stages/region.hpp"

#include "stages/assign.hpp"
#include "stages/circuit.hpp"
#include "chip/native_chip.hpp"
#include "host/hostset.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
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


// ---------------------------------------------------------------------------
// Greedy growth.
//
// One algorithm over a chip-access policy (`Access`), which provides:
//   qubits()                 the qubit indices known so far (0 .. qubits()-1);
//   neighbours(q)            chip.ag.neighbors(q), as a list;
//   widen(marks)             after neighbours(): a mark for any qubit it
//                            named for the first time;
//   neighbour_joined(nb)     one more neighbour of nb is in the region;
//   enter(q)                 frontier.add(q) for a qubit new to the frontier;
//   frontier_empty()         whether the frontier is empty;
//   score_newcomers()        scores what entered since the last step;
//   frontier_order()         the frontier in the order max() meets it;
//   leave(at, q)             frontier.discard(q), q = frontier_order()[at];
//   same_score(a, b)         whether the host's tuple comparison takes
//                            score[a] and score[b] as equal and looks on;
//   score_greater(a, b)      score[a] > score[b];
//   greater(a, b)            the host's a > b on two distinct qubits;
//   region_neighbours(q, in_region)
//                            how many of q's neighbours are in the region;
//   forget(touched)          the last growth's qubits are outside again.
// `ObservedGrowth` asks a chip for each of these where and as often as the
// host's reading does; `TableGrowth` answers from a native chip's tables.

// Where a qubit stands in a growth.  Both marks can be set at once: a chip
// may list the seed among its own neighbours, and it then enters the
// frontier like any other neighbour.
struct GrowthMarks {
  char region = 0;
  char frontier = 0;
};

template <class Access>
class Growth {
 public:
  explicit Growth(Access& access)
      : access_(access), marks_(static_cast<std::size_t>(access.qubits())) {}

  // The region grown from `seed`: one step per iteration while
  // `wants_more(len(sub))` holds and the frontier is not empty;
  // `stretched()` is asked at every step, after the new frontier qubits are
  // scored.  Flattened: the tables' instantiation is the driver's inner
  // loop, which the compiler would otherwise leave calling out for its
  // vector appends.
  template <class WantsMore, class Stretched>
  [[gnu::flatten]] std::vector<Qubit> run(Qubit seed, WantsMore wants_more, Stretched stretched) {
    for (Qubit q : touched_) marks_[at(q)] = GrowthMarks{};
    access_.forget(std::span<const Qubit>(touched_));
    touched_.clear();
    access_.widen(marks_);

    std::vector<Qubit> sub;
    sub.reserve(marks_.size());
    sub.push_back(seed);
    marks_[at(seed)].region = 1;
    touched_.push_back(seed);
    // The seed's neighbours form the first frontier as yielded, without a
    // test against the region.
    for (Qubit nb : neighbours(seed)) {
      access_.neighbour_joined(nb);
      GrowthMarks& m = marks_[at(nb)];
      if (!m.frontier) enter(nb, m);
    }
    while (wants_more(sub.size()) && !access_.frontier_empty()) {
      access_.score_newcomers();
      const bool penalised = stretched();
      const std::span<const Qubit> order = access_.frontier_order();
      const std::size_t chosen = penalised ? best_stretched(order) : best_quality(order);
      const Qubit best = order[chosen];
      sub.push_back(best);
      marks_[at(best)] = GrowthMarks{.region = 1, .frontier = 0};
      access_.leave(chosen, best);
      for (Qubit nb : neighbours(best)) {
        access_.neighbour_joined(nb);
        GrowthMarks& m = marks_[at(nb)];
        if (!m.region && !m.frontier) enter(nb, m);
      }
    }
    return sub;
  }

 private:
  static std::size_t at(Qubit q) { return static_cast<std::size_t>(q); }

  // The neighbours of a qubit joining the region.  They may be qubits never
  // seen before, so the marks are widened after the chip's answer.
  std::span<const Qubit> neighbours(Qubit q) {
    const std::span<const Qubit> nbs = access_.neighbours(q);
    access_.widen(marks_);
    return nbs;
  }

  bool in_region(Qubit q) const { return at(q) < marks_.size() && marks_[at(q)].region; }

  // frontier.add(nb) for a qubit not in the frontier, `m` its marks.
  void enter(Qubit nb, GrowthMarks& m) {
    if (!m.region) touched_.push_back(nb);
    m.frontier = 1;
    access_.enter(nb);
  }

  // (score[a], a) > (score[b], b), tuple-wise as the host compares.
  bool quality_greater(Qubit a, Qubit b) {
    return access_.score_greater(a, b) || (access_.same_score(a, b) && access_.greater(a, b));
  }

  // max(frontier, key=(score[q], q)): the first greatest key in the order
  // met.
  std::size_t best_quality(std::span<const Qubit> order) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < order.size(); ++i)
      if (quality_greater(order[i], order[best])) best = i;
    return best;
  }

  // Keys (score, -k, q), k the qubit's neighbours in the region, each
  // computed as max() reaches its qubit.
  std::size_t best_stretched(std::span<const Qubit> order) {
    const auto in_region = [this](Qubit x) { return this->in_region(x); };
    std::size_t best = 0;
    long best_k = access_.region_neighbours(order[0], in_region);
    for (std::size_t i = 1; i < order.size(); ++i) {
      const Qubit q = order[i];
      const long k = access_.region_neighbours(q, in_region);
      bool greater;
      if (!access_.same_score(q, order[best])) {
        greater = access_.score_greater(q, order[best]);
      } else if (k != best_k) {
        greater = k < best_k;
      } else {
        greater = access_.greater(q, order[best]);
      }
      if (greater) {
        best = i;
        best_k = k;
      }
    }
    return best;
  }

  Access& access_;
  std::vector<GrowthMarks> marks_;
  std::vector<Qubit> touched_;  // qubits marked since the last run
};

// Growth on any chip, asking it as the host's reading does: each neighbour
// list when the stage needs it (the chip's own list when it has one, its
// qubits already interned), each frontier qubit's score once, at the start
// of the first step that finds it in the frontier, in the order in which
// the qubits entered it.  The frontier is kept as a host set too: the choice
// depends on the order max() meets the frontier in only through NaN scores,
// but a chip that observes its calls sees the stretched penalty's neighbour
// calls in that order.
class ObservedGrowth {
 public:
  explicit ObservedGrowth(Chip& chip) : chip_(chip) {}

  int qubits() const { return chip_.count(); }
  std::span<const Qubit> neighbours(Qubit q) {
    if (const std::vector<Qubit>* listed = chip_.neighbor_list(q)) return *listed;
    chip_.neighbors(q, nbs_);
    return nbs_;
  }
  template <class Marks>
  void widen(std::vector<Marks>& marks) const {
    const auto n = static_cast<std::size_t>(chip_.count());
    if (marks.size() < n) marks.resize(n);
  }
  void neighbour_joined(Qubit) {}

  void enter(Qubit q) {
    unscored_.push_back(q);
    frontier_.add(chip_.qubit(q));
    ++frontier_size_;
  }

  void score_newcomers() {
    PyRef answer;
    for (Qubit q : unscored_) {
      const auto i = static_cast<std::size_t>(q);
      if (score_.size() <= i) score_.resize(i + 1);
      score_[i] = chip_.qubit_score(q, answer);
      // Only a NaN's identity can matter to a comparison of keys.
      if (std::isnan(score_[i])) {
        if (nan_answer_.size() <= i) nan_answer_.resize(i + 1);
        nan_answer_[i] = std::move(answer);
      }
    }
    unscored_.clear();
  }

  std::span<const Qubit> frontier_order() {
    order_.clear();
    frontier_.each([&](PyObject* item) { order_.push_back(chip_.intern(item)); });
    return order_;
  }

  // Counted as the qubits enter and leave, whatever the host set holds.
  bool frontier_empty() const { return frontier_size_ == 0; }
  void leave(std::size_t, Qubit q) {
    frontier_.discard(chip_.qubit(q));
    --frontier_size_;
  }

  // Equal numbers, or one NaN object answered for both (two NaN objects
  // are not the same score).
  bool same_score(Qubit a, Qubit b) const {
    if (score(a) == score(b)) return true;
    const auto ia = static_cast<std::size_t>(a), ib = static_cast<std::size_t>(b);
    if (ia >= nan_answer_.size() || ib >= nan_answer_.size()) return false;
    return nan_answer_[ia] && nan_answer_[ia].get() == nan_answer_[ib].get();
  }
  bool score_greater(Qubit a, Qubit b) const { return score(a) > score(b); }
  bool greater(Qubit a, Qubit b) { return chip_.greater(a, b); }

  // Counts the qubits chip.ag.neighbors(q) yields that are in the region,
  // repeats included.
  template <class InRegion>
  long region_neighbours(Qubit q, InRegion in_region) {
    long k = 0;
    for (Qubit x : neighbours(q)) k += in_region(x) ? 1 : 0;
    return k;
  }

  void forget(std::span<const Qubit>) {
    frontier_.clear();
    frontier_size_ = 0;
    unscored_.clear();
  }

 private:
  double score(Qubit q) const { return score_[static_cast<std::size_t>(q)]; }

  Chip& chip_;
  HostSet frontier_;               // the frontier as a host set, for its order
  std::size_t frontier_size_ = 0;
  std::vector<Qubit> unscored_;    // in order of entry
  std::vector<Qubit> order_;
  std::vector<Qubit> nbs_;
  std::vector<double> score_;
  std::vector<PyRef> nan_answer_;  // the answer object of each NaN score
};

// Growth on a native chip's tables, for a seed of its own.  Every selection
// key, (score, q) or (score, -k, q), ends in the qubit itself, so the
// greatest key belongs to one qubit whatever order the frontier is met in;
// scores are never NaN in a native chip and compare as numbers, and qubits
// compare by their ids.  k is counted as qubits join the region (the chip's
// neighbour lists are symmetric and without repeats).
class TableGrowth {
 public:
  explicit TableGrowth(const ChipCore& core) : core_(core), joined_(core.ids.size(), 0) {}

  int qubits() const { return core_.size(); }
  std::span<const Qubit> neighbours(Qubit q) const {
    const std::size_t first = core_.first[at(q)];
    return {core_.flat.data() + first, core_.first[at(q) + 1] - first};
  }
  // Every qubit of the chip has its mark from the start.
  template <class Marks>
  void widen(std::vector<Marks>&) const {}
  void neighbour_joined(Qubit nb) { ++joined_[at(nb)]; }

  void enter(Qubit q) { frontier_.push_back(q); }
  void score_newcomers() {}
  bool frontier_empty() const { return frontier_.empty(); }
  std::span<const Qubit> frontier_order() const { return frontier_; }
  void leave(std::size_t chosen, Qubit) {
    frontier_[chosen] = frontier_.back();
    frontier_.pop_back();
  }

  bool same_score(Qubit a, Qubit b) const { return core_.scores[at(a)] == core_.scores[at(b)]; }
  bool score_greater(Qubit a, Qubit b) const { return core_.scores[at(a)] > core_.scores[at(b)]; }
  bool greater(Qubit a, Qubit b) const { return core_.ids[at(a)] > core_.ids[at(b)]; }

  template <class InRegion>
  long region_neighbours(Qubit q, InRegion) const {
    return joined_[at(q)];
  }

  void forget(std::span<const Qubit> touched) {
    for (Qubit q : touched) joined_[at(q)] = 0;
    frontier_.clear();
  }

 private:
  static std::size_t at(Qubit q) { return static_cast<std::size_t>(q); }

  const ChipCore& core_;
  std::vector<int> joined_;  // per qubit: its neighbours in the region
  std::vector<Qubit> frontier_;
};

template <class WantsMore, class Stretched>
std::vector<Qubit> grow_observed(Chip& chip, Qubit seed, WantsMore wants_more, Stretched stretched) {
  ObservedGrowth access(chip);
  Growth<ObservedGrowth> growth(access);
  return growth.run(seed, wants_more, stretched);
}

// The region grown from `seed` on any chip: from the tables when they
// answer for the seed.
template <class WantsMore, class Stretched>
std::vector<Qubit> grow_region(Chip& chip, Qubit seed, WantsMore wants_more, Stretched stretched) {
  if (const ChipCore* core = chip.tables_for(std::span<const Qubit>(&seed, 1))) {
    TableGrowth access(*core);
    Growth<TableGrowth> growth(access);
    return growth.run(seed, wants_more, stretched);
  }
  return grow_observed(chip, seed, wants_more, stretched);
}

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
    return complete_by_object(m);
  }

 private:
  // Kept out of the search loop, which it would only crowd.
  [[gnu::noinline]] bool complete_by_object(std::size_t m) {
    if (memo_.empty()) memo_.push_back(0);  // no path is empty
    while (memo_.size() <= m) {
      PyRef size = new_int(static_cast<long long>(memo_.size()));
      const int equal = check(PyObject_RichCompareBool(size.get(), object_, Py_EQ));
      memo_.push_back(static_cast<char>(equal));
    }
    return memo_[m] != 0;
  }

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

// One qubit of the path being extended: its neighbours nbs[0 .. next-1] are
// still to be tried, from the back.
struct PathFrame {
  const Qubit* nbs;
  std::size_t next;
};

// A qubit's mark in the search: on the path being extended or not.  Its
// own type, so that the compiler knows a mark written aliases none of the
// search's other tables.
enum class OnPath : unsigned char { no, yes };

// The search's working tables, indexed by qubit (visited) and by path
// position (path, sum, frames).
struct PathBuffers {
  std::vector<OnPath> visited;
  std::vector<Qubit> path;
  std::vector<double> sum;  // the running sum of the path up to each position
  std::vector<PathFrame> frames;

  // Room for qubit indices 0 .. n-1: a mark each, and a simple path holds
  // each at most once.
  void fit(std::size_t n) {
    if (n <= path.size() && n <= visited.size()) return;
    visited.resize(std::max(n, visited.size()), OnPath::no);
    path.resize(n + 1);
    sum.resize(n + 1);
    frames.resize(n + 1);
  }

  void swap(PathBuffers& other) {
    visited.swap(other.visited);
    path.swap(other.path);
    sum.swap(other.sum);
    frames.swap(other.frames);
  }
};

// The best path so far: the first of strictly greatest sum.
struct PathBest {
  double sum = -std::numeric_limits<double>::infinity();
  bool found = false;
};

// Depth-first enumeration of the simple paths from each start qubit, in the
// order of a last-in-first-out stack that pushes all unvisited neighbours of
// a qubit at once: neighbours are tried from the last one yielded to the
// first, and a qubit's neighbours are asked each time a path ending in it is
// extended.  Each partial path carries its running sum, which adds the same
// scores in the same order as summing the complete path from its start; the
// first path of strictly greatest sum is the result.  The enumeration
// itself allocates nothing per path.
//
// The chip-access policy (`Access`) provides:
//   qubits()                 the qubit indices in use (0 .. qubits()-1);
//   complete(m)              whether a path of m qubits is complete;
//   neighbours(q, m)         chip.ag.neighbors(q) for the m-th path qubit,
//                            valid while that qubit is on the path;
//   widen(buffers)           after neighbours(): room for any qubit it
//                            named for the first time;
//   extend(before, q)        the running sum of a path extended by q;
//   path_sum(running, path)  the score of a complete path;
//   promising(s, m, last, best)
//                            whether a partial path of m qubits with sum s
//                            ending in `last` may still beat `best`;
//   run(starts, searches)    runs the searches from these start qubits;
//   signals_pending()        asked now and then in long searches: a signal
//                            handler raised.
template <class Access>
class PathSearch {
 public:
  PathSearch(Access& access, PathBuffers& buffers) : access_(access), b_(buffers) {
    const auto n = static_cast<std::size_t>(access_.qubits());
    b_.visited.assign(n, OnPath::no);
    b_.fit(n);
  }

  // The paths from `start`; false when a signal handler raised (its
  // exception is set).
  bool search_from(Qubit start) {
    Storage t = storage();
    t.path[0] = start;
    t.sum[0] = access_.extend(0.0, start);
    if (access_.complete(1)) {
      consider(0, t.sum[0]);
      return true;
    }
    if (!access_.promising(t.sum[0], 1, start, best_)) return true;
    t.visited[start] = OnPath::yes;
    t = open(0, start);
    std::size_t depth = 1;  // qubits on the path
    std::uint32_t steps = 0;
    while (depth > 0) {
      PathFrame& frame = t.frames[depth - 1];
      if (frame.next == 0) {
        t.visited[t.path[depth - 1]] = OnPath::no;
        --depth;
        continue;
      }
      const Qubit nb = frame.nbs[--frame.next];
      if (t.visited[nb] == OnPath::yes) continue;
      const double s = access_.extend(t.sum[depth - 1], nb);
      t.path[depth] = nb;
      if (access_.complete(depth + 1)) {
        consider(depth, s);
      } else if (access_.promising(s, depth + 1, nb, best_)) {
        t.sum[depth] = s;
        t.visited[nb] = OnPath::yes;
        t = open(depth, nb);
        ++depth;
      }
      if (++steps == kStepsBetweenSignalChecks) {
        steps = 0;
        if (access_.signals_pending()) return false;
      }
    }
    return true;
  }

  std::optional<std::vector<Qubit>> result() {
    if (!best_.found) return std::nullopt;
    return std::move(best_path_);
  }

 private:
  static constexpr std::uint32_t kStepsBetweenSignalChecks = 0x10000;

  // The buffers' storage as plain pointers, which the loop keeps at hand
  // (refreshed whenever the buffers may have moved).
  struct Storage {
    OnPath* visited;
    Qubit* path;
    double* sum;
    PathFrame* frames;
  };
  Storage storage() {
    return {b_.visited.data(), b_.path.data(), b_.sum.data(), b_.frames.data()};
  }

  // The neighbours of the path's qubit at position m (the buffers may move).
  Storage open(std::size_t m, Qubit q) {
    const std::span<const Qubit> nbs = access_.neighbours(q, m);
    access_.widen(b_);
    b_.frames[m] = {nbs.data(), nbs.size()};
    return storage();
  }

  void consider(std::size_t last, double running) {
    const double s = access_.path_sum(running, std::span<const Qubit>(b_.path.data(), last + 1));
    if (s > best_.sum) {
      best_.sum = s;
      best_path_.assign(b_.path.begin(), b_.path.begin() + static_cast<std::ptrdiff_t>(last) + 1);
      best_.found = true;
    }
  }

  Access& access_;
  PathBuffers& b_;
  PathBest best_;
  std::vector<Qubit> best_path_;
};

// The path search on any chip, asking it as the host's reading does: the
// start qubits from nodes() ranked by qubit_score, highest first, stably;
// a qubit's neighbours each time a path ending in it is extended; the score
// of a qubit the ranking did not see when a complete path first needs it.
class ObservedPaths {
 public:
  ObservedPaths(Chip& chip, PathTarget& target) : chip_(chip), target_(target) {}

  // The start qubits in rank order, every ranked qubit's score kept for the
  // path sums.
  std::vector<Qubit> ranked() {
    std::vector<Qubit> nodes;
    chip_.nodes(nodes);
    widen_scores();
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

  int qubits() const { return chip_.count(); }
  bool complete(std::size_t m) { return target_.complete(m); }

  std::span<const Qubit> neighbours(Qubit q, std::size_t m) {
    if (levels_.size() <= m) levels_.resize(m + 1);
    chip_.neighbors(q, levels_[m]);
    return levels_[m];
  }
  void widen(PathBuffers& buffers) {
    const auto n = static_cast<std::size_t>(chip_.count());
    buffers.fit(n);
    widen_scores(n);
  }

  // Left open (NaN) from the first qubit whose score is not known yet.
  double extend(double before, Qubit q) const {
    const auto i = static_cast<std::size_t>(q);
    return known_[i] && !std::isnan(before) ? before + score_[i] : kOpen;
  }

  // An open sum is summed again from 0 in path order, each qubit not known
  // yet scored as the sum reaches it.
  double path_sum(double running, std::span<const Qubit> path) {
    if (!std::isnan(running)) return running;
    widen_scores();
    double s = 0.0;
    for (Qubit q : path) {
      const auto i = static_cast<std::size_t>(q);
      if (!known_[i]) {
        score_[i] = chip_.qubit_score(q);
        known_[i] = 1;
      }
      s = s + score_[i];
    }
    return s;
  }

  bool promising(double, std::size_t, Qubit, const PathBest&) const { return true; }
  template <class Searches>
  bool run(std::span<const Qubit>, Searches searches) {
    return searches();
  }
  // The chip's calls run the interpreter, which checks for signals itself.
  bool signals_pending() const { return false; }

 private:
  static constexpr double kOpen = std::numeric_limits<double>::quiet_NaN();

  void widen_scores() { widen_scores(static_cast<std::size_t>(chip_.count())); }
  void widen_scores(std::size_t n) {
    if (known_.size() >= n) return;
    known_.resize(n);
    score_.resize(n);
  }

  Chip& chip_;
  PathTarget& target_;
  std::vector<std::vector<Qubit>> levels_;  // neighbour lists, per path position
  std::vector<char> known_;
  std::vector<double> score_;
};

// The path search on a native chip's tables, whose scores are all known and
// never NaN: start qubits, neighbour lists and scores are read from the
// tables, without a chip call.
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
//
// The search runs no Python code, so it releases the GIL when it may be
// long.  A search bounded by some thirty thousand steps is over before the
// GIL would come back to it when other threads want the GIL too, so it
// keeps the GIL.
class TablePaths {
 public:
  // `top`: storage for the bound's table, kept by the caller.
  TablePaths(const ChipCore& core, std::size_t length, std::vector<double>& top)
      : core_(core), first_(core.first.data()), flat_(core.flat.data()),
        scores_(core.scores.data()), walk_best_(core.walk_best.data()), walk_rows_(core.walk_rows),
        size_(core.ids.size()), length_(length), top_(top) {
    bound_from_scores();
  }

  std::span<const Qubit> ranked() const { return core_.ranked; }

  int qubits() const { return static_cast<int>(size_); }
  bool complete(std::size_t m) const { return m == length_; }

  std::span<const Qubit> neighbours(Qubit q, std::size_t) const {
    return {flat_ + first_[q], first_[q + 1] - first_[q]};
  }
  // Every qubit of the chip has its room from the start.
  void widen(PathBuffers&) const {}

  double extend(double before, Qubit q) const { return before + scores_[q]; }
  double path_sum(double running, std::span<const Qubit>) const { return running; }

  bool promising(double s, std::size_t m, Qubit last, const PathBest& best) const {
    if (!prune_ || !best.found) return true;
    const std::size_t r = length_ - m;
    // A search runs on a chip of at least `length` qubits, so the walk
    // table has a first row (the best neighbour scores).
    const double next = walk_best_[last];
    const std::size_t walked = std::min(r, walk_rows_);
    const double walk = walk_best_[(walked - 1) * size_ + at(last)] + top_[r - walked];
    const double gain = std::min({top_[r], next + top_[r - 1], walk});
    return !(s + gain + margin_ < best.sum);
  }

  bool signals_pending() { return released_ != nullptr && released_->signals_pending(); }

  // Runs `searches(starts)`, with the GIL released when they may be long.
  template <class Searches>
  bool run(std::span<const Qubit> starts, Searches searches) {
    std::optional<GilReleased> released;
    if (may_walk(starts.size()) > kStepsWithGil) released_ = &released.emplace();
    const bool done = searches();
    released_ = nullptr;
    return done;
  }

 private:
  static constexpr double kStepsWithGil = 32768;
  // Relative to the largest sum a path can reach.
  static constexpr double kBoundMargin = 1e-9;

  static std::size_t at(Qubit q) { return static_cast<std::size_t>(q); }

  // The most steps a search from `starts` start qubits can take.
  double may_walk(std::size_t starts) const {
    double steps = static_cast<double>(starts);
    for (std::size_t k = 1; k < length_ && steps <= kStepsWithGil; ++k)
      steps *= static_cast<double>(core_.max_degree);
    return steps;
  }

  // top_[r]: the sum of the r highest scores.
  void bound_from_scores() {
    const double largest = core_.largest_score;
    prune_ = std::isfinite(largest) && length_ <= core_.ranked.size();
    if (!prune_) return;
    top_.assign(length_ + 1, 0.0);
    for (std::size_t r = 1; r <= length_; ++r)
      top_[r] = top_[r - 1] + scores_[at(core_.ranked[r - 1])];
    margin_ = kBoundMargin * (1.0 + static_cast<double>(length_) * largest);
  }

  const ChipCore& core_;
  const std::size_t* first_;  // the core's tables
  const Qubit* flat_;
  const double* scores_;
  const double* walk_best_;
  std::size_t walk_rows_;
  std::size_t size_;
  std::size_t length_;
  std::vector<double>& top_;
  double margin_ = 0.0;
  bool prune_ = false;
  GilReleased* released_ = nullptr;
};

// `length > _MAX_EXHAUSTIVE_PATH` with the cap read from the namespace now.
bool above_cap(const ModuleNamespace& ns, PyObject* length) {
  PyRef cap = ns.global(ns.names().max_path);
  return check(PyObject_RichCompareBool(length, cap.get(), Py_GT)) == 1;
}

// The best path from the first `count(len(ranked))` ranked start qubits.
template <class Access, class SeedCount>
std::optional<std::vector<Qubit>> best_path_from(Access& access, std::span<const Qubit> ranked,
                                                 SeedCount count, PathBuffers& buffers) {
  const auto seeds = static_cast<std::size_t>(count(static_cast<Py_ssize_t>(ranked.size())));
  const std::span<const Qubit> starts = ranked.first(seeds);
  PathSearch<Access> search(access, buffers);
  const bool done = access.run(starts, [&] {
    for (Qubit start : starts)
      if (!search.search_from(start)) return false;
    return true;
  });
  if (!done) throw PythonError{};
  return search.result();
}

// A thread's path search tables for native chips, kept from one search to
// the next.  A search takes them out while it runs, so that one started
// meanwhile on the same thread (by a signal handler it lets run) starts on
// fresh ones.
class TableScratch {
 public:
  TableScratch() { swap(); }
  ~TableScratch() { swap(); }
  TableScratch(const TableScratch&) = delete;
  TableScratch& operator=(const TableScratch&) = delete;

  PathBuffers buffers;
  std::vector<double> top;

 private:
  struct Kept {
    PathBuffers buffers;
    std::vector<double> top;
  };
  void swap() {
    static thread_local Kept kept;
    buffers.swap(kept.buffers);
    top.swap(kept.top);
  }
};

template <class SeedCount>
std::optional<std::vector<Qubit>> best_path(Chip& chip, PathTarget& target, SeedCount count) {
  const Logical length = target.exact();
  // The search reads only the chip's own qubits.
  const ChipCore* core = chip.tables_for({});
  if (core != nullptr && length >= 1 && length <= core->size()) {
    TableScratch scratch;
    TablePaths access(*core, static_cast<std::size_t>(length), scratch.top);
    return best_path_from(access, access.ranked(), count, scratch.buffers);
  }
  ObservedPaths access(chip, target);
  const std::vector<Qubit> ranked = access.ranked();
  PathBuffers buffers;
  return best_path_from(access, std::span<const Qubit>(ranked), count, buffers);
}

// ---------------------------------------------------------------------------
// Chain layout.

// The chain order: each logical qubit's partners collected from the pairs,
// then the walk from the lower-numbered of the two single-partner qubits,
// always to the first partner not yet walked, in the order of the qubit's
// partner set.  The partner store (`Partners`) provides:
//   add(q, partner)          log_adj[q].add(partner); false when the store
//                            cannot hold it;
//   endpoints()              the qubits of one partner, ascending;
//   with_partners()          how many qubits have a partner;
//   next(q, on_walk)         q's first partner (in set order) not on the
//                            walk, or -1.

// Fills `partners` from the pairs; false as soon as the store cannot hold
// a partner.
template <class Partners>
bool collect_partners(Partners& partners, const Interactions& interactions, Logical n) {
  auto add = [&](Logical q, Logical partner) {
    if (q < 0 || q >= n) raise_key_error(q);
    return partners.add(q, partner);
  };
  for (const Interaction& p : interactions.pairs)
    if (!add(p.qa, p.qb) || !add(p.qb, p.qa)) return false;
  return true;
}

// The walk through all n qubits, or nothing when it gets stuck before.
template <class Partners>
std::optional<std::vector<Logical>> walk_chain(const Partners& partners, Logical n) {
  const std::vector<Logical> endpoints = partners.endpoints();
  if (endpoints.size() != 2) return std::nullopt;
  // Only qubits with partners can be reached, so a longer walk gets stuck.
  if (n > partners.with_partners()) return std::nullopt;
  std::vector<Logical> order{endpoints[0]};
  std::vector<char> on_walk(static_cast<std::size_t>(n), 0);
  on_walk[static_cast<std::size_t>(endpoints[0])] = 1;
  while (static_cast<Logical>(order.size()) < n) {
    const Logical next = partners.next(order.back(), on_walk);
    if (next < 0) return std::nullopt;
    on_walk[static_cast<std::size_t>(next)] = 1;
    order.push_back(next);
  }
  return order;
}

// Partners kept natively while no qubit has more than two.  A qubit on the
// walk then has at most one partner not yet walked (the other is the one it
// was reached from), so the order of its partners plays no part.  Only the
// qubits with partners are kept, whatever their numbers.
class TwoPartners {
 public:
  bool add(Logical q, Logical partner) {
    Mine& mine = partners_[q];
    for (int k = 0; k < mine.size; ++k)
      if (mine.q[k] == partner) return true;
    if (mine.size == 2) return false;
    mine.q[mine.size++] = partner;
    return true;
  }

  std::vector<Logical> endpoints() const {
    std::vector<Logical> out;
    for (const auto& [q, mine] : partners_)
      if (mine.size == 1) out.push_back(q);
    std::sort(out.begin(), out.end());
    return out;
  }
  Logical with_partners() const { return static_cast<Logical>(partners_.size()); }

  Logical next(Logical q, const std::vector<char>& on_walk) const {
    const Mine& mine = partners_.at(q);
    for (int k = 0; k < mine.size; ++k)
      if (!on_walk[static_cast<std::size_t>(mine.q[k])]) return mine.q[k];
    return -1;
  }

 private:
  struct Mine {
    Logical q[2];
    int size = 0;
  };
  std::unordered_map<Logical, Mine> partners_;
};

// Partners in host sets filled as Python fills them, since the walk follows
// their iteration order.
class PartnerSets {
 public:
  bool add(Logical q, Logical partner) {
    partners_[q].add(static_cast<long long>(partner));
    return true;
  }

  std::vector<Logical> endpoints() const {
    std::vector<Logical> out;
    for (const auto& [q, set] : partners_)
      if (set.size() == 1) out.push_back(q);
    return out;
  }
  Logical with_partners() const { return static_cast<Logical>(partners_.size()); }

  Logical next(Logical q, const std::vector<char>& on_walk) const {
    Logical found = -1;
    partners_.at(q).each([&](PyObject* item) {
      const Logical nb = PyLong_AsLongLong(item);
      if (on_walk[static_cast<std::size_t>(nb)]) return true;
      found = nb;
      return false;
    });
    return found;
  }

 private:
  std::map<Logical, HostSet> partners_;  // the qubits with at least one partner
};

// The logical qubits in chain order, or nothing when the interaction graph
// is no such chain through all n qubits: natively while no qubit has more
// than two partners, otherwise in the host's set order.
std::optional<std::vector<Logical>> chain_order(const Interactions& interactions, Logical n) {
  TwoPartners two;
  if (collect_partners(two, interactions, n)) return walk_chain(two, n);
  PartnerSets sets;
  collect_partners(sets, interactions, n);
  return walk_chain(sets, n);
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

// Growth on a native chip's tables, its buffers kept from one region to the
// next.
class RegionGrower::KeptTableGrowth {
 public:
  explicit KeptTableGrowth(const ChipCore& core) : access_(core), growth_(access_) {}

  std::vector<Qubit> grow(Qubit seed, Logical size, bool stretched) {
    return growth_.run(
        seed, [size](std::size_t len) { return static_cast<Logical>(len) < size; },
        [stretched] { return stretched; });
  }

 private:
  TableGrowth access_;
  Growth<TableGrowth> growth_;
};

RegionGrower::RegionGrower(Chip& chip) : chip_(chip) {
  if (const ChipCore* core = chip.tables_for({})) tables_ = std::make_unique<KeptTableGrowth>(*core);
}

RegionGrower::~RegionGrower() = default;

std::vector<Qubit> RegionGrower::grow(Qubit seed, Logical size, bool stretched) {
  if (tables_ && chip_.tables_for(std::span<const Qubit>(&seed, 1)))
    return tables_->grow(seed, size, stretched);
  return grow_observed(chip_, seed, [size](std::size_t len) { return static_cast<Logical>(len) < size; },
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
  out.found = evaluated.score_object.get() != Py_None;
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
  // The caller reads the layout by subscription, so neither it nor the
  // score is converted here.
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
  auto truth = [stretched] { return check(PyObject_IsTrue(stretched)) == 1; };
  if (PyLong_CheckExact(size) || PyBool_Check(size)) {
    const long long wanted = saturated(size);
    return qubit_list(*chip, grow_region(*chip, seed, [wanted](std::size_t len) {
                        return static_cast<long long>(len) < wanted;
                      }, truth));
  }
  // len(sub) < size with whatever comparison the object brings.
  return qubit_list(*chip, grow_region(*chip, seed, [size](std::size_t len) {
                      PyRef have = new_int(static_cast<long long>(len));
                      return check(PyObject_RichCompareBool(have.get(), size, Py_LT)) == 1;
                    }, truth));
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
