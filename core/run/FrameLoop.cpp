#include "FrameLoop.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "DeclickPass.h"
#include "DeclickBudget.h"
#include "DeclickStream.h"
#include "DecrackleStream.h"
#include "FileStreamer.h"
#include "RepairLog.h"

namespace sonarel {

namespace {

bool Stopping(const RunState& run) {
  return run.filters.StopRequested.load(std::memory_order_relaxed);
}

int64_t FrameBytes(const FrameFormat& f) { return int64_t(f.channels) * f.layout.bytes; }

// The quantisation step in 16-bit steps that Declick's floor follows.
float StepOf(const SampleLayout& l) {
  if (l.encoding == SampleEncoding::Float) return 0;
  if (l.encoding == SampleEncoding::UnsignedInt) return 256;
  return float(std::ldexp(1.0, 16 - 8 * l.bytes));
}

// Re-encodes the samples whose float Declick changed, bit for bit.
void EncodeChanged(const SampleLayout& l, const float* before, const float* after, int64_t count,
                   uint8_t* bytes) {
  for (int64_t i = 0; i < count; ++i)
    if (std::memcmp(before + i, after + i, sizeof(float)) != 0)
      EncodeSample(l, after[i], bytes + i * l.bytes);
}

// The ring holds a few blocks, so that the reads ahead and the writes
// behind the block in hand go on while it is worked on.
constexpr int64_t kRingUnits = 6;
constexpr int64_t kPieceBytes = int64_t(512) << 10;

}  // namespace

int64_t FirstNonFiniteFrame(ByteFile& source, int64_t dataStart, int64_t sampleEnd,
                            const FrameFormat& format) {
  if (format.layout.encoding != SampleEncoding::Float) return -1;
  const int64_t frameBytes = FrameBytes(format);
  const int64_t end = std::min(sampleEnd, source.Size());
  std::vector<uint8_t> bytes(size_t(FrameBlockFrames(frameBytes) * frameBytes));
  for (int64_t at = dataStart; end - at >= frameBytes;) {
    const int64_t want =
        std::min<int64_t>(int64_t(bytes.size()), (end - at) / frameBytes * frameBytes);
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
  const SampleLayout& layout = format.layout;
  const int64_t frameBytes = FrameBytes(format);
  const int64_t end = std::min(sampleEnd, source.Size());
  const int64_t totalFrames = std::max<int64_t>(0, end - dataStart) / frameBytes;
  // The samples' end was fixed when the file was opened: less now means
  // the file was cut meanwhile.
  const auto readFrames = [&source, dataStart, frameBytes](int64_t first, uint8_t* to,
                                                           int64_t count) {
    const int64_t got = source.ReadAt(dataStart + first * frameBytes, to, count * frameBytes);
    if (got < count * frameBytes) throw ESourceShrank(source.Path());
  };

  // Declick reads through the open source on its own thread, beside this loop.
  const DeclickFormat declickFormat{format.channels, format.sampleRate, StepOf(layout)};
  std::optional<DeclickLease> lease;
  if (settings.declickOn || settings.decrackleOn) lease.emplace(settings, declickFormat);
  std::unique_ptr<DeclickStream> declick;
  if (settings.declickOn) {
    run.declickCounts = {};
    declick = std::make_unique<DeclickStream>(
        declickFormat, settings.declickStrength, lease->threads, totalFrames,
        [readFrames, layout, channels = format.channels, frameBytes, raw = std::vector<uint8_t>()](
            int64_t first, float* to, int64_t count) mutable {
          raw.resize(size_t(count * frameBytes));
          readFrames(first, raw.data(), count);
          DecodeSamples(layout, raw.data(), count * channels, to);
          return count;
        },
        run.filters.simd);
  }
  // Decrackle reads what Declick gives, on its own reading thread; the
  // loop then takes from Decrackle alone.
  std::unique_ptr<DecrackleStream> decrackle;
  if (settings.decrackleOn) {
    run.decrackleCounts = {};
    decrackle = std::make_unique<DecrackleStream>(
        declickFormat, settings.decrackleStrength, lease->threads, totalFrames,
        [readFrames, layout, channels = format.channels, frameBytes, &declick,
         raw = std::vector<uint8_t>()](int64_t first, float* to, int64_t count) mutable {
          raw.resize(size_t(count * frameBytes));
          readFrames(first, raw.data(), count);
          DecodeSamples(layout, raw.data(), count * channels, to);
          if (declick) declick->Take(first, to, count);
          return count;
        },
        run.filters.simd);
  }
  const bool repairing = declick || decrackle;

  // With Declick or Decrackle on, an I/O thread reads ahead and writes behind while this
  // thread decodes, waits for Declick and encodes, each block in the ring;
  // a plain copy is faster read and written in turn.
  // A short file gets buffers of its own size.
  const int64_t blockFrames =
      std::max<int64_t>(1, std::min(FrameBlockFrames(frameBytes), totalFrames));
  const int64_t blockSamples = blockFrames * format.channels;
  const int64_t unit = blockFrames * frameBytes;
  const int64_t wholeEnd = dataStart + totalFrames * frameBytes;
  std::vector<char> ring(static_cast<size_t>(repairing ? kRingUnits * unit : unit));
  std::optional<FileStreamer> io;
  if (repairing)
    io.emplace(source, target, dataStart, wholeEnd, ring.data(), int64_t(ring.size()), unit,
               kPieceBytes);
  std::optional<RepairRuns> log;
  // With both on, Decrackle reads through Declick: the changes are both's.
  if ((declick || decrackle) && hooks.KeepsRepairs())
    log.emplace(declick ? fkDeclick : fkDecrackle,
                [&hooks](const RepairRecord& r) { hooks.Repaired(r); });
  std::vector<float> decoded, repaired;
  if (repairing) {
    decoded.resize(size_t(blockSamples));
    repaired.resize(size_t(blockSamples));
  }
  for (int64_t frame = 0; frame < totalFrames;) {
    const int64_t count = std::min(blockFrames, totalFrames - frame);
    const int64_t samples = count * format.channels;
    const int64_t at = dataStart + frame * frameBytes, want = count * frameBytes;
    if (io) {
      if (io->Ensure(at, want, at) < want) throw ESourceShrank(source.Path());
      uint8_t* const bytes = reinterpret_cast<uint8_t*>(io->At(at));
      DecodeSamples(layout, bytes, samples, decoded.data());
      std::memcpy(repaired.data(), decoded.data(), size_t(samples) * sizeof(float));
      if (decrackle)
        decrackle->Take(frame, repaired.data(), count);
      else
        declick->Take(frame, repaired.data(), count);
      if (log) log->Compare(frame, decoded.data(), repaired.data(), count, format.channels);
      EncodeChanged(layout, decoded.data(), repaired.data(), samples, bytes);
      if (declick) run.declickCounts = declick->Counts();
      if (decrackle) run.decrackleCounts = decrackle->Counts();
    } else {
      readFrames(frame, reinterpret_cast<uint8_t*>(ring.data()), count);
      target.Write(ring.data(), want);
    }
    frame += count;
    hooks.ProgressPosition(frame * frameBytes);
    // The window takes a Stop in the pause: the block is written by then.
    hooks.Pause();
    if (Stopping(run)) {
      if (io) io->Flush(at + want);
      return WavOutcome::Stopped;
    }
  }
  if (io) io->Flush(wholeEnd);
  if (log) log->Flush();
  decrackle.reset();
  declick.reset();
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
