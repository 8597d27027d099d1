#include "FlacRun.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "DeclickBudget.h"
#include "DeclickPass.h"
#include "DecrackleStream.h"
#include "RepairLog.h"
#include "TargetFile.h"
#include "TargetPath.h"
#include "WavFile.h"
#include "WavHeader.h"

namespace sonarel {

namespace {

// Frames per read, write and Take: a few hundred KiB of samples.
constexpr int64_t kChunkFrames = 16384;
constexpr int64_t kCopyBytes = int64_t(1) << 20;
// The decoding and encoding around the block loop pause once in this many
// chunks: the window takes its events (and a Stop) in the pause, and one in
// every block as the loop has would make them take several times as long.
constexpr int64_t kChunksPerPause = 16;

bool Stopping(const RunState& run) {
  return run.filters.StopRequested.load(std::memory_order_relaxed);
}

// Progress over the source's bytes for work done in `phases` passes over
// its frames.
class Progress {
 public:
  Progress(WavHooks& hooks, int64_t sourceSize, int64_t frames, int phases)
      : hooks_(hooks), size_(sourceSize), frames_(std::max<int64_t>(1, frames)), phases_(phases) {}
  void At(int phase, int64_t frame) {
    const double part =
        (double(phase) + double(std::min(frame, frames_)) / double(frames_)) / double(phases_);
    hooks_.ProgressPosition(int64_t(part * double(size_)));
  }

 private:
  WavHooks& hooks_;
  int64_t size_, frames_;
  int phases_;
};

// The window's and sonarel-batch's hooks for the block loop over the
// temporary file, its positions turned into the source's.
class LoopHooks : public WavHooks {
 public:
  LoopHooks(WavHooks& outer, Progress& progress) : outer_(outer), progress_(progress) {}
  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    outer_.ApplyFilter(run, kind, byteCount);
  }
  void Pause() override { outer_.Pause(); }
  void ProgressPosition(int64_t bytes) override { progress_.At(1, bytes / 4); }
  void Reject(const std::string& message) override { outer_.Reject(message); }
  bool KeepsRepairs() const override { return outer_.KeepsRepairs(); }
  void Repaired(const RepairRecord& repair) override { outer_.Repaired(repair); }

