// The filter worker and the pause: the pass runs on the GUI thread inside
// the pump of RunPassThroughWorker (Declick's on the worker's, the GUI
// thread taking events meanwhile), a set stop creates no worker, a thread
// that cannot start skips the pass, Delay pumps for its ticks across the
// wrap, and no worker or thread is left behind.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>

#include "WindowTest.h"
#include "WavThread.h"
#include "DeclickPass.h"
#include "Filters.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

class WavThreadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TWavThread::StackSize = 0;
    SetTickCountBias(0);
  }
  // Left channel as given, right channel 0, into CurrentBlock; returns the byte count.
  int32_t LoadLeft(const std::vector<int16_t>& left) {
    for (size_t f = 0; f < left.size(); ++f) {
      run.filters.CurrentBlock[2 * f] = left[f];
      run.filters.CurrentBlock[2 * f + 1] = 0;
    }
    return int32_t(left.size() * 4);
  }
  RunState run;
  QObject context;
};

TEST_F(WavThreadTest, ThePassRunsOnTheGuiThreadInsideThePump) {
  run.filters.SmartThreshold = 500;
  const int32_t n = LoadLeft({100, 110, 120, 900, 130, 140, 150, 160});
  SampleBuffer expected = run.filters.CurrentBlock;
  SmartFilterReference(run.filters, expected, 0, n);
  bool pumped = false;
  Post(&context, [&] { pumped = true; });
  HandOverCounter handOvers;
  Qt::HANDLE servedOn = nullptr;
  handOvers.onServe = [&] { servedOn = QThread::currentThreadId(); };

  RunPassThroughWorker(run, fkSmart, n);

  EXPECT_EQ(run.filters.CurrentBlock, expected);
  EXPECT_EQ(run.filters.CurrentBlock[6], 125);
  EXPECT_TRUE(pumped);
  EXPECT_EQ(handOvers.served, 1);
  EXPECT_EQ(servedOn, QThread::currentThreadId());
  EXPECT_EQ(WorkerThread, nullptr);
  EXPECT_EQ(TWavThread::LiveCount(), 0);
}

TEST_F(WavThreadTest, TheDeclickPassRunsOnTheWorkerWhileTheGuiThreadTakesEvents) {
  ScratchDir dir;
  WavLayout l;
  l.samples = ClickyMusic(2 * 15000, 6, 1499);
  const std::string path = dir.File("music.wav");
  WriteFile(path, MakeWav(l));
  const int64_t dataStart = 44;
  std::vector<int16_t> source(l.samples.size() / 2), expected;
  std::memcpy(source.data(), l.samples.data(), l.samples.size());
  expected = source;
  {
    DeclickStream stream(kDeclickDefaultStrength, 2, 2 * 15000,
                         [&](int64_t first, int16_t* to, int64_t n) {
                           std::copy_n(source.data() + first * 2, n * 2, to);
                           return n;
                         });
    stream.Take(0, expected.data(), 2 * 15000);
  }
  ASSERT_NE(expected, source);

  ByteFile file;
  file.OpenForReading(path);
  DeclickPass pass(file, dataStart, int64_t(l.samples.size()), kDeclickDefaultStrength, 2);
  run.declickPass = &pass;
  std::vector<int16_t> repaired = source;
  HandOverCounter handOvers;
  for (int block = 0; block < 2; ++block) {
    bool pumpedInPass = false;
    Post(&context, [&] { pumpedInPass = WorkerThread && WorkerThread->FilterKind == fkDeclick; });
    std::copy_n(repaired.data() + block * 30000, 30000, run.filters.CurrentBlock.data());
    pass.AtBlock(block * 60000);
    RunPassThroughWorker(run, fkDeclick, 60000);
    std::copy_n(run.filters.CurrentBlock.data(), 30000, repaired.data() + block * 30000);
    EXPECT_TRUE(pumpedInPass);
  }
  EXPECT_EQ(handOvers.served, 0);  // nothing handed to the GUI thread
  EXPECT_TRUE(repaired == expected);
  EXPECT_EQ(WorkerThread, nullptr);
  EXPECT_EQ(TWavThread::LiveCount(), 0);

  // A worker that cannot start leaves its block as it was, at once, and
  // the next block is repaired all the same.
  DeclickPass again(file, dataStart, int64_t(l.samples.size()), kDeclickDefaultStrength, 2);
  run.declickPass = &again;
  TWavThread::StackSize = 1;
  std::copy_n(source.data(), 30000, run.filters.CurrentBlock.data());
  RunPassThroughWorker(run, fkDeclick, 60000);
  EXPECT_TRUE(std::equal(source.begin(), source.begin() + 30000, run.filters.CurrentBlock.begin()));
  TWavThread::StackSize = 0;
  std::copy_n(source.data() + 30000, 30000, run.filters.CurrentBlock.data());
  again.AtBlock(60000);
  RunPassThroughWorker(run, fkDeclick, 60000);
  EXPECT_TRUE(
      std::equal(expected.begin() + 30000, expected.end(), run.filters.CurrentBlock.begin()));

  // What the pass throws on the worker comes out on the GUI thread.
  DeclickPass cut(file, dataStart, int64_t(l.samples.size()) + 8 * 4096 * 4,
                  kDeclickDefaultStrength, 2);
  run.declickPass = &cut;
  EXPECT_THROW(
      for (int block = 0; block < 4; ++block) {
        cut.AtBlock(block * 60000);
        RunPassThroughWorker(run, fkDeclick, 60000);
      },
      EInOutError);
  EXPECT_EQ(WorkerThread, nullptr);
}

