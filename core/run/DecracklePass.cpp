/*
 * Feeds a DecrackleStream with 16-bit stereo frames and writes its output over the block's slots.
 * With an upstream Declick pass, the reader runs that pass on the raw frames first, so Run
 * receives both repairs at once.
 */
#include "DecracklePass.h"

namespace sonarel {

DecracklePass::DecracklePass(ByteFile& source, int64_t dataStart, int64_t sampleBytes, int strength,
                             int threads, double sampleRate, SimdPath simd, DeclickPass* upstream)
    : StreamPass(source, dataStart, sampleBytes), upstream_(upstream) {
  stream_ = std::make_unique<DecrackleStream>(
      DeclickFormat{2, sampleRate, 1}, strength, threads, frames_,
      [this](int64_t first, float* to, int64_t count) {
        raw_.resize(size_t(count) * 2);
        ReadFrames(first, raw_.data(), count);
        if (upstream_) {
          // Upstream is placed by byte offset, at 4 bytes per stereo frame: frame 1000 starts at
          // byte 4000.
          upstream_->AtBlock(first * 4);
          upstream_->Run(raw_.data(), int32_t(count * 4));
          // The reader stores these counts while the block loop may be asking for them through
          // UpstreamCounts, hence the lock on both sides.
          const std::lock_guard lock(upstreamLock_);
          upstreamCounts_ = upstream_->Counts();
        }
        for (int64_t i = 0; i < count * 2; ++i) to[i] = raw_[size_t(i)];
        return count;
      },
      simd);
}

DeclickCounts DecracklePass::UpstreamCounts() const {
  const std::lock_guard lock(upstreamLock_);
  return upstreamCounts_;
}

int32_t DecracklePass::Run(int16_t* slots, int32_t byteCount) {
  const int64_t frames = SkipToBlock(*stream_, byteCount);
  scratch_.resize(size_t(frames) * 2);
  stream_->Take(Taken(), scratch_.data(), frames);
  Took(*stream_, frames);
  int32_t changed = 0;
  // Only differing samples are written and counted. When chained, slots still hold the source's
  // values, so a sample that Declick alone changed counts here too.
  for (size_t i = 0; i < scratch_.size(); ++i)
    if (scratch_[i] != slots[i]) {
      slots[i] = scratch_[i];
      ++changed;
    }
  return changed;
}

int32_t RunDecracklePass(RunState& run, int16_t* slots, int32_t byteCount) {
  if (!run.decracklePass) return 0;
  const std::lock_guard<std::mutex> lock(run.declickPassLock);
  const int32_t changed = run.decracklePass->Run(slots, byteCount);
  run.decrackleCounts = run.decracklePass->Counts();
  // Unchained, the upstream counts stay at their defaults, and copying them would wipe Declick's
  // own.
  if (run.decracklePass->Chained()) run.declickCounts = run.decracklePass->UpstreamCounts();
  return changed;
}

DecrackleCounts DecrackleFileCounts(const RunState& run) { return run.decrackleCounts; }

}  // namespace sonarel
