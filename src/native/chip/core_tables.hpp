// A native chip's immutable tables in plain C++ data, with no Python
// objects: what the layout search reads, which compiles without the
// interpreter's headers.  `ChipCore` (native_chip.hpp) adds the qubit
// objects.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace velmora {

inline constexpr double kNoValue = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A hop count in 16 bits; kUnreachable between components.  Within a
// component of at most kMaxComponent qubits every hop count is below it.
using Hop = std::uint16_t;
inline constexpr Hop kUnreachable = std::numeric_limits<Hop>::max();
inline constexpr std::size_t kMaxComponent = kUnreachable;

// Breadth-first hop counts from `source` over the neighbour lists
// flat[first[q] .. first[q+1]-1] into `row` (one entry per qubit);
// `queue` is scratch space.
inline void hop_row(int source, const std::vector<std::size_t>& first, const std::vector<int>& flat,
                    Hop* row, std::vector<int>& queue) {
  std::fill(row, row + (first.size() - 1), kUnreachable);
  row[source] = 0;
  queue.assign(1, source);
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const int p = queue[head];
    for (std::size_t i = first[p]; i < first[p + 1]; ++i)
      if (row[flat[i]] == kUnreachable) {
        row[flat[i]] = static_cast<Hop>(row[p] + 1);
        queue.push_back(flat[i]);
      }
  }
}

// A hop row as kept: a byte per qubit, so that a chip whose rows are all
// read costs n * n bytes, not twice that.  A byte below kWideMark is the
// count itself, kNarrowUnreachable is another component, and kWideMark a
// count of kWideMark or more, read from the row's 16-bit copy, which only
// a row with such counts has (a chip more than kWideMark hops across).
using NarrowHop = std::uint8_t;
inline constexpr NarrowHop kNarrowUnreachable = std::numeric_limits<NarrowHop>::max();
inline constexpr NarrowHop kWideMark = kNarrowUnreachable - 1;

class HopRows;

// One qubit's hop counts as its readers see them: 16-bit counts,
// kUnreachable between components.  Reading one is a load and a test.
class HopRow {
 public:
  HopRow(const NarrowHop* narrow, const HopRows* rows, int source) : narrow_(narrow), rows_(rows), source_(source) {}
  Hop operator[](std::size_t q) const {
    const NarrowHop h = narrow_[q];
    if (h < kWideMark) [[likely]]
      return h;
    return h == kNarrowUnreachable ? kUnreachable : wide(q);
  }
  // Whether q is one hop away (a coupled pair): the byte alone tells.
  bool adjacent(std::size_t q) const { return narrow_[q] == 1; }

 private:
  Hop wide(std::size_t q) const;

  const NarrowHop* narrow_;
  const HopRows* rows_;
  int source_;
};

// The hop counts from each qubit, one row per source, computed on first use
// and kept: a chip costs nothing for the rows no layout asks for.  Threads
// that share the chip (the GIL is released while layouts run) may ask for
// the same row at once; each computes it, the first to publish it wins, and
// the others drop their copy, so a published row never changes.  A row's
// 16-bit copy, where it has one, is published before the row itself.
class HopRows {
 public:
  HopRows() = default;
  explicit HopRows(std::size_t n)
      : n_(n),
        rows_(std::make_unique<std::atomic<NarrowHop*>[]>(n)),
        wide_(std::make_unique<std::atomic<Hop*>[]>(n)) {
    for (std::size_t i = 0; i < n; ++i) {
      rows_[i].store(nullptr, std::memory_order_relaxed);
      wide_[i].store(nullptr, std::memory_order_relaxed);
    }
  }
  HopRows(HopRows&& other) noexcept
      : n_(std::exchange(other.n_, 0)), rows_(std::move(other.rows_)), wide_(std::move(other.wide_)) {}
  HopRows& operator=(HopRows&& other) noexcept {
    release();
    n_ = std::exchange(other.n_, 0);
    rows_ = std::move(other.rows_);
    wide_ = std::move(other.wide_);
    return *this;
  }
  ~HopRows() { release(); }

  HopRow row(int source, const std::vector<std::size_t>& first, const std::vector<int>& flat) const {
    const NarrowHop* ready = rows_[static_cast<std::size_t>(source)].load(std::memory_order_acquire);
    if (ready == nullptr) [[unlikely]]
      ready = make(source, first, flat);
    return HopRow(ready, this, source);
  }
  // The rows' slots, null where a row is not made yet: what a reader that
  // keeps the array at hand tests before it asks row().
  const std::atomic<NarrowHop*>* slots() const { return rows_.get(); }
  // The 16-bit copy of a made row that has counts of kWideMark or more.
  const Hop* wide(int source) const { return wide_[static_cast<std::size_t>(source)].load(std::memory_order_acquire); }

 private:
  // Kept out of line, so that reading a made row stays a load and a test.
  [[gnu::noinline]] const NarrowHop* make(int source, const std::vector<std::size_t>& first,
                                          const std::vector<int>& flat) const {
    auto counts = std::make_unique_for_overwrite<Hop[]>(n_);
    std::vector<int> queue;
    hop_row(source, first, flat, counts.get(), queue);
    auto made = std::make_unique_for_overwrite<NarrowHop[]>(n_);
    bool wide = false;
    for (std::size_t q = 0; q < n_; ++q) {
      const Hop h = counts[q];
      made[q] = h == kUnreachable ? kNarrowUnreachable : static_cast<NarrowHop>(std::min<Hop>(h, kWideMark));
      wide = wide || (h >= kWideMark && h != kUnreachable);
    }
    if (wide) publish(wide_[static_cast<std::size_t>(source)], std::move(counts));
    return publish(rows_[static_cast<std::size_t>(source)], std::move(made));
  }

