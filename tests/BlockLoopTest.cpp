// The window block loop against the plain one-block-at-a-time loop: the
// same targets, the same calls to the hooks, and the same buffers and holds
// left behind, file after file, stopped or not, with Declick off and on.
#include <gtest/gtest.h>

#include <random>

#include "tests/TestFiles.h"
#include "wav/DeclickPass.h"
#include "wav/WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

struct Trace : WavHooks {
  void ApplyFilter(TFilterKind kind, int32_t byteCount) override {
    events.push_back(int64_t(kind) << 32 | uint32_t(byteCount));
    if (++calls == stopAtCall) StopRequested = true;
    if (!StopRequested) RunFilterPass(kind, byteCount);
  }
  void Pause() override { events.push_back(-1); }
  void ProgressMax(int64_t bytes) override { events.push_back(-2 - bytes); }
  void ProgressPosition(int64_t bytes) override { events.push_back(bytes); }
  void Reject(const std::string&) override { events.push_back(-3); }
  std::vector<int64_t> events;
  int calls = 0;
  int stopAtCall = -1;
};

struct After {
  Bytes target;
  std::vector<int64_t> events;
  SampleBuffer current, next;
  int16_t holdA, holdB;
  int32_t blockIndex;
  WavOutcome outcome;
  int64_t declickChanged;
};

struct FileCase {
  const char* name;
  size_t chunkBefore;  // body size of a chunk before the data (odd moves the samples)
  size_t dataBytes;
  int stopAtCall;
  size_t tailBytes = 0;  // after the samples, copied as they are
};

const FileCase kFiles[] = {
    {"NoSamples", 0, 0, -1},
    {"OneByte", 0, 1, -1},
    {"ShortBlockOddStart", 3, 4001, -1},
    {"OneBlock", 0, 60000, -1},
    {"OneBlockAndOneByte", 0, 60001, -1},
    {"TwoBlocks", 0, 120000, -1},
    {"TwoAndAHalfOddStart", 5, 150003, -1},
    {"ThreeBlocksAndABit", 0, 180007, -1},
    {"PastTheWindowOddStart", 7, (9u << 20) + 3, -1},
    {"StopInFirstBlock", 0, 200000, 1},
    {"StopBeforeShortLastBlock", 0, 150000, 4},
    {"StopAtLastBlock", 0, 150000, 5},
    {"StopDeepInOddStart", 1, (5u << 20) + 11, 301},
    {"TailAfterOneBlockAndABit", 0, 60007, -1, 333},
    {"TailAfterAnOddBody", 3, 150003, -1, 42},
    {"TailLongerThanTheWindow", 1, (5u << 20) + 1, -1, (9u << 20) + 5},
    {"StopBeforeTheTail", 0, 200000, 3, 100},
};

// Declick changes nothing in noise: it gets music with clicks.
WavLayout Layout(const FileCase& f, bool declick = false) {
  WavLayout l;
  if (f.chunkBefore) l.beforeData = Chunk("junk", Pattern(f.chunkBefore, 3));
  if (declick) {
    l.samples = ClickyMusic(f.dataBytes / 4 + 1, uint32_t(f.dataBytes));
    l.samples.resize(f.dataBytes);
  } else {
    l.samples = Pattern(f.dataBytes, uint32_t(f.dataBytes));
  }
  l.afterData = Pattern(f.tailBytes, 7);
  return l;
}

class BlockLoops : public ::testing::Test {
 protected:
  After Run(BlockLoop loop, const std::string& source, int stopAtCall, int32_t levelT, int32_t smartT,
            bool declick = false) {
    Trace trace;
    trace.stopAtCall = stopAtCall;
    After a;
    RepairSettings settings{true, levelT, true, smartT};
    settings.declickOn = declick;
    a.outcome = ProcessWavFile(source, dir.File("out.wav"), settings, trace, {}, loop);
    a.declickChanged = declick ? DeclickFileCounts().samples : 0;
    StopRequested = false;
    a.target = ReadFile(dir.File("out.wav"));
    a.events = trace.events;
    a.current = CurrentBlock;
    a.next = NextBlock;
    a.holdA = HoldA;
    a.holdB = HoldB;
    a.blockIndex = BlockIndex;
    return a;
  }
  ScratchDir dir;
};

