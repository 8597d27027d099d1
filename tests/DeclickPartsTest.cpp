// Declick's parts on small fixtures, their numbers pinned: the vector paths
// against the plain one, the repair order, the repair model fitted around
// the clicks, the two-channel model, the repair of one click with its tail
// search and its move limit, the averaging with the two-channel repair, and
// one excerpt's analysis. The pinned values were computed once from this
// code; a change in any of them is a change in Declick's arithmetic.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DeclickExcerpt.h"
#include "DeclickInterpolator.h"
#include "DeclickModel.h"
#include "DeclickPulse.h"
#include "DeclickRepair.h"

using namespace sonarel;
using namespace sonarel::declick;

namespace {

// Three tones and a little noise, rounded to 16-bit values. Uniform noise
// from the generator's own integers, so the fixture is the same everywhere.
std::vector<float> Tones(int n, unsigned seed, double phase = 0) {
  std::mt19937 rng(seed);
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) {
    const double t = i;
    const double v = 3000 * std::sin(0.013 * t + phase) + 2000 * std::sin(0.071 * t + 1 + phase) +
                     800 * std::sin(0.23 * t + 2 * phase) + (int(rng() % 61) - 30);
    x[i] = float(std::lrint(v));
  }
  return x;
}

// A ringing click of `width` samples from `at`, rounded like the samples.
void AddClick(std::vector<float>& x, int at, int width, double height) {
  for (int i = 0; i < width; ++i)
    x[at + i] =
        float(std::lrint(x[at + i] + height * std::exp(-3.0 * i / width) * std::cos(0.9 * i)));
}

// A rough burst of `width` samples from `at`: flagged over its whole width.
void AddBurst(std::vector<float>& x, int at, int width, double height) {
  for (int i = 0; i < width; ++i)
    x[at + i] = float(std::lrint(x[at + i] + height * ((i * 7919 % 13) - 6) / 6.0));
}

double ErrorEnergy(const std::vector<float>& x, const std::vector<float>& clean, int from, int to) {
  double s = 0;
  for (int i = from; i < to; ++i) s += double(x[i] - clean[i]) * (x[i] - clean[i]);
  return s;
}

std::vector<float> Forward(const std::vector<float>& x, const ArModel& m) {
  std::vector<float> f(x.size());
  PredictionErrors(x.data(), int(x.size()), m, f.data(), nullptr, SimdPath::Portable);
  return f;
}

bool SameBits(const void* a, const void* b, size_t bytes) { return std::memcmp(a, b, bytes) == 0; }

