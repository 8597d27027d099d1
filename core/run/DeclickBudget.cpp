#include "DeclickBudget.h"

#include <algorithm>
#include <thread>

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

DeclickLease::DeclickLease(const RepairSettings& settings, const DeclickFormat& format)
    : budget_(settings.declickBudget) {
  const int wanted =
      settings.threads > 0 ? settings.threads : int(std::thread::hardware_concurrency());
  const DeclickSizes most = DeclickSizesFor(format, std::max(1, wanted));
  threads = most.threads;
  if (!budget_) return;
  bytes_ = budget_->Take(DeclickSizesFor(format, 1).TotalBytes(), most.TotalBytes());
  while (threads > 1 && DeclickSizesFor(format, threads).TotalBytes() > bytes_) --threads;
}

DeclickLease::~DeclickLease() {
  if (budget_) budget_->Give(bytes_);
}

}  // namespace sonarel
