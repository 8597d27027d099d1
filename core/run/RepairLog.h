// The repairs a file's filters made, for the window's repair view and
// sonarel-batch's report and labels: each a run of changed frames of one
// filter, where it lies, which channels it changed and by how much. They
// are found by comparing the samples before and after each pass, so every
// changed sample lies in one, whatever the filter.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "FilterPass.h"

namespace sonarel {

struct RepairRecord {
  TFilterKind filter = fkDeclick;
  int64_t firstFrame = 0;  // from the first frame of the samples
  int64_t frames = 0;
  uint32_t channels = 0;  // bit c: channel c changed
  float largest = 0;      // the largest change, in 16-bit steps
  int64_t samples = 0;    // how many samples changed
};

// Changes no further apart than this many frames are one repair.
constexpr int64_t kRepairGapFrames = 2;

// One filter's changed frames, given in ascending order, gathered into
// repairs; each repair goes out as soon as it is complete, so memory stays
// bounded however many there are.
class RepairRuns {
 public:
  using Sink = std::function<void(const RepairRecord&)>;
  RepairRuns(TFilterKind filter, Sink sink) : sink_(std::move(sink)) { open_.filter = filter; }
  ~RepairRuns() { Flush(); }
  RepairRuns(const RepairRuns&) = delete;
  RepairRuns& operator=(const RepairRuns&) = delete;

  void Changed(int64_t frame, int channel, float change);
  // Interleaved frames of 16-bit stereo, or floats of any channel count.
  void Compare(int64_t firstFrame, const int16_t* before, const int16_t* after, int64_t frames);
  void Compare(int64_t firstFrame, const float* before, const float* after, int64_t frames,
               int channels);
  // The repair in progress goes out.
  void Flush();

 private:
  Sink sink_;
  RepairRecord open_;
};

// A file's repairs by filter, for the loops that run the passes.
class RepairLog {
 public:
  explicit RepairLog(RepairRuns::Sink sink)
      : level_(fkLevel, sink),
        smart_(fkSmart, sink),
        declick_(fkDeclick, sink),
        decrackle_(fkDecrackle, sink) {}
  // The block as it was before the pass in progress.
  std::vector<int16_t> before;

  RepairRuns& Of(TFilterKind kind) {
    switch (kind) {
      case fkLevel:
        return level_;
      case fkSmart:
        return smart_;
      case fkDecrackle:
        return decrackle_;
      case fkDeclick:
        break;
    }
    return declick_;
  }

 private:
  RepairRuns level_, smart_, declick_, decrackle_;
};

}  // namespace sonarel
