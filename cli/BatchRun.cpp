#include "BatchRun.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sys/stat.h>
#include <thread>

#include "DeclickBudget.h"
#include "DeclickPass.h"
#include "DecracklePass.h"
#include "DisplayName.h"
#include "FileSamples.h"
#include "RunProgress.h"
#include "RunReport.h"
#include "TargetFile.h"
#include "SourceList.h"
#include "WavFile.h"

namespace sonarel {

namespace {

enum class Kind { Written, Stopped, Rejected, Skipped, Failed };

struct Result {
  bool ready = false;
  Kind kind = Kind::Written;
  std::string line;                   // for the report, on standard output
  std::string error;                  // for standard error
  nlohmann::json fields;              // the file's entry in the JSON report
  std::unique_ptr<ByteFile> repairs;  // its repairs' JSON, a line each
};

// Where the label track and the removed samples of a target go.
std::string Beside(const std::string& target, const std::string& suffix) {
  const auto slash = target.rfind('/');
  const auto dot = target.rfind('.');
  const bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  return (ext ? target.substr(0, dot) : target) + suffix;
}

std::string ChannelsLabel(uint32_t mask, int channels) {
  if (channels == 1) return "";
  if (channels == 2) return mask == 1 ? " L" : mask == 2 ? " R" : " L+R";
  std::string text;
  for (int c = 0; c < 32; ++c) {
    if (!(mask & (1u << c))) continue;
    text += text.empty() ? ' ' : '+';
    text += std::to_string(c + 1);
  }
  return text;
}

std::string Count(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Describe(const char* name, bool on, int64_t changed) {
  if (!on) return std::string(name) + " off";
  return std::string(name) + " " + Count(changed, "sample", "samples");
}

class EntryHooks : public WavHooks {
 public:
  EntryHooks(RunProgress& progress, int slot) : progress_(progress), slot_(slot) {}

  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    const int64_t changed = RunFilterPass(run, kind, byteCount);
    switch (kind) {  // no default: a new kind must get a count of its own
      case fkLevel:
        levelChanged += changed;
        break;
      case fkSmart:
        smartChanged += changed;
        break;
      case fkDeclick:  // counted by the run, which sees every loop's repairs
      case fkDecrackle:
        break;
    }
  }
  void ProgressMax(int64_t bytes) override { max_ = bytes; }
  void ProgressPosition(int64_t bytes) override {
    // The position lags one block behind what has been written.
    if (bytes > 0) progress_.Position(slot_, std::min(max_, bytes + BlockBytes));
  }
  void Reject(const std::string& message) override { rejection = message; }
  bool KeepsRepairs() const override { return repairs || labels; }
  // The report and the labels list Declick's and Decrackle's repairs.
  void Repaired(const RepairRecord& r) override {
    if (r.filter != fkDeclick && r.filter != fkDecrackle) return;
    if (repairs) {
      const std::string text = (repairCount ? ",\n   " : "\n   ") + RepairJson(r).dump();
      repairs->Write(text.data(), int64_t(text.size()));
    }
    ++repairCount;
    if (labels) {
      char times[64];
      std::snprintf(times, sizeof times, "%.6f\t%.6f\t", double(r.firstFrame) / rate,
                    double(r.firstFrame + r.frames) / rate);
      const std::string line =
          times + std::string(r.filter == fkDecrackle ? "crackle " : "click ") +
          Count(r.frames, "sample", "samples") + ChannelsLabel(r.channels, channels) + "\n";
      labels->File().Write(line.data(), int64_t(line.size()));
    }
  }
  void Complete(ByteFile& source, ByteFile& target) override {
    if (removedPath.empty()) return;
    removed_ = std::make_unique<TargetFile>(removedPath, TargetOptions{TargetWrite::Whole});
    WriteRemovedSamples(source, target, removed_->Create(TargetMode(source)));
  }
  // Beside a target that took its name only: a stopped one leaves neither.
  void Committed() override {
    if (removed_) removed_->Commit();
    if (labels) labels->Commit();
  }

  int64_t levelChanged = 0, smartChanged = 0;
  std::string rejection;
  ByteFile* repairs = nullptr;
  TargetFile* labels = nullptr;
  std::string removedPath;
  int64_t repairCount = 0;
  double rate = 44100;
  int channels = 2;

 private:
  RunProgress& progress_;
  int slot_;
  std::unique_ptr<TargetFile> removed_;
  int64_t max_ = 0;
};

// The report goes to standard output line by line. A line that cannot be
// written (a full disk, a closed pipe) is the run's error, told once on
// standard error; the run itself goes on.
class Report {
 public:
  // With the JSON report on standard output, the text goes to standard error.
  void ToStandardError() { stream_ = stderr; }
  void Line(const std::string& text) {
    if (failed_) return;
    if (std::fwrite(text.data(), 1, text.size(), stream_) == text.size() &&
        std::fflush(stream_) == 0)
      return;
    failed_ = true;
    std::cerr << "sonarel-batch: the report could not be written to standard output: "
              << IoErrorMessage(errno, "") << "\n";
  }
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
  FILE* stream_ = stdout;
};

int64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
}

}  // namespace