bool HasAvx2() {
#if defined(__x86_64__)
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

// Prints a pinned value the way the tables hold it, for a value that changed.
std::string Exact(double v) {
  char s[40];
  std::snprintf(s, sizeof s, "%.17g", v);
  return s;
}

TEST(DeclickParts, EveryVectorPathGivesThePlainPathsBits) {
  std::vector<SimdPath> paths = {SimdPath::Sse2};
  if (HasAvx2()) paths.push_back(SimdPath::Avx2);
  struct Case {
    int n, order;
    bool skip;
  };
  // Lengths around the lanes (8), the folds (512) and the four-lag blocks.
  const Case cases[] = {{20, 24, false},  {31, 3, false},     {100, 24, true},  {515, 5, false},
                        {1024, 24, true}, {1543, 100, false}, {5632, 24, true}, {3001, 250, true}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.n) + " samples, order " + std::to_string(c.order);
    std::vector<float> x = Tones(c.n, 3);
    if (c.n > 60) AddClick(x, c.n / 2, 12, 9000);
    std::vector<uint8_t> skip(c.n, 0);
    for (int i = c.n / 2; i < c.n / 2 + 12 && i < c.n; ++i) skip[i] = 1;
    const uint8_t* mask = c.skip ? skip.data() : nullptr;
    const ArModel plain = FitAr(x.data(), c.n, c.order, mask, SimdPath::Portable);
    std::vector<float> f0(c.n), b0(c.n);
    PredictionErrors(x.data(), c.n, plain, f0.data(), b0.data(), SimdPath::Portable);
    const double e0 = ResidualEnergy(x.data(), c.n, plain, 0, c.n, nullptr, SimdPath::Portable);
    const double e0Part =
        ResidualEnergy(x.data(), c.n, plain, c.n / 3, c.n / 3 + 37, f0.data(), SimdPath::Portable);
    for (SimdPath p : paths) {
      const std::string at = name + " on " + SimdPathName(p);
      const ArModel m = FitAr(x.data(), c.n, c.order, mask, p);
      EXPECT_TRUE(SameBits(m.a.data(), plain.a.data(), plain.a.size() * sizeof(float)))
          << "FitAr, " << at;
      EXPECT_TRUE(SameBits(&m.variance, &plain.variance, sizeof(double)))
          << "FitAr's variance, " << at;
      std::vector<float> f(c.n), b(c.n);
      PredictionErrors(x.data(), c.n, plain, f.data(), b.data(), p);
      EXPECT_TRUE(SameBits(f.data(), f0.data(), c.n * sizeof(float))) << "forward errors, " << at;
      EXPECT_TRUE(SameBits(b.data(), b0.data(), c.n * sizeof(float))) << "backward errors, " << at;
      const double e = ResidualEnergy(x.data(), c.n, plain, 0, c.n, nullptr, p);
      const double ePart =
          ResidualEnergy(x.data(), c.n, plain, c.n / 3, c.n / 3 + 37, f0.data(), p);
      EXPECT_TRUE(SameBits(&e, &e0, sizeof e)) << "ResidualEnergy, " << at;
      EXPECT_TRUE(SameBits(&ePart, &e0Part, sizeof e)) << "ResidualEnergy with an offset, " << at;
    }
    // A gap search grown over a quarter of the samples: its errors before,
    // each step's change and what it explains.
    if (c.n > 4 * c.order + 8) {
      const int begin = c.n / 2 - 3, last = std::min(c.n - c.order, begin + c.n / 4);
      GapSearch plainSearch(x.data(), c.n, plain, begin, last, nullptr, SimdPath::Portable);
      for (SimdPath p : paths) {
        GapSearch search(x.data(), c.n, plain, begin, last, nullptr, p);
        bool same = true;
        for (int e = begin + 1; e <= last; ++e) {
          const bool grew = search.Grow(e), plainGrew = plainSearch.Grow(e);
          const double energy = search.Energy(), plainEnergy = plainSearch.Energy();
          same = same && grew == plainGrew && SameBits(&energy, &plainEnergy, sizeof energy) &&
                 search.Change() == plainSearch.Change();
          if (!grew) break;
        }
        const double before = search.Before(last + c.order),
                     plainBefore = plainSearch.Before(last + c.order);
        EXPECT_TRUE(same && SameBits(&before, &plainBefore, sizeof before))
            << "GapSearch, " << name << " on " << SimdPathName(p);
        plainSearch = GapSearch(x.data(), c.n, plain, begin, last, nullptr, SimdPath::Portable);
      }
    }
    // Every fourth forward error, from each phase, as PredictionErrors has it.
    std::vector<SimdPath> all = paths;
    all.push_back(SimdPath::Portable);
    for (SimdPath p : all) {
      FourPhases phases;
      phases.Set(x.data(), c.n, p);
      for (int from = c.order; from < c.order + 4; ++from) {
        const int count = (c.n - from + 3) / 4;
        if (count <= 0) continue;
        std::vector<float> fourth(count), expected(count);
        EveryFourthError(phases, from, count, plain, fourth.data(), p);
        for (int j = 0; j < count; ++j) expected[j] = f0[from + 4 * j];
        EXPECT_TRUE(SameBits(fourth.data(), expected.data(), count * sizeof(float)))
            << "every fourth error from " << from << ", " << name << " on " << SimdPathName(p);
      }
    }
  }
}

