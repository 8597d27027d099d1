#include "DeclickPass.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "FilterState.h"

namespace sonarel {

DeclickPass::DeclickPass(ByteFile& source, int64_t dataStart, int64_t sampleBytes, int strength,
                         int threads, double sampleRate, SimdPath simd)
    : source_(source), dataStart_(dataStart), frames_(std::max<int64_t>(0, sampleBytes / 4)) {
  stream_ = std::make_unique<DeclickStream>(
      strength, threads, frames_,
      [this](int64_t first, int16_t* to, int64_t count) {
        const int64_t got = source_.ReadAt(dataStart_ + first * 4, to, count * 4);
        // The samples' end was fixed when the file was opened: less now
        // means the file was cut meanwhile.
        if (got < count * 4) throw EInOutError(EIO, kSourceShrankMessage, source_.Path());
        return count;
      },
      simd, sampleRate);
}

DeclickPass::~DeclickPass() = default;

int32_t DeclickPass::Run(int16_t* slots, int32_t byteCount) {
  // A block whose pass did not run (its worker could not start) is taken
  // all the same, since the stream delivers the frames in order, and
  // thrown away.
  while (taken_ < std::min(blockFrame_, frames_)) {
    const int64_t count =
        std::min<int64_t>(std::min(blockFrame_, frames_) - taken_, BlockBytes / 4);
    scratch_.resize(size_t(count) * 2);
    const DeclickCounts before = stream_->Counts();
    stream_->Take(taken_, scratch_.data(), count);
    const DeclickCounts after = stream_->Counts();
    skipped_.clicks += after.clicks - before.clicks;
    skipped_.samples += after.samples - before.samples;
    taken_ += count;
  }
  const int64_t before = stream_->Counts().samples;
  // Samples that a growing file gained after it was opened are not the stream's.
  const int64_t frames = std::min<int64_t>(std::max<int32_t>(0, byteCount) / 4, frames_ - taken_);
  stream_->Take(taken_, slots, frames);
  taken_ += frames;
  const DeclickCounts now = stream_->Counts();
  counts_ = {now.clicks - skipped_.clicks, now.samples - skipped_.samples};
  return int32_t(now.samples - before);
}

int32_t RunDeclickPass(RunState& run, int16_t* slots, int32_t byteCount) {
  if (!run.declickPass) return 0;
  const std::lock_guard<std::mutex> lock(run.declickPassLock);
  const int32_t changed = run.declickPass->Run(slots, byteCount);
  run.declickCounts = run.declickPass->Counts();
  return changed;
}

DeclickCounts DeclickFileCounts(const RunState& run) { return run.declickCounts; }

int DeclickThreads(const RepairSettings& settings, const DeclickFormat& format) {
  int n = settings.threads > 0 ? settings.threads : int(std::thread::hardware_concurrency());
  if (settings.filesAtOnce > 1) {
    const int64_t share = kDeclickThreadBytes / settings.filesAtOnce;
    n = int(std::clamp<int64_t>(
        n, 1, std::max<int64_t>(1, share / DeclickSizesFor(format, 1).threadBytes)));
  }
  return std::max(1, n);
}

}  // namespace sonarel