 private:
  WavHooks& outer_;
  Progress& progress_;
};

// A file of the run's own beside the target, gone from the directory as
// soon as it is open: nothing is left behind whatever happens. Its errors
// name the target, which is what the user knows.
struct ScratchFile {
  explicit ScratchFile(const std::string& targetPath) { OpenScratchBeside(file, targetPath); }
  ByteFile file;
};

// No filter on: the bytes as they are.
WavOutcome CopyFlac(RunState& run, ByteFile& source, ByteFile& target, WavHooks& hooks) {
  std::vector<char> piece(static_cast<size_t>(kCopyBytes));
  for (int64_t at = 0;;) {
    const int64_t got = source.ReadAt(at, piece.data(), kCopyBytes);
    target.Write(piece.data(), got);
    at += got;
    hooks.ProgressPosition(at);
    if (got < kCopyBytes) return WavOutcome::Finished;
    hooks.Pause();
    if (Stopping(run)) return WavOutcome::Stopped;
  }
}

// The rate Declick is tuned to in the block loop, as for a WAV file.
double DeclickRateOf(const FlacFormat& format) {
  if (format.sampleRate < kLowestRate || format.sampleRate > kHighestRate) return 44100;
  return format.sampleRate;
}

// 16-bit stereo with the level or smart filter: decoded into a file of
// 16-bit frames, through the block loop as a WAV file's samples are, and
// encoded from what the loop wrote.
WavOutcome ThroughBlockLoop(RunState& run, FlacReader& reader, ByteFile& target,
                            const std::string& targetPath, const RepairSettings& settings,
                            WavHooks& hooks, BlockLoop loop, int64_t sourceSize) {
  const FlacFormat& format = reader.Format();
  Progress progress(hooks, sourceSize, int64_t(format.totalFrames), 3);
  ScratchFile decoded(targetPath), repaired(targetPath);
  std::vector<int32_t> wide(size_t(kChunkFrames) * 2);
  std::vector<int16_t> narrow(wide.size());

  // Every frame is decoded, and the MD5 checked, before the filters see
  // one: a damaged file leaves the run's state as it was.
  int64_t frames = 0;
  for (int64_t chunk = 1;; ++chunk) {
    const int64_t got = reader.Read(wide.data(), kChunkFrames);
    std::copy_n(wide.begin(), got * 2, narrow.begin());
    decoded.file.Write(narrow.data(), got * 4);
    frames += got;
    progress.At(0, frames);
    if (got < kChunkFrames) break;
    if (chunk % kChunksPerPause == 0) hooks.Pause();
    if (Stopping(run)) break;
  }
  Progress loopProgress(hooks, sourceSize, frames, 3);

  decoded.file.Seek(0);
  run.filters.BlockIndex = 0;
  LoopHooks loopHooks(hooks, loopProgress);
  const WavOutcome outcome = RunBlockLoop(run, loop, decoded.file, repaired.file, 0, frames * 4,
                                          settings, loopHooks, DeclickRateOf(format));

  const int64_t out = repaired.file.Size() / 4;
  FlacFormat outFormat = format;
  outFormat.totalFrames = uint64_t(out);
  FlacWriter writer(target, outFormat, reader.Metadata(), kFlacLevel);
  for (int64_t at = 0, chunk = 1; at < out; ++chunk) {
    if (chunk % kChunksPerPause == 0) hooks.Pause();
    const int64_t n = std::min(kChunkFrames, out - at);
    repaired.file.ReadAt(at * 4, narrow.data(), n * 4);
    std::copy_n(narrow.begin(), n * 2, wide.begin());
    writer.Write(wide.data(), n);
    at += n;
    loopProgress.At(2, at);
  }
  writer.Finish();
  return outcome;
}

// FlacWriter on a thread of its own, a few chunks behind the caller: the
// encoder then runs beside the decoding and Declick rather than after them.
class EncodeBehind {
 public:
  EncodeBehind(FlacWriter& writer, size_t values) : writer_(writer) {
    for (auto& b : buffers_) b.samples.resize(values);
    thread_ = std::thread([this] { Run(); });
  }
  ~EncodeBehind() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  EncodeBehind(const EncodeBehind&) = delete;
  EncodeBehind& operator=(const EncodeBehind&) = delete;

  // The next buffer to fill; waits while every buffer is being encoded.
  int32_t* Next() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || filled_ - encoded_ < kBuffers; });
    if (failed_) std::rethrow_exception(failed_);
    return buffers_[filled_ % kBuffers].samples.data();
  }
  // Hands the buffer Next gave, holding `frames` frames, to the encoder.
  void Put(int64_t frames) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      buffers_[filled_ % kBuffers].frames = frames;
      ++filled_;
    }
    changed_.notify_all();
  }
  // Waits until every buffer put is encoded.
  void Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return failed_ || encoded_ == filled_; });
    if (failed_) std::rethrow_exception(failed_);
  }

 private:
  static constexpr int64_t kBuffers = 4;
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return quit_ || encoded_ < filled_; });
      if (quit_ || encoded_ == filled_) return;
      const Buffer& b = buffers_[encoded_ % kBuffers];
      lock.unlock();
      std::exception_ptr error;
      try {
        writer_.Write(b.samples.data(), b.frames);
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      ++encoded_;
      if (error) failed_ = error;
      changed_.notify_all();
      if (failed_) return;
    }
  }

  struct Buffer {
    std::vector<int32_t> samples;
    int64_t frames = 0;
  };
  FlacWriter& writer_;
  Buffer buffers_[kBuffers];
  std::mutex mutex_;
  std::condition_variable changed_;
  int64_t filled_ = 0, encoded_ = 0;
  bool quit_ = false;
  std::exception_ptr failed_;
  std::thread thread_;
};