TEST(DeclickParts, ARunOfWindowsFitsAsEachWindowAlone) {
  std::vector<SimdPath> paths = {SimdPath::Portable, SimdPath::Sse2};
  if (HasAvx2()) paths.push_back(SimdPath::Avx2);
  struct Case {
    int count, step, n, order;
  };
  // Windows of two 512-sample blocks (whose shared blocks are summed once)
  // at orders around the four-lag groups, and a run of any other shape.
  const Case cases[] = {{1, 512, 1024, 24},  {5, 512, 1024, 24}, {3, 512, 1024, 7},
                        {4, 512, 1024, 250}, {2, 512, 1024, 1},  {3, 300, 700, 24}};
  for (const Case& c : cases) {
    const int total = (c.count - 1) * c.step + c.n;
    std::vector<float> x = Tones(total, 5);
    AddClick(x, total / 3, 9, 12000);
    std::vector<double> sums(size_t(c.count) * (c.order + 1));
    for (SimdPath p : paths) {
      AutocorrelationRun(x.data(), c.count, c.step, c.n, c.order, sums.data(), p);
      for (int j = 0; j < c.count; ++j) {
        const ArModel alone =
            FitAr(x.data() + size_t(j) * c.step, c.n, c.order, nullptr, SimdPath::Portable, 1.0);
        const ArModel run =
            FitArFromSums(sums.data() + size_t(j) * (c.order + 1), c.n, c.order, p, 1.0);
        EXPECT_TRUE(SameBits(run.a.data(), alone.a.data(), alone.a.size() * sizeof(float)) &&
                    SameBits(&run.variance, &alone.variance, sizeof(double)))
            << "window " << j << " of " << c.count << ", step " << c.step << ", order " << c.order
            << " on " << SimdPathName(p);
      }
    }
  }
}

TEST(DeclickParts, AWideGapGetsALongerRepairModel) {
  const std::pair<int, int> widthToOrder[] = {{1, 100},  {20, 100}, {21, 150}, {30, 150},
                                              {31, 200}, {40, 200}, {41, 250}, {50, 250},
                                              {60, 250}, {96, 250}};
  for (const auto& [width, order] : widthToOrder)
    EXPECT_EQ(RepairOrderFor(width), order) << width << " samples";
}

TEST(DeclickParts, TheRepairModelIsFittedAroundTheClicks) {
  std::vector<float> x = Tones(2000, 11);
  AddClick(x, 600, 20, 12000);
  AddClick(x, 1400, 10, -9000);
  const ArModel m = FitAround(x.data(), 2000, 8, {{599, 621}, {1399, 1411}}, SimdPath::Portable);
  ASSERT_EQ(m.Order(), 8);
  EXPECT_EQ(m.a[0], 1.3223321437835693f) << "a[0] = " << Exact(m.a[0]);
  EXPECT_EQ(m.a[7], 0.11604084074497223f) << "a[7] = " << Exact(m.a[7]);
  EXPECT_EQ(m.variance, 18646.16123952009) << "variance = " << Exact(m.variance);
}

TEST(DeclickParts, TheTwoChannelModelIsPinned) {
  // Near the end of the samples: the rows stop kJointReach before it, where
  // the other channel's samples run out. The buffers go on past n with
  // values no row may read.
  const int n = 300, p = 4;
  std::vector<float> x = Tones(n + kJointReach + 4, 5), o = Tones(n + kJointReach + 4, 6, 0.4);
  for (int i = 0; i < n; ++i) x[i] = float(std::lrint(0.6 * o[i] + 0.3 * x[i]));
  for (int i = n; i < int(x.size()); ++i) x[i] = o[i] = 30000;
  const ClickRegion span{250, 262};
  AddClick(x, span.begin, 12, 8000);
  std::vector<uint8_t> skip(x.size(), 0);
  for (int i = span.begin; i < span.end; ++i) skip[i] = 1;
  ArModel m;
  std::vector<float> offset;
  ASSERT_TRUE(FitJoint(x.data(), o.data(), n, skip.data(), span, p, m, offset));
  ASSERT_EQ(m.Order(), p);
  ASSERT_EQ(int(offset.size()), n);
  const double want[] = {0.53097885847091675, 0.32455170154571533, 0.1520654559135437,
                         -0.0059734974056482315};
  for (int k = 0; k < p; ++k)
    EXPECT_EQ(m.a[k], float(want[k])) << "a[" << k << "] = " << Exact(m.a[k]);
  EXPECT_EQ(m.variance, 43.277339065991917) << "variance = " << Exact(m.variance);
  const std::pair<int, double> offsets[] = {{0, 0},
                                            {7, 0},
                                            {8, -128.32887268066406},
                                            {150, -128.35447692871094},
                                            {291, -312.73446655273438},
                                            {292, 0},
                                            {299, 0}};
  for (const auto& [t, v] : offsets)
    EXPECT_EQ(offset[t], float(v)) << "offset[" << t << "] = " << Exact(offset[t]);
  // Too few rows left for so many unknowns.
  EXPECT_FALSE(FitJoint(x.data(), o.data(), 120, skip.data(), {60, 70}, 20, m, offset));
}

