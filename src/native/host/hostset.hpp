// The iteration order of host sets: read from a real set (`HostSet`), or,
// for a set of small non-negative ints, worked out without building it
// (`IntSetOrder`).
//
// Where an algorithm walks a set in the host's order, that order depends on
// the set's hash table: for ints, which hash to their own value (below
// 2**61 - 1) and compare without running code, it depends on nothing but
// the values and the order in which they were added.  `IntSetOrder` keeps a
// model of the table (open addressing: a run of linear probes, then the
// perturbed jump; resized to four times its use once it is 3/5 full) and
// reads the order off it.  The model is checked once against real sets of
// the running interpreter; if they ever disagree it is not used, and callers
// build real sets instead.
#pragma once

#include "host/pyref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

// A real host set, built to read its iteration order (the GIL is held).
// Adding an item hashes it and may compare it with items already in the
// set, which for items other than ints and strs can run Python code.
class HostSet {
 public:
  HostSet() : set_(own(PySet_New(nullptr))) {}
  // set(iterable), iterating it as the host does.
  explicit HostSet(PyObject* iterable) : set_(own(PySet_New(iterable))) {}

  void add(PyObject* item) { check(PySet_Add(set_.get(), item)); }
  void add(long long value) {
    PyRef number = own(PyLong_FromLongLong(value));
    add(number.get());
  }
  void discard(PyObject* item) { check(PySet_Discard(set_.get(), item)); }
  void clear() { check(PySet_Clear(set_.get())); }

  Py_ssize_t size() const { return PySet_GET_SIZE(set_.get()); }
  PyObject* get() const { return set_.get(); }

  // `visit(item)` for each item (held for the call), in the set's
  // iteration order, until a visit that returns bool returns false; a set
  // changed meanwhile raises as iterating it would.
  template <class Visit>
  void each(Visit&& visit) const {
    PyRef it = own(PyObject_GetIter(set_.get()));
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
      if constexpr (std::is_same_v<decltype(visit(item.get())), bool>) {
        if (!visit(item.get())) return;
      } else {
        visit(item.get());
      }
    }
    check_error();
  }

  // The items of a set of ints, in its iteration order.
  template <class Int>
  std::vector<Int> ints() const {
    std::vector<Int> out;
    out.reserve(static_cast<std::size_t>(size()));
    each([&](PyObject* item) {
      const long long v = PyLong_AsLongLong(item);
      if (v == -1) check_error();
      out.push_back(static_cast<Int>(v));
    });
    return out;
  }

 private:
  PyRef set_;
};

class IntSetOrder {
 public:
  // Values the model handles: non-negative ints that are their own hash.
  template <class Int>
  static bool holds(Int v) { return v >= 0 && static_cast<long long>(v) < kOwnHashLimit; }

  // `items`, one for each of `values`, in that order: the set's order, a
  // repeated value's later items left out; null as for of().
  template <class T, class Int>
  static std::optional<std::vector<T>> arrange(const std::vector<T>& items,
                                               const std::vector<Int>& values) {
    std::optional<std::vector<std::size_t>> positions = of(values);
    if (!positions) return std::nullopt;
    std::vector<T> out;
    out.reserve(positions->size());
    for (std::size_t at : *positions) out.push_back(items[at]);
    return out;
  }

  // For two distinct values: whether set((first, second)) yields second
  // first; null as for of().
  static std::optional<bool> pair_reversed(long long first, long long second) {
    if (!holds(first) || !holds(second) || !matches_host()) return std::nullopt;
    return second_first(first, second);
  }

  // Whether the model matches this interpreter's sets (asked first with
  // the GIL held: the answer is found once, from real sets).
  static bool usable() { return matches_host(); }

  // Positions in `values` of the distinct values, in the order in which a
  // set filled with them one by one yields them; null when a value is out
  // of the model's range or the model does not match this interpreter.
  template <class Int>
  static std::optional<std::vector<std::size_t>> of(const std::vector<Int>& values) {
    for (long long v : values)
      if (!holds(v)) return std::nullopt;
    if (!matches_host()) return std::nullopt;
    return order(values);
  }

 private:
  static constexpr long long kOwnHashLimit = (1LL << 61) - 1;
  static constexpr std::size_t kLinearProbes = 9;
  static constexpr std::size_t kPerturbShift = 5;
  static constexpr std::size_t kMinSize = 8;

  struct Slot {
    long long value = -1;  // -1: empty
    std::size_t position = 0;
  };

  class Table {
   public:
    Table() : slots_(kMinSize) {}

    void add(long long value, std::size_t position) {
      const auto hash = static_cast<std::size_t>(value);
      const std::size_t mask = slots_.size() - 1;
      std::size_t i = hash & mask;
      std::size_t perturb = hash;
      for (;;) {
        if (slots_[i].value < 0) return place(i, value, position);
        if (slots_[i].value == value) return;
        if (i + kLinearProbes <= mask) {
          for (std::size_t j = 1; j <= kLinearProbes; ++j) {
            if (slots_[i + j].value < 0) return place(i + j, value, position);
            if (slots_[i + j].value == value) return;
          }
        }
        perturb >>= kPerturbShift;
        i = (i * 5 + 1 + perturb) & mask;
      }
    }

