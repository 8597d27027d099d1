// The threads a filter pass hands its stretches to. A pass splits its slots
// into stretches, runs each one ahead from a guessed state on whichever
// thread is free, and corrects them in order on the calling thread.
#pragma once

#include <atomic>
#include <memory>

namespace sonarel {

// The most stretches one pass is split into.
constexpr int kMaxStretches = 64;

class FilterThreads {
 public:
  FilterThreads();
  ~FilterThreads();
  FilterThreads(const FilterThreads&) = delete;
  FilterThreads& operator=(const FilterThreads&) = delete;

  // How many threads a pass may use, the calling one included; 0 means one
  // per processor, and 1 (the default) keeps every pass on the calling
  // thread. The bytes and the state a pass leaves are the same for every
  // count.
  void Set(int n);
  // At least 1.
  int Count() const;

  // Runs work(context, k) for every k in [0, count) on up to Count()
  // threads, and inOrder(context, k) on the calling thread for k = 0, 1,
  // ... as soon as work(context, k) has finished. Returns when all of them
  // have. Nothing is allocated after the first call with a given count.
  void RunStretches(int count, void* context, void (*work)(void*, int),
                    void (*inOrder)(void*, int));

 private:
  class Pool;
  // A pass over a block is too short for the hand-over to other threads to
  // pay, so one thread is the default.
  std::atomic<int> requestedThreads{1};
  std::unique_ptr<Pool> pool_;
};

}  // namespace sonarel