struct ClickCase {
  const char* name;
  int width;         // of the ringing click added at kAt; 0: none
  ClickRegion span;  // what the detector found, from kAt
  bool clip;         // a full-scale sample in the span
  bool repaired;
  int end;        // one past the last sample changed, from kAt
  double error;   // squared error against the clean samples after the repair
  int least = 0;  // the end another channel's repair reached, from kAt; 0: none
};

constexpr int kN = 2000, kAt = 1000, kOrder = 32;

TEST(DeclickParts, RepairClickIsPinned) {
  const ClickCase cases[] = {
      {"a short click, repaired within its span", 3, {-1, 4}, false, true, 4, 1502.2884976454079},
      {"a ringing click found short, its tail found by the search",
       30,
       {-1, 6},
       false,
       true,
       30,
       52975.975300491089},
      {"a click found to its end, not lengthened",
       16,
       {-1, 16},
       false,
       true,
       16,
       22353.623223090544},
      {"a click found to its end, lengthened to where another channel's repair ended",
       16,
       {-1, 16},
       false,
       true,
       20,
       7983.5189348738641,
       20},
      {"clean music, left", 0, {0, 6}, false, false, 0, 0},
      {"a clipped sample in the span, left", 3, {-1, 4}, true, false, 0, 0},
  };
  const DeclickTuning tuning = DeclickTuningFor(kDeclickDefaultStrength);
  const std::vector<float> clean = Tones(kN, 7);
  const ArModel model = FitAr(clean.data(), kN, kOrder, nullptr, SimdPath::Portable);
  for (const ClickCase& c : cases) {
    std::vector<float> x = clean;
    if (c.width) AddClick(x, kAt, c.width, 9000);
    if (c.clip) x[kAt + 1] = 32767;
    const std::vector<float> clicked = x;
    const std::vector<float> forward = Forward(x, model);
    const ClickRegion span{kAt + c.span.begin, kAt + c.span.end};
    int reached = -1;
    const bool repaired =
        RepairClick(x, kN, model, forward.data(), span, tuning, nullptr, SimdPath::Portable, {}, 0,
                    c.least ? kAt + c.least : 0, &reached);
    EXPECT_EQ(repaired, c.repaired) << c.name;
    if (repaired) {
      EXPECT_EQ(reached, kAt + c.end) << c.name << ": the end it reports";
    }
    int end = 0;
    for (int i = 0; i < kN; ++i)
      if (x[i] != clicked[i]) {
        EXPECT_GE(i, span.begin) << c.name;
        end = i + 1 - kAt;
      }
    EXPECT_EQ(end, c.end) << c.name << ": the repair's end";
    if (c.repaired) {
      const double error = ErrorEnergy(x, clean, kAt - 4, kAt + kTailReach + 8);
      EXPECT_EQ(error, c.error) << c.name << ": error " << Exact(error);
    }
  }
}