TEST_F(WavThreadTest, AStopTakenWhileTheSmartPassWaitsLeavesItsFirstIteration) {
  run.filters.SmartThreshold = 500;
  const int32_t n = LoadLeft({100, 900, 120, 130, 900, 150});
  // Posted before the worker exists, so it is taken before the hand-over.
  Post(&context, [this] { run.filters.StopRequested = true; });

  RunPassThroughWorker(run, fkSmart, n);

  EXPECT_EQ(run.filters.CurrentBlock[2], 125);  // slot 2, examined in the first iteration
  EXPECT_EQ(run.filters.CurrentBlock[8], 900);  // slot 8, never reached
  EXPECT_EQ(WorkerThread, nullptr);
}

TEST_F(WavThreadTest, AnEmptyBlockStillHasItsWorkerServed) {
  HandOverCounter handOvers;
  const SampleBuffer before = run.filters.CurrentBlock;
  RunPassThroughWorker(run, fkLevel, 0);
  EXPECT_EQ(handOvers.served, 1);
  EXPECT_EQ(run.filters.CurrentBlock, before);
  EXPECT_EQ(run.filters.HoldA, 0);
  EXPECT_EQ(run.filters.HoldB, 0);
}

TEST_F(WavThreadTest, AWorkerWhoseThreadCannotStartSkipsThePassSilently) {
  run.filters.LevelThreshold = 100;
  const int32_t n = LoadLeft({300, 300, 300});
  const SampleBuffer before = run.filters.CurrentBlock;
  TWavThread::StackSize = 1;  // below any system's minimum
  HandOverCounter handOvers;

  RunPassThroughWorker(run, fkLevel, n);

  EXPECT_EQ(run.filters.CurrentBlock, before);
  EXPECT_EQ(handOvers.served, 0);
  EXPECT_EQ(WorkerThread, nullptr);
  EXPECT_EQ(TWavThread::LiveCount(), 0);
}

TEST_F(WavThreadTest, NoWorkerOrThreadOutlivesItsCall) {
  const int threadsBefore = ThreadCount();
  run.filters.LevelThreshold = 1000;
  run.filters.SmartThreshold = 1000;
  const int32_t n = LoadLeft(std::vector<int16_t>(500, 7));
  for (int block = 0; block < 300; ++block) {
    RunPassThroughWorker(run, block % 2 ? fkLevel : fkSmart, n);
    ASSERT_EQ(WorkerThread, nullptr);
    ASSERT_EQ(TWavThread::LiveCount(), 0);
  }
  // A finished thread leaves the system's list a moment after it has ended.
  QTRY_COMPARE_WITH_TIMEOUT(ThreadCount(), threadsBefore, 5000);
}

TEST_F(WavThreadTest, DelayZeroOrLessReturnsWithoutPumping) {
  bool pumped = false;
  Post(&context, [&] { pumped = true; });
  Delay(0);
  Delay(-5);
  EXPECT_FALSE(pumped);
}

TEST_F(WavThreadTest, DelayPumpsUntilTheTickHasAdvanced) {
  struct Row {
    const char* name;
    uint32_t ticksBeforeWrap;  // 0: no wrap during the pause
  };
  for (Row r : {Row{"plain", 0}, Row{"across the wrap", 4}}) {
    SCOPED_TRACE(r.name);
    bool pumped = false;
    Post(&context, [&] { pumped = true; });
    uint32_t start = GetTickCount();
    // On a busy machine the wrap may already lie behind when the pause
    // starts: set it ahead again until the start is before it.
    for (int tries = 0; r.ticksBeforeWrap && tries < 100; ++tries) {
      SetTickCountBias(0);
      SetTickCountBias(uint32_t(0) - r.ticksBeforeWrap - GetTickCount());
      start = GetTickCount();
      if (start >= uint32_t(0) - r.ticksBeforeWrap) break;
    }
    QElapsedTimer wall;
    wall.start();
    Delay(10);
    EXPECT_TRUE(pumped);
    EXPECT_GE(uint32_t(GetTickCount() - start), 10u);
    EXPECT_GE(wall.elapsed(), 9);  // the tick and the wall clock may differ by under a tick
    if (r.ticksBeforeWrap) {
      EXPECT_LT(GetTickCount(), start);
    }
  }
}

}  // namespace