int CappedJobs(int jobs) {
  const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
  // Past a few per processor, threads only cost memory and switching.
  return std::clamp(jobs, 1, 2 * processors);
}

struct BatchRun::Impl {
  Impl(std::vector<BatchEntry> e, BatchOptions o)
      : entries(std::move(e)),
        options(std::move(o)),
        results(entries.size()),
        earlier(entries.size(), 0),
        earlierBeside(entries.size()) {
    int64_t total = 0;
    // x.wav and x.flac have targets of their own, but one label file and
    // one removed samples' file.
    FileSet labelFiles, removedFiles;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!entries[i].problem.empty()) continue;  // no file of the run
      sources.Add(entries[i].source);
      earlier[i] = !targets.Claim(entries[i].target);
      const std::string labelsPath = Beside(entries[i].target, ".txt"),
                        removedPath = Beside(entries[i].target, "-removed.wav");
      if (options.labels && !labelFiles.Claim(labelsPath))
        earlierBeside[i] = "The label file " + DisplayName(labelsPath) +
                           " is that of an earlier file of this run!";
      else if (options.removed && !removedFiles.Claim(removedPath))
        earlierBeside[i] = "The removed samples' file " + DisplayName(removedPath) +
                           " is that of an earlier file of this run!";
      total += SizeOf(entries[i].source);
    }
    // The level and smart filters carry their holds from file to file: one
    // file after another. Declick and a copy start afresh with every file.
    const RepairSettings& s = options.settings;
    const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
    const int jobs = CappedJobs(options.jobs > 0 ? options.jobs : processors);
    const bool independent = !s.levelOn && !s.smartOn;
    filesAtOnce =
        independent
            ? std::max<int>(1, std::min<int64_t>({jobs, kMostFilesAtOnce, int64_t(entries.size())}))
            : 1;
    settings = s;
    settings.target.write = TargetWrite::Whole;
    settings.target.discard = options.dryRun;
    if (filesAtOnce > 1)
      settings.threads = std::max(1, jobs / filesAtOnce);
    else if (options.jobs > 0)
      settings.threads = jobs;
    settings.declickBudget = &budget;
    for (int k = 0; k < filesAtOnce; ++k) states.push_back(std::make_unique<RunState>());
    progress = std::make_unique<RunProgress>(options.showProgress, total, int(entries.size()),
                                             filesAtOnce);
  }

  Result RunEntry(int slot, size_t i);
  void DescribeSource(const BatchEntry& e, EntryHooks& hooks, Result& r);
  void Work(BatchRun& batch, int slot);
  void Emit();
  void JsonReportFailed(const EInOutError& e);

  std::vector<BatchEntry> entries;
  BatchOptions options;
  RepairSettings settings;
  std::vector<Result> results;
  std::vector<char> earlier;  // the target of an earlier entry
  // Why a file beside the target is an earlier entry's; empty when it is not.
  std::vector<std::string> earlierBeside;
  FileSet sources, targets;
  int filesAtOnce = 1;
  std::vector<std::unique_ptr<RunState>> states;
  std::unique_ptr<RunProgress> progress;
  // Whatever the threads and the files at once, the process stays within
  // 64 MiB: the rest goes to the buffers, the reading and the writing.
  DeclickBudget budget{int64_t(32) << 20};

  std::mutex mutex;
  std::condition_variable ready;
  std::atomic<bool> noMoreStarts{false};
  size_t next = 0;     // the next entry to start, under mutex
  size_t printed = 0;  // entries whose results are out
  std::unique_ptr<RunReport> jsonReport;
  bool jsonFailed = false;  // told; no more of it is written
  bool emitEach = false;    // one file at a time, on the main thread
  Report report;
};

