// What differs between the window and sonarel-batch when a file is
// processed: how a filter pass is run, the pause, progress, and how a
// rejection is shown.
#pragma once

#include <cstdint>
#include <string>

#include "ByteFile.h"
#include "FilterPass.h"
#include "RepairLog.h"
#include "RunState.h"

namespace sonarel {

class WavHooks {
 public:
  virtual ~WavHooks() = default;
  // Run one pass of the filter over the block's first byteCount bytes at
  // the run's PassSlots. Never asked for once its StopRequested is set.
  virtual void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) = 0;
  // Between the smart and the level pass of every block.
  virtual void Pause() {}
  virtual void ProgressMax(int64_t /*bytes*/) {}
  virtual void ProgressPosition(int64_t /*bytes*/) {}
  // The file is not processed; the run goes on with the next one.
  virtual void Reject(const std::string& message) = 0;
  // Whether the caller keeps the file's repairs; each then comes to
  // Repaired, in ascending order of its filter's frames.
  virtual bool KeepsRepairs() const { return false; }
  // The target is complete and about to take its name; both files are
  // open. Its errors are the file's. What it writes beside the target
  // takes its name in Committed, once the target has.
  virtual void Complete(ByteFile& /*source*/, ByteFile& /*target*/) {}
  // The target has taken its name.
  virtual void Committed() {}
  virtual void Repaired(const RepairRecord& /*repair*/) {}
};

enum class WavOutcome { Rejected, Finished, Stopped };

}  // namespace sonarel
