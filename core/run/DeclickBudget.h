// The memory Declick may take in a process that repairs several files at
// once: each file's stream leases its ring and its threads' workspaces
// from one budget, with as many threads as fit, and waits while even one
// thread would not fit beside the others' leases.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "DeclickStream.h"
#include "RepairSettings.h"

namespace sonarel {

class DeclickBudget {
 public:
  explicit DeclickBudget(int64_t bytes) : free_(bytes) {}
  // At least `least` bytes and at most `most`: as much as is free, waiting
  // while less than `least` is; a lease that is alone is always granted.
  int64_t Take(int64_t least, int64_t most);
  void Give(int64_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  int64_t free_;
  int leases_ = 0;
};

// The threads one file's Declick and Decrackle streams may each run: as
// settings asks (0: one per processor), within settings' budget when it has
// one, held until this object goes.
class DeclickLease {
 public:
  DeclickLease(const RepairSettings& settings, const DeclickFormat& format);
  ~DeclickLease();
  DeclickLease(const DeclickLease&) = delete;
  DeclickLease& operator=(const DeclickLease&) = delete;
  int threads = 1;

 private:
  DeclickBudget* budget_;
  int64_t bytes_ = 0;
};

}  // namespace sonarel
