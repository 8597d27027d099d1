// Scratches: a pop far wider than a click (up to some 5 ms at 44.1 kHz),
// sharp at its onset and rough after it. The click search sees only the
// onset, and leaves the pop; this stage takes it over its whole width.
//
// Onsets are found by a detection model fitted per block of frames counted
// from the data's first frame, on the frames before the block, and every
// later step reads only frames at fixed offsets from the onset: whichever
// excerpt holds a pop makes the same repair of it, so a pop that runs into
// the next segment is repaired there the same way, to the sample.
//
// The pop's end is where interpolating it stops paying for its samples (a
// long model fitted on the music before it); it is repaired when the
// interpolation lowers the prediction errors far more than music the model
// cannot predict allows, and moves the samples far more than it may err.
// The low pulse (the thump) that follows a kept pop is taken out where its
// fit stands out of the music's bass (DeclickThump), fitted on the frames
// with the pop repaired, at fixed offsets from the pop's end.
//
// Everything is found and fitted at fixed thresholds; the strength decides
// only which repairs are kept, so a higher one keeps all a lower one did.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "DeclickExcerpt.h"
#include "DeclickModel.h"
#include "DeclickTuning.h"
#include "Simd.h"

namespace sonarel {

// One channel's pop, in the excerpt's positions.
struct ScratchRepair {
  int channel = 0;
  ClickRegion pop;               // interpolated over
  std::vector<float> popValues;  // the interpolation, from pop.begin
  // The lesser of what the repair moves over what it may err and of how
  // much it lowers the prediction errors, each over what the default
  // strength asks (kPopBenefit, kPopLowered).
  float popEvidence = 0;
};

// What the scratch stage found so far, shared by a stream's threads: each
// onset block's standing-out frames, which read only its frames and its
// fit's, and the pops at each onset whose frames an excerpt held whole, so
// whichever excerpt found them first, every other reads the same, in
// whatever order they ran. What lost its place is found again.
class ScratchFinds {
 public:
  // Room for `blocks` blocks of each of 8 channels, and as many onsets.
  explicit ScratchFinds(int blocks);
  // The standing-out frames of a channel's block (offsets from its first
  // frame) into `frames`; false where they are not kept.
  bool FindBlock(int channel, int64_t block, std::vector<int>& frames) const;
  void KeepBlock(int channel, int64_t block, const std::vector<int>& frames);
  // The pops at the onset at the data's frame `onset`, their positions
  // from it; false where they are not kept.
  bool FindOnset(int64_t onset, std::vector<ScratchRepair>& pops) const;
  void KeepOnset(int64_t onset, const std::vector<ScratchRepair>& pops);

 private:
  struct Block {
    int64_t block = -1;
    std::vector<int> frames;
  };
  struct Onset {
    int64_t onset = -1;
    std::vector<ScratchRepair> pops;
  };
  mutable std::mutex mutex_;
  int slots_;
  std::vector<Block> blocks_;  // channel c's block k at c * slots_ + k % slots_
  std::vector<Onset> onsets_;  // onset f at f % slots_
};

// The pops that start in [from, to) of an excerpt of n interleaved frames
// (as they came), its first frame the data's `origin`, found and fitted
// whatever the strength.
std::vector<ScratchRepair> FindScratches(const float* frames, int channels, int n, int64_t origin,
                                         int from, int to, const DeclickScale& scale, SimdPath simd,
                                         ScratchFinds* known = nullptr);

// The pops kept at `tuning` laid over `out`, the click repairs of the
// frames [coreBegin, coreEnd): a pop's samples are its interpolation's.
// Each kept pop starting in the core is one repair (on both channels too),
// in place of the clicks found at it; its thump is taken out of the core's
// frames it reaches, from whichever excerpt. `known` (may be null) holds
// what other excerpts found.
void RepairScratches(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                     int64_t origin, const DeclickTuning& tuning, const DeclickScale& scale,
                     SimdPath simd, SegmentRepairs& out, ScratchFinds* known = nullptr);

}  // namespace sonarel
