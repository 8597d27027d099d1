// The fast filters against the reference steps: the whole buffer (stale
// slots included), both holds and the change counts must agree, block
// after block, on random and adversarial data, for several thread counts.
// The dense shapes (noise, loud unrelated channels, clicks close together)
// take the paths that run stretches ahead and correct them.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "FilterPass.h"
#include "Filters.h"

using namespace sonarel;

namespace {

enum class Shape {
  Uniform,  // full-scale white noise
  Tone,
  ToneWithClicks,
  Constant,
  Extremes,
  Steps,
  LoudUnrelated,  // the level filter compares each sample with the other channel's
  CloseClicks,    // a click every few slots
  kCount
};

void Fill(SampleBuffer& b, Shape shape, std::mt19937& rng) {
  std::uniform_int_distribution<int> any(-32768, 32767);
  const double phase = std::uniform_real_distribution<double>(0, 6.28)(rng);
  const int16_t level = int16_t(any(rng));
  for (int32_t i = 0; i < BufferSlots; ++i) {
    int v = 0;
    switch (shape) {
      case Shape::Uniform:
        v = any(rng);
        break;
      case Shape::Tone:
        v = int(20000 * std::sin(phase + i * 0.01));
        break;
      case Shape::ToneWithClicks:
        v = int(8000 * std::sin(phase + i * 0.02)) + (rng() % 97 == 0 ? any(rng) : 0);
        break;
      case Shape::Constant:
        v = level;
        break;
      case Shape::Extremes:
        v = (rng() & 1) ? 32767 : -32768;
        break;
      case Shape::Steps:
        v = ((i / 37) % 2) ? 12000 : -300;
        break;
      case Shape::LoudUnrelated:
        v = int(26000 * std::sin(phase + i * ((i & 1) ? 0.0441 : 0.0313))) +
            (rng() % 61 == 0 ? any(rng) : 0);
        break;
      case Shape::CloseClicks:
        v = int(9000 * std::sin(phase + i * 0.02)) + (rng() % 5 == 0 ? any(rng) : 0);
        break;
      case Shape::kCount:
        break;
    }
    b[i] = int16_t(std::clamp(v, -32768, 32767));
  }
}

// The state the passes run in, as a run's.
FilterState filters;

const int32_t kThresholds[] = {INT_MIN, -1,    0,     1,     100,   500,    10000,
                               15000,   32767, 65534, 65535, 70000, INT_MAX};

struct State {
  SampleBuffer block;
  int16_t holdA, holdB;
};

State Snapshot() { return {filters.CurrentBlock, filters.HoldA, filters.HoldB}; }
void Restore(const State& s) {
  filters.CurrentBlock = s.block;
  filters.HoldA = s.holdA;
  filters.HoldB = s.holdB;
}

int32_t Changed(const SampleBuffer& before, int32_t byteCount) {
  int32_t n = 0;
  for (int32_t i = 0; i < (byteCount + 1) / 2; ++i) n += before[i] != filters.CurrentBlock[i];
  return n;
}

// Runs both versions from the same state and compares everything.
void Compare(TFilterKind kind, int32_t byteCount) {
  const State start = Snapshot();
  if (kind == fkLevel)
    LevelFilterReference(filters, filters.CurrentBlock, 0, byteCount);
  else
    SmartFilterReference(filters, filters.CurrentBlock, 0, byteCount);
  const State want = Snapshot();
  Restore(start);
  const int32_t count = kind == fkLevel ? LevelFilter(filters, filters.CurrentBlock, 0, byteCount)
                                        : SmartFilter(filters, filters.CurrentBlock, 0, byteCount);
  ASSERT_EQ(filters.HoldA, want.holdA);
  ASSERT_EQ(filters.HoldB, want.holdB);
  if (filters.CurrentBlock != want.block) {
    for (int32_t i = 0; i < BufferSlots; ++i) {
      ASSERT_EQ(filters.CurrentBlock[i], want.block[i]) << "slot " << i;
    }
  }
  ASSERT_EQ(count, Changed(start.block, byteCount));
}

class FastMatchesReference : public ::testing::TestWithParam<TFilterKind> {};

INSTANTIATE_TEST_SUITE_P(Filters, FastMatchesReference, ::testing::Values(fkLevel, fkSmart),
                         [](const auto& info) {
                           return std::string(info.param == fkLevel ? "Level" : "Smart");
                         });

// Thread counts for the passes: one, a few, more than there are stretches.
const int kThreadCounts[] = {1, 2, 3, 8, 80};

// Back to the default of one thread however a test ends.
struct Threads {
  explicit Threads(int n) { filters.threads.Set(n); }
  ~Threads() { filters.threads.Set(1); }
};

// Every vector path this processor has, the portable one first: one
// process runs them all.
std::vector<SimdPath> Paths() {
  std::vector<SimdPath> paths{SimdPath::Portable};
  if (DetectedSimdPath() != SimdPath::Portable) paths.push_back(SimdPath::Sse2);
  if (DetectedSimdPath() == SimdPath::Avx2) paths.push_back(SimdPath::Avx2);
  return paths;
}

// Back to the detected path however a test ends.
struct Path {
  explicit Path(SimdPath p) { filters.simd = p; }
  ~Path() { filters.simd = DetectedSimdPath(); }
};

TEST_P(FastMatchesReference, FullBlocksOfEveryShapeThresholdThreadCountAndPath) {
  std::mt19937 rng(7);
  filters.Reset();
  for (int threads : kThreadCounts) {
    Threads use(threads);
    for (int shape = 0; shape < int(Shape::kCount); ++shape) {
      for (int32_t t : kThresholds) {
        const SimdPath path = Paths()[size_t(shape + threads) % Paths().size()];
        Path on(path);
        SCOPED_TRACE(::testing::Message() << "threads " << threads << " shape " << shape
                                          << " threshold " << t << " " << SimdPathName(path));
        filters.LevelThreshold = filters.SmartThreshold = t;
        // Three blocks in a row, so that holds and stale slots carry over.
        for (int round = 0; round < 3; ++round) {
          Fill(filters.CurrentBlock, Shape(shape), rng);
          Compare(GetParam(), BlockBytes);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

// Every length from 0 to a full block, in shards that can run side by side.
constexpr int32_t kShards = 8;

class EveryBlockLength : public ::testing::TestWithParam<std::tuple<TFilterKind, int32_t>> {};

INSTANTIATE_TEST_SUITE_P(Filters, EveryBlockLength,
                         ::testing::Combine(::testing::Values(fkLevel, fkSmart),
                                            ::testing::Range(0, kShards)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == fkLevel ? "Level"
                                                                                 : "Smart") +
                                  "_Shard" + std::to_string(std::get<1>(info.param));
                         });

TEST_P(EveryBlockLength, MatchesReference) {
  const auto [kind, shard] = GetParam();
  std::mt19937 rng(11 + shard);
  filters.Reset();
  Fill(filters.CurrentBlock, Shape::ToneWithClicks, rng);
  for (int32_t bytes = shard; bytes <= BlockBytes; bytes += kShards) {
    SCOPED_TRACE(bytes);
    filters.LevelThreshold = filters.SmartThreshold =
        kThresholds[bytes / kShards % std::size(kThresholds)];
    Threads use(kThreadCounts[bytes / kShards % std::size(kThreadCounts)]);
    Path on(Paths()[bytes / kShards / 3 % Paths().size()]);
    // Fresh data now and then; in between, each pass works on what the one
    // before left, stale slots included.
    if (bytes / kShards % 97 == 0)
      Fill(filters.CurrentBlock, Shape(bytes / kShards / 97 % int(Shape::kCount)), rng);
    Compare(kind, bytes);
    if (HasFatalFailure()) return;
  }
}

TEST_P(FastMatchesReference, AfterStop) {
  std::mt19937 rng(3);
  filters.Reset();
  filters.LevelThreshold = filters.SmartThreshold = 200;
  filters.StopRequested = true;
  for (int32_t bytes : {1, 2, 3, 4, 24, 60000}) {
    SCOPED_TRACE(bytes);
    Fill(filters.CurrentBlock, Shape::Uniform, rng);
    Compare(GetParam(), bytes);
  }
  filters.StopRequested = false;
}

// Fixtures built for the corrections of the split passes, where random data
// rarely reaches them; on every vector path.

std::vector<std::pair<int, SimdPath>> Combinations(std::initializer_list<int> threadCounts) {
  std::vector<std::pair<int, SimdPath>> all;
  for (int threads : threadCounts)
    for (SimdPath path : Paths()) all.push_back({threads, path});
  return all;
}

// The level pass split in two or three stretches. A is held far from B's
// data until the second stretch, which starts with a spike equal to A's
// hold: B's guess follows the spike and meets the true B two slots on,
// while A's guessed run agrees with the true one at the first slot and not
// at the next. A may stop correcting only once B's corrections lie behind
// it.
TEST(SplitPasses, LevelAChainKeepsCorrectingWhileBChainDoes) {
  for (const auto& [threads, path] : Combinations({2, 3})) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads << " " << SimdPathName(path));
    Threads use(threads);
    Path on(path);
    filters.Reset();
    filters.LevelThreshold = 3000;
    filters.HoldA = 4000;
    filters.HoldB = 0;
    for (int32_t i = 0; i < BufferSlots; ++i) filters.CurrentBlock[i] = int16_t(i % 2 ? 4000 : 0);
    const int32_t lo = (BlockBytes / 2 + 2) / threads;  // where the second stretch starts
    const int16_t spike[] = {4000, 4000, 3500, 1000};
    std::copy(std::begin(spike), std::end(spike), filters.CurrentBlock.begin() + lo - 1);
    Compare(fkLevel, BlockBytes);
  }
}

// The smart pass from a start past the block's first slot, after a pass over
// other data: the first stretch starts from the block's slots before the
// start, not from what the earlier pass left of its input.
TEST(SplitPasses, SmartFirstStretchStartsFromTheBlock) {
  std::mt19937 rng(5);
  for (const auto& [threads, path] : Combinations({1, 2, 5})) {
    for (int32_t startByte : {8, 2002}) {
      SCOPED_TRACE(::testing::Message()
                   << "threads " << threads << " " << SimdPathName(path) << " start " << startByte);
      Threads use(threads);
      Path on(path);
      filters.Reset();
      filters.SmartThreshold = 100;
      Fill(filters.CurrentBlock, Shape::Uniform, rng);
      Compare(fkSmart, BlockBytes);
      Fill(filters.CurrentBlock, Shape::Uniform, rng);
      const State start = Snapshot();
      SmartFilterReference(filters, filters.CurrentBlock, startByte, BlockBytes);
      const State want = Snapshot();
      Restore(start);
      SmartFilter(filters, filters.CurrentBlock, startByte, BlockBytes);
      EXPECT_TRUE(filters.CurrentBlock == want.block);
    }
  }
}

}  // namespace
