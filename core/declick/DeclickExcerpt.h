// One segment's analysis: the segment's frames with their context on either
// side, the excerpt, are searched for clicks and the clicks repaired; what
// comes out is the changed samples of the segment's own frames.
//
// In each channel an autoregressive model is fitted to the excerpt; samples
// whose forward and backward prediction errors stand out from the error's
// robust scale are grown into click regions; the model is fitted again
// without them, the clicks are found again, and each is interpolated from
// the samples around it by least squares (a wide one with a longer model).
// A click that hits both channels in the same frames is found from both
// together (weaker evidence in each counts); a click on one channel only is
// repaired on that channel alone, the other left exactly as it was, but its
// samples help the repair.
#pragma once

#include <cstdint>
#include <vector>

#include "DeclickTuning.h"
#include "Simd.h"

namespace sonarel {

struct SampleChange {
  int64_t sample;  // interleaved index: frame * 2 + channel
  int16_t value;
};

struct SegmentRepairs {
  std::vector<SampleChange> changes;  // in ascending order of sample
  std::vector<int64_t> clickFrames;   // where each repaired click starts
};

// Scratch space for one analysis thread, reused from excerpt to excerpt.
struct ExcerptWorkspace {
  std::vector<float> x[2], forward[2], backward[2], fscore[2], bscore[2];
  std::vector<uint8_t> skip;
  void Resize(int n);
};

// Repairs the frames [coreBegin, coreEnd) of an excerpt of n interleaved
// stereo frames, whose first frame is frame `origin` of the data; `out`
// holds the changes with the data's own sample indices and the clicks that
// start in those frames. An excerpt of kRepairOrder * 2 frames or fewer is
// left alone.
void RepairExcerpt(const int16_t* frames, int n, int coreBegin, int coreEnd, int64_t origin,
                   const DeclickTuning& tuning, SimdPath simd, ExcerptWorkspace& w,
                   SegmentRepairs& out);

}  // namespace sonarel
