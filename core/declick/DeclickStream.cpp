#include "DeclickStream.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DeclickExcerpt.h"
#include "DeclickScratch.h"
#include "SegmentStream.h"

namespace sonarel {

namespace {

constexpr int64_t kReadFrames = int64_t(1) << 16;

}  // namespace

DeclickSizes DeclickSizesFor(const DeclickFormat& format, int threads) {
  const DeclickScale scale = DeclickScaleFor(format.sampleRate, format.step);
  const int64_t channels = std::clamp(format.channels, 1, 8);
  const int64_t excerpt = scale.segment + 2 * int64_t(scale.scratchContext);
  const int64_t clicks = scale.segment + 2 * int64_t(scale.context);
  DeclickSizes z;
  // The excerpt's copy and the scratch stage's copy of it per channel; the
  // click search's workspace per channel over its part of the excerpt; one
  // channel's saved samples, joint offsets and fitting copies beside; the
  // joint model's kept buffers (its exact and its other sums and its normal
  // equations, its grids and the other channel's share), the widest
  // repair's system and the widest pop's.
  const int64_t joint = scale.repairOrder + 2 * int64_t(scale.jointReach) + 2;
  const int64_t widest = scale.maxRepair + int64_t(scale.tailReach);
  z.threadBytes = excerpt * channels * 2 * int64_t(sizeof(float)) +
                  clicks * (channels * ExcerptWorkspace::kBytesPerSample + 16 +
                            int64_t(sizeof(double)) + 4 * int64_t(sizeof(int32_t))) +
                  int64_t(sizeof(double)) * (3 * joint * joint + 2 * widest * widest +
                                             2 * int64_t(scale.maxPop) * scale.maxPop);
  int n = threads > 0 ? threads : int(std::thread::hardware_concurrency());
  z.threads =
      int(std::clamp<int64_t>(n, 1, std::max<int64_t>(1, kDeclickThreadBytes / z.threadBytes)));
  // Enough segments ahead to keep every thread busy, within the bound: a
  // few threads need far less than many.
  const int64_t busy = (16 * int64_t(z.threads) + 32) * scale.segment;
  z.ringFrames = std::max<int64_t>(
      std::min<int64_t>(kDeclickRingBytes / (int64_t(sizeof(float)) * channels), busy),
      2 * excerpt + kReadFrames);
  z.ringBytes = z.ringFrames * int64_t(sizeof(float)) * channels;
  return z;
}

namespace {

SegmentLayout DeclickLayout(const DeclickFormat& format, int threads, int64_t totalFrames) {
  if (format.channels < 1 || format.channels > 8)
    throw std::invalid_argument("declick: 1 to 8 channels");
  const DeclickScale scale = DeclickScaleFor(format.sampleRate, format.step);
  const DeclickSizes sizes = DeclickSizesFor(format, threads);
  return {"declick",        format.channels, totalFrames,   scale.segment, scale.scratchContext,
          sizes.ringFrames, kReadFrames,     sizes.threads, false};
}

SegmentStream::NewAnalyse DeclickAnalysis(const DeclickFormat& format, int strength, int threads,
                                          SimdPath simd) {
  const DeclickScale scale = DeclickScaleFor(format.sampleRate, format.step);
  // Neighbouring segments' scratch searches share some onset blocks and
  // onsets: room for the blocks of every segment in flight, and as many
  // again.
  const int perSegment = scale.segment / scale.onsetBlock + 2;
  const int inFlight = DeclickSizesFor(format, threads).threads + 2;
  auto known = std::make_shared<ScratchFinds>(2 * perSegment * inFlight);
  return AnalyseInto<ExcerptWorkspace>(
      [tuning = DeclickTuningFor(strength), scale, simd, known](
          const SegmentExcerpt& x, ExcerptWorkspace& w, SegmentRepairs& r) {
        // The clicks are searched with their own context, the scratches
        // with the whole excerpt's.
        const int from = std::max(0, x.coreBegin - scale.context);
        const int to = std::min(x.n, x.coreEnd + scale.context);
        RepairExcerpt(x.frames + size_t(x.channels) * from, x.channels, to - from,
                      x.coreBegin - from, x.coreEnd - from, x.origin + from, tuning, scale, simd, w,
                      r);
        RepairScratches(x.frames, x.channels, x.n, x.coreBegin, x.coreEnd, x.origin, tuning, scale,
                        simd, r, known.get());
      },
      &SegmentRepairs::clickFrames);
}

}  // namespace

DeclickStream::DeclickStream(int strength, int threads, int64_t totalFrames, Reader read,
                             SimdPath simd, double sampleRate)
    : DeclickStream(
          DeclickFormat{2, sampleRate, 1}, strength, threads, totalFrames,
          [read = std::move(read), scratch = std::vector<int16_t>()](int64_t first, float* frames,
                                                                     int64_t count) mutable {
            scratch.resize(size_t(count) * 2);
            const int64_t got = read(first, scratch.data(), count);
            for (int64_t i = 0; i < std::max<int64_t>(0, got) * 2; ++i) frames[i] = scratch[i];
            return got;
          },
          simd) {}

DeclickStream::DeclickStream(const DeclickFormat& format, int strength, int threads,
                             int64_t totalFrames, FloatReader read, SimdPath simd)
    : SegmentStream(DeclickLayout(format, threads, totalFrames), std::move(read),
                    DeclickAnalysis(format, strength, threads, simd)) {}

DeclickCounts DeclickStream::Counts() const { return TotalsAs<DeclickCounts>(); }

}  // namespace sonarel
