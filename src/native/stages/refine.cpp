// Refinement: the position-aware cost model and the simulated-annealing
// search over it.
//
// The annealing is written once (`anneal`), over two policies.  The search
// holds the layout and its cost: on indices (logical qubits 0 .. n-1,
// physical qubits as the chip's indices, costs as doubles) through a chip
// access, either the chip's members, asked where and as often as the plain
// reading asks them (`ObservedChip`), or a native chip's tables, where
// nothing can be observed (`ChipTables`); or on the host's objects step by
// step (`ObjectSearch`), for everything else: rebound cost functions, cost
// matrices or layouts of other kinds, numbers other than float and int.
// The draws are made natively from the host generator's stream or by the
// generator object itself.  With native draws on the tables no step runs
// Python code, and the search runs with the GIL released.
#include "stages/refine.hpp"

#include "stages/circuit.hpp"
#include "chip/native_chip.hpp"
#include "host/host_random.hpp"
#include "host/numbers.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {
namespace {

// The annealing schedule: kProposalsPerTemperature proposals at each
// temperature, from kStartTemperature, cooled by kCooling for as long as it
// is above kStopTemperature (90 temperatures, 6300 proposals).
constexpr double kStartTemperature = 100.0;
constexpr double kStopTemperature = 1.0;
constexpr double kCooling = 0.95;
constexpr int kProposalsPerTemperature = 70;
// Without the GIL, pending signals are looked at every this many proposals.
constexpr std::uint32_t kProposalsPerSignalCheck = 64;

PyRef next_item(PyObject* iterator) { return PyRef::steal(PyIter_Next(iterator)); }

// ---------------------------------------------------------------------------
// The acceptance test
//
// `delta < 0 or rng.random() < math.exp(-delta / t)`, with the operations
// below on doubles where every operand is a float and on Num where objects
// come in; either way they are the host's operations.

double difference(double a, double b) { return a - b; }
Num difference(const Num& a, const Num& b) { return arith(a, b, Op::sub); }
bool below_zero(double x) { return x < 0; }
double negated(double x) { return -x; }
double quotient(double x, double t) { return x / t; }
Num quotient(const Num& x, double t) { return arith(x, Num::real(t), Op::div); }
double exp_of(PyObject*, double x) { return std::exp(x); }
bool less(double a, double b) { return a < b; }
bool less(const Num& a, const Num& b) { return compare(a, b, Py_LT); }
bool less(const Num& a, double b) { return compare(a, Num::real(b), Py_LT); }
bool less(double a, const Num& b) { return compare(Num::real(a), b, Py_LT); }

template <class Number, class Draws>
bool accepted(const Number& delta, double t, Draws& draws, PyObject* math) {
  if (below_zero(delta)) return true;
  const auto u = draws.random();  // drawn before the bound is worked out
  return less(u, exp_of(math, quotient(negated(delta), t)));
}

// ---------------------------------------------------------------------------
// Cost matrices

// sum(interactions.values()) over native counts: an exact integer sum when
// the counts are whole numbers (as the host sums ints), otherwise a double
// sum from the left; then max(total, 1) as a double.
double count_total(const std::vector<Interaction>& pairs) {
  bool whole = true;
  for (const Interaction& p : pairs) {
    whole = whole && std::isfinite(p.cnt) && p.cnt == std::trunc(p.cnt) &&
            std::fabs(p.cnt) < 9.2e18;
  }
  if (whole) {
    __extension__ using Wide = __int128;  // no partial sum of int64 counts overflows it
    Wide sum = 0;
    for (const Interaction& p : pairs) sum += static_cast<std::int64_t>(p.cnt);
    return sum < 1 ? 1.0 : static_cast<double>(sum);
  }
  double sum = 0.0;
  for (const Interaction& p : pairs) sum += p.cnt;
  return 1 > sum ? 1.0 : sum;
}

// The nested dictionaries {qa: {qb: entry}} of a flat matrix of numbers.
template <typename Entry>
PyRef nested_dicts(std::size_t n, const std::vector<Entry>& w) {
  PyRef outer = own(PyDict_New());
  std::vector<PyRef> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(own(PyLong_FromSize_t(i)));
  for (std::size_t qa = 0; qa < n; ++qa) {
    PyRef row = own(PyDict_New());
    for (std::size_t qb = 0; qb < n; ++qb) {
      PyRef value;
      if constexpr (std::is_same_v<Entry, double>) {
        value = own(PyFloat_FromDouble(w[qa * n + qb]));
      } else {
        value = w[qa * n + qb].object();
      }
      check(PyDict_SetItem(row.get(), keys[qb].get(), value.get()));
    }
    check(PyDict_SetItem(outer.get(), keys[qa].get(), row.get()));
  }
  return outer;
}

PyRef cost_object(CostMatrix& m) {
  if (!m.object) m.object = nested_dicts(m.n, m.w);
  return m.object;
}

// The index 0 .. n-1 of a logical qubit given as an object, found as a dict
// with the keys 0 .. n-1 finds it; KeyError otherwise.
class LogicalIndex {
 public:
  explicit LogicalIndex(std::size_t n) : n_(n) {}

  std::size_t operator()(PyObject* key) {
    if (PyLong_CheckExact(key)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
      if (v == -1 && overflow == 0) check_error();
      if (overflow == 0 && v >= 0 && static_cast<unsigned long long>(v) < n_)
        return static_cast<std::size_t>(v);
      raise_key_error(key);
    }
    if (!table_) {
      table_ = own(PyDict_New());
      for (std::size_t i = 0; i < n_; ++i) {
        PyRef k = own(PyLong_FromSize_t(i));
        check(PyDict_SetItem(table_.get(), k.get(), k.get()));
      }
    }
    PyRef hold = PyRef::borrow(key);
    PyObject* found = PyDict_GetItemWithError(table_.get(), hold.get());
    if (found == nullptr) {
      check_error();
      raise_key_error(key);
    }
    return static_cast<std::size_t>(PyLong_AsSize_t(found));
  }

