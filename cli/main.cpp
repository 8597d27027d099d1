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
#include <sys/stat.h>
#include <unistd.h>

#include "BatchRun.h"
#include "DisplayName.h"
#include "SourceList.h"
#include "ByteFile.h"
#include "DeclickPass.h"
#include "ProcessMemory.h"
#include "SettingsTable.h"
#include "WavFile.h"

using namespace sonarel;

namespace {

int Exit(ExitCode code) { return int(code); }

// Set by the handler and read once the run is over, where it overrides whatever status the run
// returned.
volatile std::sig_atomic_t gInterrupted = 0;
// The run in progress, for the handler: its stop requests, set before the
// handler is installed.
constexpr int kMostStops = kMostFilesAtOnce;
// A slot without a stop request stays null, and the handler skips it.
std::atomic<bool>* gStopRequests[kMostStops] = {};
std::atomic<bool>* gInterruptedRun = nullptr;
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Runs in signal context, so it only stores to flags: no locks, no allocation, no output. The run
// has to notice the flags by itself and wind down. Relaxed order is enough because the flags hand
// over no other data.
void OnInterrupt(int) {
  gInterrupted = 1;
  if (gInterruptedRun) gInterruptedRun->store(true, std::memory_order_relaxed);
  for (std::atomic<bool>* stop : gStopRequests)
    if (stop) stop->store(true, std::memory_order_relaxed);
}

// The one syntax for every number on the command line: ParseWithin builds on it, so strengths and
// thread counts take an optional sign and leading zeros just as thresholds do.
std::optional<int32_t> ParseThreshold(const std::string& text) {
  return ParseInteger(text, kDecimalInteger);
}

// For text from the command line that goes into a message: with a control character in it the text
// goes through DisplayName, otherwise it is put between quotes as it stands.
std::string Shown(const std::string& text) {
  return HoldsControlCharacter(text) ? DisplayName(text) : "'" + text + "'";
}

// Follows CLI11's rule for validators: an empty string accepts the text, anything else is the
// error message. The same parser is used here and in main, so a text that passes here has a value
// there.
std::string CheckThreshold(const std::string& text) {
  if (ParseThreshold(text)) return "";
  return Shown(text) + " is not a whole number from " + std::to_string(kLevelThreshold.low) +
         " to " + std::to_string(kLevelThreshold.high) + " (decimal digits with an optional sign)";
}

// A number written as a threshold is, within [low, high].
std::optional<int> ParseWithin(const std::string& text, int low, int high) {
  // A failed parse is tested first, since the comparisons read the value. Both ends are allowed:
  // with 1 to 100, "1" and "100" give a number, "0" and "101" give nothing.
  const std::optional<int32_t> n = ParseThreshold(text);
  if (!n || *n < low || *n > high) return std::nullopt;
  return int(*n);
}

// option: "--declick" or "--decrackle"; row: its strength's.
std::string CheckStrength(const std::string& option, const SettingRow& row,
                          const std::string& text) {
  if (ParseWithin(text, row.low, row.high)) return "";
  return option + ": " + Shown(text) + " is not a strength from " + std::to_string(row.low) +
         " to " + std::to_string(row.high);
}

std::string CheckJobs(const std::string& text) {
  // The cap that --help names is not enforced here, so a greater number is no usage error.
  if (ParseWithin(text, 1, INT32_MAX)) return "";
  return Shown(text) + " is not a number of threads of 1 or more";
}

// The strength is taken only after "=", so that in "--declick 5 a.wav" the
// 5 is a file. CLI11 reads "--declick=" (and "--declick={}") as a bare
// --declick, and an option with a value and nothing after its "=" as one
// whose value is the next word ("--report= a.wav b.wav" would write the
// report over a.wav), so each such word is checked as written, up to "--".
std::string CheckWrittenValues(int argc, const char* const* argv) {
  struct Option {
    const char* name;
    const SettingRow& row;
  };
  // These two take a strength only after "=", so the text behind it can be checked on the spot;
  // the options in valued may also take the next word, so for them only an empty "=" is caught.
  const Option options[] = {{"--declick", kDeclickStrength}, {"--decrackle", kDecrackleStrength}};
  const char* const valued[] = {"--level",  "--smart",      "--jobs",
                                "--output", "--files-from", "--report"};
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    for (const Option& o : options) {
      const std::string prefix = std::string(o.name) + "=";
      // The "=" is part of the prefix, so a bare "--declick" does not match and keeps its meaning.
      // "--declick=5" hands "5" to CheckStrength, and "--declick=" hands it an empty text.
      if (word.compare(0, prefix.size(), prefix) == 0) {
        const std::string problem = CheckStrength(o.name, o.row, word.substr(prefix.size()));
        if (!problem.empty()) return problem;
      }
    }
    // Only the whole word matches: "--report=" is stopped here, while "--report=run.json" goes on
    // to CLI11.
    for (const char* name : valued)
      if (word == std::string(name) + "=")
        return word.substr(0, word.size() - 1) + ": nothing after '='";
  }
  return "";
}

