// The fast filters against the reference steps: the whole buffer (stale
// slots included), both holds and the change counts must agree, block
// after block, on random and adversarial data.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <random>

#include "wav/WavFix.h"

using namespace sonarel;

namespace {

enum class Shape { Uniform, Tone, ToneWithClicks, Constant, Extremes, Steps };

void Fill(SampleBuffer& b, Shape shape, std::mt19937& rng) {
  std::uniform_int_distribution<int> any(-32768, 32767);
  const double phase = std::uniform_real_distribution<double>(0, 6.28)(rng);
  const int16_t level = int16_t(any(rng));
  for (int32_t i = 0; i < BlockSlots; ++i) {
    int v = 0;
    switch (shape) {
      case Shape::Uniform: v = any(rng); break;
      case Shape::Tone: v = int(20000 * std::sin(phase + i * 0.01)); break;
      case Shape::ToneWithClicks:
        v = int(8000 * std::sin(phase + i * 0.02)) + (rng() % 97 == 0 ? any(rng) : 0);
        break;
      case Shape::Constant: v = level; break;
      case Shape::Extremes: v = (rng() & 1) ? 32767 : -32768; break;
      case Shape::Steps: v = ((i / 37) % 2) ? 12000 : -300; break;
    }
    b[i] = int16_t(std::clamp(v, -32768, 32767));
  }
}

const int32_t kThresholds[] = {INT_MIN, -1,    0,     1,     100,   500,    10000,
                               15000,   32767, 65534, 65535, 70000, INT_MAX};

struct State {
  SampleBuffer block;
  int16_t holdA, holdB;
};

State Snapshot() { return {CurrentBlock, HoldA, HoldB}; }
void Restore(const State& s) {
  CurrentBlock = s.block;
  HoldA = s.holdA;
  HoldB = s.holdB;
}

int32_t Changed(const SampleBuffer& before, int32_t byteCount) {
  int32_t n = 0;
  for (int32_t i = 0; i < (byteCount + 1) / 2; ++i) n += before[i] != CurrentBlock[i];
  return n;
}

// Runs both versions from the same state and compares everything.
void Compare(TFilterKind kind, int32_t byteCount) {
  const State start = Snapshot();
  if (kind == fkLevel)
    LevelFilterReference(CurrentBlock, 0, byteCount);
  else
    SmartFilterReference(CurrentBlock, 0, byteCount);
  const State want = Snapshot();
  Restore(start);
  const int32_t count = kind == fkLevel ? LevelFilter(CurrentBlock, 0, byteCount)
                                        : SmartFilter(CurrentBlock, 0, byteCount);
  ASSERT_EQ(HoldA, want.holdA);
  ASSERT_EQ(HoldB, want.holdB);
  for (int32_t i = 0; i < BlockSlots; ++i)
    ASSERT_EQ(CurrentBlock[i], want.block[i]) << "slot " << i;
  ASSERT_EQ(count, Changed(start.block, byteCount));
}

class FastMatchesReference : public ::testing::TestWithParam<TFilterKind> {};

INSTANTIATE_TEST_SUITE_P(Filters, FastMatchesReference, ::testing::Values(fkLevel, fkSmart),
                         [](const auto& info) {
                           return std::string(info.param == fkLevel ? "Level" : "Smart");
                         });

TEST_P(FastMatchesReference, FullBlocksOfEveryShapeAndThreshold) {
  std::mt19937 rng(7);
  ResetFilterState();
  for (Shape shape : {Shape::Uniform, Shape::Tone, Shape::ToneWithClicks, Shape::Constant,
                      Shape::Extremes, Shape::Steps}) {
    for (int32_t t : kThresholds) {
      SCOPED_TRACE(::testing::Message() << "shape " << int(shape) << " threshold " << t);
      LevelThreshold = SmartThreshold = t;
      // Three blocks in a row, so that holds and stale slots carry over.
      for (int round = 0; round < 3; ++round) {
        Fill(CurrentBlock, shape, rng);
        Compare(GetParam(), BlockBytes);
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_P(FastMatchesReference, EveryBlockLength) {
  std::mt19937 rng(11);
  ResetFilterState();
  Fill(CurrentBlock, Shape::ToneWithClicks, rng);
  for (int32_t bytes = 0; bytes <= BlockBytes; ++bytes) {
    // Short blocks all get checked; past that, the scan's chunk edges and
    // a spread of lengths up to the full block.
    if (bytes > 700 && bytes < BlockBytes - 300 && bytes % 997 != 0) continue;
    SCOPED_TRACE(bytes);
    LevelThreshold = SmartThreshold = kThresholds[bytes % std::size(kThresholds)];
    if (bytes % 5 == 0) Fill(CurrentBlock, Shape(bytes % 6), rng);
    Compare(GetParam(), bytes);
    if (HasFatalFailure()) return;
  }
}

TEST_P(FastMatchesReference, AfterStop) {
  std::mt19937 rng(3);
  ResetFilterState();
  LevelThreshold = SmartThreshold = 200;
  StopRequested = true;
  for (int32_t bytes : {1, 2, 3, 4, 24, 60000}) {
    SCOPED_TRACE(bytes);
    Fill(CurrentBlock, Shape::Uniform, rng);
    Compare(GetParam(), bytes);
  }
  StopRequested = false;
}

}  // namespace