TEST(DeclickParts, AClickFlaggedOnlyAtItsOnsetIsJudgedWithItsTail) {
  // A step that decays smoothly, as a struck stylus's slow return: the
  // model predicts the decay, so only the onset is flagged, and the onset
  // alone explains little of the errors. With its tail it is a click, unless
  // the tail would have to run into the next click.
  const DeclickTuning tuning = DeclickTuningFor(kDeclickDefaultStrength);
  const std::vector<float> clean = Tones(kN, 3);
  const ArModel model = FitAr(clean.data(), kN, kOrder, nullptr, SimdPath::Portable);
  std::vector<float> x = clean;
  for (int i = 0; i < 40; ++i)
    x[kAt + i] = float(std::lrint(x[kAt + i] + 6000 * std::exp(-i / 8.0)));
  const std::vector<float> clicked = x;
  const std::vector<float> forward = Forward(x, model);
  const ClickRegion onset{kAt - 1, kAt + 1};
  const DeclickScale scale;
  EXPECT_FALSE(Plausible(x, kN, model, onset, tuning, SimdPath::Portable));
  EXPECT_TRUE(Plausible(x, kN, model, onset, tuning, SimdPath::Portable, &scale));
  EXPECT_EQ(x, clicked) << "Plausible leaves the samples";
  struct Case {
    const char* name;
    int until;  // from kAt
    bool repaired;
  } cases[] = {{"nothing after it", kN, true}, {"the next click 10 samples on", 10, false}};
  for (const Case& c : cases) {
    x = clicked;
    const int until = c.until == kN ? kN : kAt + c.until;
    EXPECT_EQ(Plausible(x, kN, model, onset, tuning, SimdPath::Portable, &scale, until), c.repaired)
        << c.name;
    EXPECT_EQ(RepairClick(x, kN, model, forward.data(), onset, tuning, nullptr, SimdPath::Portable,
                          scale, 0, 0, nullptr, until),
              c.repaired)
        << c.name;
    const double before = ErrorEnergy(clicked, clean, kAt - 8, kAt + 48);
    const double after = ErrorEnergy(x, clean, kAt - 8, kAt + 48);
    if (c.repaired)
      EXPECT_LT(after, before / 9) << c.name;
    else
      EXPECT_EQ(x, clicked) << c.name;
  }
}

TEST(DeclickParts, TheTailSearchSolvesEachGapAsInterpolateArDoes) {
  // Every gap the search grows through, with and without an offset: the
  // same samples as InterpolateAr's and the same errors, up to rounding.
  const std::vector<float> clean = Tones(kN, 5);
  const ArModel model = FitAr(clean.data(), kN, kOrder, nullptr, SimdPath::Portable);
  std::vector<float> x = clean;
  AddClick(x, kAt, 6, 8000);
  std::vector<float> offset(kN);
  for (int i = 0; i < kN; ++i) offset[i] = float(40 * std::sin(0.05 * i));
  const int begin = kAt - 1, last = kAt + 48;
  for (const float* off :
       {static_cast<const float*>(nullptr), static_cast<const float*>(offset.data())}) {
    GapSearch search(x.data(), kN, model, begin, last, off, SimdPath::Portable);
    const double all =
        ResidualEnergy(x.data(), kN, model, begin, last + kOrder, off, SimdPath::Portable);
    for (int end = begin + 1; end <= last; ++end) {
      ASSERT_TRUE(search.Grow(end)) << end;
      std::vector<float> solved = x;
      const Interpolation fit =
          InterpolateAr(solved.data(), kN, model, {{begin, end}}, off, SimdPath::Portable);
      ASSERT_TRUE(fit.solved);
      for (int i = begin; i < end; ++i)
        ASSERT_NEAR(solved[i], x[i] + search.Change()[i - begin], 0.01) << end << " " << i;
      EXPECT_NEAR(search.Before(end + kOrder), fit.errorBefore, 1e-9 * fit.errorBefore);
      EXPECT_NEAR(search.Before(end + kOrder) - search.Explained(), fit.errorAfter,
                  1e-6 * fit.errorBefore);
      const double after =
          ResidualEnergy(solved.data(), kN, model, begin, last + kOrder, off, SimdPath::Portable);
      EXPECT_NEAR(search.Energy(), after, 1e-6 * all) << end;
    }
    EXPECT_FALSE(search.Grow(last + 1)) << "past the last end";
  }
}

