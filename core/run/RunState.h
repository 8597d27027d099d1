// Everything a run keeps from file to file: the filters' state, Declick's
// pass of the file in progress and what it repaired, and the block loop's
// ring over the file. The window and sonarel-batch each create one for a
// run and hand it to every file; nothing in the core keeps it elsewhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "DeclickStream.h"
#include "DecrackleStream.h"
#include "FilterState.h"

namespace sonarel {

class DeclickPass;
class RepairLog;
class DecracklePass;

class RunState {
 public:
  RunState() = default;
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Back to the state a new run starts with.
  void Reset() {
    filters.Reset();
    declickCounts = {};
    decrackleCounts = {};
  }

  FilterState filters;
  // Declick's pass over the current block's file, null between files.
  DeclickPass* declickPass = nullptr;
  // Held by each Declick pass: the window runs them on a new worker thread
  // for every block, and this hands the pass's state from one to the next
  // (Qt's own thread start orders them too, outside what a sanitizer sees).
  std::mutex declickPassLock;
  // What Declick repaired in the blocks of the file in progress, or of the
  // last file it ran on.
  DeclickCounts declickCounts;
  // The file in progress's repairs, when its caller keeps them; null
  // otherwise and between files.
  RepairLog* repairLog = nullptr;
  // Decrackle's pass and counts, as Declick's (its pass holds the same lock).
  DecracklePass* decracklePass = nullptr;
  DecrackleCounts decrackleCounts;

  // The block loop's ring, page-aligned; made with the first file
  // (BlockLoop.cpp, which knows its size).
  int16_t* Ring();

 private:
  struct FreeRing {
    void operator()(int16_t* p) const;
  };
  std::unique_ptr<int16_t, FreeRing> ring_;
};

}  // namespace sonarel
