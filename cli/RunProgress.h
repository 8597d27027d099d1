// sonarel-batch's progress bar on a terminal: the whole run (files done of
// all, bytes, time left), fed by every file in progress, from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

namespace sonarel {

class RunProgress {
 public:
  // slots: how many files may be in progress at once.
  RunProgress(bool show, int64_t totalBytes, int files, int slots);
  // The file in this slot is at `bytes` of its own.
  void Position(int slot, int64_t bytes);
  // The file in this slot is over; `bytes` is what it counted for in the total.
  void Finished(int slot, int64_t bytes);
  // Clears the bar for a line of text; the next call draws it again.
  void Clear();

 private:
  void DrawLocked(bool force);
  bool show_;
  int64_t total_;
  int files_;
  std::mutex mutex_;
  std::vector<int64_t> inProgress_;
  int64_t doneBytes_ = 0;
  int doneFiles_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_{};
};

}  // namespace sonarel
