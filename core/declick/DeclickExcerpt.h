// One segment's analysis: the segment's frames with their context on either
// side, the excerpt, are searched for clicks and the clicks repaired; what
// comes out is the changed samples of the segment's own frames.
//
// In each channel an autoregressive model is fitted to the excerpt; samples
// whose forward and backward prediction errors stand out from the error's
// robust scale are grown into click regions; the model is fitted again
// without them, the clicks are found again, and each is interpolated from
// the samples around it by least squares (a wide one with a longer model).
// A click that hits several channels in the same frames is found from them
// together (weaker evidence in each counts, beside the strongest other
// channel's); a click on some channels only is repaired on those alone, the
// others left exactly as they were, but the best-correlated clean one helps
// the repair. A single channel is searched on its own.
//
// The clicks are found and shaped by thresholds of their own, not the
// strength's: every strength finds the same candidates with the same
// extents and the same repairs, and keeps those whose evidence clears its
// threshold, so a higher strength keeps all a lower one did. A suspect
// where the music after it is far louder than before it (or the reverse),
// the span hardly higher than the louder side, is a note's attack or end
// and is left.
#pragma once

#include <cstdint>
#include <vector>

#include "DeclickModel.h"
#include "DeclickTuning.h"
#include "Simd.h"

namespace sonarel {

struct SampleChange {
  int64_t sample;  // interleaved index: frame * channels + channel
  float value;     // on the source's grid, within its range
};

// A repaired value as the source can hold it: on the grid of `step` (16-bit
// steps; 0 for floats, which stay as they are) and within its range.
float OnSourceGrid(float v, float step);

struct SegmentRepairs {
  std::vector<SampleChange> changes;  // in ascending order of sample
  std::vector<int64_t> clickFrames;   // where each repaired click starts
};

// Scratch space for one analysis thread, reused from excerpt to excerpt.
struct ExcerptWorkspace {
  std::vector<std::vector<float>> x, forward, backward, fscore, bscore;
  std::vector<std::vector<int>> owner;  // the candidate whose repair wrote a sample last, or -1
  // Per channel, the samples of `owner` that may have been written: only
  // those are cleared again for the next excerpt.
  std::vector<ClickRegion> owned;
  std::vector<uint8_t> skip;
  JointWorkspace joint;
  BumpBuffers bumps;
  void Resize(int channels, int n);
  // Channel c's owner is about to be written over [begin, end).
  void Own(int c, int begin, int end);
  // What Resize holds per sample of one channel, for the memory bound.
  static constexpr int kBytesPerSample = 5 * sizeof(float) + sizeof(int) + 1;
};

// Repairs the frames [coreBegin, coreEnd) of an excerpt of n interleaved
// frames of `channels` channels (floats in 16-bit steps), whose first frame
// is frame `origin` of the data; `out` holds the changes with the data's
// own sample indices and the clicks that start in those frames. A sample
// is a change when its repaired value, on the grid of scale.step (floats
// have none), differs from the frame's. An excerpt of scale.repairOrder * 2
// frames or fewer is left alone.
void RepairExcerpt(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                   int64_t origin, const DeclickTuning& tuning, const DeclickScale& scale,
                   SimdPath simd, ExcerptWorkspace& w, SegmentRepairs& out);

}  // namespace sonarel
