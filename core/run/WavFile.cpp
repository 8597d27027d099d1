#include "WavFile.h"

#include <algorithm>

#include "FlacRun.h"

namespace sonarel {

WavOutcome ProcessWavFile(RunState& run, const std::string& sourcePath,
                          const std::string& targetPath, const RepairSettings& settings,
                          WavHooks& hooks, const std::vector<std::string>& runSources,
                          BlockLoop loop) {
  FilterState& f = run.filters;
  f.LevelThreshold = settings.levelThreshold;
  f.SmartThreshold = settings.smartThreshold;
  // The level and smart passes keep to the calling thread unless a number
  // of threads was asked for: beside the block loop's I/O thread one filter
  // thread is the fastest on every material measured, and beside Declick
  // their helpers would take the processors from its analysis.
  f.threads.Set(settings.declickOn || settings.threads == 0 ? 1 : settings.threads);

  ByteFile source;
  source.OpenForReading(sourcePath);
  FileReader reader(source);
  const SampleSpan span = LocateSamples(reader);
  const bool flac = IsFlacFile(source);
  const char* rejection = flac ? nullptr : span.rejection;
  // Replacing the target would empty the source before it is read, and
  // so would replacing another source of the run, read or not.
  if (!rejection && IsOpenFile(source, targetPath)) rejection = kTargetIsSourceMessage;
  for (size_t k = 0; !rejection && k < runSources.size(); ++k)
    if (IsSameFile(targetPath, runSources[k])) rejection = kTargetIsRunSourceMessage;
  if (rejection) {
    source.Close();
    hooks.Reject(rejection);
    return WavOutcome::Rejected;
  }
  if (flac) return ProcessFlacFile(run, source, targetPath, settings, hooks, loop);

  const int64_t sourceSize = source.Size();
  source.Seek(0);
  ByteFile target;
  target.CreateOrReplace(targetPath, TargetMode(source));
  f.BlockIndex = 0;
  hooks.ProgressMax(sourceSize);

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
      RunBlockLoop(run, loop, source, target, span.dataStart, span.sampleEnd, settings, hooks);
  source.Close();
  target.Close();
  if (outcome == WavOutcome::Finished) hooks.ProgressPosition(0);
  return outcome;
}

}  // namespace sonarel
