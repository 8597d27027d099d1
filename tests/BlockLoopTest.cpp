// The ring block loop against the plain one-block-at-a-time loop: the
// same targets, the same calls to the hooks, and the same buffers and holds
// left behind, file after file, stopped or not, with Declick off and on.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <random>
#include <sys/mman.h>
#include <sys/resource.h>

#include "TestFiles.h"
#include "DeclickPass.h"
#include "WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

struct Trace : WavHooks {
  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    events.push_back(int64_t(kind) << 32 | uint32_t(byteCount));
    if (++calls == stopAtCall) run.filters.StopRequested = true;
    if (!run.filters.StopRequested) RunFilterPass(run, kind, byteCount);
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
    {"PastTheRingOddStart", 7, (9u << 20) + 3, -1},
    {"StopInFirstBlock", 0, 200000, 1},
    {"StopBeforeShortLastBlock", 0, 150000, 4},
    {"StopAtLastBlock", 0, 150000, 5},
    {"StopDeepInOddStart", 1, (5u << 20) + 11, 301},
    {"TailAfterOneBlockAndABit", 0, 60007, -1, 333},
    {"TailAfterAnOddBody", 3, 150003, -1, 42},
    {"TailLongerThanTheRing", 1, (5u << 20) + 1, -1, (9u << 20) + 5},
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
  After Run(BlockLoop loop, const std::string& source, int stopAtCall, int32_t levelT,
            int32_t smartT, bool declick = false) {
    Trace trace;
    trace.stopAtCall = stopAtCall;
    After a;
    RepairSettings settings{true, levelT, true, smartT};
    settings.declickOn = declick;
    a.outcome = ProcessWavFile(run, source, dir.File("out.wav"), settings, trace, {}, loop);
    a.declickChanged = declick ? DeclickFileCounts(run).samples : 0;
    run.filters.StopRequested = false;
    a.target = ReadFile(dir.File("out.wav"));
    a.events = trace.events;
    a.current = run.filters.CurrentBlock;
    a.next = run.filters.NextBlock;
    a.holdA = run.filters.HoldA;
    a.holdB = run.filters.HoldB;
    a.blockIndex = run.filters.BlockIndex;
    return a;
  }
  RunState run;
  ScratchDir dir;
};

class BlockLoopsWithDeclick : public BlockLoops, public ::testing::WithParamInterface<bool> {};