TEST(DeclickParts, ARepairMayMoveASampleExactlyTheAllowedMost) {
  // The evidence is the largest |forward error| around the click; set it to
  // exactly half the interpolation's largest move, then just under.
  const DeclickTuning tuning = DeclickTuningFor(kDeclickDefaultStrength);
  const std::vector<float> clean = Tones(kN, 7);
  const ArModel model = FitAr(clean.data(), kN, kOrder, nullptr, SimdPath::Portable);
  std::vector<float> x = clean;
  AddClick(x, kAt, 3, 9000);
  const ClickRegion span{kAt - 1, kAt + 4};
  // The move as RepairClick's search finds it, which InterpolateAr's
  // solution matches up to rounding.
  GapSearch search(x.data(), kN, model, span.begin, span.end, nullptr, SimdPath::Portable);
  ASSERT_TRUE(search.Grow(span.end));
  const float most = search.Moved();
  std::vector<float> solved = x;
  ASSERT_TRUE(InterpolateAr(solved.data(), kN, model, {span}, nullptr, SimdPath::Portable).solved);
  for (int i = span.begin; i < span.end; ++i)
    EXPECT_NEAR(solved[i], float(x[i] + search.Change()[i - span.begin]), 0.01f) << i;
  std::vector<float> forward(kN, 0.0f);
  forward[kAt] = most / kMaxMove;
  ASSERT_EQ(forward[kAt] * kMaxMove, most);
  std::vector<float> y = x;
  EXPECT_TRUE(RepairClick(y, kN, model, forward.data(), span, tuning, nullptr, SimdPath::Portable))
      << "a move of exactly kMaxMove times the evidence is allowed";
  forward[kAt] = std::nextafter(most / kMaxMove, 0.0f);
  y = x;
  EXPECT_FALSE(RepairClick(y, kN, model, forward.data(), span, tuning, nullptr, SimdPath::Portable))
      << "a move just over kMaxMove times the evidence is not";
  EXPECT_EQ(y, x);
}

// Two channels that share their music, a click on the first only.
struct SharedPair {
  std::vector<float> x, other, clean;
};
SharedPair Shared(int n, int at, int width) {
  SharedPair s;
  s.other = Tones(n, 9, 0.7);
  const std::vector<float> own = Tones(n, 10, 2.1);
  s.clean.resize(n);
  for (int i = 0; i < n; ++i) s.clean[i] = float(std::lrint(0.7 * s.other[i] + 0.2 * own[i]));
  s.x = s.clean;
  AddClick(s.x, at, width, 7000);
  return s;
}

TEST(DeclickParts, AOneChannelRepairIsAveragedWithTheTwoChannelOne) {
  const int n = 2400, at = 1200;
  const DeclickTuning tuning = DeclickTuningFor(kDeclickDefaultStrength);
  SharedPair s = Shared(n, at, 10);
  const ClickRegion span{at - 1, at + 10};
  std::vector<uint8_t> skip(n, 0);
  for (int i = span.begin; i < span.end; ++i) skip[i] = 1;
  const ArModel own = FitAr(s.x.data(), n, kRepairOrder, skip.data(), SimdPath::Portable);
  const std::vector<float> forward = Forward(s.x, own);
  std::vector<float> unrepaired = s.x;
  ASSERT_TRUE(RepairClick(s.x, n, own, forward.data(), span, tuning, nullptr, SimdPath::Portable));
  const double ownError = ErrorEnergy(s.x, s.clean, span.begin, span.end + kTailReach);
  ArModel joint;
  std::vector<float> offset;
  ASSERT_TRUE(
      FitJoint(s.x.data(), s.other.data(), n, skip.data(), span, kRepairOrder, joint, offset));
  EXPECT_LT(joint.variance, own.variance);
  EXPECT_TRUE(AverageJointRepair(s.x, unrepaired, n, joint, offset.data(), forward.data(), span,
                                 tuning, SimdPath::Portable));
  const double jointError = ErrorEnergy(unrepaired, s.clean, span.begin, span.end + kTailReach);
  const double averaged = ErrorEnergy(s.x, s.clean, span.begin, span.end + kTailReach);
  EXPECT_EQ(ownError, 4265.6760219931602) << "own model's repair: " << Exact(ownError);
  EXPECT_EQ(jointError, 126.65189743041992) << "two-channel model's repair: " << Exact(jointError);
  EXPECT_EQ(averaged, 1159.3761386871338) << "their mean: " << Exact(averaged);
}

struct ExcerptCase {
  const char* name;
  int at, width;  // the click; width 0: none
  bool left, right;
  bool burst;          // a rough burst instead of a ringing click
  int64_t changed[2];  // samples changed on each channel
  int64_t error;       // squared error of both channels against the clean samples
};