class BlockLoopsWithDeclick : public BlockLoops, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockLoopsWithDeclick, WindowMatchesOneBlockAtATime) {
  const bool declick = GetParam();
  std::mt19937 rng(1);
  // Both loops start from the same state, which carries from file to file.
  ResetFilterState();
  for (auto& s : CurrentBlock) s = int16_t(rng());
  for (auto& s : NextBlock) s = int16_t(rng());
  SampleBuffer current = CurrentBlock, next = NextBlock;
  int16_t holdA = 123, holdB = -456;
  int64_t declickChanged = 0;
  for (const FileCase& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string source = dir.File("in.wav");
    WriteFile(source, MakeWav(Layout(f, declick)));
    const int32_t levelT = int32_t(rng() % 40000), smartT = int32_t(rng() % 30000);

    CurrentBlock = current, NextBlock = next, HoldA = holdA, HoldB = holdB;
    const After plain = Run(BlockLoop::OneByOne, source, f.stopAtCall, levelT, smartT, declick);
    CurrentBlock = current, NextBlock = next, HoldA = holdA, HoldB = holdB;
    const After window = Run(BlockLoop::InWindow, source, f.stopAtCall, levelT, smartT, declick);
    EXPECT_EQ(window.declickChanged, plain.declickChanged);
    declickChanged += plain.declickChanged;

    EXPECT_EQ(window.outcome, plain.outcome);
    EXPECT_TRUE(window.target == plain.target) << "targets differ";
    EXPECT_TRUE(window.events == plain.events) << "hook calls differ";
    EXPECT_TRUE(window.current == plain.current) << "CurrentBlock differs";
    EXPECT_TRUE(window.next == plain.next) << "NextBlock differs";
    EXPECT_EQ(window.holdA, plain.holdA);
    EXPECT_EQ(window.holdB, plain.holdB);
    EXPECT_EQ(window.blockIndex, plain.blockIndex);
    current = plain.current, next = plain.next, holdA = plain.holdA, holdB = plain.holdB;
  }
  if (declick) {
    EXPECT_GT(declickChanged, 0) << "Declick repaired nothing: the comparison shows nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(, BlockLoopsWithDeclick, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "DeclickOn" : "DeclickOff"; });

// What follows the samples passes by the buffers and by Declick: they, the
// holds and the block count end as for the same file cut where the samples end.
TEST_P(BlockLoopsWithDeclick, ATailLeavesWhatTheFileCutBeforeItLeaves) {
  const bool declick = GetParam();
  for (const FileCase& f : kFiles) {
    if (f.tailBytes == 0 || f.stopAtCall >= 0) continue;
    SCOPED_TRACE(f.name);
    const Bytes whole = MakeWav(Layout(f, declick));
    const Bytes cut(whole.begin(), whole.end() - std::ptrdiff_t(f.tailBytes));
    for (BlockLoop loop : {BlockLoop::OneByOne, BlockLoop::InWindow}) {
      ResetFilterState();
      WriteFile(dir.File("in.wav"), cut);
      const After short_ = Run(loop, dir.File("in.wav"), -1, 300, 200, declick);
      ResetFilterState();
      WriteFile(dir.File("in.wav"), whole);
      const After full = Run(loop, dir.File("in.wav"), -1, 300, 200, declick);
      EXPECT_TRUE(Bytes(full.target.begin(), full.target.begin() + std::ptrdiff_t(cut.size())) ==
                  short_.target);
      EXPECT_TRUE(Bytes(full.target.begin() + std::ptrdiff_t(cut.size()), full.target.end()) ==
                  Bytes(whole.begin() + std::ptrdiff_t(cut.size()), whole.end()));
      EXPECT_TRUE(full.current == short_.current) << "CurrentBlock differs";
      EXPECT_TRUE(full.next == short_.next) << "NextBlock differs";
      EXPECT_EQ(full.holdA, short_.holdA);
      EXPECT_EQ(full.holdB, short_.holdB);
      EXPECT_EQ(full.blockIndex, short_.blockIndex);
    }
  }
}

}  // namespace
