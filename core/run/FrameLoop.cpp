#include "FrameLoop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "DeclickPass.h"

namespace sonarel {

namespace {

bool Stopping(const RunState& run) {
  return run.filters.StopRequested.load(std::memory_order_relaxed);
}

int64_t FrameBytes(const FrameFormat& f) { return int64_t(f.channels) * f.layout.bytes; }

}  // namespace

int64_t FirstNonFiniteFrame(ByteFile& source, int64_t dataStart, int64_t sampleEnd,
                            const FrameFormat& format) {
  if (format.layout.encoding != SampleEncoding::Float) return -1;
  const int64_t frameBytes = FrameBytes(format);
  const int64_t end = std::min(sampleEnd, source.Size());
  std::vector<uint8_t> bytes(size_t(kFrameBlockFrames * frameBytes));
  for (int64_t at = dataStart; end - at >= frameBytes;) {
    const int64_t want = std::min<int64_t>(int64_t(bytes.size()), (end - at) / frameBytes * frameBytes);
    const int64_t got = source.ReadAt(at, bytes.data(), want) / frameBytes * frameBytes;
    if (got == 0) break;
    const int64_t samples = got / format.layout.bytes;
    if (const std::optional<int64_t> bad = FirstNonFinite(format.layout, bytes.data(), samples))
      return (at - dataStart) / frameBytes + *bad / format.channels;
    at += got;
  }
  return -1;
}

WavOutcome RunFrameLoop(RunState& run, ByteFile& source, ByteFile& target, int64_t dataStart,
                        int64_t sampleEnd, const FrameFormat& format,
                        const RepairSettings& settings, WavHooks& hooks) {
  (void)settings;
  const int64_t frameBytes = FrameBytes(format);
  const int64_t end = std::min(sampleEnd, source.Size());
  const int64_t totalFrames = std::max<int64_t>(0, end - dataStart) / frameBytes;
  std::vector<uint8_t> bytes(size_t(kFrameBlockFrames * frameBytes));
  int64_t frame = 0;
  source.Seek(dataStart);
  while (frame < totalFrames) {
    const int64_t count = std::min(kFrameBlockFrames, totalFrames - frame);
    const int64_t want = count * frameBytes;
    const int64_t got = source.ReadAt(dataStart + frame * frameBytes, bytes.data(), want);
    // The samples' end was fixed when the file was opened.
    if (got < want) throw EInOutError(EIO, kSourceShrankMessage, source.Path());
    target.Write(bytes.data(), want);
    frame += count;
    hooks.ProgressPosition(frame * frameBytes);
    if (Stopping(run)) return WavOutcome::Stopped;
  }
  // A partial frame, then what follows the samples.
  char piece[1 << 16];
  for (int64_t at = dataStart + totalFrames * frameBytes;;) {
    const int64_t got = source.ReadAt(at, piece, sizeof piece);
    if (got <= 0) break;
    target.Write(piece, got);
    at += got;
    hooks.ProgressPosition(at - dataStart);
  }
  return WavOutcome::Finished;
}

}  // namespace sonarel
