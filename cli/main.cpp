// sonarel-batch: the window's processing without a window. The files are
// repaired in the order given as one run, so the filter state carries from
// file to file exactly as in one run of the window.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>
#include <unistd.h>

#include "DisplayName.h"
#include "ByteFile.h"
#include "DeclickPass.h"
#include "ProcessMemory.h"
#include "SettingsTable.h"
#include "WavFile.h"

using namespace sonarel;

namespace {

enum class ExitCode { Finished = 0, Rejected = 1, IoError = 2, Usage = 64, Interrupted = 130 };

int Exit(ExitCode code) { return int(code); }

volatile std::sig_atomic_t gInterrupted = 0;
// The stop request of the run in progress, for the handler.
std::atomic<bool>* gStopRequest = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void OnInterrupt(int) {
  gInterrupted = 1;
  if (gStopRequest) gStopRequest->store(true, std::memory_order_relaxed);
}

class BatchHooks : public WavHooks {
 public:
  BatchHooks(std::string source, bool showProgress)
      : source_(std::move(source)), showProgress_(showProgress) {}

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
        break;
    }
  }
  void ProgressMax(int64_t bytes) override { max_ = bytes; }
  void ProgressPosition(int64_t bytes) override {
    if (!showProgress_ || max_ <= 0) return;
    // Redraw only when the bar moves: a block is far shorter than a cell.
    const int cells = int(std::min<int64_t>(kWidth, (bytes + kBlockLag) * kWidth / max_));
    if (bytes == 0 || cells == drawn_) return;
    drawn_ = cells;
    std::fprintf(stderr, "\r[%.*s%*s] %3d%%", cells, kBar, kWidth - cells, "",
                 int(std::min<int64_t>(100, (bytes + kBlockLag) * 100 / max_)));
    std::fflush(stderr);
  }
  void ClearProgress() {
    if (showProgress_ && drawn_ >= 0) std::fprintf(stderr, "\r%*s\r", kWidth + 8, "");
    drawn_ = -1;
  }
  void Reject(const std::string& message) override {
    std::cerr << "sonarel-batch: " << DisplayName(source_) << ": " << message << "\n";
  }

  int64_t levelChanged = 0, smartChanged = 0;

 private:
  static constexpr int kWidth = 40;
  // The position lags one block behind what has been written.
  static constexpr int64_t kBlockLag = BlockBytes;
  static constexpr const char* kBar = "########################################";
  std::string source_;
  bool showProgress_;
  int64_t max_ = 0;
  int drawn_ = -1;
};