 private:
  std::size_t n_;
  PyRef table_;
};

// _build_cost_matrix on a counter object, read as the host reads it:
// sum(values()) first, then the items in order, each taken apart into
// (key, count) and the key into (qa, qb).
struct ObjectMatrix {
  std::size_t n = 0;
  std::vector<Num> w;
  bool all_floats() const {
    return std::all_of(w.begin(), w.end(), [](const Num& x) { return x.is_float(); });
  }
};

ObjectMatrix read_cost_matrix(const ModuleNamespace& ns, PyObject* counter, std::size_t n) {
  ObjectMatrix m;
  m.n = n;
  m.w.resize(n * n);
  PyRef values = own(PyObject_CallMethodNoArgs(counter, ns.names().values));
  PyRef sum = PyRef::borrow(PyDict_GetItem(PyEval_GetBuiltins(), name_of("sum")));
  if (!sum) {
    PyErr_SetString(PyExc_NameError, "name 'sum' is not defined");
    throw PythonError{};
  }
  const Num total = Num::of(own(PyObject_CallOneArg(sum.get(), values.get())));
  const Num one = int_num(1);
  Num cumulative = Num::real(0.0);
  LogicalIndex index(n);

  PyRef items = own(PyObject_CallMethodNoArgs(counter, ns.names().items));
  PyRef it = own(PyObject_GetIter(items.get()));
  while (PyRef item = next_item(it.get())) {
    Two entry = unpack_two(item.get());
    Two key = unpack_two(entry.first.get());
    const Num cnt = Num::of(entry.second);
    const Num& bound = compare(one, total, Py_GT) ? one : total;  // max(total, 1)
    const Num weight = arith(Num::real(1.0), arith(cumulative, bound, Op::div), Op::sub);
    cumulative = arith(cumulative, cnt, Op::iadd);
    const std::size_t qa = index(key.first.get());
    const std::size_t qb = index(key.second.get());
    Num& ab = m.w[qa * n + qb];
    ab = arith(ab, arith(cnt, weight, Op::mul), Op::iadd);
    Num& ba = m.w[qb * n + qa];
    ba = arith(ba, arith(cnt, weight, Op::mul), Op::iadd);
  }
  check_error();
  return m;
}

// range(n) for a count given as an object: its length.  A matrix too large
// to hold raises MemoryError, as building it in the host would.
std::size_t range_length(PyObject* n) {
  PyRef index = own(PyNumber_Index(n));
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && overflow == 0) check_error();
  if (overflow < 0 || (overflow == 0 && v <= 0)) return 0;
  if (overflow > 0 || v > (1LL << 28)) throw std::bad_alloc{};
  return static_cast<std::size_t>(v);
}

// ---------------------------------------------------------------------------
// Layout cost on objects: _sa_cost step by step.

Num sa_cost_objects(const ModuleNamespace& ns, PyObject* layout, PyObject* cost_m, PyObject* chip,
                    PyObject* qubits_log) {
  Num total = Num::real(0.0);
  const Num one = int_num(1);
  PyRef outer = own(PyObject_GetIter(qubits_log));
  while (PyRef qa = next_item(outer.get())) {
    PyRef inner = own(PyObject_GetIter(qubits_log));
    while (PyRef qb = next_item(inner.get())) {
      if (check(PyObject_RichCompareBool(qa.get(), qb.get(), Py_LT)) == 0) continue;
      PyRef row = own(PyObject_GetItem(cost_m, qa.get()));
      const Num w = Num::of(own(PyObject_GetItem(row.get(), qb.get())));
      if (at_most_zero(w)) continue;
      PyRef distance = own(PyObject_GetAttr(chip, ns.names().distance));
      PyRef pa = own(PyObject_GetItem(layout, qa.get()));
      PyRef pb = own(PyObject_GetItem(layout, qb.get()));
      PyObject* args[] = {pa.get(), pb.get()};
      const Num d = Num::of(own(PyObject_Vectorcall(distance.get(), args, 2, nullptr)));
      total = arith(total, arith(w, arith(d, one, Op::sub), Op::mul), Op::iadd);
    }
    check_error();
  }
  check_error();
  return total;
}

// ---------------------------------------------------------------------------
// Layout cost on indices

// The interacting pairs of a dense matrix, as the cost visits them: qa < qb
// in nested ascending order, those with a weight that is not <= 0.
struct WeightedPair {
  std::size_t a, b;
  double w;
};

std::vector<WeightedPair> weighted_pairs(const CostMatrix& m) {
  std::vector<WeightedPair> pairs;
  for (std::size_t a = 0; a < m.n; ++a) {
    for (std::size_t b = a + 1; b < m.n; ++b) {
      const double w = m.w[a * m.n + b];
      if (!(w <= 0)) pairs.push_back({a, b, w});
    }
  }
  return pairs;
}