Result BatchRun::Impl::RunEntry(int slot, size_t i) {
  const BatchEntry& e = entries[i];
  const std::string shown = DisplayName(e.source) + " -> " + DisplayName(e.target) + ": ";
  Result r;
  r.fields = {{"source", e.source},
              {"target", e.target},
              {"format", nullptr},
              {"frames", nullptr},
              {"counts", nullptr}};
  auto reject = [&](const std::string& message) {
    r.kind = Kind::Rejected;
    r.error = "sonarel-batch: " + DisplayName(e.source) + ": " + message + "\n";
    r.fields["outcome"] = "rejected";
    r.fields["message"] = message;
    return std::move(r);
  };
  if (!e.problem.empty()) return reject(e.problem);
  if (earlier[i]) return reject(kTargetOfEarlierMessage);
  if (e.isDirectory) return reject("This is a directory; -r repairs the files below it");
  // Like the target, neither file beside it may replace a source of the run.
  const std::string labelsPath = Beside(e.target, ".txt"),
                    removedPath = Beside(e.target, "-removed.wav");
  if (options.labels && sources.Holds(labelsPath))
    return reject("The label file " + DisplayName(labelsPath) + " is a source of this run!");
  if (options.removed && sources.Holds(removedPath))
    return reject("The removed samples' file " + DisplayName(removedPath) +
                  " is a source of this run!");
  if (!earlierBeside[i].empty()) return reject(earlierBeside[i]);
  struct stat st {};
  // A pipe, device or directory at the name is no target to keep: the run
  // refuses it below, as without --skip-existing.
  if (options.skipExisting && ::lstat(e.target.c_str(), &st) == 0 &&
      RefusedTargetKind(e.target).empty()) {
    r.kind = Kind::Skipped;
    r.line = shown + "skipped, the target exists\n";
    r.fields["outcome"] = "skipped";
    r.fields["message"] = "the target exists";
    return r;
  }
  RunState& run = *states[size_t(slot)];
  EntryHooks hooks(*progress, slot);
  std::unique_ptr<TargetFile> labels;
  WavOutcome outcome = WavOutcome::Rejected;
  try {
    if (e.targetDirectory != options.outputDirectory)
      MakeTargetDirectory(options.outputDirectory, e.targetDirectory);
    if (!options.reportPath.empty() || options.labels) DescribeSource(e, hooks, r);
    if (!options.reportPath.empty()) {
      r.repairs = std::make_unique<ByteFile>();
      OpenScratchBeside(*r.repairs, e.target);
      hooks.repairs = r.repairs.get();
    }
    if (options.labels) {
      labels = std::make_unique<TargetFile>(labelsPath, TargetOptions{TargetWrite::Whole});
      labels->Create(0666);
      hooks.labels = labels.get();
    }
    if (options.removed) hooks.removedPath = removedPath;
    outcome = ProcessWavFile(run, e.source, e.target, settings, hooks, sources);
  } catch (const EInOutError& error) {
    r.kind = Kind::Failed;
    r.error = "sonarel-batch: " + DisplayName(error.Path) + ": " + error.what() + "\n";
    r.fields["message"] = error.Path + ": " + error.what();
  } catch (const std::exception& error) {
    // Such as threads that the system would not start for Declick.
    r.kind = Kind::Failed;
    r.error = "sonarel-batch: " + DisplayName(e.source) + ": " + error.what() + "\n";
    r.fields["message"] = error.what();
  }
  if (r.kind == Kind::Failed) {
    if (!options.keepGoing) noMoreStarts = true;
    r.fields["outcome"] = "failed";
    return r;
  }
  if (outcome == WavOutcome::Rejected) return reject(hooks.rejection);
  // A file that finished before the interrupt has taken its name, and is told so.
  if (outcome == WavOutcome::Stopped) {
    r.kind = Kind::Stopped;
    r.line = shown + "interrupted, not written\n";
    r.fields["outcome"] = "stopped";
    r.fields["message"] = "interrupted, not written";
    return r;
  }
  const RepairSettings& s = settings;
  const bool repairs = s.levelOn || s.smartOn || s.declickOn || s.decrackleOn;
  r.fields["outcome"] = s.target.discard ? "analysed" : repairs ? "repaired" : "copied";
  r.fields["message"] = "";
  nlohmann::json counts = {
      {"level", nullptr}, {"smart", nullptr}, {"declick", nullptr}, {"decrackle", nullptr}};
  if (s.levelOn) counts["level"] = hooks.levelChanged;
  if (s.smartOn) counts["smart"] = hooks.smartChanged;
  if (s.declickOn)
    counts["declick"] = {{"clicks", DeclickFileCounts(run).clicks},
                         {"samples", DeclickFileCounts(run).samples}};
  if (s.decrackleOn)
    counts["decrackle"] = {{"events", DecrackleFileCounts(run).events},
                           {"samples", DecrackleFileCounts(run).samples}};
  r.fields["counts"] = counts;
  r.line =
      shown + Describe("level", s.levelOn, hooks.levelChanged) + ", " +
      Describe("smart", s.smartOn, hooks.smartChanged) +
      (s.declickOn ? ", declick " + Count(DeclickFileCounts(run).clicks, "click", "clicks") + " (" +
                         Count(DeclickFileCounts(run).samples, "sample", "samples") + ")"
                   : "") +
      (s.decrackleOn ? ", decrackle " + Count(DecrackleFileCounts(run).events, "event", "events") +
                           " (" + Count(DecrackleFileCounts(run).samples, "sample", "samples") + ")"
                     : "") +
      (s.target.discard ? " (dry run, not written)" : "") + "\n";
  return r;
}

