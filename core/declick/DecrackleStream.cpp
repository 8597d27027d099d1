/*
 * Adapts the crackle repair to the shared segment stream. The constructor turns format and
 * strength into a ring layout and a per-thread analysis, and the base class then does the reading,
 * threading and handing out.
 */
#include "DecrackleStream.h"

#include <algorithm>
#include <stdexcept>

namespace sonarel {

namespace {

constexpr int64_t kReadFrames = int64_t(1) << 14;
// The read-ahead: enough segments to keep the threads busy.
constexpr int64_t kRingBytes = int64_t(4) << 20;

SegmentLayout DecrackleLayout(const DeclickFormat& format, int threads, int64_t totalFrames) {
  // Checked before the division by channels below and before the base class starts a thread.
  if (format.channels < 1 || format.channels > 8)
    throw std::invalid_argument("decrackle: 1 to 8 channels");
  const DecrackleScale scale = DecrackleScaleFor(format.sampleRate, format.step);
  const int64_t excerpt = scale.segment + 2 * int64_t(scale.context);
  // In stereo at 44.1 kHz, 4 MiB holds 524288 frames, or 128 segments of 4096; the floor is 2 *
  // 4224 + 16384 = 24832.
  const int64_t ringFrames = std::max<int64_t>(
      kRingBytes / (int64_t(sizeof(float)) * format.channels), 2 * excerpt + kReadFrames);
  // Take copies the reader's frames from the ring: it keeps them until taken.
  return {"decrackle", format.channels, totalFrames, scale.segment, scale.context,
          ringFrames,  kReadFrames,     threads,     true};
}

SegmentStream::NewAnalyse DecrackleAnalysis(const DeclickFormat& format, int strength,
                                            SimdPath simd) {
  // Threshold and scale are worked out once and captured by value, so the analysis threads need
  // nothing from the constructor's arguments.
  return AnalyseInto<CrackleWorkspace>(
      [threshold = DecrackleThreshold(strength),
       scale = DecrackleScaleFor(format.sampleRate, format.step),
       simd](const SegmentExcerpt& x, CrackleWorkspace& w, CrackleRepairs& r) {
        RepairCrackleExcerpt(x.frames, x.channels, x.n, x.coreBegin, x.coreEnd, x.origin, threshold,
                             scale, simd, w, r);
      },
      &CrackleRepairs::eventFrames);
}

}  // namespace

DecrackleStream::DecrackleStream(const DeclickFormat& format, int strength, int threads,
                                 int64_t totalFrames, FloatReader read, SimdPath simd)
    : SegmentStream(DecrackleLayout(format, threads, totalFrames), std::move(read),
                    DecrackleAnalysis(format, strength, simd)) {}

// Filled by position: repairs become events, so the field order must match.
DecrackleCounts DecrackleStream::Counts() const { return TotalsAs<DecrackleCounts>(); }

}  // namespace sonarel
