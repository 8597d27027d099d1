#include "FilterThreads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonarel {

namespace {

inline void CpuRelax() {
#if defined(__x86_64__)
  _mm_pause();
#endif
}

struct Job {
  int count;
  int helpers;  // how many of the pool's threads may take part
  void* context;
  void (*work)(void*, int);
};

// Passes come one block after another, close together, so a helper spins
// for a while before it sleeps: waking a sleeping thread costs more than a
// whole pass over sparse data.
constexpr auto kSpin = std::chrono::microseconds(2000);

}  // namespace

class FilterThreads::Pool {
 public:
  ~Pool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_.store(true);
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Run(int count, int threads, void* context, void (*work)(void*, int),
           void (*inOrder)(void*, int)) {
    const int helpers = std::min(threads - 1, count - 1);
    while (int(threads_.size()) < helpers) {
      const int index = int(threads_.size());
      threads_.emplace_back([this, index] { Serve(index); });
    }
    for (int k = 0; k < count; ++k) done_[k].store(false, std::memory_order_relaxed);
    next_.store(0, std::memory_order_relaxed);
    job_ = {count, helpers, context, work};
    if (helpers > 0) {
      current_.store(&job_);
      generation_.fetch_add(1);
      if (sleepers_.load() > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
      }
    }
    // The calling thread takes stretches too, and corrects each finished one
    // in order.
    for (int fixed = 0; fixed < count;) {
      if (done_[fixed].load(std::memory_order_acquire)) {
        inOrder(context, fixed++);
        continue;
      }
      if (next_.load(std::memory_order_relaxed) < count) {
        if (const int k = next_.fetch_add(1, std::memory_order_relaxed); k < count) {
          work(context, k);
          done_[k].store(true, std::memory_order_release);
        }
      } else {
        CpuRelax();
      }
    }
    // No helper may still look at this job when the next one is laid out.
    current_.store(nullptr);
    while (active_.load() != 0) CpuRelax();
  }

 private:
  void Serve(int index) {
    uint64_t seen = 0;
    for (;;) {
      auto spinUntil = std::chrono::steady_clock::now() + kSpin;
      for (int spins = 0; generation_.load(std::memory_order_acquire) == seen; ++spins) {
        CpuRelax();
        if ((spins & 255) == 255 && std::chrono::steady_clock::now() > spinUntil) {
          std::unique_lock<std::mutex> lock(mutex_);
          sleepers_.fetch_add(1);
          wake_.wait(lock, [&] { return generation_.load() != seen; });
          sleepers_.fetch_sub(1);
          spinUntil = std::chrono::steady_clock::now() + kSpin;
        }
      }
      active_.fetch_add(1);
      seen = generation_.load();
      if (quit_.load()) {
        active_.fetch_sub(1);
        return;
      }
      if (const Job* job = current_.load(); job && index < job->helpers) {
        for (int k; (k = next_.fetch_add(1, std::memory_order_relaxed)) < job->count;) {
          job->work(job->context, k);
          done_[k].store(true, std::memory_order_release);
        }
      }
      active_.fetch_sub(1);
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<int> active_{0};
  std::atomic<const Job*> current_{nullptr};
  // Apart, so that claiming a stretch and finishing one do not share a line.
  alignas(64) std::atomic<int> next_{0};
  alignas(64) std::atomic<bool> done_[kMaxStretches];
  Job job_{};
};

FilterThreads::FilterThreads() = default;
FilterThreads::~FilterThreads() = default;

void FilterThreads::Set(int n) { requestedThreads.store(std::max(0, n)); }

int FilterThreads::Count() const {
  const int n = requestedThreads.load(std::memory_order_relaxed);
  if (n > 0) return n;
  return std::max(1, int(std::thread::hardware_concurrency()));
}

void FilterThreads::RunStretches(int count, void* context, void (*work)(void*, int),
                                 void (*inOrder)(void*, int)) {
  const int threads = Count();
  if (threads <= 1 || count <= 1) {
    for (int k = 0; k < count; ++k) {
      work(context, k);
      inOrder(context, k);
    }
    return;
  }
  if (!pool_) pool_ = std::make_unique<Pool>();
  pool_->Run(count, threads, context, work, inOrder);
}

}  // namespace sonarel
