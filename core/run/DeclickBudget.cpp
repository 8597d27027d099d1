#include "DeclickBudget.h"

#include <algorithm>
#include <thread>

#include "DeclickTuning.h"

namespace sonarel {

int64_t DeclickBudget::Take(int64_t least, int64_t most) {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return leases_ == 0 || free_ >= least; });
  const int64_t granted = std::max(least, std::min(most, free_));
  free_ -= granted;
  ++leases_;
  return granted;
}

void DeclickBudget::Give(int64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    free_ += bytes;
    --leases_;
  }
  freed_.notify_all();
}

namespace {

// What Decrackle's stream holds, measured: its 4 MiB ring and, per
// analysis thread, about twenty times the frames of one excerpt.
int64_t DecrackleBytes(const DeclickFormat& format, int threads) {
  const DeclickScale scale = DeclickScaleFor(format.sampleRate, format.step);
  const int64_t excerpt = scale.segment + 2 * int64_t(scale.context);
  return (int64_t(4) << 20) +
         int64_t(threads) * 20 * excerpt * std::max(1, format.channels) * int64_t(sizeof(float));
}

}  // namespace

DeclickLease::DeclickLease(const RepairSettings& settings, const DeclickFormat& format)
    : budget_(settings.declickBudget) {
  const int wanted = std::max(
      1, settings.threads > 0 ? settings.threads : int(std::thread::hardware_concurrency()));
  // Declick's and Decrackle's streams of one file share the lease and its threads.
  const auto bytes = [&](int n) {
    return (settings.declickOn ? DeclickSizesFor(format, n).TotalBytes() : 0) +
           (settings.decrackleOn ? DecrackleBytes(format, n) : 0);
  };
  threads = settings.declickOn ? DeclickSizesFor(format, wanted).threads : wanted;
  if (!budget_) return;
  bytes_ = budget_->Take(bytes(1), bytes(threads));
  while (threads > 1 && bytes(threads) > bytes_) --threads;
}

DeclickLease::~DeclickLease() {
  if (budget_) budget_->Give(bytes_);
}

}  // namespace sonarel
