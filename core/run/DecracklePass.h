// The Decrackle pass of the block loop, after Declick's: each file with
// Decrackle on gets one DecrackleStream over its samples' whole frames,
// made and ended with the file's blocks as Declick's pass is.
//
// With Declick on too, the stream reads the source through Declick's pass
// on its own reading thread, so that it sees the clicks repaired; Declick's
// pass in the block loop then leaves the blocks alone, and this one writes
// both repairs. Declick's counts are then those of the frames read so far,
// which run ahead of the blocks (the same at the end of a file).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ByteFile.h"
#include "DeclickPass.h"
#include "DecrackleStream.h"
#include "RunState.h"
#include "Simd.h"
#include "StreamPass.h"

namespace sonarel {

class DecracklePass : public StreamPass {
 public:
  // As DeclickPass's; upstream: the file's Declick pass, or null.
  DecracklePass(ByteFile& source, int64_t dataStart, int64_t sampleBytes, int strength, int threads,
                double sampleRate, SimdPath simd, DeclickPass* upstream);

  // Writes the block's whole frames in slots with their repaired values
  // (Declick's too when chained); returns how many samples changed.
  int32_t Run(int16_t* slots, int32_t byteCount);
  // What it has repaired in the blocks whose pass ran.
  DecrackleCounts Counts() const { return RanAs<DecrackleCounts>(); }
  // What the chained Declick pass has repaired in the frames read so far.
  bool Chained() const { return upstream_ != nullptr; }
  DeclickCounts UpstreamCounts() const;

 private:
  DeclickPass* upstream_;
  mutable std::mutex upstreamLock_;
  DeclickCounts upstreamCounts_;
  std::vector<int16_t> raw_;                 // the reading thread's
  std::unique_ptr<DecrackleStream> stream_;  // last: its reader uses the members above
};

// The run's pass of the file in progress over its current block; without
// one, nothing changes.
int32_t RunDecracklePass(RunState& run, int16_t* slots, int32_t byteCount);

// What Decrackle has repaired in the blocks of the run's file in progress,
// or of the last file it ran on.
DecrackleCounts DecrackleFileCounts(const RunState& run);

}  // namespace sonarel