TEST(DeclickParts, AnExcerptsRepairsArePinned) {
  constexpr int n = 1600;
  const ExcerptCase cases[] = {
      {"no click: nothing changes", 0, 0, false, false, false, {0, 0}, 0},
      {"a click on the left only: the music kept under it, less its pulse",
       800,
       8,
       true,
       false,
       false,
       {8, 0},
       789},
      {"a click on both channels, found and repaired on both",
       800,
       8,
       true,
       true,
       false,
       {8, 8},
       2553},
      {"a ringing click on the left only, found short, its pulse to its end",
       700,
       36,
       true,
       false,
       false,
       {36, 0},
       1958},
      {"a wide burst on the left only: the longer model",
       700,
       36,
       true,
       false,
       true,
       {38, 0},
       1973},
      {"a click on the right only, near the excerpt's end",
       n - 170,
       6,
       false,
       true,
       false,
       {0, 7},
       6812},
      {"a click on the left only, near the excerpt's start",
       130,
       6,
       true,
       false,
       false,
       {7, 0},
       143},
  };
  const DeclickTuning tuning = DeclickTuningFor(kDeclickDefaultStrength);
  ExcerptWorkspace w;
  for (const ExcerptCase& c : cases) {
    SharedPair s = Shared(n, 0, 0);
    std::vector<float> clean[2] = {s.clean, s.other}, ch[2] = {s.clean, s.other};
    if (c.left) (c.burst ? AddBurst : AddClick)(ch[0], c.at, c.width, 7000);
    if (c.right) (c.burst ? AddBurst : AddClick)(ch[1], c.at, c.width, 5600);
    std::vector<float> frames(2 * n);
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 2; ++k) frames[2 * i + k] = int16_t(ch[k][i]);
    SegmentRepairs out;
    RepairExcerpt(frames.data(), 2, n, 0, n, 5000, tuning, DeclickScale{}, SimdPath::Portable, w,
                  out);
    int64_t changed[2] = {0, 0};
    for (const SampleChange& sc : out.changes) {
      const int64_t i = sc.sample - 2 * 5000;
      ++changed[i % 2];
      frames[i] = sc.value;
    }
    int64_t error = 0;
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < 2; ++k)
        error +=
            int64_t(frames[2 * i + k] - clean[k][i]) * int64_t(frames[2 * i + k] - clean[k][i]);
    EXPECT_EQ(changed[0], c.changed[0]) << c.name << ": left";
    EXPECT_EQ(changed[1], c.changed[1]) << c.name << ": right";
    EXPECT_EQ(error, c.error) << c.name << ": error";
    EXPECT_EQ(out.clickFrames,
              c.width ? std::vector<int64_t>{5000 + c.at - 1} : std::vector<int64_t>{})
        << c.name;
  }
}

}  // namespace

namespace {

// A smooth click of `width` samples from `at`: a raised cosine, or a
// gaussian cut off at its width, rounded like the samples.
void AddBump(std::vector<float>& x, int at, int width, double height, bool gaussian) {
  for (int i = 0; i < width; ++i) {
    const double t = i;
    const double w = gaussian
                         ? std::exp(-0.5 * std::pow((t - (width - 1) / 2.0) / (width / 6.0), 2))
                         : 0.5 - 0.5 * std::cos(2 * M_PI * (t + 1) / (width + 1));
    x[at + i] = float(std::lrint(x[at + i] + height * w));
  }
}

// Tones over a low rumble: noise the music's own model cannot predict,
// strongest at the low frequencies a smooth click lives in.
std::vector<float> Rumble(int n, unsigned seed) {
  std::vector<float> x = Tones(n, seed);
  std::mt19937 rng(seed);
  double y = 0;
  for (float& v : x) {
    y = 0.97 * y + (int(rng() % 241) - 120);
    v = float(std::lrint(v + y));
  }
  return x;
}

}  // namespace