// Declick or Decrackle or both without the filters, any format: the
// frames reach them as floats in 16-bit steps, value * 2^(16 - bits), and a
// sample they change comes back rounded to the nearest step within the
// depth's range; every other sample keeps its value. The first stream
// reads ahead through a reader of its own over the same open file, and
// Decrackle's from Declick's when both are on.
WavOutcome DeclickFrames(RunState& run, ByteFile& source, FlacReader& reader, ByteFile& target,
                         const RepairSettings& settings, WavHooks& hooks, int64_t sourceSize) {
  FlacFormat format = reader.Format();
  const int channels = int(format.channels), bits = int(format.bitsPerSample);
  const float step = std::ldexp(1.0f, 16 - bits);
  const auto toFloat = [step](const int32_t* in, float* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = float(in[i]) * step;
  };
  const double low = -std::ldexp(1.0, bits - 1), high = std::ldexp(1.0, bits - 1) - 1;
  const auto toInt = [step, low, high](float v) {
    return int32_t(std::clamp(std::nearbyint(double(v) / step), low, high));
  };

  // A stream that does not give its length is decoded once to count it.
  int64_t frames = int64_t(format.totalFrames);
  std::vector<int32_t> wide(size_t(kChunkFrames) * channels);
  if (frames == 0) {
    FlacReader counter(source);
    while (const int64_t got = counter.Read(wide.data(), kChunkFrames)) frames += got;
    format.totalFrames = uint64_t(frames);
  }

  // Each stream reads ahead on a thread of its own, in order, so each gets
  // a reader of its own: one reader shared between Declick's and
  // Decrackle's threads decoded garbage, or crashed.
  struct Ahead {
    Ahead(ByteFile& source, int channels) : reader(source), channels(channels) {}
    FlacReader reader;
    int channels;
    std::vector<int32_t> wide;
  };
  const auto readerOf = [&toFloat](Ahead& a) {
    return [&a, &toFloat](int64_t, float* to, int64_t count) {
      a.wide.resize(size_t(count) * a.channels);
      const int64_t got = a.reader.Read(a.wide.data(), count);
      toFloat(a.wide.data(), to, size_t(got) * a.channels);
      return got;
    };
  };
  Ahead ahead(source, channels);
  std::optional<Ahead> declickAhead;
  if (settings.declickOn && settings.decrackleOn) declickAhead.emplace(source, channels);
  const auto readAhead = readerOf(ahead);
  const DeclickFormat declickFormat{channels, double(format.sampleRate), step};
  std::optional<DeclickLease> lease;
  std::unique_ptr<DeclickStream> declick;
  if (settings.declickOn || settings.decrackleOn) lease.emplace(settings, declickFormat);
  if (settings.declickOn) {
    declick = std::make_unique<DeclickStream>(
        declickFormat, settings.declickStrength, lease->threads, frames,
        declickAhead ? DeclickStream::FloatReader(readerOf(*declickAhead))
                     : DeclickStream::FloatReader(readAhead),
        run.filters.simd);
  }
  std::unique_ptr<DecrackleStream> decrackle;
  if (settings.decrackleOn)
    decrackle = std::make_unique<DecrackleStream>(
        declickFormat, settings.decrackleStrength, lease->threads, frames,
        [&](int64_t first, float* to, int64_t count) {
          if (!declick) return readAhead(first, to, count);
          const int64_t got = readAhead(first, to, count);
          declick->Take(first, to, got);
          return got;
        },
        run.filters.simd);
  run.declickCounts = {};
  run.decrackleCounts = {};

  FlacWriter writer(target, format, reader.Metadata(), kFlacLevel);
  std::vector<float> given(wide.size()), repaired(wide.size());
  std::optional<RepairRuns> log;
  // With both on, Decrackle reads through Declick: the changes are both's.
  if (hooks.KeepsRepairs())
    log.emplace(declick ? fkDeclick : fkDecrackle,
                [&hooks](const RepairRecord& r) { hooks.Repaired(r); });
  WavOutcome outcome = WavOutcome::Finished;
  EncodeBehind encoder(writer, wide.size());
  for (int64_t at = 0; at < frames;) {
    const int64_t n = std::min(kChunkFrames, frames - at);
    const size_t values = size_t(n) * channels;
    int32_t* samples = encoder.Next();
    // The file changed since it was counted.
    if (reader.Read(samples, n) < n) throw ESourceShrank(source.Path());
    toFloat(samples, given.data(), values);
    std::copy_n(given.begin(), values, repaired.begin());
    if (decrackle)
      decrackle->Take(at, repaired.data(), n);
    else
      declick->Take(at, repaired.data(), n);
    if (log) log->Compare(at, given.data(), repaired.data(), n, channels);
    for (size_t i = 0; i < values; ++i)
      if (std::memcmp(&repaired[i], &given[i], sizeof(float)) != 0) samples[i] = toInt(repaired[i]);
    encoder.Put(n);
    at += n;
    if (declick) run.declickCounts = declick->Counts();
    if (decrackle) run.decrackleCounts = decrackle->Counts();
    hooks.ProgressPosition(int64_t(double(sourceSize) * double(at) / double(frames)));
    // As the block loop does once a block: the window takes a Stop here.
    hooks.Pause();
    if (Stopping(run) && at < frames) {
      outcome = WavOutcome::Stopped;
      break;
    }
  }
  // Reading past the last frame makes the MD5 check.
  if (outcome == WavOutcome::Finished && reader.Read(wide.data(), 1) != 0)
    throw EBadFile(source.Path(), "the stream holds more frames than it said");
  if (log) log->Flush();
  encoder.Drain();
  writer.Finish();
  return outcome;
}

}  // namespace

