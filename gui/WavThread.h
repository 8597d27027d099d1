// The filter worker: RunPassThroughWorker runs one filter pass over the
// block at the run's PassSlots (core/filters/FilterState.h) through a
// short-lived TWavThread, and
// pumps the GUI's events until the worker has ended. For the level and
// smart filters the worker's thread only hands the pass back to the GUI
// thread; the Declick pass waits for Declick's own threads, so the worker
// runs it itself and the window goes on taking input meanwhile. Delay pauses the same way. These two
// calls are the only places where the window takes input while a run is in
// progress, so Stop and Close are handled there, nested inside the run.
#pragma once

#include <QThread>
#include <atomic>
#include <cstdint>
#include <exception>

#include "FilterPass.h"
#include "RunState.h"

namespace sonarel {

class TWavThread : public QThread {
 public:
  // Starts the thread at once; the pass is the run's.
  TWavThread(RunState& run, int32_t startByte, int32_t byteCount, TFilterKind filterKind);
  ~TWavThread() override;

  const TFilterKind FilterKind;
  const int32_t StartByte;  // always 0 here: the pass covers the block from its start
  const int32_t ByteCount;

  // Stack size for new workers' threads, 0 for the system's. Tests set a
  // size the system refuses, so that no worker's thread can start.
  static uint32_t StackSize;
  // Workers that exist right now: 0 between filter calls.
  static int LiveCount();

 protected:
  // Execute: hand RunFilter to the GUI thread and wait until it has run,
  // or run a Declick pass here.
  void run() override;

 private:
  friend void RunPassThroughWorker(RunState&, TFilterKind, int32_t);
  void RunFilter();
  RunState& run_;
  // A Declick pass: set once it has returned; what it threw, for the GUI thread.
  std::atomic<bool> passDone_{false};
  std::exception_ptr passError_;
};

// The worker of the RunPassThroughWorker call in progress, null between calls.
extern TWavThread* WorkerThread;

// Runs the filter over the block's first byteCount bytes at the run's
// PassSlots (on the GUI thread, or for Declick on the worker's) and returns
// when the pass is complete; what a Declick pass throws comes out here. The
// block loop asks for no pass once the run's StopRequested is set. A worker
// whose thread cannot start means no pass.
void RunPassThroughWorker(RunState& run, TFilterKind kind, int32_t byteCount);

// Pumps events until the tick count has advanced by n milliseconds; 0 or
// less returns at once without pumping.
void Delay(int32_t n);

// Milliseconds from a monotonic clock as a 32-bit count that wraps to 0.
uint32_t GetTickCount();
// Tests: shifts the count, to put its wrap inside a Delay.
void SetTickCountBias(uint32_t bias);

}  // namespace sonarel