TEST(DeclickParts, ASmoothClickIsFoundAndRepairedOverItsExtent) {
  // One channel, so only its own evidence counts. Height 0: the clean
  // fixture, left exactly as it was.
  struct Case {
    int width;
    double height;
    bool gaussian;
  };
  const Case cases[] = {{0, 0, false},    {6, 6000, false},  {6, -9000, true},  {12, 4000, false},
                        {12, 8000, true}, {24, 6000, false}, {24, -7000, true}, {32, 9000, false},
                        {40, 9000, true}, {48, 8000, false}};
  const int n = 6000, at = 3011;
  const std::vector<float> clean = Rumble(n, 21);
  const DeclickTuning tuning = DeclickTuningFor(kDeclickDefaultStrength);
  ExcerptWorkspace w;
  for (const Case& c : cases) {
    const std::string name = "width " + std::to_string(c.width) + " height " +
                             std::to_string(int(c.height)) + (c.gaussian ? " gaussian" : "");
    std::vector<float> x = clean;
    if (c.width) AddBump(x, at, c.width, c.height, c.gaussian);
    SegmentRepairs out;
    RepairExcerpt(x.data(), 1, n, 0, n, 0, tuning, DeclickScale{}, SimdPath::Portable, w, out);
    if (!c.width) {
      EXPECT_TRUE(out.changes.empty()) << name;
      continue;
    }
    if (out.changes.empty()) {
      ADD_FAILURE() << name << ": not repaired";
      continue;
    }
    const int64_t first = out.changes.front().sample, last = out.changes.back().sample;
    // Over its true extent: not a frame late at its start, and ending where
    // it ends (a raised cosine's first and last few samples are a few
    // hundredths of its height, lost in the music).
    EXPECT_GE(first, at - 3) << name;
    EXPECT_LE(first, at + c.width / 8) << name;
    EXPECT_GE(last, at + c.width - 1 - c.width / 8) << name;
    EXPECT_LE(last, at + c.width + 3) << name;
    std::vector<float> repaired = x;
    for (const SampleChange& sc : out.changes) repaired[sc.sample] = sc.value;
    EXPECT_LT(ErrorEnergy(repaired, clean, at - 8, at + c.width + 8),
              0.01 * ErrorEnergy(x, clean, at - 8, at + c.width + 8))
        << name;
    EXPECT_EQ(out.clickFrames.size(), 1u) << name;
  }
}

TEST(DeclickParts, AWideRingingClickIsRebuiltAsTheMusicLessItsPulse) {
  // The click's span starts `lead` samples before the pulse (a margin), and
  // the pulse may hold `top` samples at full height before it rings down.
  struct Case {
    const char* name;
    int lead, top;
    bool ringing;
  };
  const Case cases[] = {
      {"a ringing click", 0, 0, true},
      {"a ringing click a sample into its span", 1, 0, true},
      {"a ringing click after a flat top", 0, 6, true},
      {"a rough burst: no pulse", 0, 0, false},
  };
  constexpr int n = 4000, at = 2000, width = 36, reach = width + 8;
  const std::vector<float> clean = Rumble(n, 11);
  for (const Case& c : cases) {
    std::vector<float> y = clean;
    if (!c.ringing) {
      AddBurst(y, at, width, 4000);
    } else {
      for (int i = 0; i < width - c.lead; ++i) {
        const int j = std::max(0, i - c.top);
        y[at + c.lead + i] = float(
            std::lrint(y[at + c.lead + i] + 6000 * std::exp(-3.0 * j / width) * std::cos(0.9 * j)));
      }
    }
    const ArModel model = FitAround(y.data(), n, 100, {{at, at + width}}, SimdPath::Portable);
    std::vector<float> x = y;
    ASSERT_TRUE(
        InterpolateAr(x.data(), n, model, {{at, at + width}}, nullptr, SimdPath::Portable).solved)
        << c.name;
    const std::vector<float> interpolated = x;
    const std::vector<float> unrepaired(y.begin() + at, y.begin() + at + reach);
    EXPECT_EQ(PulseRepair(x, n, model, unrepaired, at, at + reach), c.ringing) << c.name;
    if (c.ringing) {
      EXPECT_LT(ErrorEnergy(x, clean, at - 8, at + reach),
                0.1 * ErrorEnergy(interpolated, clean, at - 8, at + reach))
          << c.name;
    } else {
      EXPECT_EQ(x, interpolated) << c.name;
    }
    // Nothing outside the pulse's reach moves.
    for (int i = 0; i < n; ++i) {
      if (i < at || i >= at + reach) {
        ASSERT_EQ(x[i], interpolated[i]) << c.name << " at " << i;
      }
    }
  }
}