// The layout cost on a native chip's distance table, kept with its running
// sums so that a proposal need not add up the whole cost again.
//
// The cost is the sum, from the left, of one term per interacting pair, in
// the pairs' fixed order.  A move changes the qubits of two logical qubits
// only, so only the terms of the pairs that hold one of them change.  The
// running sums of the current layout are kept: the sum before the first
// changed pair is the same as the current one, and the new cost resumes the
// summation from there with the same terms added in the same order, so it
// has the bits that the whole sum from the start would have.  Past the last
// changed pair every term is the current one; if the running sum there is
// the current one, bit for bit, so is every later sum and the total.
//
// A move only swaps the qubits of two logical qubits, so the layout keeps
// its set of physical qubits: their distances are read once into a table
// over that set (no larger than the cost matrix).
class PrefixCost {
 public:
  PrefixCost(const std::vector<WeightedPair>& pairs, std::size_t n, const ChipCore& core,
             const std::vector<Qubit>& pos)
      : local_(static_cast<std::size_t>(core.size()), -1) {
    std::vector<Qubit> used;
    for (Qubit q : pos)
      if (local_[static_cast<std::size_t>(q)] < 0) {
        local_[static_cast<std::size_t>(q)] = static_cast<int>(used.size());
        used.push_back(q);
      }
    sites_ = used.size();
    table_.resize(sites_ * sites_);
    for (std::size_t a = 0; a < sites_; ++a)
      for (std::size_t b = 0; b < sites_; ++b) table_[a * sites_ + b] = core.distance(used[a], used[b]);
    for (std::size_t l = 0; l < pos.size(); ++l) {
      at_.push_back(0);
      row_at_.push_back(0);
      place(l, pos);
    }
    const std::size_t count = pairs.size();
    pairs_.reserve(count);
    first_.assign(n, count);
    last_.assign(n, 0);
    for (std::size_t i = 0; i < count; ++i) {
      const WeightedPair& p = pairs[i];
      pairs_.push_back({static_cast<std::uint32_t>(p.a), static_cast<std::uint32_t>(p.b), p.w});
      for (std::size_t l : {p.a, p.b}) {
        first_[l] = std::min(first_[l], i);
        last_[l] = i;
      }
    }
    prefix_.assign(count + 1, 0.0);
    next_.assign(count + 1, 0.0);
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      total += term(i);
      prefix_[i + 1] = total;
    }
  }

  // The cost of the current layout.
  double total() const { return prefix_.back(); }

  // The cost of `pos`, the current layout with the qubits of l1 and l2 moved.
  // Kept out of line, so that the sum stays in a register.
  [[gnu::noinline]] double propose(const Qubit* pos, std::size_t l1, std::size_t l2) {
    // Only the qubits of the last proposal's pair (kept or undone) and of
    // this one's can differ from `pos`.
    for (std::size_t l : {moved_[0], moved_[1], l1, l2}) place(l, pos);
    moved_ = {l1, l2};
    const std::size_t count = pairs_.size();
    const std::size_t from = std::min(first_[l1], first_[l2]);
    from_ = to_ = from;
    if (from >= count) return prefix_[count];
    const std::size_t last = std::max(last_[l1], last_[l2]);
    double* next = next_.data();
    double sum = prefix_[from];
    std::size_t i = from;
    for (; i <= last; ++i) {
      sum += term(i);
      next[i + 1] = sum;
    }
    to_ = i;
    if (same_bits(sum, prefix_[i])) return prefix_[count];
    for (; i < count; ++i) {
      sum += term(i);
      next[i + 1] = sum;
    }
    to_ = count;
    return sum;
  }

  // The proposed layout becomes the current one.
  void accept() {
    double* prefix = prefix_.data();
    const double* next = next_.data();
    for (std::size_t i = from_ + 1; i <= to_; ++i) prefix[i] = next[i];
  }

 private:
  struct Pair {
    std::uint32_t a, b;
    double w;
  };

  // w * (d - 1), as the cost of the whole layout computes it.
  double term(std::size_t i) const {
    const Pair& p = pairs_[i];
    return p.w * (table_[row_at_[p.a] + at_[p.b]] - 1.0);
  }

  // Logical qubit l's index in the set, and where its row of the table starts.
  template <class Positions>
  void place(std::size_t l, const Positions& pos) {
    at_[l] = static_cast<std::uint32_t>(local_[static_cast<std::size_t>(pos[l])]);
    row_at_[l] = at_[l] * sites_;
  }

  static bool same_bits(double x, double y) {
    std::uint64_t a, b;
    std::memcpy(&a, &x, sizeof a);
    std::memcpy(&b, &y, sizeof b);
    return a == b;
  }

  std::vector<int> local_;       // physical qubit -> its index in the layout's set, or -1
  std::size_t sites_ = 0;
  std::vector<double> table_;    // sites_ * sites_: the distances within the set
  std::vector<std::uint32_t> at_;             // per logical qubit: the index of its qubit
  std::vector<std::size_t> row_at_;           // per logical qubit: at_ * sites_
  std::array<std::size_t, 2> moved_{0, 0};    // the logical qubits the last proposal moved
  std::vector<Pair> pairs_;
  std::vector<std::size_t> first_, last_;  // per logical qubit: its first and last pair
  std::vector<double> prefix_;             // prefix_[i]: the sum of the first i terms
  std::vector<double> next_;               // the same for the last proposal, at from_+1 .. to_
  std::size_t from_ = 0, to_ = 0;
};
// Where the cost matrix comes from: the native pairs, or a counter object to
// be read as the host reads it.
struct CostSource {
  const Interactions* native = nullptr;
  PyObject* counter = nullptr;
  PyObject* object() const { return native ? native->counter() : counter; }
};

// ---------------------------------------------------------------------------
// The draws
//
// choice(seq) chooses from one of the sequences below: natively by index,
// or by the generator object from the sequence as the host would hold it,
// and what it returns is read back.

PyRef logical_tuple(std::size_t n) {
  PyRef tuple = own(PyTuple_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), own(PyLong_FromSize_t(i)).release());
  return tuple;
}

// The logical qubits 0 .. n-1; for the generator object, the tuple
// qubits_log (made once).
class LogicalQubits {
 public:
  explicit LogicalQubits(std::size_t n) : n_(n), index_(n) {}
  std::size_t size() const { return n_; }
  std::size_t at(std::size_t i) const { return i; }
  PyRef object() {
    if (!tuple_) tuple_ = logical_tuple(n_);
    return tuple_;
  }
  std::size_t from_object(PyObject* drawn) { return index_(drawn); }

 private:
  std::size_t n_;
  LogicalIndex index_;
  PyRef tuple_;
};

// A qubit's neighbours; for the generator object, a new list of their qubit
// objects, as list(chip.ag.neighbors(q)) would be.
struct NeighbourQubits {
  Chip& chip;
  const std::vector<Qubit>& list;
  std::size_t size() const { return list.size(); }
  Qubit at(std::size_t i) const { return list[i]; }
  PyRef object() const { return qubit_list(chip, list); }
  Qubit from_object(PyObject* drawn) const { return chip.intern(drawn); }
};

// A tuple or a list of objects.
struct ObjectItems {
  PyObject* seq;
  std::size_t size() const { return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(seq)); }
  PyRef at(std::size_t i) const {
    return PyRef::borrow(PySequence_Fast_GET_ITEM(seq, static_cast<Py_ssize_t>(i)));
  }
  PyRef object() const { return PyRef::borrow(seq); }
  PyRef from_object(PyObject* drawn) const { return PyRef::borrow(drawn); }
};

// Draws made natively, from the generator's stream.
struct NativeDraws {
  static constexpr bool kRunsPython = false;
  MersenneTwister& mt;

  template <class Items>
  auto choice(Items&& items) {
    return items.at(static_cast<std::size_t>(mt.below(items.size())));
  }
  double random() { return mt.uniform(); }
};

// Draws made by the generator object's own choice() and random(), which
// run Python code.
struct HostDraws {
  static constexpr bool kRunsPython = true;
  HostRandom& rng;