// The source's format and length for the report and the labels; a file
// that holds no samples is told by its outcome.
void BatchRun::Impl::DescribeSource(const BatchEntry& e, EntryHooks& hooks, Result& r) {
  try {
    ByteFile file;
    file.OpenForReading(e.source);
    FileSamples samples(file);
    r.fields["format"] = samples.Description();
    r.fields["frames"] = samples.Frames();
    hooks.rate = samples.SampleRate() > 0 ? samples.SampleRate() : 44100;
    hooks.channels = samples.Channels();
  } catch (const std::exception&) {
  }
}

void BatchRun::Impl::Work(BatchRun& batch, int slot) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lock(mutex);
      if (noMoreStarts || batch.interrupted || next >= entries.size()) return;
      i = next++;
    }
    Result r = RunEntry(slot, i);
    progress->Finished(slot, SizeOf(entries[i].source));
    {
      std::lock_guard lock(mutex);
      results[i] = std::move(r);
      results[i].ready = true;
    }
    ready.notify_all();
    if (emitEach) Emit();
  }
}

void BatchRun::Impl::JsonReportFailed(const EInOutError& e) {
  progress->Clear();
  std::cerr << "sonarel-batch: " << DisplayName(e.Path)
            << ": the JSON report could not be written: " << e.what() << "\n";
  jsonReport.reset();
  jsonFailed = true;
}

// Writes the results that are ready, in input order. Called on the main
// thread only.
void BatchRun::Impl::Emit() {
  for (;;) {
    Result r;
    {
      std::lock_guard lock(mutex);
      if (printed >= results.size() || !results[printed].ready) return;
      r = std::move(results[printed++]);
    }
    if (jsonReport) {
      // As for the text report: told once, and the run goes on without it.
      try {
        if (r.fields.contains("outcome")) jsonReport->File(r.fields, r.repairs.get());
      } catch (const EInOutError& e) {
        JsonReportFailed(e);
      }
      r.repairs.reset();
    }
    if (r.error.empty() && (options.quiet || r.line.empty())) continue;
    progress->Clear();
    if (!r.error.empty()) std::cerr << r.error << std::flush;
    if (!options.quiet && !r.line.empty()) report.Line(r.line);
  }
}

BatchRun::BatchRun(std::vector<BatchEntry> entries, BatchOptions options)
    : impl_(std::make_unique<Impl>(std::move(entries), std::move(options))) {}

BatchRun::~BatchRun() = default;

std::vector<std::atomic<bool>*> BatchRun::StopRequests() {
  std::vector<std::atomic<bool>*> stops;
  for (auto& state : impl_->states) stops.push_back(&state->filters.StopRequested);
  return stops;
}

