// The worked examples of both filters, each run through the reference
// steps and through the fast versions.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "Filters.h"

using namespace sonarel;

namespace {

// The state the examples run in, as a run's.
FilterState filters;

using Slots = std::vector<int16_t>;

// Interleaves left and right samples into slots 0, 1, 2, ...
Slots Frames(const Slots& left, const Slots& right) {
  // An empty right channel stands for silence; otherwise it must be at least as long as left,
  // whose length alone sets the number of frames.
  Slots s;
  for (size_t f = 0; f < left.size(); ++f) {
    s.push_back(left[f]);
    s.push_back(right.empty() ? int16_t(0) : right[f]);
  }
  return s;
}

Slots Left(const SampleBuffer& b, size_t frames) {
  Slots s;
  for (size_t f = 0; f < frames; ++f) s.push_back(b[2 * f]);
  return s;
}
Slots Right(const SampleBuffer& b, size_t frames) {
  Slots s;
  for (size_t f = 0; f < frames; ++f) s.push_back(b[2 * f + 1]);
  return s;
}

// Reset comes first, so the slots behind the copied ones hold what it leaves there; cases that
// read past their data count on zeros.
void Load(const Slots& slots) {
  filters.Reset();
  std::copy(slots.begin(), slots.end(), filters.CurrentBlock.begin());
}

// Counts over the data alone, rounding an odd byte count up: 5 bytes give 3 slots. The filters
// also rewrite slots past the data, and the count they return has to leave those out.
int32_t ChangedSlots(const SampleBuffer& before, int32_t byteCount) {
  int32_t n = 0;
  for (int32_t i = 0; i < (byteCount + 1) / 2; ++i) n += before[i] != filters.CurrentBlock[i];
  return n;
}

struct Impl {
  const char* name;
  void (*level)(int32_t);
  void (*smart)(int32_t);
};

const Impl kImpls[] = {
    {"Reference", [](int32_t n) { LevelFilterReference(filters, filters.CurrentBlock, 0, n); },
     [](int32_t n) { SmartFilterReference(filters, filters.CurrentBlock, 0, n); }},
    {"Fast",
     [](int32_t n) {
       // The filter works in place, so the slots are copied before the call to check the returned
       // count against what really changed.
       const SampleBuffer before = filters.CurrentBlock;
       const int32_t count = LevelFilter(filters, filters.CurrentBlock, 0, n);
       EXPECT_EQ(count, ChangedSlots(before, n));
     },
     [](int32_t n) {
       const SampleBuffer before = filters.CurrentBlock;
       const int32_t count = SmartFilter(filters, filters.CurrentBlock, 0, n);
       EXPECT_EQ(count, ChangedSlots(before, n));
     }},
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Impl;
// failures then show the name instead of raw bytes.
void PrintTo(const Impl& impl, std::ostream* os) { *os << impl.name; }

class Filters : public ::testing::TestWithParam<Impl> {
 protected:
  void Level(int32_t byteCount) { GetParam().level(byteCount); }
  void Smart(int32_t byteCount) { GetParam().smart(byteCount); }
};

INSTANTIATE_TEST_SUITE_P(Both, Filters, ::testing::ValuesIn(kImpls),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Level filter ----------------------------------------------------------

struct LevelCase {
  const char* name;
  int32_t threshold;
  int16_t holdA, holdB;
  Slots left, right;
  Slots wantLeft, wantRight;
  int16_t wantHoldA, wantHoldB;
  int16_t wantPast;  // the two slots past the data
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

// HoldA runs over the interleaved slots of both channels: a sample further from it than the
// threshold is overwritten with HoldA, any other becomes the new HoldA. In CrossChannel the slots
// run 0, 0, 60, 0, 120, 0, 180, 0: 60 passes, the right 0 after it pulls HoldA back to 0, and 120
// is then over 100 away and becomes 0. 65535 is the widest gap between two 16-bit samples, so
// nothing exceeds it.
const LevelCase kLevelCases[] = {
    {"ConstantFarFromZeroHoldsIsReplaced",
     100,
     0,
     0,
     {300, 300, 300},
     {300, 300, 300},
     {0, 0, 0},
     {0, 0, 0},
     0,
     0,
     0},
    {"ConstantEqualToHoldsPasses",
     100,
     300,
     300,
     {300, 300, 300},
     {300, 300, 300},
     {300, 300, 300},
     {300, 300, 300},
     300,
     300,
     300},
    {"StepIsNeverFollowed",
     100,
     0,
     0,
     {0, 0, 500, 500, 40, 40},
     {0, 0, 500, 500, 40, 40},
     {0, 0, 0, 0, 40, 40},
     {0, 0, 0, 0, 40, 40},
     40,
     0,
     0},
    {"CrossChannel",
     100,
     0,
     0,
     {0, 60, 120, 180},
     {0, 0, 0, 0},
     {0, 60, 0, 0},
     {0, 0, 0, 0},
     0,
     0,
     0},
    {"ZeroThresholdGivesHoldA",
     0,
     40,
     0,
     {10, -20, 30, 40},
     {5, 6, 7, 8},
     {40, 40, 40, 40},
     {40, 40, 40, 40},
     40,
     0,
     0},
    {"NegativeThresholdGivesHoldA",
     -1,
     40,
     0,
     {10, -20, 30, 40},
     {5, 6, 7, 8},
     {40, 40, 40, 40},
     {40, 40, 40, 40},
     40,
     0,
     0},
    {"ThresholdFullRangeChangesNothing",
     65535,
     0,
     0,
     {-32768, 32767, -32768},
     {32767, -32768, 5},
     {-32768, 32767, -32768},
     {32767, -32768, 5},
     5,
     0,
     0},
};

class LevelExamples : public ::testing::TestWithParam<std::tuple<Impl, LevelCase>> {};

INSTANTIATE_TEST_SUITE_P(Table, LevelExamples,
                         ::testing::Combine(::testing::ValuesIn(kImpls),
                                            ::testing::ValuesIn(kLevelCases)),
                         [](const auto& info) {
                           // Gives names such as Fast_CrossChannel; googletest accepts only
                           // letters, digits and underscores here, and no name may repeat.
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_P(LevelExamples, Output) {
  const auto& [impl, c] = GetParam();
  Load(Frames(c.left, c.right));
  filters.HoldA = c.holdA;
  filters.HoldB = c.holdB;
  filters.LevelThreshold = c.threshold;
  const int32_t bytes = int32_t(c.left.size() * 4);
  impl.level(bytes);
  EXPECT_EQ(Left(filters.CurrentBlock, c.left.size()), c.wantLeft);
  EXPECT_EQ(Right(filters.CurrentBlock, c.left.size()), c.wantRight);
  EXPECT_EQ(filters.HoldA, c.wantHoldA);
  // HoldB's last steps were on the two slots past the data.
  EXPECT_EQ(filters.HoldB, c.wantHoldB);
  EXPECT_EQ(filters.CurrentBlock[bytes / 2], c.wantPast);
  EXPECT_EQ(filters.CurrentBlock[bytes / 2 + 1], c.wantPast);
}

// At 70000 no sample can be replaced, yet the holds must still move: HoldA ends on the last data
// slot, 200, and HoldB on slot 7.
TEST_P(Filters, LevelFullRangeThresholdStillMovesHolds) {
  Load(Frames({-32768, 32767, 100}, {32767, -32768, 200}));
  filters.CurrentBlock[6] = 1234;  // past the data
  filters.CurrentBlock[7] = -4321;
  filters.LevelThreshold = 70000;
  Level(12);
  EXPECT_EQ(filters.HoldA, 200);
  EXPECT_EQ(filters.HoldB, -4321);
}

// INT_MIN has no positive counterpart in an int, so arithmetic that negates the threshold would
// overflow here. The different holds, 40 and -7, show which of them wrote a slot.
TEST_P(Filters, LevelNonPositiveThresholdLeavesHoldsAndFillsPastSlotsWithHoldB) {
  Load(Frames({10, -20}, {5, 6}));
  filters.CurrentBlock[4] = 99;
  filters.CurrentBlock[5] = 98;
  filters.HoldA = 40;
  filters.HoldB = -7;
  filters.LevelThreshold = INT_MIN;
  Level(8);
  EXPECT_EQ(Left(filters.CurrentBlock, 2), (Slots{40, 40}));
  EXPECT_EQ(Right(filters.CurrentBlock, 2), (Slots{40, 40}));
  EXPECT_EQ(filters.CurrentBlock[4], -7);
  EXPECT_EQ(filters.CurrentBlock[5], -7);
  EXPECT_EQ(filters.HoldA, 40);
  EXPECT_EQ(filters.HoldB, -7);
}

TEST_P(Filters, LevelCoverageBySize) {
  // A threshold that passes everything makes each hold end on the last
  // slot it stepped.
  struct Row {
    int32_t bytes;
    int16_t wantHoldA, wantHoldB;
  };
  // Slot i holds 10 + i, so a hold's final value names its last slot. For 5 bytes the data rounds
  // up to slots 0 to 2: HoldA ends on 12, and HoldB on slot 4 with 14. For 0 bytes neither moves.
  for (Row r : {Row{0, -1, -2}, Row{2, 10, 12}, Row{5, 12, 14}, Row{8, 13, 15}}) {
    SCOPED_TRACE(r.bytes);
    filters.Reset();
    for (int i = 0; i < 20; ++i) filters.CurrentBlock[i] = int16_t(10 + i);
    filters.HoldA = -1;
    filters.HoldB = -2;
    filters.LevelThreshold = 65535;
    Level(r.bytes);
    EXPECT_EQ(filters.HoldA, r.wantHoldA);
    EXPECT_EQ(filters.HoldB, r.wantHoldB);
  }
}

TEST_P(Filters, LevelOddByteCountStepsTheHalfFilledSlot) {
  Load({0, 0, 1000});
  filters.LevelThreshold = 100;
  Level(5);  // slot 2 holds one byte of the block
  EXPECT_EQ(filters.CurrentBlock[2], 0);
}

// ---- Smart filter ----------------------------------------------------------

struct SmartCase {
  const char* name;
  int32_t threshold;
  Slots left;
  Slots wantLeft;
};

void PrintTo(const SmartCase& c, std::ostream* os) { *os << c.name; }

// A sample is replaced only when it is further than the threshold from its prediction and from
// both near neighbours in its channel. The lone 900 becomes (4 * 120 + 4 * 130 - 110 - 140) / 6 =
// 125; a 400 in its place is only 275 away and stays. In BlockEndsReadZeros the first sample
// becomes (0 + 400 - 0 - 120) / 6 = 46, and the second is predicted from that 46, not from the 80:
// (184 + 480 - 0 - 140) / 6 = 87.
const SmartCase kSmartCases[] = {
    {"LoneSpikeTakesPrediction",
     500,
     {100, 110, 120, 900, 130, 140, 150, 160},
     {100, 110, 120, 125, 130, 140, 150, 160}},
    {"SpikeWithinThresholdOfPredictionStays",
     500,
     {100, 110, 120, 400, 130, 140, 150, 160},
     {100, 110, 120, 400, 130, 140, 150, 160}},
    {"StepPasses", 500, {0, 0, 0, 0, 800, 800, 800, 800}, {0, 0, 0, 0, 800, 800, 800, 800}},
    {"BlockEndsReadZeros", 10, {80, 100, 120, 140, 160, 180}, {46, 87, 120, 140, 193, 105}},
    // 900 lies exactly 500 from its prediction (0 + 0 + 1200 + 1200) / 6 = 400
    // and further from both near neighbours: only that comparison keeps it.
    {"PredictionExactlyAtThresholdKeepsSample",
     500,
     {-1200, -1200, 0, 900, 0, -1200, -1200},
     {-1200, -1200, 0, 900, 0, -1200, -1200}},
    {"FullRangeThresholdChangesNothing",
     65535,
     {-32768, 32767, -32768, 32767},
     {-32768, 32767, -32768, 32767}},
};

class SmartExamples : public ::testing::TestWithParam<std::tuple<Impl, SmartCase>> {};

INSTANTIATE_TEST_SUITE_P(Table, SmartExamples,
                         ::testing::Combine(::testing::ValuesIn(kImpls),
                                            ::testing::ValuesIn(kSmartCases)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_P(SmartExamples, Output) {
  const auto& [impl, c] = GetParam();
  // The right channel is silent and must stay so: a slot's neighbours lie two and four slots away,
  // in its own channel.
  Load(Frames(c.left, {}));
  filters.SmartThreshold = c.threshold;
  impl.smart(int32_t(c.left.size() * 4));
  EXPECT_EQ(Left(filters.CurrentBlock, c.left.size()), c.wantLeft);
  EXPECT_EQ(Right(filters.CurrentBlock, c.left.size()), Slots(c.left.size(), 0));
}

TEST(SmartStep, Arithmetic) {
  struct Row {
    const char* name;
    int32_t threshold;
    int16_t sample, farBefore, nearBefore, nearAfter, farAfter, want;
  };
  // The first row predicts 200000 / 6 = 33333, which in 16 bits is -32203; the second row's -32000
  // is only 203 from that and stays. In the third, -8 / 6 gives -1, where rounding down would give
  // -2. The comparisons are strict: a gap of 500 keeps 900 at threshold 500 and turns it into 400
  // at 499.
  const Row rows[] = {
      {"PredictionWrapsTo16Bits", 1000, 0, 20000, 30000, 30000, 20000, int16_t(33333 - 65536)},
      {"WithinThresholdOfWrappedPredictionStays", 1000, -32000, 20000, 30000, 30000, 20000, -32000},
      {"DivisionTruncatesTowardZero", 50, 100, 0, -1, -1, 0, -1},
      {"DifferenceEqualToThresholdIsNotActedOn", 100, 100, 0, 0, 0, 0, 100},
      {"PredictionExactlyAtThresholdKeepsSample", 500, 900, -1200, 0, 0, -1200, 900},
      {"PredictionJustBeyondThresholdIsTaken", 499, 900, -1200, 0, 0, -1200, 400},
      {"NearBeforeWithinThresholdKeepsSample", 100, 500, 0, 450, 0, 0, 500},
      {"NearAfterWithinThresholdKeepsSample", 100, 500, 0, 0, 450, 0, 500},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // SmartStep writes the result through its first argument as well as returning it, so it gets a
    // copy and both are checked.
    int16_t s = r.sample;
    EXPECT_EQ(SmartStep(s, r.farBefore, r.nearBefore, r.nearAfter, r.farAfter, r.threshold),
              r.want);
    EXPECT_EQ(s, r.want);
  }
}

TEST(NeighbourSample, BeforeTheBlockReadsZeroAfterReadsTheBuffer) {
  filters.Reset();
  filters.CurrentBlock[0] = 7;
  filters.CurrentBlock[30005] = 9;
  EXPECT_EQ(NeighbourSample(filters.CurrentBlock, 1, -2), 0);
  EXPECT_EQ(NeighbourSample(filters.CurrentBlock, 3, -4), 0);
  EXPECT_EQ(NeighbourSample(filters.CurrentBlock, 2, -2), 7);
  EXPECT_EQ(NeighbourSample(filters.CurrentBlock, 30001, 4), 9);
}

TEST_P(Filters, SmartZeroBytesExaminesNothing) {
  Load(Frames({900, 0, 900}, {}));
  // At -1 even a gap of 0 is over the threshold, so an examined slot would take its prediction:
  // slot 0 would become -900 / 6 = -150.
  filters.SmartThreshold = -1;
  Smart(0);
  EXPECT_EQ(Left(filters.CurrentBlock, 3), (Slots{900, 0, 900}));
}

// The flag is up before the call, yet the first iteration still runs and turns the 900 in frame 1
// into (400 + 480 - 0 - 130) / 6 = 125. The spike in frame 4 comes later and stays.
TEST_P(Filters, SmartAfterStopExaminesOnlyTheFirstIteration) {
  Load(Frames({100, 900, 120, 130, 900, 150}, {}));
  filters.SmartThreshold = 500;
  filters.StopRequested = true;
  Smart(24);
  // The state is shared by all the tests here, so the flag is not left up for the next one.
  filters.StopRequested = false;
  EXPECT_EQ(Left(filters.CurrentBlock, 6), (Slots{100, 125, 120, 130, 900, 150}));
}

TEST_P(Filters, SmartNegativeThresholdReplacesEveryExaminedSlotPastDataIncluded) {
  Load(Frames({100, 200, 300}, {50, 60, 70}));
  filters.CurrentBlock[6] = 1000;
  filters.CurrentBlock[7] = 1000;
  filters.SmartThreshold = -1;
  Smart(12);
  // Each slot, in the order examined, takes the prediction from the two
  // filtered slots before it and the two untouched ones after it.
  SampleBuffer want{};
  std::copy_n(Frames({100, 200, 300}, {50, 60, 70}).begin(), 6, want.begin());
  want[6] = want[7] = 1000;
  filters.SmartThreshold = -1;
  // Within a channel the order matters, since a prediction uses the results two and four slots
  // back: slot 0 becomes (800 - 300) / 6 = 83, and slot 2 then (4 * 83 + 1200 - 0 - 1000) / 6 =
  // 88, with the 1000 taken from past the data.
  for (int i : {0, 2, 1, 3, 4, 5, 6, 7}) {
    const int16_t fb = i >= 4 ? want[i - 4] : 0, nb = i >= 2 ? want[i - 2] : 0;
    want[i] = int16_t((4 * nb + 4 * want[i + 2] - fb - want[i + 4]) / 6);
  }
  // Slots 8 and 9 serve as neighbours of 6 and 7 but must not change themselves.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(filters.CurrentBlock[i], want[i]) << "slot " << i;
}

TEST_P(Filters, SmartOneSlotExaminesSlotsZeroAndTwo) {
  Load({0, 1000, 5000});
  // Slot 0 is predicted as 20000 / 6 = 3333 but equals the 0 read before the block, so it stays.
  // The fast version must return 0 here, as slot 2 lies past the 2 bytes of data.
  filters.SmartThreshold = 10;
  Smart(2);
  // Slot 2 is a lone spike among zeros; slot 1 would be one too, but only
  // slots 0 and 2 are examined.
  EXPECT_EQ(filters.CurrentBlock[0], 0);
  EXPECT_EQ(filters.CurrentBlock[1], 1000);
  EXPECT_EQ(filters.CurrentBlock[2], 0);
}

}  // namespace