  template <class Items>
  auto choice(Items&& items) {
    PyRef seq = items.object();
    PyRef drawn = rng.choice(seq.get());
    return items.from_object(drawn.get());
  }
  Num random() { return Num::of(rng.random()); }
};

// ---------------------------------------------------------------------------
// The schedule and the annealing

// Where the annealing stands: the temperature, and the proposals made at it.
struct Schedule {
  double t = kStartTemperature;
  int proposal = 0;
};

// No GIL released: nothing to look at between proposals.
struct GilHeld {
  static bool interrupted() { return false; }
};

// The GIL released: pending signals are looked at every so often; true
// when a handler raised (its exception is set, to be thrown as PythonError).
class SignalChecks {
 public:
  explicit SignalChecks(GilReleased& released) : released_(released) {}
  bool interrupted() {
    return ++proposals_ % kProposalsPerSignalCheck == 0 && released_.signals_pending();
  }

 private:
  GilReleased& released_;
  std::uint32_t proposals_ = 0;
};

// The end of a proposal that placed a move: the move is kept if it lowers
// the cost or passes the acceptance test, else undone.  False, the move
// left placed, when its cost is to be a rebound function's (see
// IndexSearch::hands_over).
template <class Search, class Draws>
bool settle(Search& search, Draws& draws, double t) {
  if (search.hands_over(draws)) return false;
  auto new_cost = search.cost_of_move();
  if (accepted(difference(new_cost, search.cur_cost()), t, draws, search.math()))
    search.keep(std::move(new_cost));
  else
    search.undo();
  return true;
}

