#include "StreamPass.h"

#include <algorithm>
#include <cerrno>

#include "FilterState.h"

namespace sonarel {

StreamPass::StreamPass(ByteFile& source, int64_t dataStart, int64_t sampleBytes)
    : frames_(std::max<int64_t>(0, sampleBytes / 4)), source_(source), dataStart_(dataStart) {}

void StreamPass::ReadFrames(int64_t first, int16_t* to, int64_t count) const {
  const int64_t got = source_.ReadAt(dataStart_ + first * 4, to, count * 4);
  // The samples' end was fixed when the file was opened: less now means
  // the file was cut meanwhile.
  if (got < count * 4) throw ESourceShrank(source_.Path());
}

int64_t StreamPass::SkipToBlock(SegmentStream& stream, int32_t byteCount) {
  while (taken_ < std::min(blockFrame_, frames_)) {
    const int64_t count =
        std::min<int64_t>(std::min(blockFrame_, frames_) - taken_, BlockBytes / 4);
    scratch_.resize(size_t(count) * 2);
    const SegmentCounts before = stream.Totals();
    stream.Take(taken_, scratch_.data(), count);
    const SegmentCounts after = stream.Totals();
    skipped_.repairs += after.repairs - before.repairs;
    skipped_.samples += after.samples - before.samples;
    taken_ += count;
  }
  // Samples that a growing file gained after it was opened are not the stream's.
  return std::min<int64_t>(std::max<int32_t>(0, byteCount) / 4, frames_ - taken_);
}

void StreamPass::Took(const SegmentStream& stream, int64_t frames) {
  taken_ += frames;
  const SegmentCounts now = stream.Totals();
  ran_ = {now.repairs - skipped_.repairs, now.samples - skipped_.samples};
}

}  // namespace sonarel
