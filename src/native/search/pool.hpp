// The search's thread pool: runs numbered trials on several threads, the
// caller's among them, and keeps their results in trial order, so that what
// the search makes of them never depends on which thread ran which trial.
//
// The machine is the limit, not the caller: a pool never runs more threads
// than the processors the process may use, nor more than a run has trials,
// and a thread the system refuses to start only leaves the pool with the
// threads it has.  A trial that throws (an allocation refused, say) stops
// the run, and its exception is rethrown on the calling thread once every
// helper is idle again; no exception ever ends a helper.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::search {

// The threads worth running for `wanted`: at least one, and at most the
// processors this process may run on.
int usable_threads(long long wanted);

// A test hook for the failures a hostile machine causes: the environment
// variable VELMORA_SEARCH_FAULTS="thread=K" makes the K-th thread start of
// the process fail as a refused one does (std::system_error), and
// "trial=K" the K-th trial as a refused allocation does (std::bad_alloc);
// both may be given, separated by a comma.  It is read once, at the first
// thread start or trial.  Every thread the search starts goes through
// `start_thread`, which calls `refuse_injected(Fault::thread)` first.
enum class Fault { thread, trial };
void refuse_injected(Fault fault);

// Blocks the asynchronous signals (Ctrl-C, SIGTERM, ...) on the calling
// thread while it lives, and restores the mask after; a thread started in
// the meantime inherits the blocked mask.
class SignalsBlocked {
 public:
  SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked();

 private:
  sigset_t saved_;
};

// A native thread (std::thread or std::jthread) running `body`, started
// with the asynchronous signals blocked.  The kernel hands a signal sent
// to the process to any thread that does not block it, and the
// interpreter's handlers run on its main thread: a Ctrl-C taken by one of
// our threads would leave a main thread that waits in join() (a lock the
// signal alone can interrupt) waiting for ever.  Throws what a refused
// start throws (std::system_error).
template <class Thread, class Body>
Thread start_thread(Body&& body) {
  refuse_injected(Fault::thread);
  const SignalsBlocked blocked;
  return Thread(std::forward<Body>(body));
}

// Whether the trial running on this thread should end now: the search was
// asked to stop, or another trial of the run failed.  Cheap enough for
// every step of a long loop (the router checks it once per SWAP); on the
// pool's calling thread it also polls for a stop.  False outside a pool.
bool stop_requested();

// Runs trials 0 .. count-1 on up to `threads` threads (the caller's among
// them).  The helper threads live as long as the pool and wait between
// runs, so that the many short runs of the refinement cost no thread
// start-ups; they start when a run first has trials for them.  Every trial
// checks `stop` before it starts; `poll` (may be null) is called from the
// calling thread, often (it should rate-limit itself), and sets `stop` when
// it returns true: between trials, inside them through stop_requested(),
// and every kWaitSlice while the caller waits for its helpers.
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

  // The helper threads running now.
  int helpers() const { return static_cast<int>(helpers_.size()); }
  // The threads a run may have, the caller's among them.
  int threads() const { return most_ + 1; }
  // The running trial's thread among them: 0 for the caller, 1 .. for the
  // helpers (0 outside a pool), for scratch space kept per thread.
  static int slot();

 private:
  friend bool stop_requested();
  static constexpr std::chrono::milliseconds kWaitSlice{2};
  // A poll reads the clock, which costs as much as a short router step, so
  // the caller polls at every kPollStride-th stop check only (the router
  // checks once per SWAP; on a long circuit's front a SWAP takes up to a
  // few milliseconds, hence a small stride).
  static constexpr unsigned kPollStride = 8;

  void run(int count, const std::function<void(int)>& task);
  void start_helpers(int wanted);
  bool stopping(bool caller);
  void work(bool caller, int slot);
  void serve(long seen, int slot);

  std::atomic<bool>& stop_;
  bool (*poll_)(void*);
  void* poll_state_;
  unsigned checks_ = 0;   // the caller's stop checks so far
  int most_;   // helpers allowed, the caller not counted
  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  // The current run, published under the mutex.
  const std::function<void(int)>* task_ = nullptr;
  int count_ = 0;
  std::atomic<int> next_{0};
  std::atomic<bool> failed_{false};   // a trial of the run threw
  std::exception_ptr error_;          // the first trial's exception, under the mutex
  int busy_ = 0;       // helpers still working on the current run
  long run_ = 0;       // runs started
  bool closing_ = false;
};

}  // namespace velmora::search