// The annealing, as the plain reading makes it, from `at` on.  Each
// proposal draws a logical qubit and a neighbour of its physical qubit and
// exchanges it with the logical qubit there (a proposal without a
// neighbour, or onto a free qubit, moves nothing); the search keeps the
// best layout seen.  False when the search stopped at a move placed whose
// cost is to be a rebound function's; `at` is then that proposal.
template <class Search, class Draws, class Pace = GilHeld>
bool anneal(Search& search, Draws& draws, Schedule& at, Pace pace = {}) {
  for (double t = at.t; t > kStopTemperature; t = t * kCooling, at.proposal = 0) {
    for (int k = at.proposal; k < kProposalsPerTemperature; ++k) {
      if (pace.interrupted()) throw PythonError{};
      if (search.propose(draws) && !settle(search, draws, t)) {
        at = {t, k};
        return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The search on objects

class ObjectSearch {
 public:
  ObjectSearch(const ModuleNamespace& ns, Chip& chip, PyObject* math, PyRef cost_m,
               PyRef qubits_log)
      : ns_(ns),
        chip_(chip),
        math_(math),
        cost_m_(std::move(cost_m)),
        qubits_log_(std::move(qubits_log)) {}

  // best_layout = start, best_cost = _sa_cost(best_layout, ...), and
  // cur_layout = dict(best_layout).
  void begin(PyRef start) {
    best_cost_ = evaluate(start.get());
    best_layout_ = std::move(start);
    cur_layout_ = own(PyDict_Copy(best_layout_.get()));
    cur_cost_ = best_cost_;
  }

  // cur_rev = {phy: log for log, phy in cur_layout.items()}, once the
  // generator is made.
  void map_occupants() {
    cur_rev_ = own(PyDict_New());
    PyRef items = own(PyDict_Items(cur_layout_.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      set(cur_rev_.get(), PyTuple_GET_ITEM(item, 1), PyTuple_GET_ITEM(item, 0));
    }
  }

  // The state of a search on indices that hands over, a move placed.
  struct Handover {
    PyRef best_layout, cur_layout, cur_rev;
    Num best_cost, cur_cost;
    PyRef q_log1, q_phy1, q_log2, q_phy2;
  };
  void resume(Handover state) {
    best_layout_ = std::move(state.best_layout);
    cur_layout_ = std::move(state.cur_layout);
    cur_rev_ = std::move(state.cur_rev);
    best_cost_ = std::move(state.best_cost);
    cur_cost_ = std::move(state.cur_cost);
    q_log1_ = std::move(state.q_log1);
    q_phy1_ = std::move(state.q_phy1);
    q_log2_ = std::move(state.q_log2);
    q_phy2_ = std::move(state.q_phy2);
  }

  template <class Draws>
  bool propose(Draws& draws) {
    q_log1_ = draws.choice(ObjectItems{qubits_log_.get()});
    q_phy1_ = own(PyObject_GetItem(cur_layout_.get(), q_log1_.get()));
    PyRef ag = own(PyObject_GetAttr(chip_.object(), ns_.names().ag));
    PyObject* nargs[] = {ag.get(), q_phy1_.get()};
    PyRef found = own(PyObject_VectorcallMethod(ns_.names().neighbors, nargs, 2, nullptr));
    PyRef nbrs = own(PySequence_List(found.get()));
    if (PyList_GET_SIZE(nbrs.get()) == 0) return false;
    q_phy2_ = draws.choice(ObjectItems{nbrs.get()});
    if (check(PyDict_Contains(cur_rev_.get(), q_phy2_.get())) == 0) return false;
    q_log2_ = own(PyObject_GetItem(cur_rev_.get(), q_phy2_.get()));
    set(cur_layout_.get(), q_log1_.get(), q_phy2_.get());
    set(cur_layout_.get(), q_log2_.get(), q_phy1_.get());
    set(cur_rev_.get(), q_phy1_.get(), q_log2_.get());
    set(cur_rev_.get(), q_phy2_.get(), q_log1_.get());
    return true;
  }

  // The cost function is looked up at each cost (evaluate).
  template <class Draws>
  static bool hands_over(Draws&) {
    return false;
  }
  Num cost_of_move() { return evaluate(cur_layout_.get()); }
  const Num& cur_cost() const { return cur_cost_; }
  PyObject* math() const { return math_; }

  void keep(Num new_cost) {
    cur_cost_ = std::move(new_cost);
    if (less(cur_cost_, best_cost_)) {
      best_cost_ = cur_cost_;
      best_layout_ = own(PyDict_Copy(cur_layout_.get()));
    }
  }

  void undo() {
    set(cur_layout_.get(), q_log1_.get(), q_phy1_.get());
    set(cur_layout_.get(), q_log2_.get(), q_phy2_.get());
    set(cur_rev_.get(), q_phy1_.get(), q_log1_.get());
    set(cur_rev_.get(), q_phy2_.get(), q_log2_.get());
  }

  Layout result() {
    Layout out;
    out.object = std::move(best_layout_);
    return out;
  }

 private:
  static void set(PyObject* dict, PyObject* key, PyObject* value) {
    check(PyDict_SetItem(dict, key, value));
  }

  // _sa_cost(layout, cost_m, chip, qubits_log), looked up at every call.
  Num evaluate(PyObject* layout) {
    if (PyRef fn = ns_.rebound(Fn::sa_cost)) {
      PyObject* args[] = {layout, cost_m_.get(), chip_.object(), qubits_log_.get()};
      return Num::of(ModuleNamespace::call(fn.get(), args));
    }
    return sa_cost_objects(ns_, layout, cost_m_.get(), chip_.object(), qubits_log_.get());
  }

  const ModuleNamespace& ns_;
  Chip& chip_;
  PyObject* math_;
  PyRef cost_m_, qubits_log_;
  PyRef best_layout_, cur_layout_, cur_rev_;
  Num best_cost_, cur_cost_;
  PyRef q_log1_, q_phy1_, q_log2_, q_phy2_;  // the move placed last
};

// ---------------------------------------------------------------------------
// Chip access for the search on indices

// The chip's members answer: every neighbour list and distance is asked of
// the chip where and as often as the plain reading asks it.
class ObservedChip {
 public:
  static constexpr bool kObserved = true;

  ObservedChip(Chip& chip, const std::vector<WeightedPair>& pairs) : chip_(chip), pairs_(pairs) {}

  const std::vector<Qubit>& neighbours(Qubit q) {
    chip_.neighbors(q, nbrs_);
    return nbrs_;
  }
  // _sa_cost of the layout `pos`: chip.distance for each interacting pair,
  // in the cost's order.
  double cost(const std::vector<Qubit>& pos) {
    double total = 0.0;
    for (const WeightedPair& p : pairs_) total += p.w * (chip_.distance(pos[p.a], pos[p.b]) - 1.0);
    return total;
  }
  double propose(const std::vector<Qubit>& pos, std::size_t, std::size_t) { return cost(pos); }
  void accept() {}

 private:
  Chip& chip_;
  const std::vector<WeightedPair>& pairs_;
  std::vector<Qubit> nbrs_;
};

// A native chip's tables answer for every qubit in use: neighbours and
// distances are read from them, nothing can be observed, and the cost is
// kept with its running sums.
class ChipTables {
 public:
  static constexpr bool kObserved = false;

  ChipTables(const ChipCore& core, const std::vector<WeightedPair>& pairs,
             const std::vector<Qubit>& pos)
      : core_(core), cost_(pairs, pos.size(), core, pos) {}

  const std::vector<Qubit>& neighbours(Qubit q) const {
    return core_.adjacency[static_cast<std::size_t>(q)];
  }
  // The cost of the layout the tables started from.
  double cost() const { return cost_.total(); }
  double propose(const std::vector<Qubit>& pos, std::size_t l1, std::size_t l2) {
    return cost_.propose(pos.data(), l1, l2);
  }
  void accept() { cost_.accept(); }

 private:
  const ChipCore& core_;
  PrefixCost cost_;
};

// ---------------------------------------------------------------------------
// The search on indices

template <class Access>
class IndexSearch {
 public:
  // `order`: the layout's logical qubits in its order; `pos`: the physical
  // qubit of each, of cost `cost`.  `ns`: where the cost function is looked
  // up (null when no Python code can run during the search).
  IndexSearch(Chip& chip, Access& access, const std::vector<Logical>& order,
              std::vector<Qubit> pos, double cost, const ModuleNamespace* ns)
      : chip_(chip),
        access_(access),
        order_(order),
        ns_(ns),
        logicals_(pos.size()),
        best_(std::move(pos)),
        cur_(best_),
        best_cost_(cost),
        cur_cost_(cost) {
    // cur_rev: physical qubit -> logical qubit, the last one in layout order
    // winning for a physical qubit given twice.  Over every qubit interned so
    // far, which on the tables is every qubit a neighbour list can name.
    Qubit top = chip.count() - 1;
    for (Qubit q : cur_) top = std::max(top, q);
    rev_.assign(static_cast<std::size_t>(top + 1), -1);
    for (Logical l : order_)
      rev_[static_cast<std::size_t>(cur_[static_cast<std::size_t>(l)])] = static_cast<int>(l);
  }

  template <class Draws>
  bool propose(Draws& draws) {
    l1_ = draws.choice(logicals_);
    p1_ = cur_[l1_];
    const std::vector<Qubit>& nbrs = access_.neighbours(p1_);
    if (nbrs.empty()) return false;
    p2_ = draws.choice(NeighbourQubits{chip_, nbrs});
    const int l2 = occupant<Draws>(p2_);
    if (l2 < 0) return false;
    l2_ = static_cast<std::size_t>(l2);
    place(l1_, p2_, l2_, p1_);
    return true;
  }

  // Whether _sa_cost is bound to another function now.  The plain reading
  // looks the name up before each cost: wherever the chip's members or the
  // generator's methods run Python code, that code may have rebound it, and
  // the search on objects then takes over with the move placed.
  template <class Draws>
  bool hands_over(Draws&) const {
    if constexpr (Access::kObserved || Draws::kRunsPython)
      return static_cast<bool>(ns_->rebound(Fn::sa_cost));
    else
      return false;
  }

  double cost_of_move() { return access_.propose(cur_, l1_, l2_); }
  double cur_cost() const { return cur_cost_; }
  static PyObject* math() { return nullptr; }  // exp of a double is the C library's

  void keep(double new_cost) {
    access_.accept();
    cur_cost_ = new_cost;
    if (cur_cost_ < best_cost_) {
      best_cost_ = cur_cost_;
      std::copy(cur_.begin(), cur_.end(), best_.begin());  // in place: the sizes agree
    }
  }
  void undo() { place(l1_, p1_, l2_, p2_); }

  Layout result() const {
    Layout out;
    out.native = true;
    out.logical = order_;
    out.physical.reserve(order_.size());
    for (Logical l : order_) out.physical.push_back(best_[static_cast<std::size_t>(l)]);
    return out;
  }

  // The search on objects from here: the layouts, the reverse map, the costs
  // and the move placed, as objects.
  ObjectSearch hand_over(PyObject* math, PyRef cost_m) {
    ObjectSearch search(*ns_, chip_, math, std::move(cost_m), logicals_.object());
    ObjectSearch::Handover state;
    state.best_layout = layout_dict(best_);
    state.cur_layout = layout_dict(cur_);
    state.cur_rev = own(PyDict_New());
    for (std::size_t q = 0; q < rev_.size(); ++q) {
      if (rev_[q] < 0) continue;
      PyRef logical = key(static_cast<std::size_t>(rev_[q]));
      check(PyDict_SetItem(state.cur_rev.get(), chip_.qubit(static_cast<Qubit>(q)), logical.get()));
    }
    state.best_cost = Num::real(best_cost_);
    state.cur_cost = Num::real(cur_cost_);
    state.q_log1 = key(l1_);
    state.q_phy1 = PyRef::borrow(chip_.qubit(p1_));
    state.q_log2 = key(l2_);
    state.q_phy2 = PyRef::borrow(chip_.qubit(p2_));
    search.resume(std::move(state));
    return search;
  }

 private:
  // The logical qubit on q, or -1.  A qubit that the chip's members or the
  // generator object handed back may have been interned after the search
  // began; on the tables, with native draws, q is one of the chip's own.
  template <class Draws>
  int occupant(Qubit q) const {
    const auto at = static_cast<std::size_t>(q);
    if constexpr (Access::kObserved || Draws::kRunsPython)
      if (at >= rev_.size()) return -1;
    return rev_[at];
  }

  // Logical a on physical pa and b on pb, in the layout and its reverse
  // map: a move, or its undoing.
  void place(std::size_t a, Qubit pa, std::size_t b, Qubit pb) {
    cur_[a] = pa;
    cur_[b] = pb;
    rev_[static_cast<std::size_t>(pa)] = static_cast<int>(a);
    rev_[static_cast<std::size_t>(pb)] = static_cast<int>(b);
  }

  static PyRef key(std::size_t logical) { return own(PyLong_FromSize_t(logical)); }

  PyRef layout_dict(const std::vector<Qubit>& pos) const {
    PyRef dict = own(PyDict_New());
    for (Logical l : order_) {
      PyRef logical = key(static_cast<std::size_t>(l));
      check(PyDict_SetItem(dict.get(), logical.get(), chip_.qubit(pos[static_cast<std::size_t>(l)])));
    }
    return dict;
  }

  Chip& chip_;
  Access& access_;
  std::vector<Logical> order_;
  const ModuleNamespace* ns_;
  LogicalQubits logicals_;
  std::vector<Qubit> best_, cur_;
  std::vector<int> rev_;  // physical qubit -> logical qubit, -1: free
  double best_cost_, cur_cost_;
  std::size_t l1_ = 0, l2_ = 0;  // the move placed last
  Qubit p1_ = 0, p2_ = 0;
};

// The search on a native chip's tables with native draws, which runs no
// Python code: with the GIL released.
void anneal_released(IndexSearch<ChipTables>& search, MersenneTwister& mt, GilReleased& released) {
  NativeDraws draws{mt};
  Schedule at;
  anneal(search, draws, at, SignalChecks(released));
}

// ---------------------------------------------------------------------------
// The refinement

class Refinement {
 public:
  Refinement(const ModuleNamespace& ns, Chip& chip, const CostSource& source, PyObject* seed,
             const RefinementAhead* ahead = nullptr)
      : env_(ns), chip_(chip), source_(source), seed_(seed), ahead_(ahead) {
    math_ = ns.import_module(ns.names().math);
    random_ = ns.import_module(ns.names().random);
  }

  Layout run_native_input(Layout& layout) {
    const std::size_t n = layout.logical.size();
    if (n < 2) {
      Layout copy;
      copy.logical = layout.logical;
      copy.physical = layout.physical;
      copy.native = true;
      return copy;
    }
    std::vector<Qubit> pos;
    const bool plain = plain_positions(layout, pos);
    if (plain && runs_on_tables(n, pos)) return refine_on_tables(layout.logical, std::move(pos));
    CostMatrix cost = build_cost(n, plain);
    if (plain && !cost.object && !env_.rebound(Fn::sa_cost))
      return search_indices(cost, layout.logical, std::move(pos));
    PyRef start = own(PyDict_Copy(layout_object(chip_, layout)));
    PyRef sorted = own(PyDict_Keys(start.get()));
    check(PyList_Sort(sorted.get()));
    return search_objects(cost, start, sorted.get());
  }

  Layout run_object_input(PyObject* layout) {
    PyRef keys = own(PyObject_CallMethodNoArgs(layout, env_.names().keys));
    PyRef logicals = own(PySequence_List(keys.get()));
    check(PyList_Sort(logicals.get()));
    const auto n = static_cast<std::size_t>(PyList_GET_SIZE(logicals.get()));
    if (n < 2) return object_layout(dict_copy(layout));
    bool plain = true;
    for (std::size_t i = 0; i < n && plain; ++i) {
      PyObject* k = PyList_GET_ITEM(logicals.get(), static_cast<Py_ssize_t>(i));
      plain = PyLong_CheckExact(k) && PyLong_AsSsize_t(k) == static_cast<Py_ssize_t>(i);
      if (!plain) PyErr_Clear();  // a key beyond Py_ssize_t is simply not 0 .. n-1
    }
    CostMatrix cost = build_cost(n, plain);
    PyRef start = dict_copy(layout);
    if (plain && !cost.object && !env_.rebound(Fn::sa_cost)) {
      std::vector<Logical> order;
      std::vector<Qubit> pos(n, -1);
      if (read_plain(start.get(), n, order, pos)) return search_indices(cost, order, std::move(pos));
    }
    return search_objects(cost, start, logicals.get());
  }

  // The steps below are also those of a refinement worked out ahead.

  // For a layout whose logical qubits are exactly 0 .. n-1: pos[l], the
  // physical qubit of each.
  static bool plain_positions(const Layout& layout, std::vector<Qubit>& pos) {
    std::vector<Logical> logicals = layout.logical;
    std::sort(logicals.begin(), logicals.end());
    const std::size_t n = logicals.size();
    for (std::size_t i = 0; i < n; ++i)
      if (logicals[i] != static_cast<Logical>(i)) return false;
    pos.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      pos[static_cast<std::size_t>(layout.logical[i])] = layout.physical[i];
    return true;
  }

  // Whether the cost matrix, the cost and the search need nothing but the
  // chip's tables: pairs that all index the matrix (building it raises
  // nothing), and qubits of a native chip that answers every distance and
  // neighbour from its tables.
  static bool tables_answer(const Chip& chip, const Interactions& interactions, std::size_t n,
                            const std::vector<Qubit>& pos) {
    return chip.tables_for(pos) != nullptr && interactions.within(static_cast<Logical>(n));
  }

  // The refinement on the tables after the generator, with native draws:
  // the cost matrix, the cost and the search, none of which needs the GIL.
  static Layout search_on_tables(Chip& chip, const Interactions& interactions,
                                 const std::vector<Logical>& order, std::vector<Qubit> pos,
                                 MersenneTwister& mt, GilReleased& released) {
    const CostMatrix cost = build_cost_matrix(interactions, static_cast<Logical>(pos.size()));
    const std::vector<WeightedPair> pairs = weighted_pairs(cost);
    ChipTables tables(*chip.tables_for(pos), pairs, pos);
    IndexSearch<ChipTables> search(chip, tables, order, std::move(pos), tables.cost(), nullptr);
    anneal_released(search, mt, released);
    return search.result();
  }

 private:
  // dict(layout)
  static PyRef dict_copy(PyObject* layout) {
    return own(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), layout));
  }

  static Layout object_layout(PyRef dict) {
    Layout out;
    out.object = std::move(dict);
    return out;
  }

  // cost_m = _build_cost_matrix(chip, interactions, n), through the
  // namespace.  A dense matrix of doubles unless a rebound function built
  // it or its entries are not all floats.
  CostMatrix build_cost(std::size_t n, bool plain_keys) {
    CostMatrix m;
    m.n = n;
    if (PyRef fn = env_.rebound(Fn::build_cost_matrix)) {
      PyRef count = own(PyLong_FromSize_t(n));
      PyObject* args[] = {chip_.object(), source_.object(), count.get()};
      m.object = ModuleNamespace::call(fn.get(), args);
      return m;
    }
    if (source_.native) return build_cost_matrix(*source_.native, static_cast<Logical>(n));
    ObjectMatrix om = read_cost_matrix(env_, source_.counter, n);
    if (plain_keys && om.all_floats()) {
      m.w.resize(om.w.size());
      for (std::size_t i = 0; i < om.w.size(); ++i) m.w[i] = om.w[i].v;
    } else {
      m.object = nested_dicts(n, om.w);
    }
    return m;
  }

  // Whether the whole refinement of the native pairs runs on the chip's
  // tables: the module's own _build_cost_matrix and _sa_cost, and
  // tables_answer(...).  None of that work can then be observed, nor fail,
  // so it may all be left until the generator is made, and then run with
  // the GIL released.
  bool runs_on_tables(std::size_t n, const std::vector<Qubit>& pos) const {
    return source_.native != nullptr && !env_.rebound(Fn::build_cost_matrix) &&
           !env_.rebound(Fn::sa_cost) && tables_answer(chip_, *source_.native, n, pos);
  }

  // The refinement when runs_on_tables(n, pos): the generator, then
  // everything else, without the GIL when the draws are native.  A search
  // worked out ahead for this very layout and seed stands for it.
  Layout refine_on_tables(const std::vector<Logical>& order, std::vector<Qubit> pos) {
    HostRandom rng(random_.get(), seed_);
    if (rng.native()) {
      if (const Layout* found = ahead_ != nullptr ? ahead_->result_for(rng, order, pos) : nullptr)
        return *found;
      GilReleased released;
      return search_on_tables(chip_, *source_.native, order, std::move(pos), rng.stream(),
                              released);
    }
    CostMatrix cost = build_cost_matrix(*source_.native, static_cast<Logical>(pos.size()));
    const std::vector<WeightedPair> pairs = weighted_pairs(cost);
    ChipTables tables(*chip_.tables_for(pos), pairs, pos);
    return run_search(tables, cost, order, std::move(pos), tables.cost(), rng);
  }

  // The search on indices from `pos`: best_cost = _sa_cost(...) natively,
  // then the generator, then the annealing.  On the chip's tables where
  // they answer for every qubit in use, else through its members.
  Layout search_indices(CostMatrix& cost, const std::vector<Logical>& order,
                        std::vector<Qubit> pos) {
    const std::vector<WeightedPair> pairs = weighted_pairs(cost);
    if (const ChipCore* core = chip_.tables_for(pos)) {
      ChipTables tables(*core, pairs, pos);
      HostRandom rng(random_.get(), seed_);
      return run_search(tables, cost, order, std::move(pos), tables.cost(), rng);
    }
    ObservedChip observed(chip_, pairs);
    const double start = observed.cost(pos);
    HostRandom rng(random_.get(), seed_);
    return run_search(observed, cost, order, std::move(pos), start, rng);
  }

  // The annealing on indices with the generator made: without the GIL for
  // native draws on the tables; otherwise with it, and handing over to the
  // search on objects should the cost function be rebound on the way.
  template <class Access>
  Layout run_search(Access& access, CostMatrix& cost, const std::vector<Logical>& order,
                    std::vector<Qubit> pos, double start, HostRandom& rng) {
    IndexSearch<Access> search(chip_, access, order, std::move(pos), start, &env_);
    if (!rng.native()) {
      HostDraws draws{rng};
      return finish(search, draws, cost);
    }
    if constexpr (!Access::kObserved) {
      GilReleased released;
      anneal_released(search, rng.stream(), released);
      return search.result();
    } else {
      NativeDraws draws{rng.stream()};
      return finish(search, draws, cost);
    }
  }

  // The annealing with the GIL held.  Should it stop at a move whose cost is
  // to be a rebound function's, the search on objects settles that move and
  // goes on from the next proposal.
  template <class Access, class Draws>
  Layout finish(IndexSearch<Access>& search, Draws& draws, CostMatrix& cost) {
    Schedule at;
    if (anneal(search, draws, at)) return search.result();
    ObjectSearch objects = search.hand_over(math_.get(), cost_object(cost));
    settle(objects, draws, at.t);
    ++at.proposal;
    anneal(objects, draws, at);
    return objects.result();
  }

  // The search on objects from `start`, a copy of the layout, whose sorted
  // keys are `logicals`.
  Layout search_objects(CostMatrix& cost, PyRef start, PyObject* logicals) {
    ObjectSearch search(env_, chip_, math_.get(), cost_object(cost),
                        own(PyList_AsTuple(logicals)));
    search.begin(std::move(start));
    HostRandom rng(random_.get(), seed_);
    search.map_occupants();
    Schedule at;
    if (rng.native()) {
      NativeDraws draws{rng.stream()};
      anneal(search, draws, at);
    } else {
      HostDraws draws{rng};
      anneal(search, draws, at);
    }
    return search.result();
  }

  // The copied layout as index vectors, when its keys are exactly 0 .. n-1
  // and its values ints.  Other physical qubits stay with the search on
  // objects, which hashes them only where the reverse map is built.
  bool read_plain(PyObject* dict, std::size_t n, std::vector<Logical>& order,
                  std::vector<Qubit>& pos) {
    if (static_cast<std::size_t>(PyDict_GET_SIZE(dict)) != n) return false;
    PyRef items = own(PyDict_Items(dict));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* item = PyList_GET_ITEM(items.get(), i);
      PyObject* key = PyTuple_GET_ITEM(item, 0);
      if (!PyLong_CheckExact(key)) return false;
      const Py_ssize_t k = PyLong_AsSsize_t(key);
      if (k == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      if (k < 0 || static_cast<std::size_t>(k) >= n) return false;
      PyRef value = PyRef::borrow(PyTuple_GET_ITEM(item, 1));
      if (!PyLong_CheckExact(value.get())) return false;
      pos[static_cast<std::size_t>(k)] = chip_.intern(value.get());
      order.push_back(k);
    }
    return true;
  }

  const ModuleNamespace& env_;
  Chip& chip_;
  CostSource source_;
  PyObject* seed_;
  const RefinementAhead* ahead_;
  PyRef math_;
  PyRef random_;
};

}  // namespace

void RefinementAhead::allow(const ModuleNamespace& ns, PyObject* seed) {
  if (!PyLong_CheckExact(seed) && !PyBool_Check(seed)) return;
  const PyThreadState* tstate = PyThreadState_Get();
  if (tstate->c_profilefunc != nullptr || tstate->c_tracefunc != nullptr) return;
  if (ns.rebound(Fn::refine_layout) || ns.rebound(Fn::build_cost_matrix) ||
      ns.rebound(Fn::sa_cost))
    return;
  seed_words_ = seed_words(seed);
}

void RefinementAhead::run(Chip& chip, const Layout& best, const Interactions& interactions,
                          GilReleased& released) {
  if (!seed_words_ || !best.native || best.logical.size() < 2) return;
  std::vector<Qubit> pos;
  if (!Refinement::plain_positions(best, pos) ||
      !Refinement::tables_answer(chip, interactions, pos.size(), pos))
    return;
  order_ = best.logical;
  pos_ = pos;
  MersenneTwister mt;
  mt.seed(*seed_words_);
  result_ = Refinement::search_on_tables(chip, interactions, order_, std::move(pos), mt, released);
}

const Layout* RefinementAhead::result_for(const HostRandom& rng, const std::vector<Logical>& order,
                                          const std::vector<Qubit>& pos) const {
  if (!result_ || !rng.seeded_with(*seed_words_) || order_ != order || pos_ != pos) return nullptr;
  return &*result_;
}

CostMatrix build_cost_matrix(const Interactions& interactions, Logical n) {
  CostMatrix m;
  m.n = static_cast<std::size_t>(std::max<Logical>(n, 0));
  m.w.assign(m.n * m.n, 0.0);
  const double total = count_total(interactions.pairs);
  double cumulative = 0.0;
  for (const Interaction& p : interactions.pairs) {
    const double weight = 1.0 - cumulative / total;
    cumulative += p.cnt;
    if (p.qa < 0 || p.qa >= n) raise_key_error(p.qa);
    if (p.qb < 0 || p.qb >= n) raise_key_error(p.qb);
    const auto qa = static_cast<std::size_t>(p.qa);
    const auto qb = static_cast<std::size_t>(p.qb);
    m.w[qa * m.n + qb] += p.cnt * weight;
    m.w[qb * m.n + qa] += p.cnt * weight;
  }
  return m;
}
Layout refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                     const Interactions& interactions, PyObject* seed,
                     const RefinementAhead* ahead) {
  CostSource source;
  source.native = &interactions;
  Refinement refinement(ns, chip, source, seed, ahead);
  if (layout.native) return refinement.run_native_input(layout);
  return refinement.run_object_input(layout.object.get());
}

Layout call_refine_layout(const ModuleNamespace& ns, Chip& chip, Layout& layout,
                          const Interactions& interactions, PyObject* seed,
                          const RefinementAhead* ahead) {
  if (PyRef fn = ns.rebound(Fn::refine_layout)) {
    PyObject* args[] = {chip.object(), layout_object(chip, layout), interactions.counter(),
                        seed};
    Layout out;
    out.object = ModuleNamespace::call(fn.get(), args, ns.names().kw_seed);
    return out;
  }
  return refine_layout(ns, chip, layout, interactions, seed, ahead);
}

PyRef py_build_cost_matrix(const ModuleNamespace& ns, PyObject* const* args) {
  const std::size_t n = range_length(args[2]);
  ObjectMatrix m = read_cost_matrix(ns, args[1], n);
  return nested_dicts(n, m.w);
}

PyRef py_sa_cost(const ModuleNamespace& ns, PyObject* const* args) {
  return sa_cost_objects(ns, args[0], args[1], args[2], args[3]).object();
}

PyRef py_refine_layout(const ModuleNamespace& ns, PyObject* const* args) {
  std::unique_ptr<Chip> chip = make_chip(ns, args[0]);
  CostSource source;
  source.counter = args[2];
  Refinement refinement(ns, *chip, source, args[3]);
  Layout result = refinement.run_object_input(args[1]);
  return PyRef::borrow(layout_object(*chip, result));
}

}  // namespace velmora
