#include "search/pool.hpp"

namespace velmora::search {

TrialPool::TrialPool(int threads, std::atomic<bool>& stop, bool (*poll)(void*), void* poll_state)
    : stop_(stop), poll_(poll), poll_state_(poll_state) {
  for (int i = 1; i < threads; ++i) helpers_.emplace_back([this] { serve(); });
}

TrialPool::~TrialPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  for (std::thread& h : helpers_) h.join();
}

void TrialPool::run(int count, const std::function<void(int)>& task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    busy_ = static_cast<int>(helpers_.size());
    ++run_;
  }
  wake_.notify_all();
  work(true);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return busy_ == 0; });
    task_ = nullptr;
  }
}

void TrialPool::work(bool caller) {
  for (;;) {
    if (caller && poll_ != nullptr && poll_(poll_state_)) stop_ = true;
    if (stop_) return;
    const int t = next_.fetch_add(1);
    if (t >= count_) return;
    (*task_)(t);
  }
}

void TrialPool::serve() {
  long seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || run_ != seen; });
      if (closing_) return;
      seen = run_;
    }
    work(false);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

}  // namespace velmora::search