TEST_P(BlockLoopsWithDeclick, RingMatchesOneBlockAtATime) {
  const bool declick = GetParam();
  std::mt19937 rng(1);
  // Both loops start from the same state, which carries from file to file.
  run.Reset();
  for (auto& s : run.filters.CurrentBlock) s = int16_t(rng());
  for (auto& s : run.filters.NextBlock) s = int16_t(rng());
  SampleBuffer current = run.filters.CurrentBlock, next = run.filters.NextBlock;
  int16_t holdA = 123, holdB = -456;
  int64_t declickChanged = 0;
  for (const FileCase& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::string source = dir.File("in.wav");
    WriteFile(source, MakeWav(Layout(f, declick)));
    const int32_t levelT = int32_t(rng() % 40000), smartT = int32_t(rng() % 30000);

    run.filters.CurrentBlock = current, run.filters.NextBlock = next, run.filters.HoldA = holdA,
    run.filters.HoldB = holdB;
    const After plain = Run(BlockLoop::OneByOne, source, f.stopAtCall, levelT, smartT, declick);
    run.filters.CurrentBlock = current, run.filters.NextBlock = next, run.filters.HoldA = holdA,
    run.filters.HoldB = holdB;
    const After ring = Run(BlockLoop::InRing, source, f.stopAtCall, levelT, smartT, declick);
    EXPECT_EQ(ring.declickChanged, plain.declickChanged);
    declickChanged += plain.declickChanged;

    EXPECT_EQ(ring.outcome, plain.outcome);
    EXPECT_TRUE(ring.target == plain.target) << "targets differ";
    EXPECT_TRUE(ring.events == plain.events) << "hook calls differ";
    EXPECT_TRUE(ring.current == plain.current) << "CurrentBlock differs";
    EXPECT_TRUE(ring.next == plain.next) << "NextBlock differs";
    EXPECT_EQ(ring.holdA, plain.holdA);
    EXPECT_EQ(ring.holdB, plain.holdB);
    EXPECT_EQ(ring.blockIndex, plain.blockIndex);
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
    for (BlockLoop loop : {BlockLoop::OneByOne, BlockLoop::InRing}) {
      run.Reset();
      WriteFile(dir.File("in.wav"), cut);
      const After short_ = Run(loop, dir.File("in.wav"), -1, 300, 200, declick);
      run.Reset();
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

// Memory read through /proc/self/mem stands in for a source with a bad
// region: reading the pages of a hole fails with EIO, at a chosen offset.
class SourceWithAHole {
 public:
  // bytes of samples from an odd or even address, the hole's pages at holeAt.
  SourceWithAHole(size_t bytes, size_t holeAt, size_t holeBytes) {
    const size_t page = 4096, span = (bytes + 2 * page) / page * page;
    base_ = static_cast<char*>(
        ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    span_ = span;
    start_ = base_ + 1;  // odd, as after a chunk of odd size
    const Bytes fill = Pattern(bytes, 11);
    std::memcpy(start_, fill.data(), bytes);
    bytes_ = bytes;
    char* hole = reinterpret_cast<char*>(uintptr_t(start_ + holeAt) / page * page);
    ::munmap(hole, (holeBytes + page - 1) / page * page);
    file.OpenForReading("/proc/self/mem");
  }
  ~SourceWithAHole() { ::munmap(base_, span_); }
  int64_t Start() const { return int64_t(uintptr_t(start_)); }
  int64_t End() const { return Start() + int64_t(bytes_); }
  ByteFile file;

 private:
  char* base_;
  char* start_;
  size_t span_, bytes_;
};

struct Ended {
  Bytes target;
  std::vector<int64_t> events;
  std::string error, errorPath;
  WavOutcome outcome = WavOutcome::Rejected;
  int16_t holdA, holdB;
  int32_t blockIndex;
};

// A read error ahead surfaces where one block at a time meets it: when the
// block it lies in is read ahead, before the block in front of it is
// filtered. Where the loop stops first, there is no error at all.
TEST_F(BlockLoops, ReadErrorsLeaveWhereOneBlockAtATimeMeetsThem) {
  struct Row {
    const char* name;
    size_t bytes, holeAt;
    int stopAtCall;
    bool fails;
  };
  const Row rows[] = {
      {"InTheSecondBlock", 3u << 20, 70000, -1, true},
      {"AtTheStartOfABlockFarOn", 3u << 20, 31 * 60000 + 1, -1, true},
      {"AtTheEndOfABlockFarOn", 3u << 20, 32 * 60000 - 1, -1, true},
      {"PastTheStopButReadAhead", 3u << 20, (2u << 20) + 100, 7, false},
      {"JustPastTheBlockReadAheadAtTheStop", 3u << 20, 5 * 60000 + 4096, 7, false},
      {"InTheBlockReadAheadAtTheStop", 3u << 20, 4 * 60000 + 4096, 7, true},
      // Samples that fit in one piece, read and written without the thread.
      {"InOnePiece", 400000, 200000, -1, true},
      {"InOnePiecePastTheStop", 400000, 250000, 1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SourceWithAHole source(r.bytes, r.holeAt, 4096);
    auto runWith = [&](BlockLoop loop) {
      run.Reset();
      Trace trace;
      trace.stopAtCall = r.stopAtCall;
      Ended e;
      {
        ByteFile target;
        target.CreateOrReplace(dir.File("out.wav"));
        source.file.Seek(source.Start());
        try {
          e.outcome = RunBlockLoop(run, loop, source.file, target, source.Start(), source.End(),
                                   {true, 9000, true, 7000}, trace);
        } catch (const EInOutError& error) {
          e.error = error.what();
          e.errorPath = error.Path;
        }
      }
      run.filters.StopRequested = false;
      e.target = ReadFile(dir.File("out.wav"));
      e.events = trace.events;
      e.holdA = run.filters.HoldA, e.holdB = run.filters.HoldB,
      e.blockIndex = run.filters.BlockIndex;
      return e;
    };
    const Ended plain = runWith(BlockLoop::OneByOne);
    const Ended ring = runWith(BlockLoop::InRing);
    EXPECT_EQ(plain.error.empty(), !r.fails) << plain.error;
    EXPECT_EQ(ring.error, plain.error);
    EXPECT_EQ(ring.errorPath, plain.errorPath);
    EXPECT_EQ(ring.outcome, plain.outcome);
    EXPECT_TRUE(ring.target == plain.target)
        << "targets differ: " << ring.target.size() << " and " << plain.target.size() << " bytes";
    EXPECT_TRUE(ring.events == plain.events) << "hook calls differ";
    EXPECT_EQ(ring.holdA, plain.holdA);
    EXPECT_EQ(ring.holdB, plain.holdB);
    EXPECT_EQ(ring.blockIndex, plain.blockIndex);
  }
}

// A write that fails behind the filters: the target keeps what the file
// system took, as when each block is written in turn, and the error is the
// same. A file size limit makes the write fail part way.
TEST_F(BlockLoops, AWriteErrorKeepsWhatTheFileSystemTook) {
  const std::string source = dir.File("in.wav");
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  struct Row {
    size_t samples;
    rlim_t limit;
  };
  // The last row fits in one piece, read and written without the thread.
  for (const Row r : {Row{(3u << 20) + 5, 30000}, Row{(3u << 20) + 5, (1u << 20) + 777},
                      Row{(3u << 20) + 5, (3u << 20) - 9}, Row{300001, 200003}}) {
    SCOPED_TRACE(r.limit);
    WriteFile(source, MakeWav(Layout({"", 3, r.samples, -1})));
    const rlim_t limit = r.limit;
    auto runWith = [&](BlockLoop loop) {
      const rlimit small{limit, old.rlim_max};
      run.Reset();
      ::setrlimit(RLIMIT_FSIZE, &small);
      Trace trace;
      std::string error;
      try {
        ProcessWavFile(run, source, dir.File("out.wav"), {true, 9000, true, 7000}, trace, {}, loop);
      } catch (const EInOutError& e) {
        error = std::string(e.what()) + " " + e.Path;
      }
      ::setrlimit(RLIMIT_FSIZE, &old);
      return std::make_pair(error, ReadFile(dir.File("out.wav")));
    };
    const auto plain = runWith(BlockLoop::OneByOne);
    const auto ring = runWith(BlockLoop::InRing);
    EXPECT_EQ(plain.first, "I/O error 27 (File too large) " + dir.File("out.wav"));
    EXPECT_EQ(ring.first, plain.first);
    EXPECT_EQ(plain.second.size(), limit);
    EXPECT_TRUE(ring.second == plain.second) << "targets differ: " << ring.second.size();
  }
  std::signal(SIGXFSZ, oldHandler);
}

}  // namespace