bool IsFlacFile(ByteFile& source) {
  uint8_t head[10] = {};
  int64_t at = 0;
  if (source.ReadAt(0, head, sizeof head) == sizeof head && std::memcmp(head, "ID3", 3) == 0)
    at = 10 +
         (int64_t(head[6] & 0x7F) << 21 | int64_t(head[7] & 0x7F) << 14 |
          int64_t(head[8] & 0x7F) << 7 | int64_t(head[9] & 0x7F)) +
         ((head[5] & 0x10) ? 10 : 0);
  uint8_t magic[4] = {};
  return source.ReadAt(at, magic, 4) == 4 && std::memcmp(magic, "fLaC", 4) == 0;
}

std::string DescribeFlacFormat(const FlacFormat& format) {
  return std::to_string(format.bitsPerSample) + "-bit FLAC, " + std::to_string(format.channels) +
         (format.channels == 1 ? " channel, " : " channels, ") + std::to_string(format.sampleRate) +
         " Hz";
}

WavOutcome ProcessFlacFile(RunState& run, ByteFile& source, TargetFile& target,
                           const RepairSettings& settings, WavHooks& hooks, BlockLoop loop) {
  const int64_t sourceSize = source.Size();
  const bool filtering = settings.levelOn || settings.smartOn;
  if (!filtering && !settings.declickOn && !settings.decrackleOn) {
    ByteFile& out = target.Create(TargetMode(source));
    hooks.ProgressMax(sourceSize);
    const WavOutcome outcome = CopyFlac(run, source, out, hooks);
    // A cut FLAC file is a damaged one.
    if (outcome == WavOutcome::Stopped) target.Remove();
    return outcome;
  }

  try {
    FlacReader reader(source);
    const FlacFormat& format = reader.Format();
    const bool stereo16 = format.channels == 2 && format.bitsPerSample == 16;
    if (filtering && !stereo16) {
      hooks.Reject(std::string(kNotStereo16Message) + " (" + DescribeFlacFormat(format) + ")");
      return WavOutcome::Rejected;
    }
    ByteFile& out = target.Create(TargetMode(source));
    hooks.ProgressMax(sourceSize);
    return filtering ? ThroughBlockLoop(run, reader, out, target.Path(), settings, hooks, loop,
                                        sourceSize)
                     : DeclickFrames(run, source, reader, out, settings, hooks, sourceSize);
  } catch (const EBadFile& e) {
    target.Remove();
    // A file cut while it was read is a failure, not a damaged file.
    if (source.Size() < sourceSize) throw ESourceShrank(source.Path());
    hooks.Reject(e.Reason);
    return WavOutcome::Rejected;
  }
}

}  // namespace sonarel
