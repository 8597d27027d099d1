// The Declick pass of the block loop. Declick needs context on both sides
// of a block and runs ahead on threads of its own, so each file with
// Declick on gets one DeclickStream over its samples' whole frames
// (StreamPass.h). The block loop creates it
// when the file's blocks start and destroys it when they end, stop or
// fail: nothing carries from one file to the next.
#pragma once

#include <cstdint>
#include <memory>

#include "ByteFile.h"
#include "DeclickStream.h"
#include "RepairSettings.h"
#include "RunState.h"
#include "Simd.h"
#include "StreamPass.h"

namespace sonarel {

class DeclickPass : public StreamPass {
 public:
  // As StreamPass's. sampleRate: the samples' rate in Hz.
  DeclickPass(ByteFile& source, int64_t dataStart, int64_t sampleBytes, int strength, int threads,
              double sampleRate = 44100, SimdPath simd = DetectedSimdPath());

  // Repairs the block's whole frames in slots, which hold them as the
  // source has them; returns how many samples changed. A reader error
  // comes out as the EInOutError it was.
  int32_t Run(int16_t* slots, int32_t byteCount);
  // What it has repaired in the blocks whose pass ran.
  DeclickCounts Counts() const { return RanAs<DeclickCounts>(); }

 private:
  std::unique_ptr<DeclickStream> stream_;
};

// The run's pass of the file in progress over its current block; without
// one, nothing changes.
int32_t RunDeclickPass(RunState& run, int16_t* slots, int32_t byteCount);

// What Declick has repaired in the blocks of the run's file in progress,
// or of the last file it ran on.
DeclickCounts DeclickFileCounts(const RunState& run);

}  // namespace sonarel
