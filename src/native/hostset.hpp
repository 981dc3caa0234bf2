// The iteration order of a host set of small non-negative ints, worked out
// without building the set.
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

#include "pyref.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

class IntSetOrder {
 public:
  // Values the model handles: non-negative ints that are their own hash.
  static bool holds(long long v) { return v >= 0 && v < kOwnHashLimit; }

  // Positions in `values` of the distinct values, in the order in which a
  // set filled with them one by one yields them; null when a value is out
  // of the model's range or the model does not match this interpreter.
  static std::optional<std::vector<std::size_t>> of(std::span<const long long> values) {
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

  static std::vector<std::size_t> order(std::span<const long long> values) {
    Table table;
    for (std::size_t k = 0; k < values.size(); ++k) table.add(values[k], k);
    std::vector<std::size_t> out;
    out.reserve(values.size());
    table.read(out);
    return out;
  }

  // The order of a real set (the GIL is held).
  static std::vector<long long> host_order(std::span<const long long> values) {
    PyRef set = own(PySet_New(nullptr));
    for (long long v : values) {
      PyRef number = own(PyLong_FromLongLong(v));
      check(PySet_Add(set.get(), number.get()));
    }
    std::vector<long long> out;
    PyRef it = own(PyObject_GetIter(set.get()));
    while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) out.push_back(PyLong_AsLongLong(item.get()));
    check_error();
    return out;
  }

  // Compares the model with real sets once, on sequences that fill, grow
  // and collide in many ways: runs of consecutive values, repeats, values
  // sharing low bits, and values far beyond the table's size.
  static bool matches_host() {
    static const bool matches = [] {
      std::uint64_t state = 0x9e3779b97f4a7c15ULL;
      auto next = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
      };
      const std::uint64_t ranges[] = {8, 16, 64, 200, 1000, 1u << 20, 1ULL << 40};
      for (std::uint64_t range : ranges) {
        for (std::size_t size = 0; size <= 70; size += 3) {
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
      return true;
    }();
    return matches;
  }
};

}  // namespace velmora
