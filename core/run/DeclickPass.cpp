/*
 * Repairs clicks block by block through a DeclickStream, which pulls source frames through the
 * reader given in the constructor while Run takes the repaired ones.
 */
#include "DeclickPass.h"

namespace sonarel {

DeclickPass::DeclickPass(ByteFile& source, int64_t dataStart, int64_t sampleBytes, int strength,
                         int threads, double sampleRate, SimdPath simd)
    : StreamPass(source, dataStart, sampleBytes) {
  stream_ = std::make_unique<DeclickStream>(
      strength, threads, frames_,
      [this](int64_t first, int16_t* to, int64_t count) {
        ReadFrames(first, to, count);
        return count;
      },
      simd, sampleRate);
}

int32_t DeclickPass::Run(int16_t* slots, int32_t byteCount) {
  const int64_t frames = SkipToBlock(*stream_, byteCount);
  // The stream's totals keep growing from block to block, so this block's share is the difference
  // across Take.
  const int64_t before = stream_->Totals().samples;
  stream_->Take(Taken(), slots, frames);
  Took(*stream_, frames);
  return int32_t(stream_->Totals().samples - before);
}

int32_t RunDeclickPass(RunState& run, int16_t* slots, int32_t byteCount) {
  if (!run.declickPass) return 0;
  const std::lock_guard<std::mutex> lock(run.declickPassLock);
  const int32_t changed = run.declickPass->Run(slots, byteCount);
  // Copied into the run after each block, so the counts can still be read once the pass is gone.
  run.declickCounts = run.declickPass->Counts();
  return changed;
}

DeclickCounts DeclickFileCounts(const RunState& run) { return run.declickCounts; }

}  // namespace sonarel
