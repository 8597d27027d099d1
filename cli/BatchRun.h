// sonarel-batch's run over its files: each target written whole, what
// happens on a failure, skipping targets that exist, several files at
// once where the files are independent, and the report in input order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "RepairSettings.h"
#include "RunState.h"
#include "TargetPath.h"

namespace sonarel {

enum class ExitCode { Finished = 0, Rejected = 1, IoError = 2, Usage = 64, Interrupted = 130 };

struct BatchEntry {
  std::string source;
  std::string target;
  std::string targetDirectory;  // made below the output directory when missing
  bool isDirectory = false;     // an operand that is a directory, not walked
  // Why the entry is rejected before it is opened (a name below a walked
  // directory that is no regular file); empty for a file to repair.
  std::string problem;
};

struct BatchOptions {
  RepairSettings settings;
  std::string outputDirectory;
  bool keepGoing = false;     // a failure ends its file only
  bool skipExisting = false;  // a target that exists is left as it is
  bool quiet = false;
  bool showProgress = false;
  int jobs = 0;            // threads in all; 0: one per processor
  int64_t passedOver = 0;  // files below the walked directories that were not taken
  bool summary = false;    // a summary line after the files' lines
  std::string reportPath;  // the JSON report, "-" standard output; none when empty
  bool labels = false;     // a label track beside each target
  bool removed = false;    // source minus target beside each target
  bool dryRun = false;     // every filter runs, no target is written
};

// The most files in progress at once: each holds its buffers and Declick's
// ring, and more gain nothing on the disks measured.
constexpr int kMostFilesAtOnce = 4;

// Threads asked for, within a sensible multiple of the processors.
int CappedJobs(int jobs);

class BatchRun {
 public:
  BatchRun(std::vector<BatchEntry> entries, BatchOptions options);
  ~BatchRun();
  // The stop requests of the run's states, for the interrupt handler; they
  // stay valid for the life of this object.
  std::vector<std::atomic<bool>*> StopRequests();
  // Set from the interrupt handler: no new file starts.
  std::atomic<bool> interrupted{false};
  ExitCode Run();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonarel
