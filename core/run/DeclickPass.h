// The Declick pass of the block loop. Declick needs context on both sides
// of a block and runs ahead on threads of its own, so each file with
// Declick on gets one DeclickStream over its samples' whole frames, which
// reads the source through the file the run opened (its reads name their
// offset, so they go beside the block loop's). The block loop creates it
// when the file's blocks start and destroys it when they end, stop or
// fail: nothing carries from one file to the next.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ByteFile.h"
#include "DeclickStream.h"
#include "RepairSettings.h"
#include "RunState.h"
#include "Simd.h"

namespace sonarel {

inline constexpr const char* kSourceShrankMessage = "The file became shorter while it was read";

class DeclickPass {
 public:
  // The samples are sampleBytes bytes from dataStart of source, which must
  // stay open while the pass lives; a partial frame at their end is left
  // as it is. sampleRate: the samples' rate in Hz.
  DeclickPass(ByteFile& source, int64_t dataStart, int64_t sampleBytes, int strength, int threads,
              double sampleRate = 44100, SimdPath simd = DetectedSimdPath());
  ~DeclickPass();
  DeclickPass(const DeclickPass&) = delete;
  DeclickPass& operator=(const DeclickPass&) = delete;

  // The next pass is over the block that starts this many bytes into the samples.
  void AtBlock(int64_t sampleOffset) { blockFrame_ = sampleOffset / 4; }
  // Repairs the block's whole frames in slots, which hold them as the
  // source has them; returns how many samples changed. A reader error
  // comes out as the EInOutError it was.
  int32_t Run(int16_t* slots, int32_t byteCount);
  // What it has repaired in the blocks whose pass ran.
  DeclickCounts Counts() const { return counts_; }

 private:
  ByteFile& source_;
  int64_t dataStart_;
  int64_t frames_;
  std::unique_ptr<DeclickStream> stream_;
  int64_t blockFrame_ = 0;
  int64_t taken_ = 0;
  DeclickCounts skipped_;  // repairs in blocks whose pass did not run
  DeclickCounts counts_;
  std::vector<int16_t> scratch_;
};

// The run's pass of the file in progress over its current block; without
// one, nothing changes.
int32_t RunDeclickPass(RunState& run, int16_t* slots, int32_t byteCount);

// Declick's analysis threads for a file of this format: as many as asked
// for (one per processor for 0), within the file's share of the memory
// Declick may take when several files are in progress at once.
int DeclickThreads(const RepairSettings& settings, const DeclickFormat& format);

// What Declick has repaired in the blocks of the run's file in progress,
// or of the last file it ran on.
DeclickCounts DeclickFileCounts(const RunState& run);

}  // namespace sonarel
