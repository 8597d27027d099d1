#include "DecracklePass.h"

#include <algorithm>
#include <cerrno>

#include "FilterState.h"

namespace sonarel {

DecracklePass::DecracklePass(ByteFile& source, int64_t dataStart, int64_t sampleBytes, int strength,
                             int threads, double sampleRate, SimdPath simd, DeclickPass* upstream)
    : source_(source),
      dataStart_(dataStart),
      frames_(std::max<int64_t>(0, sampleBytes / 4)),
      upstream_(upstream) {
  stream_ = std::make_unique<DecrackleStream>(
      DeclickFormat{2, sampleRate, 1}, strength, threads, frames_,
      [this](int64_t first, float* to, int64_t count) {
        raw_.resize(size_t(count) * 2);
        const int64_t got = source_.ReadAt(dataStart_ + first * 4, raw_.data(), count * 4);
        if (got < count * 4) throw EInOutError(EIO, kSourceShrankMessage, source_.Path());
        if (upstream_) {
          upstream_->AtBlock(first * 4);
          upstream_->Run(raw_.data(), int32_t(count * 4));
          const std::lock_guard lock(upstreamLock_);
          upstreamCounts_ = upstream_->Counts();
        }
        for (int64_t i = 0; i < count * 2; ++i) to[i] = raw_[size_t(i)];
        return count;
      },
      simd);
}

DecracklePass::~DecracklePass() = default;

DeclickCounts DecracklePass::UpstreamCounts() const {
  const std::lock_guard lock(upstreamLock_);
  return upstreamCounts_;
}

int32_t DecracklePass::Run(int16_t* slots, int32_t byteCount) {
  // Blocks whose pass did not run are taken all the same and thrown away,
  // as Declick's pass does.
  while (taken_ < std::min(blockFrame_, frames_)) {
    const int64_t count =
        std::min<int64_t>(std::min(blockFrame_, frames_) - taken_, BlockBytes / 4);
    scratch_.resize(size_t(count) * 2);
    const DecrackleCounts before = stream_->Counts();
    stream_->Take(taken_, scratch_.data(), count);
    const DecrackleCounts after = stream_->Counts();
    skipped_.events += after.events - before.events;
    skipped_.samples += after.samples - before.samples;
    taken_ += count;
  }
  const int64_t frames = std::min<int64_t>(std::max<int32_t>(0, byteCount) / 4, frames_ - taken_);
  scratch_.resize(size_t(frames) * 2);
  stream_->Take(taken_, scratch_.data(), frames);
  int32_t changed = 0;
  for (size_t i = 0; i < scratch_.size(); ++i)
    if (scratch_[i] != slots[i]) {
      slots[i] = scratch_[i];
      ++changed;
    }
  taken_ += frames;
  const DecrackleCounts now = stream_->Counts();
  counts_ = {now.events - skipped_.events, now.samples - skipped_.samples};
  return changed;
}

int32_t RunDecracklePass(RunState& run, int16_t* slots, int32_t byteCount) {
  if (!run.decracklePass) return 0;
  const std::lock_guard<std::mutex> lock(run.declickPassLock);
  const int32_t changed = run.decracklePass->Run(slots, byteCount);
  run.decrackleCounts = run.decracklePass->Counts();
  if (run.decracklePass->Chained()) run.declickCounts = run.decracklePass->UpstreamCounts();
  return changed;
}

DecrackleCounts DecrackleFileCounts(const RunState& run) { return run.decrackleCounts; }

}  // namespace sonarel
