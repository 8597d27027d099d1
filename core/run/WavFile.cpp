#include "WavFile.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <sys/stat.h>

#include "FrameLoop.h"
#include "SampleMd5.h"
#include "FlacRun.h"
#include "DeclickPass.h"
#include "TargetFile.h"
#include "WavFormat.h"

namespace sonarel {

std::string NonFiniteMessage(int64_t frame) {
  return "This file is damaged: frame " + std::to_string(frame + 1) +
         " holds a sample that is not a number (NaN or infinity)";
}

namespace {

// Where a file that is not 16-bit stereo stands: its samples and their
// format, or why it is refused.
struct OtherFormat {
  std::string rejection;
  SampleSpan span;
  FrameFormat format;
};

OtherFormat LocateOtherFormat(ByteReader& reader, const RepairSettings& settings) {
  const std::optional<WavFormat> wav = ReadWavFormat(reader);
  if (wav && wav->channels == 2 && wav->bitsPerSample == 16) return {kNoDataChunkMessage, {}, {}};
  // The level and smart filters work in 16-bit stereo steps only.
  if (settings.levelOn || settings.smartOn) {
    if (!wav) return {kNotStereo16Message, {}, {}};
    return {std::string(kNotStereo16Message) + " (" + DescribeFormat(*wav) + ")", {}, {}};
  }
  if (!wav) return {kNotWavOrFlacMessage, {}, {}};
  const std::optional<SampleLayout> layout = LayoutOf(*wav);
  if (!layout || wav->channels > kMostChannels || wav->sampleRate < kLowestRate ||
      wav->sampleRate > kHighestRate)
    return {std::string(kSamplesNotTakenMessage) + " (" + DescribeFormat(*wav) + ")", {}, {}};
  const std::optional<int64_t> dataStart = FindDataAfterFormat(reader);
  if (!dataStart) return {kNoDataChunkMessage, {}, {}};
  return {"",
          {nullptr, *dataStart, SampleEnd(reader, *dataStart)},
          {*layout, wav->channels, double(wav->sampleRate)}};
}

// The rate Declick is tuned to for a 16-bit stereo file: its format chunk's,
// when it is one the runs take.
double DeclickRate(ByteReader& reader) {
  const std::optional<WavFormat> wav = ReadWavFormat(reader);
  if (!wav || wav->sampleRate < kLowestRate || wav->sampleRate > kHighestRate) return 44100;
  return wav->sampleRate;
}

// The header copied, the samples through the block loop or the frame loop,
// the bytes after them copied; the target is created, not committed.
WavOutcome WriteWavTarget(RunState& run, ByteFile& source, ByteReader& reader, TargetFile& out,
                          const SampleSpan& span, const std::optional<FrameFormat>& other,
                          const RepairSettings& settings, WavHooks& hooks, BlockLoop loop) {
  FilterState& f = run.filters;
  source.Seek(0);
  ByteFile& target = out.Create(TargetMode(source));
  f.BlockIndex = 0;
  hooks.ProgressMax(source.Size());

  // The bytes before the samples pass through CurrentBlock unchanged.
  char* const current = reinterpret_cast<char*>(f.CurrentBlock.data());
  for (int64_t left = span.dataStart; left > 0;) {
    const int64_t piece = std::min(left, HeaderPieceBytes);
    const int64_t got = source.Read(current, piece);
    target.Write(current, got);
    if (got < piece) break;
    left -= piece;
  }

  const WavOutcome outcome =
      other ? RunFrameLoop(run, source, target, span.dataStart, span.sampleEnd, *other, settings,
                           hooks)
            : RunBlockLoop(run, loop, source, target, span.dataStart, span.sampleEnd, settings,
                           hooks, DeclickRate(reader));
  // A plain copy keeps every byte; repaired samples keep their chunk true.
  const bool repairs =
      settings.declickOn || settings.decrackleOn || settings.levelOn || settings.smartOn;
  if (outcome == WavOutcome::Finished && repairs)
    if (const std::optional<int64_t> digest = FindMd5Digest(reader, span.dataStart, span.sampleEnd))
      RewriteMd5Digest(target, *digest, span.dataStart, span.sampleEnd);
  return outcome;
}

}  // namespace

WavOutcome ProcessWavFile(RunState& run, const std::string& sourcePath,
                          const std::string& targetPath, const RepairSettings& settings,
                          WavHooks& hooks, const FileSet& runSources, BlockLoop loop) {
  FilterState& f = run.filters;
  f.LevelThreshold = settings.levelThreshold;
  f.SmartThreshold = settings.smartThreshold;
  // The level and smart passes keep to the calling thread unless a number
  // of threads was asked for: beside the block loop's I/O thread one filter
  // thread is the fastest on every material measured, and beside Declick
  // their helpers would take the processors from its analysis.
  f.threads.Set(
      settings.declickOn || settings.decrackleOn || settings.threads == 0 ? 1 : settings.threads);

  // Opening a named pipe would wait for a writer, however long; a socket
  // cannot be opened at all.
  struct stat sourceStat {};
  if (::stat(sourcePath.c_str(), &sourceStat) == 0 &&
      (S_ISFIFO(sourceStat.st_mode) || S_ISSOCK(sourceStat.st_mode))) {
    hooks.Reject(std::string("The source is ") +
                 (S_ISFIFO(sourceStat.st_mode) ? "a named pipe (FIFO)" : "a socket") +
                 ", not a file!");
    return WavOutcome::Rejected;
  }
  ByteFile source;
  source.OpenForReading(sourcePath);
  FileReader reader(source);
  SampleSpan span = LocateSamples(reader);
  // A file the WAV rules take is a WAV file, whatever its first bytes say.
  const bool flac = span.rejection && IsFlacFile(source);
  std::string rejection = span.rejection && !flac ? span.rejection : "";
  std::optional<FrameFormat> other;
  // By text: each library may hold its own copy of the message.
  if (!flac && span.rejection && std::string_view(span.rejection) == kNotStereo16Message) {
    OtherFormat o = LocateOtherFormat(reader, settings);
    rejection = o.rejection;
    span = o.span;
    other = o.format;
    // Checked before the target is made, so a damaged file leaves none.
    if (rejection.empty()) {
      const int64_t bad = FirstNonFiniteFrame(source, span.dataStart, span.sampleEnd, *other);
      if (bad >= 0) rejection = NonFiniteMessage(bad);
    }
  }
  // Replacing the target would empty the source before it is read, and
  // so would replacing another source of the run, read or not.
  if (rejection.empty() && IsOpenFile(source, targetPath)) rejection = kTargetIsSourceMessage;
  if (rejection.empty() && runSources.Holds(targetPath)) rejection = kTargetIsRunSourceMessage;
  if (rejection.empty()) {
    const std::string kind = RefusedTargetKind(targetPath);
    if (!kind.empty()) rejection = "The target is " + kind + ", not a file!";
  }
  if (!rejection.empty()) {
    source.Close();
    hooks.Reject(rejection);
    return WavOutcome::Rejected;
  }
  const int64_t sourceSize = source.Size();
  TargetFile target(targetPath, settings.target);
  WavOutcome outcome;
  try {
    outcome = flac
                  ? ProcessFlacFile(run, source, target, settings, hooks, loop)
                  : WriteWavTarget(run, source, reader, target, span, other, settings, hooks, loop);
    // Cut while it was read: what was written ends too early. Grown: a copy
    // still arriving looked like a cut file, and what came later is missing.
    if (outcome == WavOutcome::Finished && source.Size() < sourceSize)
      throw ESourceShrank(sourcePath);
    if (outcome == WavOutcome::Finished && source.Size() > sourceSize)
      throw ESourceGrew(sourcePath);
  } catch (const ESourceChanged&) {
    // Such a target would pass for a whole one, wherever it was written.
    target.Remove();
    throw;
  }
  if (outcome == WavOutcome::Rejected) return outcome;
  if (outcome == WavOutcome::Finished) hooks.Complete(source, target.File());
  source.Close();
  // A whole target of a stopped run is never seen, also when the stop came
  // after its last block (while Complete wrote beside it); one in place
  // keeps what was written.
  const bool whole = settings.target.write == TargetWrite::Whole;
  if (outcome == WavOutcome::Finished && whole &&
      run.filters.StopRequested.load(std::memory_order_relaxed))
    outcome = WavOutcome::Stopped;
  if (outcome == WavOutcome::Finished || !whole) target.Commit();
  if (outcome == WavOutcome::Finished) {
    hooks.Committed();
    hooks.ProgressPosition(0);
  }
  return outcome;
}

}  // namespace sonarel