  template <class T>
  static const T* publish(std::atomic<T*>& slot, std::unique_ptr<T[]> made) {
    T* expected = nullptr;
    if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return made.release();
    return expected;
  }

  void release() {
    for (std::size_t i = 0; i < n_; ++i) {
      delete[] rows_[i].load(std::memory_order_relaxed);
      delete[] wide_[i].load(std::memory_order_relaxed);
    }
  }

  std::size_t n_ = 0;
  std::unique_ptr<std::atomic<NarrowHop*>[]> rows_;
  std::unique_ptr<std::atomic<Hop*>[]> wide_;
};

inline Hop HopRow::wide(std::size_t q) const { return rows_->wide(source_)[q]; }

// Tables that a later layer derives from these once, on first use, and
// keeps with the chip (the search's costs).  Threads sharing the chip make
// them once; a failed making leaves the slot empty for the next caller.
class DerivedSlot {
 public:
  template <class T, class Make>
  const T& get(Make make) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->value) state_->value = std::make_shared<const T>(make());
    return *static_cast<const T*>(state_->value.get());
  }

 private:
  struct State {
    std::mutex mutex;
    std::shared_ptr<const void> value;
  };
  std::unique_ptr<State> state_ = std::make_unique<State>();
};

// The coupler of an ordered pair of qubits, in a table of open addressing
// with linear probing, at most a quarter full: about one probe a look-up,
// in memory linear in the couplers.
class CouplerIndex {
 public:
  CouplerIndex() = default;
  explicit CouplerIndex(const std::vector<std::pair<int, int>>& couplers) {
    std::size_t capacity = kLeastCapacity;
    while (capacity < kSpread * 2 * couplers.size()) capacity *= 2;
    slots_.assign(capacity, Slot{kEmpty, -1});
    mask_ = capacity - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(capacity));
    for (std::size_t c = 0; c < couplers.size(); ++c) {
      insert(key(couplers[c].first, couplers[c].second), static_cast<int>(c));
      insert(key(couplers[c].second, couplers[c].first), static_cast<int>(c));
    }
  }

  int find(int p, int q) const {
    const std::uint64_t k = key(p, q);
    for (std::size_t i = home(k);; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.key == k) return slot.coupler;
      if (slot.key == kEmpty) return -1;
    }
  }

 private:
  struct Slot {
    std::uint64_t key;
    int coupler;
  };
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::size_t kLeastCapacity = 16;
  static constexpr std::size_t kSpread = 4;   // slots per entry, at least

  static std::uint64_t key(int p, int q) {
    return (std::uint64_t{static_cast<std::uint32_t>(p)} << 32) | static_cast<std::uint32_t>(q);
  }
  // Fibonacci hashing: the high bits of the product.
  std::size_t home(std::uint64_t k) const {
    return static_cast<std::size_t>((k * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void insert(std::uint64_t k, int coupler) {
    std::size_t i = home(k);
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i] = Slot{k, coupler};
  }

  std::vector<Slot> slots_ = std::vector<Slot>(kLeastCapacity, Slot{kEmpty, -1});
  std::size_t mask_ = kLeastCapacity - 1;
  unsigned shift_ = 60;
};

struct CoreTables {
  std::vector<long long> ids;
  std::vector<std::pair<int, int>> couplers;
  std::vector<double> cz;
  std::vector<double> readout, single;   // NaN: the mapping lacks the qubit
  std::vector<double> scores;            // always set
  std::vector<std::vector<int>> adjacency;
  std::vector<double> distances;         // n * n when not the hop counts, else empty
  bool derived_adjacency = true;         // adjacency follows the coupler order
  bool hop_distances = true;             // distances are the BFS hop counts

  // Derived once, since the tables never change: what the layout search
  // would otherwise work out afresh at every call.
  std::vector<std::size_t> first;        // neighbours of q: flat[first[q] .. first[q+1]-1]
  std::vector<int> flat;                 // the neighbour lists end to end
  std::vector<int> flat_coupler;         // parallel to flat: the coupler to that neighbour
  // The coupler of each ordered pair of coupled qubits, by open addressing.
  CouplerIndex couplers_by_pair;
  std::vector<int> component;            // per qubit: its connected component, numbered from 0
  HopRows hops;
  // The choices of choices.hpp, made once on the chip's own access.
  std::vector<int> ranked;               // every qubit, by ranked_qubits
  std::optional<std::pair<int, int>> best_coupler;  // best_coupler
  double largest_score = 0.0;            // the largest |score|; infinity if one is not finite
  std::size_t max_degree = 0;            // the longest neighbour list
  // walk_best[(r - 1) * n + q], r = 1 .. walk_rows: the highest sum of the
  // scores along a walk of r qubits that starts at a neighbour of q (qubits
  // may repeat; -inf when q has no neighbour).  No path can do better.  Row
  // 1 holds each qubit's best neighbour score.
  std::vector<double> walk_best;
  std::size_t walk_rows = 0;
  DerivedSlot search_tables;

  int size() const { return static_cast<int>(ids.size()); }
  // The coupler of p and q, or -1.
  int coupler(int p, int q) const { return couplers_by_pair.find(p, q); }
  HopRow hop_row(int p) const { return hops.row(p, first, flat); }
  double distance(int p, int q) const {
    if (!distances.empty()) [[unlikely]]
      return distances[cell(p, q)];
    const Hop h = hop_row(p)[q];
    return h == kUnreachable ? kInfinity : static_cast<double>(h);
  }

  std::size_t cell(int p, int q) const {
    return static_cast<std::size_t>(p) * ids.size() + static_cast<std::size_t>(q);
  }
};

}  // namespace velmora
