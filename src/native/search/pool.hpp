// The search's thread pool: runs numbered trials on several threads, the
// caller's among them, and keeps their results in trial order, so that what
// the search makes of them never depends on which thread ran which trial.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::search {

// Runs trials 0 .. count-1 on `threads` threads (the caller's among them).
// The helper threads live as long as the pool and wait between runs, so
// that the many short runs of the refinement cost no thread start-ups.
// Every trial checks `stop` before it starts; `poll` (may be null) is
// called from the calling thread between its own trials and sets `stop`
// when it returns true.
class TrialPool {
 public:
  TrialPool(int threads, std::atomic<bool>& stop, bool (*poll)(void*), void* poll_state);
  TrialPool(const TrialPool&) = delete;
  TrialPool& operator=(const TrialPool&) = delete;
  ~TrialPool();

  // The trials' results, in trial order (a trial that never ran because of
  // `stop` leaves its result default-constructed).
  template <class Trial>
  auto run_all(int count, const Trial& trial) -> std::vector<decltype(trial(0))> {
    std::vector<decltype(trial(0))> results(static_cast<std::size_t>(count));
    run(count, [&](int t) { results[static_cast<std::size_t>(t)] = trial(t); });
    return results;
  }

 private:
  void run(int count, const std::function<void(int)>& task);
  void work(bool caller);
  void serve();

  std::atomic<bool>& stop_;
  bool (*poll_)(void*);
  void* poll_state_;
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // The current run, published under the mutex.
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  int busy_ = 0;       // helpers still working on the current run
  long run_ = 0;       // runs started
  bool closing_ = false;
};

}  // namespace velmora::search
