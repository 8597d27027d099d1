#include "WavThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <atomic>
#include <chrono>
#include <memory>

namespace sonarel {

TWavThread* WorkerThread = nullptr;
uint32_t TWavThread::StackSize = 0;

static int gLiveWorkers = 0;  // GUI thread only
static std::atomic<uint32_t> gTickBias{0};

TWavThread::TWavThread(RunState& run, int32_t startByte, int32_t byteCount, TFilterKind filterKind)
    : FilterKind(filterKind), StartByte(startByte), ByteCount(byteCount), run_(run) {
  ++gLiveWorkers;
  if (StackSize != 0) setStackSize(StackSize);
  start();
}

// RunPassThroughWorker releases a worker only once its thread has ended or has
// never started.
TWavThread::~TWavThread() { --gLiveWorkers; }

int TWavThread::LiveCount() { return gLiveWorkers; }

void TWavThread::run() {
  switch (FilterKind) {
    case fkLevel:
    case fkSmart:
      // The blocking hand-over: the GUI thread runs RunFilter the next time
      // it takes events, and this thread waits until it has returned.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [this] { RunFilter(); }, Qt::BlockingQueuedConnection);
      break;
    case fkDeclick:
    case fkDecrackle:
      try {
        RunFilter();
      } catch (...) {
        passError_ = std::current_exception();
      }
      passDone_.store(true, std::memory_order_release);
      // Wakes the GUI thread's wait for more events.
      QCoreApplication::postEvent(QCoreApplication::instance(), new QEvent(QEvent::None));
      break;
  }
}

void TWavThread::RunFilter() { RunFilterPass(run_, FilterKind, ByteCount); }

void RunPassThroughWorker(RunState& run, TFilterKind kind, int32_t byteCount) {
  const std::unique_ptr<TWavThread> worker(new TWavThread(run, 0, byteCount, kind));
  WorkerThread = worker.get();
  switch (kind) {
    case fkLevel:
    case fkSmart:
      // The worker can end only after the GUI thread has served its
      // hand-over, so a blocking wait would never return: test without
      // waiting, and pump between the tests. A thread that never started
      // counts as ended.
      while (!WorkerThread->wait(QDeadlineTimer(0))) QCoreApplication::processEvents();
      break;
    case fkDeclick:
    case fkDecrackle:
      // Nothing here to serve: sleep between events rather than spin, and
      // leave the processor to Declick's threads. The pump runs at least
      // once, as for the other passes, however soon the pass is done; the
      // worker's last event ends the wait. A thread that has ended without
      // the pass never started.
      if (!WorkerThread->wait(QDeadlineTimer(0)) ||
          worker->passDone_.load(std::memory_order_acquire)) {
        do QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        while (!worker->passDone_.load(std::memory_order_acquire));
      }
      WorkerThread->wait();
      break;
  }
  WorkerThread = nullptr;
  if (worker->passError_) std::rethrow_exception(worker->passError_);
}

uint32_t GetTickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return uint32_t(uint64_t(ms.count())) + gTickBias.load(std::memory_order_relaxed);
}

void SetTickCountBias(uint32_t bias) { gTickBias.store(bias, std::memory_order_relaxed); }

void Delay(int32_t n) {
  const uint32_t start = GetTickCount();
  // The difference on the wrapping counter, compared as a wide signed value.
  while (int64_t(uint32_t(GetTickCount() - start)) < n) QCoreApplication::processEvents();
}

}  // namespace sonarel
