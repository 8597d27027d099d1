/*
 * Gathers changed samples into repair records: both Compare overloads pass each differing sample
 * to Changed, which extends the one open record or flushes it and starts another.
 */
#include "RepairLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sonarel {

void RepairRuns::Changed(int64_t frame, int channel, float change) {
  const float size = std::fabs(change);
  // A record over frames 10 to 12 still takes in frame 14; frame 15 reaches 10 + 3 + 2 and starts
  // a new one.
  if (open_.frames > 0 && frame >= open_.firstFrame + open_.frames + kRepairGapFrames) Flush();
  if (open_.frames == 0) {
    open_.firstFrame = frame;
    open_.channels = 0;
    open_.largest = 0;
    open_.samples = 0;
  }
  ++open_.samples;
  open_.frames = std::max(open_.frames, frame - open_.firstFrame + 1);
  open_.channels |= 1u << channel;
  open_.largest = std::max(open_.largest, size);
}

void RepairRuns::Compare(int64_t firstFrame, const int16_t* before, const int16_t* after,
                         int64_t frames) {
  if (std::memcmp(before, after, size_t(frames) * 4) == 0) return;
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < 2; ++c)
      if (before[2 * i + c] != after[2 * i + c])
        Changed(firstFrame + i, c, float(after[2 * i + c]) - float(before[2 * i + c]));
}

void RepairRuns::Compare(int64_t firstFrame, const float* before, const float* after,
                         int64_t frames, int channels) {
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      const float b = before[i * channels + c], a = after[i * channels + c];
      // Compares bits, so 0.0 turned into -0.0 counts as a change of size 0.
      if (std::memcmp(&a, &b, sizeof a) != 0) Changed(firstFrame + i, c, a - b);
    }
}

void RepairRuns::Flush() {
  if (open_.frames > 0 && sink_) sink_(open_);
  // Marks no record as open, so a second Flush, such as the destructor's, sends nothing.
  open_.frames = 0;
}

}  // namespace sonarel