ExitCode BatchRun::Run() {
  Impl& s = *impl_;
  if (!s.options.reportPath.empty()) {
    // The report takes its name at the end, over whatever has it by then.
    const std::string& path = s.options.reportPath;
    if (path != "-" && (s.sources.Holds(path) || s.targets.Holds(path)))
      throw EInOutError(EEXIST,
                        s.sources.Holds(path) ? "the report would replace a source of this run"
                                              : "the report would replace a target of this run",
                        path);
    // Else found only once the whole run is done, and the report lost.
    struct stat st {};
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      throw EInOutError(EISDIR, "the report would replace a directory", path);
    const RepairSettings& r = s.settings;
    auto on = [](bool is, int value) { return is ? nlohmann::json(value) : nlohmann::json(); };
    const nlohmann::json settings = {{"level", on(r.levelOn, r.levelThreshold)},
                                     {"smart", on(r.smartOn, r.smartThreshold)},
                                     {"declick", on(r.declickOn, r.declickStrength)},
                                     {"decrackle", on(r.decrackleOn, r.decrackleStrength)},
                                     {"output", s.options.outputDirectory},
                                     {"dryRun", s.options.dryRun}};
    s.jsonReport = std::make_unique<RunReport>(s.options.reportPath, settings);
    if (s.jsonReport->OnStandardOutput()) s.report.ToStandardError();
  }
  if (s.filesAtOnce == 1) {
    // On this thread, each result out as soon as it is ready.
    s.emitEach = true;
    s.Work(*this, 0);
  } else {
    std::vector<std::thread> workers;
    for (int k = 0; k < s.filesAtOnce; ++k)
      workers.emplace_back([this, k] { impl_->Work(*this, k); });
    for (;;) {
      s.Emit();
      std::unique_lock lock(s.mutex);
      const bool running = s.next < s.entries.size() && !s.noMoreStarts && !interrupted;
      size_t started = s.next;
      bool allDone = true;
      for (size_t i = s.printed; i < started; ++i) allDone = allDone && s.results[i].ready;
      if (!running && allDone) break;
      s.ready.wait_for(lock, std::chrono::milliseconds(200));
    }
    for (auto& t : workers) t.join();
  }
  s.Emit();
  s.progress->Clear();

  int written = 0, skipped = 0, rejected = 0, failed = 0, stopped = 0, notStarted = 0;
  for (const Result& r : s.results) {
    if (!r.ready) {
      ++notStarted;
      continue;
    }
    switch (r.kind) {
      case Kind::Written:
        ++written;
        break;
      case Kind::Skipped:
        ++skipped;
        break;
      case Kind::Rejected:
        ++rejected;
        break;
      case Kind::Failed:
        ++failed;
        break;
      case Kind::Stopped:
        ++stopped;
        break;
    }
  }
  if (s.options.summary && !s.options.quiet) {
    // A dry run writes no target.
    std::string line = Count(int64_t(s.results.size()), "file", "files") + ": " +
                       std::to_string(written) + (s.options.dryRun ? " analysed, " : " written, ") +
                       std::to_string(skipped) + " skipped, " + std::to_string(rejected) +
                       " rejected, " + std::to_string(failed) + " failed";
    if (stopped) line += ", " + std::to_string(stopped) + " interrupted";
    if (notStarted) line += ", " + std::to_string(notStarted) + " not started";
    if (s.options.passedOver)
      line += "; " + Count(s.options.passedOver, "other file", "other files") + " passed over";
    s.report.Line(line + "\n");
  }
  if (s.jsonReport) {
    try {
      s.jsonReport->Finish({{"files", s.results.size()},
                            {"written", written},
                            {"skipped", skipped},
                            {"rejected", rejected},
                            {"failed", failed},
                            {"stopped", stopped},
                            {"notStarted", notStarted},
                            {"passedOver", s.options.passedOver}});
    } catch (const EInOutError& e) {
      s.JsonReportFailed(e);
    }
  }
  if (interrupted || stopped) return ExitCode::Interrupted;
  if (failed || s.report.Failed() || s.jsonFailed) return ExitCode::IoError;
  if (rejected) return ExitCode::Rejected;
  return ExitCode::Finished;
}

}  // namespace sonarel
