#include "search/pool.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#ifdef __linux__
#include <sched.h>
#endif

namespace velmora::search {

namespace {

int processors_available() {
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// The injected faults: the ordinal of the failing attempt of each kind (0:
// none), and the attempts so far.
struct Faults {
  long at[2] = {0, 0};
  std::atomic<long> attempts[2] = {0, 0};

  Faults() {
    const char* faults = std::getenv("VELMORA_SEARCH_FAULTS");
    if (faults == nullptr) return;
    const std::string text(faults);
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      const std::string item = text.substr(start, end - start);
      const std::size_t eq = item.find('=');
      if (eq != std::string::npos) {
        const long k = std::strtol(item.c_str() + eq + 1, nullptr, 10);
        if (item.compare(0, eq, "thread") == 0) at[static_cast<int>(Fault::thread)] = k;
        if (item.compare(0, eq, "trial") == 0) at[static_cast<int>(Fault::trial)] = k;
      }
      start = end + 1;
    }
  }
};

// The pool whose trial this thread runs, and whether it is the pool's caller.
// Kept in the static TLS block that a thread gets when it starts: the
// dynamic model would allocate a dlopen'd module's thread-local data on a
// thread's first use, and the C library aborts the process when that
// allocation fails (a full address space), where a thread start that fails
// is only an error.
struct Running {
  TrialPool* pool = nullptr;
  bool caller = false;
  int slot = 0;
};
#if defined(__GNUC__)
__attribute__((tls_model("initial-exec")))
#endif
thread_local Running running;

}  // namespace

int usable_threads(long long wanted) {
  static const int available = processors_available();
  return static_cast<int>(std::clamp<long long>(wanted, 1, available));
}

SignalsBlocked::SignalsBlocked() {
  sigset_t asynchronous;
  sigfillset(&asynchronous);
  // A fault's own signals stay deliverable: blocked, they would kill the
  // process instead of reaching a handler (a sanitizer's, say).
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    sigdelset(&asynchronous, fault);
  pthread_sigmask(SIG_BLOCK, &asynchronous, &saved_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

void refuse_injected(Fault fault) {
  static Faults faults;
  const int kind = static_cast<int>(fault);
  if (faults.at[kind] <= 0 || ++faults.attempts[kind] != faults.at[kind]) return;
  if (fault == Fault::thread) throw std::system_error(EAGAIN, std::generic_category(), "thread start refused");
  throw std::bad_alloc();
}

bool stop_requested() { return running.pool != nullptr && running.pool->stopping(running.caller); }

int TrialPool::slot() { return running.slot; }

TrialPool::TrialPool(int threads, std::atomic<bool>& stop, bool (*poll)(void*), void* poll_state)
    : stop_(stop), poll_(poll), poll_state_(poll_state), most_(usable_threads(threads) - 1) {
  helpers_.reserve(static_cast<std::size_t>(most_));
}

TrialPool::~TrialPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& h : helpers_) h.join();
}

// A helper that cannot start (the system's thread or memory limit) leaves
// the pool with those it has, for this run and the later ones.
void TrialPool::start_helpers(int wanted) {
  while (helpers() < std::min(wanted, most_)) {
    try {
      const int slot = helpers() + 1;
      helpers_.push_back(start_thread<std::thread>([this, seen = run_, slot] { serve(seen, slot); }));
    } catch (const std::exception&) {
      most_ = helpers();
    }
  }
}

void TrialPool::run(int count, const std::function<void(int)>& task) {
  start_helpers(count - 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    failed_ = false;
    error_ = nullptr;
    busy_ = helpers();
    ++run_;
  }
  wake_.notify_all();
  work(true, 0);
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (done_.wait_for(lock, kWaitSlice, [this] { return busy_ == 0; })) {
        task_ = nullptr;
        break;
      }
    }
    stopping(true);
  }
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

bool TrialPool::stopping(bool caller) {
  if (caller && poll_ != nullptr && ++checks_ % kPollStride == 0 && !stop_ && poll_(poll_state_))
    stop_ = true;
  return stop_ || failed_;
}

void TrialPool::work(bool caller, int slot) {
  running = {this, caller, slot};
  while (!stopping(caller)) {
    const int t = next_.fetch_add(1);
    if (t >= count_) break;
    try {
      refuse_injected(Fault::trial);
      (*task_)(t);
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::current_exception();
      failed_ = true;
    }
  }
  running = {};
}

void TrialPool::serve(long seen, int slot) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || run_ != seen; });
      if (closing_) return;
      seen = run_;
    }
    work(false, slot);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

}  // namespace velmora::search