    void read(std::vector<std::size_t>& out) const {
      for (const Slot& s : slots_)
        if (s.value >= 0) out.push_back(s.position);
    }

   private:
    void place(std::size_t i, long long value, std::size_t position) {
      slots_[i] = {value, position};
      ++used_;
      const std::size_t mask = slots_.size() - 1;
      if (used_ * 5 >= mask * 3) resize(used_ > 50000 ? used_ * 2 : used_ * 4);
    }

    // A table of the smallest power of two above `least`, filled from the
    // old one in slot order.
    void resize(std::size_t least) {
      std::size_t size = kMinSize;
      while (size <= least) size <<= 1;
      std::vector<Slot> old(size);
      old.swap(slots_);
      const std::size_t mask = size - 1;
      for (const Slot& s : old) {
        if (s.value < 0) continue;
        const auto hash = static_cast<std::size_t>(s.value);
        std::size_t i = hash & mask;
        std::size_t perturb = hash;
        for (;;) {
          if (slots_[i].value < 0) break;
          bool placed = false;
          if (i + kLinearProbes <= mask) {
            for (std::size_t j = 1; j <= kLinearProbes; ++j) {
              if (slots_[i + j].value < 0) {
                i += j;
                placed = true;
                break;
              }
            }
          }
          if (placed) break;
          perturb >>= kPerturbShift;
          i = (i * 5 + 1 + perturb) & mask;
        }
        slots_[i] = s;
      }
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
  };

  // A table of eight has no room for a run of linear probes: the second
  // value jumps on from the first one's slot until it finds a free one.
  static bool second_first(long long first, long long second) {
    const std::size_t mask = kMinSize - 1;
    const std::size_t taken = static_cast<std::size_t>(first) & mask;
    std::size_t i = static_cast<std::size_t>(second) & mask;
    std::size_t perturb = static_cast<std::size_t>(second);
    while (i == taken) {
      perturb >>= kPerturbShift;
      i = (i * 5 + 1 + perturb) & mask;
    }
    return i < taken;
  }

  template <class Int>
  static std::vector<std::size_t> order(const std::vector<Int>& values) {
    Table table;
    for (std::size_t k = 0; k < values.size(); ++k) table.add(static_cast<long long>(values[k]), k);
    std::vector<std::size_t> out;
    out.reserve(values.size());
    table.read(out);
    return out;
  }

  // The order of a real set (the GIL is held).
  static std::vector<long long> host_order(const std::vector<long long>& values) {
    HostSet set;
    for (long long v : values) set.add(v);
    return set.ints<long long>();
  }

  // Whether the model matches this interpreter's sets, found once (the GIL
  // is held).  No guarded static: building real sets can start a garbage
  // collection that runs Python code and lets another thread in, which
  // would then wait on the guard with the GIL held.  Two threads that both
  // find the answer find the same one.
  static bool matches_host() {
    static int known = -1;  // -1: not found yet
    if (known < 0) known = compare_with_host() ? 1 : 0;
    return known == 1;
  }

  // Compares the model with real sets on sequences that fill, grow and
  // collide in many ways: runs of consecutive values, repeats, values
  // sharing low bits, and values far beyond the table's size.
  static bool compare_with_host() {
    std::uint64_t state = 0x9e3779b97f4a7c15ULL;
    auto next = [&state] {
      state = state * 6364136223846793005ULL + 1442695040888963407ULL;
      return state >> 33;
    };
    const std::uint64_t ranges[] = {8, 16, 64, 200, 1000, 1u << 20, 1ULL << 40};
    for (std::uint64_t range : ranges) {
      for (std::size_t size = 0; size <= 70; size += size < 4 ? 1 : 3) {
        std::vector<long long> values;
        for (std::size_t k = 0; k < size; ++k)
          values.push_back(static_cast<long long>(next() % range));
        if (range == 8 && size > 0) {
          for (std::size_t k = 0; k < size; ++k) values[k] = static_cast<long long>(k * 8 + k % 3);
        }
        const std::vector<std::size_t> positions = order(values);
        const std::vector<long long> expected = host_order(values);
        if (positions.size() != expected.size()) return false;
        for (std::size_t k = 0; k < positions.size(); ++k)
          if (values[positions[k]] != expected[k]) return false;
      }
    }
    for (long long a = 0; a < 40; ++a) {
      for (long long b = 0; b < 40; ++b) {
        if (a == b) continue;
        const long long big = (a + 1) * 1000003 + b * 64;
        for (const auto& [x, y] : {std::pair{a, b}, std::pair{big, b}}) {
          if (second_first(x, y) != (host_order({x, y})[0] == y)) return false;
        }
      }
    }
    return true;
  }
};

}  // namespace velmora