std::string Count(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Describe(const char* name, bool on, int64_t changed) {
  if (!on) return std::string(name) + " off";
  return std::string(name) + " " + Count(changed, "sample", "samples");
}

std::optional<int32_t> ParseThreshold(const std::string& text) {
  return ParseInteger(text, kDecimalInteger);
}

std::string Shown(const std::string& text) {
  return HoldsControlCharacter(text) ? DisplayName(text) : "'" + text + "'";
}

std::string CheckThreshold(const std::string& text) {
  if (ParseThreshold(text)) return "";
  return Shown(text) + " is not a whole number from " + std::to_string(kLevelThreshold.low) +
         " to " + std::to_string(kLevelThreshold.high) + " (decimal digits with an optional sign)";
}

// A number written as a threshold is, within [low, high].
std::optional<int> ParseWithin(const std::string& text, int low, int high) {
  const std::optional<int32_t> n = ParseThreshold(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return int(*n);
}

std::string CheckStrength(const std::string& text) {
  if (ParseWithin(text, kDeclickStrength.low, kDeclickStrength.high)) return "";
  return "--declick: " + Shown(text) + " is not a strength from " +
         std::to_string(kDeclickStrength.low) + " to " + std::to_string(kDeclickStrength.high);
}

std::string CheckJobs(const std::string& text) {
  if (ParseWithin(text, 1, INT32_MAX)) return "";
  return Shown(text) + " is not a number of threads of 1 or more";
}

// The strength is taken only after "=", so that in "--declick 5 a.wav" the
// 5 is a file. CLI11 reads "--declick=" (and "--declick={}") as a bare
// --declick, so each "--declick=S" is checked as written, up to "--".
std::string CheckDeclickWords(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    const std::string prefix = "--declick=";
    if (word.compare(0, prefix.size(), prefix) == 0) {
      const std::string problem = CheckStrength(word.substr(prefix.size()));
      if (!problem.empty()) return problem;
    }
  }
  return "";
}

// What CLI11 holds for a bare --declick: no strength can be written so,
// since every "--declick=S" is checked beforehand.
constexpr const char* kDefaultStrengthMark = "true";

// The report goes to standard output line by line. A line that cannot be
// written (a full disk, a closed pipe) is the run's error, told once on
// standard error; the run itself goes on.
class Report {
 public:
  void Line(const std::string& text) {
    if (failed_) return;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0)
      return;
    failed_ = true;
    std::cerr << "sonarel-batch: the report could not be written to standard output: "
              << IoErrorMessage(errno, "") << "\n";
  }
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  KeepMemoryFlat();
  CLI::App app{
      "Removes clicks and pops from WAV and FLAC files.\n"
      "Each FILE is repaired into DIR/NAMEI.EXT (take1.wav becomes take1I.wav);\n"
      "an existing file of that name is replaced. Without --level, --smart or\n"
      "--declick the targets are plain copies.",
      "sonarel-batch"};
  std::optional<std::string> levelText, smartText, declickText, jobsText;
  std::string output = ".";
  std::vector<std::string> files;
  bool quiet = false;
  const CLI::Validator threshold(CheckThreshold, "");
  app.add_option("--level", levelText,
                 "Switch the level filter on: a sample further than N from the running hold "
                 "takes the hold's value")
      ->check(threshold)
      ->type_name("N");
  app.add_option("--smart", smartText,
                 "Switch the smart filter on: a lone sample further than N from both "
                 "neighbours and from their interpolation takes the interpolation")
      ->check(threshold)
      ->type_name("N");
  app.add_flag("--declick", declickText,
               "Switch Declick on, which finds clicks and repairs them from the music around them; "
               "--declick=S with strength S from 1 (repairs least) to 100 (most), default " +
                   std::to_string(kDeclickStrength.defaultValue) +
                   ". S is taken only after '=': in --declick 5 a.wav, 5 is a file. Declick runs "
                   "first; the level and smart filters see its repairs");
  app.add_option(
         "--jobs", jobsText,
         "Threads for Declick, or without it for the level and smart filters, N of 1 or more "
         "(default: one per processor for Declick, " +
             std::to_string(std::max(1u, std::thread::hardware_concurrency())) +
             " here, and one for the level and smart filters, which is their fastest beside "
             "the reading and writing thread); the targets are the same bytes for any N")
      ->check(CLI::Validator(CheckJobs, ""))
      ->type_name("N");
  app.add_option("-o,--output", output, "Directory for the repaired files (default: .)")
      ->type_name("DIR");
  app.add_flag("-q,--quiet", quiet, "No report and no progress bar; errors are still shown");
  app.set_version_flag("--version", std::string("sonarel-batch " SONAREL_VERSION));
  app.add_option("FILE", files, "WAV or FLAC files, repaired in this order")->required();
  app.footer(
      "Files: WAV (RIFF, RF64, BW64, Broadcast WAV; plain or extensible format) of\n"
      "8-bit unsigned, 16-, 24- or 32-bit integer, or 32- or 64-bit float samples,\n"
      "1 to 8 channels, 8000 to 384000 Hz; with --level or --smart only 16-bit stereo.\n"
      "Each target keeps its source's format and every byte around the samples; an\n"
      "MD5 chunk is recomputed over the repaired samples. A float file with a NaN or\n"
      "an infinity is refused as damaged.\n"
      "FLAC of any depth, rate and channel count libFLAC decodes, 16-bit stereo only\n"
      "with --level or --smart: NAMEI.flac keeps every metadata block but STREAMINFO\n"
      "(the repaired samples' MD5), the seek table (rebuilt) and the padding, and is\n"
      "encoded at libFLAC's default level, 5. A damaged FLAC file is refused.\n"
      "N is a whole number in decimal digits with an optional sign, from -2147483648\n"
      "to 2147483647 (leading zeros are allowed and change nothing).\n"
      "With --declick, each report line ends with how many clicks it repaired and how\n"
      "many samples that changed: \", declick K clicks (M samples)\".\n"
      "Exit status: 0 every file finished, 1 a file was rejected (a format the run\n"
      "does not take, a damaged file, no data chunk; the others were still processed),\n"
      "2 a file operation failed and stopped the run, or the report could not be\n"
      "written (the files were still repaired), 64 bad usage, 130 interrupted\n"
      "(Ctrl+C: the current block is written and the files closed).");
  try {
    const std::string declickProblem = CheckDeclickWords(argc, argv);
    if (!declickProblem.empty()) throw CLI::ValidationError(declickProblem);
    app.parse(argc, argv);
    if (output.empty()) throw CLI::ValidationError("--output", "the directory must not be empty");
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return Exit(ExitCode::Finished);
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return Exit(ExitCode::Finished);
  } catch (const CLI::ParseError& e) {
    std::cerr << "sonarel-batch: " << e.what() << "\nTry 'sonarel-batch --help'.\n";
    return Exit(ExitCode::Usage);
  }

  std::optional<int32_t> level, smart;
  if (levelText) level = ParseThreshold(*levelText);
  if (smartText) smart = ParseThreshold(*smartText);
  RepairSettings settings{level.has_value(), level.value_or(0), smart.has_value(),
                          smart.value_or(0)};
  settings.declickOn = declickText.has_value();
  if (declickText && *declickText != kDefaultStrengthMark)
    settings.declickStrength =
        *ParseWithin(*declickText, kDeclickStrength.low, kDeclickStrength.high);
  if (jobsText) settings.threads = *ParseWithin(*jobsText, 1, INT32_MAX);

  // One run over all the files: the filters' state carries from file to file.
  RunState run;
  struct StopRequestFor {
    explicit StopRequestFor(RunState& run) { gStopRequest = &run.filters.StopRequested; }
    ~StopRequestFor() { gStopRequest = nullptr; }
  } interruptible(run);

  // A reader that goes away is a report that could not be written, not a
  // reason to leave the remaining files unrepaired.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl+C ends the program at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);

  const bool showProgress = !quiet && ::isatty(STDERR_FILENO);
  ExitCode status = ExitCode::Finished;
  Report report;
  for (const std::string& source : files) {
    if (gInterrupted) return Exit(ExitCode::Interrupted);
    const std::string target = TargetPathFor(source, output);
    BatchHooks hooks(source, showProgress);
    WavOutcome outcome;
    try {
      outcome = ProcessWavFile(run, source, target, settings, hooks, files);
    } catch (const EInOutError& e) {
      hooks.ClearProgress();
      std::cerr << "sonarel-batch: " << DisplayName(e.Path) << ": " << e.what() << "\n";
      return Exit(ExitCode::IoError);
    } catch (const std::exception& e) {
      // Such as threads that the system would not start for Declick.
      hooks.ClearProgress();
      std::cerr << "sonarel-batch: " << DisplayName(source) << ": " << e.what() << "\n";
      return Exit(ExitCode::IoError);
    }
    hooks.ClearProgress();
    if (outcome == WavOutcome::Rejected) {
      status = ExitCode::Rejected;
      continue;
    }
    if (!quiet)
      report.Line(DisplayName(source) + " -> " + DisplayName(target) + ": " +
                  Describe("level", level.has_value(), hooks.levelChanged) + ", " +
                  Describe("smart", smart.has_value(), hooks.smartChanged) +
                  (settings.declickOn
                       ? ", declick " + Count(DeclickFileCounts(run).clicks, "click", "clicks") +
                             " (" + Count(DeclickFileCounts(run).samples, "sample", "samples") + ")"
                       : "") +
                  (outcome == WavOutcome::Stopped ? " (interrupted)" : "") + "\n");
    if (outcome == WavOutcome::Stopped || gInterrupted) return Exit(ExitCode::Interrupted);
  }
  return Exit(report.Failed() ? ExitCode::IoError : status);
}
