// Declick in the WAV routine: where it runs (first, on the samples' whole
// frames only, the other filters seeing its repairs), block boundaries that
// change nothing, Stop, and reader errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <unistd.h>

#include "TestFiles.h"
#include "DeclickPass.h"
#include "WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

constexpr size_t kHeader = 44;

// Runs every pass asked for, then lets the test act.
class Recorder : public WavHooks {
 public:
  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    calls.push_back({kind, byteCount});
    RunFilterPass(run, kind, byteCount);
    if (afterPass) afterPass(int(calls.size()));
  }
  void ProgressMax(int64_t) override {
    if (beforeBlocks) beforeBlocks();
  }
  void Reject(const std::string&) override { ADD_FAILURE() << "rejected"; }
  std::vector<std::pair<TFilterKind, int32_t>> calls;
  std::function<void(int)> afterPass;
  std::function<void()> beforeBlocks;
};

RepairSettings With(bool declick, bool smart, bool level, int32_t smartThreshold = 500) {
  RepairSettings s{level, 30000, smart, smartThreshold};
  s.declickOn = declick;
  return s;
}

std::vector<int16_t> SamplesOf(const Bytes& wav, size_t frames) {
  std::vector<int16_t> out(frames * 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = int16_t(wav[kHeader + 2 * i] | wav[kHeader + 2 * i + 1] << 8);
  return out;
}

double Rms(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t fromFrame,
           size_t toFrame) {
  double sum = 0;
  for (size_t i = 2 * fromFrame; i < 2 * toFrame; ++i) sum += double(a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum / double(2 * (toFrame - fromFrame)));
}

class DeclickRoutine : public ::testing::Test {
 protected:
  Bytes Run(const Bytes& source, const RepairSettings& settings, BlockLoop loop = BlockLoop::InRing,
            WavOutcome expect = WavOutcome::Finished) {
    run.Reset();
    WriteFile(src, source);
    EXPECT_EQ(ProcessWavFile(run, src, dst, settings, hooks, {}, loop), expect);
    run.filters.StopRequested = false;
    return ReadFile(dst);
  }
  RunState run;
  ScratchDir dir;
  std::string src = dir.File("take1.wav");
  std::string dst = dir.File("take1I.wav");
  Recorder hooks;
};

TEST_F(DeclickRoutine, RunsFirstOnTheSamplesWholeFramesAndTheOtherFiltersSeeItsRepairs) {
  WavLayout l;
  l.samples = ClickyMusic(2 * 15000 + 700, 3);
  l.samples.push_back(0x34);  // a partial frame: stays as it is
  l.samples.push_back(0x12);
  l.afterData = Chunk("LIST", Pattern(30, 4));
  const Bytes source = MakeWav(l);
  const size_t samplesEnd = kHeader + l.samples.size();

  const Bytes all = Run(source, With(true, true, true));
  const std::vector<std::pair<TFilterKind, int32_t>> want = {
      {fkDeclick, 60000}, {fkSmart, 60000},  {fkLevel, 60000}, {fkDeclick, 60000}, {fkSmart, 60000},
      {fkLevel, 60000},   {fkDeclick, 2802}, {fkSmart, 2802},  {fkLevel, 2802}};
  EXPECT_EQ(hooks.calls, want);
  EXPECT_GT(DeclickFileCounts(run).clicks, 5);

  // The same as Declick alone, then the other two over its target.
  const Bytes declicked = Run(source, With(true, false, false));
  EXPECT_NE(declicked, source);
  ASSERT_EQ(declicked.size(), source.size());
  EXPECT_EQ(Bytes(declicked.begin() + std::ptrdiff_t(samplesEnd) - 2, declicked.end()),
            Bytes(source.begin() + std::ptrdiff_t(samplesEnd) - 2, source.end()));
  EXPECT_EQ(Run(declicked, With(false, true, true)), all);
}

TEST_F(DeclickRoutine, AClickAcrossTwoBlocksIsRepairedAsOneInsideABlock) {
  const size_t frames = 40000;
  const std::vector<int16_t> clean = Tones(frames, 5);
  std::vector<int16_t> clicked = clean;
  const size_t across = 15000 - 12, inside = 22000;  // a block is 15000 frames
  AddClick(clicked, across, 24, 9000);
  AddClick(clicked, inside, 24, 9000);
  WavLayout l;
  l.samples = Samples(clicked);
  const Bytes source = MakeWav(l);

  // The whole data in one piece: no block boundary at all.
  std::vector<int16_t> whole = clicked;
  {
    DeclickStream stream(kDeclickDefaultStrength, 3, int64_t(frames),
                         [&](int64_t first, int16_t* to, int64_t n) {
                           std::copy_n(clicked.data() + first * 2, n * 2, to);
                           return n;
                         });
    stream.Take(0, whole.data(), int64_t(frames));
  }
  for (BlockLoop loop : {BlockLoop::InRing, BlockLoop::OneByOne}) {
    const std::vector<int16_t> repaired =
        SamplesOf(Run(source, With(true, false, false), loop), frames);
    EXPECT_TRUE(repaired == whole);
    for (size_t at : {across, inside}) {
      SCOPED_TRACE(at);
      EXPECT_LT(Rms(repaired, clean, at - 8, at + 32), Rms(clicked, clean, at - 8, at + 32) / 3);
    }
  }
}

TEST_F(DeclickRoutine, AStopLeavesABlockAlignedPrefixOfTheFullRun) {
  WavLayout l;
  l.samples = ClickyMusic(5 * 15000, 7, 997);
  const Bytes source = MakeWav(l);
  const Bytes full = Run(source, With(true, true, false, 100));
  const Bytes declickOnly = Run(source, With(true, false, false));

  // Stop comes while the Declick pass of the third block works: that pass
  // is finished, the smart pass is skipped, the block is written.
  hooks = Recorder();
  hooks.afterPass = [this](int call) {
    if (call == 5) run.filters.StopRequested = true;
  };
  const Bytes stopped =
      Run(source, With(true, true, false, 100), BlockLoop::InRing, WavOutcome::Stopped);
  ASSERT_EQ(stopped.size(), kHeader + 3 * 60000);
  const auto at = [](const Bytes& b, size_t offset) { return b.begin() + std::ptrdiff_t(offset); };
  EXPECT_TRUE(Bytes(stopped.begin(), at(stopped, kHeader + 2 * 60000)) ==
              Bytes(full.begin(), at(full, kHeader + 2 * 60000)));
  EXPECT_TRUE(Bytes(at(stopped, kHeader + 2 * 60000), stopped.end()) ==
              Bytes(at(declickOnly, kHeader + 2 * 60000), at(declickOnly, kHeader + 3 * 60000)));
  EXPECT_NE(full, declickOnly);  // so the smart pass had something to do
}

// A worker that could not start leaves a block without its pass; the next
// block is repaired all the same, and the counts are of the blocks repaired.
TEST_F(DeclickRoutine, ABlockWhosePassDidNotRunIsPassedOver) {
  WavLayout l;
  l.samples = ClickyMusic(3 * 15000, 11, 1499);
  WriteFile(src, MakeWav(l));
  const Bytes all = Run(MakeWav(l), With(true, false, false));
  const DeclickCounts counts = DeclickFileCounts(run);
  std::vector<int16_t> third(30000);
  std::memcpy(third.data(), l.samples.data() + 2 * 60000, 60000);
  ByteFile source;
  source.OpenForReading(src);
  DeclickPass pass(source, int64_t(kHeader), int64_t(l.samples.size()), kDeclickDefaultStrength, 2);
  pass.AtBlock(2 * 60000);
  const int32_t changed = pass.Run(third.data(), 60000);
  EXPECT_TRUE(Samples(third) == Bytes(all.begin() + kHeader + 2 * 60000, all.end()));
  EXPECT_GT(changed, 0);
  EXPECT_EQ(pass.Counts().samples, changed);
  EXPECT_LT(pass.Counts().clicks, counts.clicks);
}

// Every pass reads the source the run opened: a file renamed over its path
// as the blocks begin, or during the first block, changes nothing.
TEST_F(DeclickRoutine, ASourceReplacedByARenameDuringTheRunIsReadAsOpened) {
  WavLayout l;
  l.samples = ClickyMusic(3 * 15000 + 500, 13, 1201);
  const Bytes source = MakeWav(l);
  const Bytes want = Run(source, With(true, true, true));
  WavLayout other = l;
  other.samples = ClickyMusic(3 * 15000 + 500, 14, 701);
  ASSERT_FALSE(Run(MakeWav(other), With(true, true, true)) == want);
  const std::string replacement = dir.File("other.wav");
  const auto replace = [&] {
    WriteFile(replacement, MakeWav(other));
    ASSERT_EQ(::rename(replacement.c_str(), src.c_str()), 0);
  };
  for (bool beforeBlocks : {true, false}) {
    SCOPED_TRACE(beforeBlocks ? "as the blocks begin" : "during the first block");
    hooks = Recorder();
    if (beforeBlocks) {
      hooks.beforeBlocks = replace;
    } else {
      hooks.afterPass = [&](int call) {
        if (call == 1) replace();
      };
    }
    EXPECT_TRUE(Run(source, With(true, true, true)) == want);
  }
}

// The vector path is the run's: one process runs each, and every path
// writes the same targets and leaves the same state, over music (sparse)
// and noise (dense, split in stretches) one after the other.
TEST_F(DeclickRoutine, EveryVectorPathWritesTheSameTargetsAndState) {
  WavLayout music, noise;
  music.samples = ClickyMusic(3 * 15000 + 500, 15);
  noise.samples = Pattern(2 * 60000 + 6, 16);
  const std::string noisy = dir.File("noise.wav");
  WriteFile(src, MakeWav(music));
  WriteFile(noisy, MakeWav(noise));
  RepairSettings settings{true, 2000, true, 300};
  settings.threads = 3;  // beside Declick the level and smart passes keep to one
  RepairSettings withDeclick = settings;
  withDeclick.declickOn = true;
  struct Result {
    Bytes music, noise;
    int16_t holdA, holdB;
    SampleBuffer current;
    bool operator==(const Result&) const = default;
  };
  std::vector<SimdPath> paths{SimdPath::Portable};
  if (DetectedSimdPath() != SimdPath::Portable) paths.push_back(SimdPath::Sse2);
  if (DetectedSimdPath() == SimdPath::Avx2) paths.push_back(SimdPath::Avx2);
  std::optional<Result> first;
  for (SimdPath path : paths) {
    SCOPED_TRACE(SimdPathName(path));
    RunState pathRun;
    pathRun.filters.simd = path;
    Result r;
    ASSERT_EQ(ProcessWavFile(pathRun, src, dst, withDeclick, hooks), WavOutcome::Finished);
    r.music = ReadFile(dst);
    ASSERT_EQ(ProcessWavFile(pathRun, noisy, dst, settings, hooks), WavOutcome::Finished);
    r.noise = ReadFile(dst);
    r.holdA = pathRun.filters.HoldA, r.holdB = pathRun.filters.HoldB;
    r.current = pathRun.filters.CurrentBlock;
    if (!first) first = r;
    EXPECT_TRUE(r == *first);
  }
  EXPECT_NE(first->music, MakeWav(music));
  EXPECT_NE(first->noise, MakeWav(noise));
}

// Samples that end before the length they had when the file was opened.
TEST_F(DeclickRoutine, ASourceCutShortFailsTheFileAsAnEInOutError) {
  WavLayout l;
  l.samples = ClickyMusic(3 * 15000, 9);
  WriteFile(src, MakeWav(l));
  const int64_t stated = int64_t(l.samples.size()) + 8 * 4096 * 4;
  ByteFile source;
  source.OpenForReading(src);
  DeclickPass pass(source, int64_t(kHeader), stated, kDeclickDefaultStrength, 2);
  std::vector<int16_t> block(30000);
  try {
    for (int64_t offset = 0; offset < stated; offset += 60000) {
      pass.AtBlock(offset);
      pass.Run(block.data(), 60000);
    }
    ADD_FAILURE() << "no error";
  } catch (const EInOutError& e) {
    EXPECT_EQ(std::string(e.what()), kSourceShrankMessage);
    EXPECT_EQ(e.Path, src);
  }
}

}  // namespace