// A file named like an option (a glob that matched "-take.wav") is taken
// for one, and the message names only a piece of it ("-o.wav" is -o .wav):
// where a word before "--" is such a file, say how to give it.
std::string DashedFileHint(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    struct stat st {};
    // The cheap tests on the name come before stat, and the file must exist, so a mistyped option
    // gets no misleading hint. An empty word is harmless: word[0] is then the terminating NUL.
    if (word[0] == '-' && HasAudioExtension(word) && ::stat(word.c_str(), &st) == 0 &&
        !S_ISDIR(st.st_mode))
      return "\nA file whose name begins with '-' goes after '--': sonarel-batch [OPTIONS] -- " +
             Shown(word);
  }
  return "";
}

// What CLI11 holds for a bare --declick or --decrackle: no strength can be
// written so, since every "--declick=S" is checked beforehand.
constexpr const char* kDefaultStrengthMark = "true";

}  // namespace

// Works in stages, each relying on the one before: parse and check the words, turn them into
// BatchOptions, check the output directory, collect the sources, merge entries and problems into
// one list, then run it with the signal handlers in place. Each early return comes before the run
// has begun.
int main(int argc, char** argv) {
  KeepMemoryFlat();
  CLI::App app{
      "Removes clicks and pops from WAV and FLAC files.\n"
      "Each FILE is repaired into DIR/NAMEI.EXT (take1.wav becomes take1I.wav). A\n"
      "target is written to a temporary file and takes its name only when it is\n"
      "complete, so an interrupted or failed run leaves no partial file and an earlier\n"
      "target of that name stays until the new one replaces it. Without --level,\n"
      "--smart, --declick or --decrackle the targets are plain copies.",
      "sonarel-batch"};
  // Optional texts rather than numbers, so that an option left out differs from every value it
  // could have: "--level 0" switches the filter on with threshold 0, while no --level leaves it
  // off.
  std::optional<std::string> levelText, smartText, declickText, decrackleText, jobsText, filesFrom;
  std::string output = ".";
  std::vector<std::string> files;
  bool quiet = false, keepGoing = false, skipExisting = false, sync = false, nul = false,
       recursive = false;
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
  // A flag and not an option, so that it never takes the next word as its value: bare, it stores
  // CLI11's "true"; with "=S" it stores S.
  app.add_flag("--declick", declickText,
               "Switch Declick on, which finds clicks and repairs them from the music around them; "
               "--declick=S with strength S from 1 (repairs least) to 100 (most), default " +
                   std::to_string(kDeclickStrength.defaultValue) +
                   ". S is taken only after '=': in --declick 5 a.wav, 5 is a file. Declick runs "
                   "first; the level and smart filters see its repairs");
  app.add_flag("--decrackle", decrackleText,
               "Switch Decrackle on, which finds crackle (dense impulses of a few samples, often "
               "on one channel) and repairs what it can clearly improve; --decrackle=S with "
               "strength S from 1 (repairs least) to 100 (most), default " +
                   std::to_string(kDecrackleStrength.defaultValue) +
                   ", S only after '=' as for --declick. Decrackle runs after Declick and before "
                   "the level and smart filters");
  // hardware_concurrency may return 0 when the count is not known; that is taken as one processor.
  const int processors = int(std::max(1u, std::thread::hardware_concurrency()));
  app.add_option(
         "--jobs", jobsText,
         "Threads, N of 1 or more, at most " + std::to_string(CappedJobs(INT32_MAX)) +
             " here (twice the processors). With Declick or Decrackle alone or no filter, up to " +
             std::to_string(kMostFilesAtOnce) +
             " files are repaired at once and Declick's segments spread over the threads "
             "(default: one per processor, " +
             std::to_string(processors) +
             " here); the level and smart filters keep to one file at a time, on one thread "
             "unless N is given. The targets are the same bytes for any N")
      ->check(CLI::Validator(CheckJobs, ""))
      ->type_name("N");
  // Has no validator: a missing directory is found after parsing, because it ends with the status
  // for file errors and not with the one for bad usage.
  app.add_option("-o,--output", output,
                 "Directory for the repaired files, which must exist (default: .)")
      ->type_name("DIR");
  app.add_flag("-r,--recursive", recursive,
               "Walk each FILE that is a directory and repair the .wav, .wave, .bwf, .rf64 and "
               ".flac files below it (any case), mirroring its tree below DIR; other files are "
               "passed over and counted");
  app.add_option("--files-from", filesFrom,
                 "Also repair the files named in LIST, one per line ('-': standard input)")
      ->type_name("LIST");
  app.add_flag("-0,--null", nul, "The names in LIST end with NUL, not a line break");
  app.add_flag("--keep-going", keepGoing,
               "A file that fails ends that file only: the run goes on, and exits 2 at the end");
  app.add_flag("--skip-existing", skipExisting,
               "Leave a source whose target exists: it is reported as skipped (an interrupted run "
               "resumes so)");
  app.add_flag("--fsync", sync, "Flush each target to the disk before it takes its name");
  std::string reportPath;
  bool labels = false, removed = false, dryRun = false;
  app.add_option(
         "--report", reportPath,
         "Write one JSON document for the run to FILE ('-': standard output, and the text "
         "report goes to standard error): the settings, and per file its outcome, format, "
         "counts and Declick's and Decrackle's repairs; its fields are described in the README")
      ->type_name("FILE");
  app.add_flag("--labels", labels,
               "Beside each target, NAMEI.txt: a label track of Declick's and Decrackle's repairs "
               "(start and end "
               "in seconds, a label) that audio editors import");
  app.add_flag("--removed", removed,
               "Beside each target, NAMEI-removed.wav: source minus target as 32-bit float WAV "
               "at the source's rate and channels, what the repair took out, for listening");
  app.add_flag("--dry-run", dryRun,
               "Analyse only: every filter runs and the report, labels and removed files are "
               "written, but no target");
  app.add_flag("-q,--quiet", quiet, "No report and no progress bar; errors are still shown");
  // The literals are joined at compile time, so SONAREL_VERSION must be defined as a string
  // literal.
  app.set_version_flag("--version", std::string("sonarel-batch " SONAREL_VERSION));
  // Not marked as required, because the names may come from --files-from alone; the check after
  // parsing covers the case with neither.
  app.add_option("FILE", files, "WAV or FLAC files, repaired in this order");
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
      "Report: a line per file, \"SOURCE -> TARGET: level ..., smart ...\"; with\n"
      "--declick it ends with how many clicks it repaired and how many samples that\n"
      "changed: \", declick K clicks (M samples)\"; with --decrackle then\n"
      "\", decrackle K events (M samples)\". A run of several files ends with a\n"
      "summary line.\n"
      "Exit status: 0 every file finished (or was skipped), 1 a file was rejected (not\n"
      "audio, a format the run does not take, a damaged file, a named pipe, device or\n"
      "directory at its target's name, two files with one target; the others were\n"
      "still processed), 2 a file operation failed (a source missing, unreadable, or\n"
      "shrinking or growing while read, a write error, no space: the run stops, or goes\n"
      "on with --keep-going), the target directory is missing, or the report could\n"
      "not be written, 64 bad usage, 130 interrupted (Ctrl+C or SIGTERM: the files in\n"
      "progress are left unwritten).");
  try {
    // Must come before parse, which no longer shows how a word was written. Thrown as a
    // ValidationError, the problem takes the same way out as CLI11's own: message, hint, usage
    // status.
    const std::string wordProblem = CheckWrittenValues(argc, argv);
    if (!wordProblem.empty()) throw CLI::ValidationError(wordProblem);
    app.parse(argc, argv);
    if (output.empty()) throw CLI::ValidationError("--output", "the directory must not be empty");
    if (nul && !filesFrom) throw CLI::ValidationError("--null", "goes with --files-from");
    if (files.empty() && !filesFrom)
      throw CLI::ValidationError("FILE", "no file given (name them, or use --files-from)");
  } catch (const CLI::CallForHelp&) {
    // CLI11 reports --help and --version by throwing types derived from ParseError, so their
    // handlers stand before the general one. They write to standard output and end with status 0.
    std::cout << app.help();
    return Exit(ExitCode::Finished);
  } catch (const CLI::CallForVersion&) {
    std::cout << app.version() << "\n";
    return Exit(ExitCode::Finished);
  } catch (const CLI::ParseError& e) {
    std::cerr << "sonarel-batch: " << e.what() << DashedFileHint(argc, argv)
              << "\nTry 'sonarel-batch --help'.\n";
    return Exit(ExitCode::Usage);
  }

  std::optional<int32_t> level, smart;
  // The validator has accepted these texts, so a parse that gives nothing cannot happen here; an
  // empty level or smart means the option was not given.
  if (levelText) level = ParseThreshold(*levelText);
  if (smartText) smart = ParseThreshold(*smartText);
  BatchOptions options;
  RepairSettings& settings = options.settings;
  // Replaces the settings as a whole, so it has to come before the lines that set single fields.
  // The 0 of a filter that is off is only a filler.
  settings = {level.has_value(), level.value_or(0), smart.has_value(), smart.value_or(0)};
  settings.declickOn = declickText.has_value();
  // The mark means a bare flag, which leaves the strength RepairSettings starts with. Any other
  // text passed CheckWrittenValues against the same bounds, so the result can be dereferenced:
  // "--declick=40" gives 40.
  if (declickText && *declickText != kDefaultStrengthMark)
    settings.declickStrength =
        *ParseWithin(*declickText, kDeclickStrength.low, kDeclickStrength.high);
  settings.decrackleOn = decrackleText.has_value();
  if (decrackleText && *decrackleText != kDefaultStrengthMark)
    settings.decrackleStrength =
        *ParseWithin(*decrackleText, kDecrackleStrength.low, kDecrackleStrength.high);
  // Without --jobs the value BatchOptions starts with stands.
  if (jobsText) options.jobs = *ParseWithin(*jobsText, 1, INT32_MAX);
  settings.target.sync = sync;
  options.outputDirectory = output;
  options.keepGoing = keepGoing;
  options.skipExisting = skipExisting;
  options.quiet = quiet;
  // The bar is drawn only when standard error is a terminal, so a log that standard error is sent
  // to does not fill with redraws.
  options.showProgress = !quiet && ::isatty(STDERR_FILENO);
  options.reportPath = reportPath;
  options.labels = labels;
  options.removed = removed;
  options.dryRun = dryRun;

  // Before any file: every target would fail alike.
  struct stat st {};
  // stat follows links, so a link to a directory will do as the output directory.
  if (::stat(output.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::cerr << "sonarel-batch: "
              << (::stat(output.c_str(), &st) != 0 && errno == ENOENT
                      ? "the directory " + DisplayName(output) + " does not exist"
                      : DisplayName(output) + ": " +
                            (S_ISDIR(st.st_mode) ? IoErrorMessage(errno, output)
                                                 : std::string("this is not a directory")))
              << "\n";
    return Exit(ExitCode::IoError);
  }

  // The operands come first and the list's names after them. The order matters, since the filter
  // state carries from file to file.
  std::vector<std::string> names = files;
  if (filesFrom) {
    try {
      for (std::string& name : ReadNameList(*filesFrom, nul)) names.push_back(std::move(name));
    } catch (const EInOutError& e) {
      // An unreadable list ends the program before any file is touched, even with --keep-going.
      // For a list of "-" the path shown is "standard input".
      std::cerr << "sonarel-batch: " << DisplayName(e.Path) << ": " << e.what() << "\n";
      return Exit(ExitCode::IoError);
    }
  }
  SourceList list = CollectSources(names, output, recursive);
  // The problems are rejected entries in their places, so that the report,
  // the summary and the JSON report count them.
  std::vector<BatchEntry> entries;
  entries.reserve(list.entries.size() + list.problems.size());
  size_t problem = 0;
  // Runs one step past the last entry, to place the problems found after it. With entries a and b,
  // and problems p before 1 and q before 2, the result is a, p, b, q.
  for (size_t i = 0; i <= list.entries.size(); ++i) {
    // One forward pass is enough because before never decreases: each problem recorded the entry
    // count of its moment, and that count only grows.
    for (; problem < list.problems.size() && list.problems[problem].before == i; ++problem) {
      const SourceProblem& p = list.problems[problem];
      // The message is what sets a problem apart; the entries made from sources below carry an
      // empty one.
      entries.push_back(
          {p.path, TargetPathFor(p.path, p.targetDirectory), p.targetDirectory, false, p.message});
    }
    if (i == list.entries.size()) break;
    const SourceEntry& e = list.entries[i];
    entries.push_back({e.source, TargetPathFor(e.source, e.targetDirectory), e.targetDirectory,
                       e.isDirectory, ""});
  }
  options.passedOver = list.passedOver;
  // With --recursive or a list the number of files is not evident from the command line, so the
  // summary is given even for a single file or none.
  options.summary = entries.size() > 1 || recursive || filesFrom;

  // Takes the entries over, so anything that needs their count, such as options.summary above,
  // must be worked out before this line.
  BatchRun batch(std::move(entries), options);
  {
    const std::vector<std::atomic<bool>*> stops = batch.StopRequests();
    // Filled before sigaction installs the handler, which therefore never sees a half-filled
    // table. The second bound keeps the copy inside the array.
    for (size_t k = 0; k < stops.size() && k < size_t(kMostStops); ++k) gStopRequests[k] = stops[k];
    gInterruptedRun = &batch.interrupted;
  }
  // A reader that goes away is a report that could not be written, not a
  // reason to leave the remaining files unrepaired.
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  // The reset holds for each signal by itself: a SIGTERM after a first SIGINT still reaches
  // OnInterrupt, and only a repeat of the same signal ends the program.
  sa.sa_flags = SA_RESETHAND;  // a second one ends the program at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  ExitCode status;
  try {
    status = batch.Run();
  } catch (const EInOutError& e) {
    // The report's own file, before or after the run.
    std::cerr << "sonarel-batch: " << DisplayName(e.Path) << ": " << e.what() << "\n";
    status = ExitCode::IoError;
  }
  // The handler may still be installed while main returns and batch is destroyed, so the pointers
  // into batch are cleared while it is still alive.
  for (std::atomic<bool>*& stop : gStopRequests) stop = nullptr;
  gInterruptedRun = nullptr;
  // Comes last, so an interrupted run reports the interruption even where Run returned another
  // status or the report failed.
  if (gInterrupted) status = ExitCode::Interrupted;
  return Exit(status);
}
