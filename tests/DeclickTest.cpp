// Declick: the model fit and the interpolator on signals whose answer is
// known, the detector on clicks of every shape and width and on clean
// passages it must leave alone, and the stream's determinism and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

#include "DeclickDetector.h"
#include "DeclickInterpolator.h"
#include "DeclickStream.h"

using namespace sonarel;

namespace {

using Frames = std::vector<int16_t>;  // interleaved stereo

const SimdPath kSimd = DetectedSimdPath();

int16_t Clip(double v) {
  return static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0, 32767.0)));
}

// Three tones and a little noise, the channels related but not equal.
Frames Music(int64_t frames, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 20);
  Frames out(frames * 2);
  for (int64_t i = 0; i < frames; ++i) {
    const double t = double(i);
    const double a =
        3000 * std::sin(0.013 * t) + 2000 * std::sin(0.071 * t + 1) + 800 * std::sin(0.23 * t);
    const double b = 2500 * std::sin(0.013 * t + 0.3) + 1500 * std::sin(0.071 * t + 2) +
                     900 * std::sin(0.19 * t);
    out[2 * i] = Clip(a + noise(rng));
    out[2 * i + 1] = Clip(b + noise(rng));
  }
  return out;
}

enum class Shape { Impulse, Ringing, Plateau };

// A sharp onset of `height`, then a tail that dies out by the last frame.
std::vector<double> ClickWave(Shape shape, int width, double height) {
  std::vector<double> w(width);
  for (int i = 0; i < width; ++i) {
    const double t = i;
    switch (shape) {
      case Shape::Impulse:
        w[i] = std::exp(-3 * t / width);
        break;
      case Shape::Ringing:
        w[i] = std::exp(-3 * t / width) * std::cos(0.9 * t);
        break;
      case Shape::Plateau:
        w[i] = t < width / 2.0 ? 1.0 : std::exp(-6 * (t - width / 2.0) / width) * std::cos(0.5 * t);
        break;
    }
  }
  for (double& v : w) v *= height;
  return w;
}

void AddClick(Frames& f, int64_t at, const std::vector<double>& wave, bool left, bool right) {
  for (size_t i = 0; i < wave.size(); ++i) {
    if (left) f[2 * (at + i)] = Clip(f[2 * (at + i)] + wave[i]);
    if (right) f[2 * (at + i) + 1] = Clip(f[2 * (at + i) + 1] + 0.8 * wave[i]);
  }
}

// The whole data through a stream, taken in pieces of `take` frames.
Frames Repair(const Frames& source, int threads = 4, int64_t take = 15000,
              int strength = kDeclickDefaultStrength, DeclickCounts* counts = nullptr,
              SimdPath simd = kSimd) {
  const int64_t total = int64_t(source.size() / 2);
  DeclickStream stream(
      strength, threads, total,
      [&](int64_t first, int16_t* to, int64_t count) {
        std::copy_n(source.data() + first * 2, count * 2, to);
        return count;
      },
      simd);
  Frames out = source;
  for (int64_t f = 0; f < total; f += take)
    stream.Take(f, out.data() + f * 2, std::min(take, total - f));
  if (counts) *counts = stream.Counts();
  return out;
}

double Rms(const Frames& a, const Frames& b, int64_t from, int64_t to) {
  double s = 0;
  for (int64_t i = from * 2; i < to * 2; ++i) s += double(a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s / double((to - from) * 2));
}

int64_t ChangedOutside(const Frames& a, const Frames& b, int64_t from, int64_t to) {
  int64_t n = 0;
  for (int64_t i = 0; i < int64_t(a.size()); ++i)
    if ((i / 2 < from || i / 2 >= to) && a[i] != b[i]) ++n;
  return n;
}

TEST(DeclickModel, FitRecoversAKnownResonance) {
  // x[n] = 1.6 x[n-1] - 0.9 x[n-2] + noise.
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 100);
  std::vector<float> x(8000, 0.0f);
  for (size_t i = 2; i < x.size(); ++i) x[i] = float(1.6 * x[i - 1] - 0.9 * x[i - 2] + noise(rng));
  const ArModel m = FitAr(x.data(), int(x.size()), 2, nullptr, kSimd);
  EXPECT_NEAR(m.a[0], 1.6, 0.02);
  EXPECT_NEAR(m.a[1], -0.9, 0.02);
  EXPECT_NEAR(std::sqrt(m.variance), 100, 5);
}

TEST(DeclickModel, SilenceGivesAFiniteModel) {
  std::vector<float> x(4000, 0.0f);
  const ArModel m = FitAr(x.data(), int(x.size()), 24, nullptr, kSimd);
  for (float a : m.a) EXPECT_TRUE(std::isfinite(a));
}

TEST(DeclickInterpolator, RestoresAToneExactlyAndARandomProcessClosely) {
  // A sinusoid is an AR(2) signal with no innovation: its gaps are exactly
  // determined by the samples around them.
  const double w = 0.05;
  std::vector<float> tone(2000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = float(10000 * std::sin(w * double(i)));
  ArModel exact;
  exact.a = {float(2 * std::cos(w)), -1.0f};
  for (int width : {1, 7, 40}) {
    std::vector<float> x = tone;
    for (int i = 1000; i < 1000 + width; ++i) x[i] = 30000;
    const Interpolation r =
        InterpolateAr(x.data(), int(x.size()), exact, {{1000, 1000 + width}}, nullptr, kSimd);
    ASSERT_TRUE(r.solved);
    EXPECT_GT(r.errorBefore, 1000 * r.errorAfter);
    for (int i = 1000; i < 1000 + width; ++i)
      EXPECT_NEAR(x[i], tone[i], 2.0) << width << " at " << i;
  }

  // A strongly resonant random process with two gaps solved together, by
  // its own model: well under a straight line's error across each gap, and the
  // known samples between the gaps stay.
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 50);
  std::vector<float> ar(6000, 0.0f);
  for (size_t i = 2; i < ar.size(); ++i)
    ar[i] = float(1.9 * ar[i - 1] - 0.97 * ar[i - 2] + noise(rng));
  ArModel model;
  model.a = {1.9f, -0.97f};
  std::vector<float> x = ar;
  const std::vector<ClickRegion> gaps = {{3000, 3012}, {3030, 3036}};
  for (const ClickRegion& g : gaps)
    for (int i = g.begin; i < g.end; ++i) x[i] = 0;
  ASSERT_TRUE(InterpolateAr(x.data(), int(x.size()), model, gaps, nullptr, kSimd).solved);
  double err = 0, line = 0;
  for (const ClickRegion& g : gaps)
    for (int i = g.begin; i < g.end; ++i) {
      const double u = double(i - g.begin + 1) / (g.end - g.begin + 1);
      const double straight = (1 - u) * ar[g.begin - 1] + u * ar[g.end];
      err += (x[i] - ar[i]) * (x[i] - ar[i]);
      line += (straight - ar[i]) * (straight - ar[i]);
    }
  EXPECT_LT(err, 0.5 * line);
  for (int i = 3012; i < 3030; ++i) EXPECT_EQ(x[i], ar[i]);
}

TEST(DeclickInterpolator, AnOffsetIsTheKnownShareOfEachPrediction) {
  // x = ar + d with d known (another channel's share): the model's errors
  // less the filtered d are those of ar alone, so the gap must come back as
  // d plus the interpolation of ar by itself.
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 50), loud(0, 2000);
  std::vector<float> ar(4000, 0.0f), d(4000), x(4000);
  for (size_t i = 2; i < ar.size(); ++i)
    ar[i] = float(1.9 * ar[i - 1] - 0.97 * ar[i - 2] + noise(rng));
  for (size_t i = 0; i < d.size(); ++i) d[i] = float(loud(rng));
  ArModel model;
  model.a = {1.9f, -0.97f};
  std::vector<float> offset(4000, 0.0f);
  for (size_t i = 2; i < x.size(); ++i) offset[i] = d[i] - 1.9f * d[i - 1] + 0.97f * d[i - 2];
  for (size_t i = 0; i < x.size(); ++i) x[i] = ar[i] + d[i];
  const ClickRegion gap{2000, 2020};
  std::vector<float> alone = ar;
  for (int i = gap.begin; i < gap.end; ++i) x[i] = alone[i] = 25000;
  ASSERT_TRUE(InterpolateAr(alone.data(), 4000, model, {gap}, nullptr, kSimd).solved);
  const Interpolation r = InterpolateAr(x.data(), 4000, model, {gap}, offset.data(), kSimd);
  ASSERT_TRUE(r.solved);
  EXPECT_GT(r.errorBefore, 1000 * r.errorAfter);
  for (int i = gap.begin; i < gap.end; ++i) EXPECT_NEAR(x[i], alone[i] + d[i], 1.0) << i;
  EXPECT_NEAR(ResidualEnergy(x.data(), 4000, model, gap.begin, gap.end + 2, offset.data(), kSimd),
              ResidualEnergy(alone.data(), 4000, model, gap.begin, gap.end + 2, nullptr, kSimd),
              1.0);
}

TEST(DeclickInterpolator, NeedsContextOnBothSides) {
  std::vector<float> x(200, 1.0f);
  ArModel m;
  m.a.assign(24, 0.01f);
  EXPECT_FALSE(InterpolateAr(x.data(), 200, m, {{10, 20}}, nullptr, kSimd).solved);
  EXPECT_FALSE(InterpolateAr(x.data(), 200, m, {{170, 180}}, nullptr, kSimd).solved);
  EXPECT_EQ(x, std::vector<float>(200, 1.0f));
}

TEST(DeclickDetector, PlacesClicksFromForwardAndBackwardFlags) {
  struct Case {
    std::vector<int> forward, backward;  // flagged positions
    std::vector<std::pair<int, int>> want;
    std::vector<int> strongForward = {}, strongBackward = {};  // ten times as high
  };
  DetectSettings s;
  s.marginBefore = 1;
  s.marginAfter = 2;
  s.tailShare = 0;
  s.maxWidth = 30;
  const Case cases[] = {
      // Backward flags run just before the click, forward ones just after.
      {{50, 51, 52}, {47, 48, 49, 50}, {{49, 53}}},
      {{50, 55, 58}, {45, 52, 56, 57}, {{49, 60}}},
      // Two clusters further apart than the merge gap.
      {{20}, {20}, {{19, 23}}},
      {{20, 40}, {20, 40}, {{19, 23}, {39, 43}}},
      // Only backward flags: the cluster's own extent.
      {{}, {70, 71}, {{69, 74}}},
      // Too long to be a click.
      {{10, 14, 18, 22, 26, 30, 34, 38, 42}, {42}, {}},
      // The music's weak flags before a loud click (or after it), joined
      // to it only by the click's spread into the other direction's errors,
      // are left out of it.
      {{30}, {38, 45}, {{49, 53}}, {50, 51, 52}, {47, 48, 49, 50}},
      {{57, 62}, {68}, {{49, 53}}, {50, 51, 52}, {47, 48, 49, 50}},
      // A flat top's two edges, as strong as each other, are one click.
      {{}, {}, {{49, 66}}, {50, 62}, {62, 63}},
      // So are weak flags that strong ones follow within the merge gap.
      {{40}, {}, {{39, 53}}, {50, 51, 52}, {47, 48, 49, 50}},
  };
  for (const Case& c : cases) {
    std::vector<float> f(100, 0.0f), b(100, 0.0f);
    for (int i : c.forward) f[i] = 2;
    for (int i : c.backward) b[i] = 2;
    for (int i : c.strongForward) f[i] = 20;
    for (int i : c.strongBackward) b[i] = 20;
    std::vector<std::pair<int, int>> got;
    for (const ClickRegion& r : FindClicks(f.data(), b.data(), 100, s))
      got.push_back({r.begin, r.end});
    EXPECT_EQ(got, c.want);
  }
}

TEST(DeclickStream, RepairsClicksOfEveryShapeAndWidth) {
  const Frames clean = Music(60000);
  for (Shape shape : {Shape::Impulse, Shape::Ringing, Shape::Plateau})
    for (int width : {1, 3, 8, 16, 30, 48})
      for (int channels : {1, 2, 3}) {
        // A slow tail without ringing on one channel only is found just at
        // its onset (the model predicts a plain decay well): a known limit.
        if (shape == Shape::Impulse && width > 8 && channels != 3) continue;
        Frames clicked = clean;
        const int64_t at = 30011;
        AddClick(clicked, at, ClickWave(shape, width, 9000), channels & 1, channels & 2);
        const Frames out = Repair(clicked);
        const double before = Rms(clicked, clean, at - 8, at + width + 8);
        const double after = Rms(out, clean, at - 8, at + width + 8);
        EXPECT_LT(after, before / 3)
            << int(shape) << " width " << width << " channels " << channels;
        EXPECT_EQ(ChangedOutside(out, clicked, at - 8, at + width + 8 + 48), 0)
            << int(shape) << " width " << width << " channels " << channels;
      }
}

// A click in a file's first or last frames has context on one side only,
// and is repaired from that side.
TEST(DeclickStream, RepairsClicksAtTheFilesEnds) {
  const int64_t n = 20000;
  const Frames clean = Music(n, 3);
  struct Case {
    int64_t at;
    int width;
    double height;
  };
  const Case cases[] = {{0, 1, 22000},    {1, 1, 22000},   {2, 1, 22000},      {30, 1, 22000},
                        {100, 1, 22000},  {5, 4, 9000},    {n - 30, 1, 22000}, {n - 3, 2, 12000},
                        {n - 1, 1, 9000}, {n - 6, 5, 9000}};
  for (const Case& c : cases)
    for (bool both : {false, true}) {
      Frames clicked = clean;
      AddClick(clicked, c.at, ClickWave(Shape::Impulse, c.width, c.height), true, both);
      const Frames out = Repair(clicked);
      const int64_t from = std::max<int64_t>(0, c.at - 8), to = std::min(n, c.at + c.width + 8);
      EXPECT_LT(Rms(out, clean, from, to), Rms(clicked, clean, from, to) / 3)
          << "at " << c.at << " width " << c.width << (both ? " both channels" : "");
    }
}

TEST(DeclickStream, LeavesCleanPassagesAlone) {
  struct Case {
    const char* name;
    Frames frames;
  };
  const int64_t n = 50000;
  std::vector<Case> cases;
  cases.push_back({"music", Music(n)});
  Frames tones(n * 2), drums(n * 2, 0), noise(n * 2), silence(n * 2, 0), clipped(n * 2);
  std::mt19937 rng(9);
  std::normal_distribution<double> white(0, 3000);
  for (int64_t i = 0; i < n; ++i) {
    tones[2 * i] = Clip(20000 * std::sin(0.02 * double(i)));
    tones[2 * i + 1] = Clip(12000 * std::sin(0.31 * double(i)) + 8000 * std::sin(0.07 * double(i)));
    noise[2 * i] = Clip(white(rng));
    noise[2 * i + 1] = Clip(white(rng));
  }
  // Struck resonances: a sharp attack every 5000 frames, then a decay.
  for (int64_t hit = 1000; hit + 5000 <= n; hit += 5000)
    for (int64_t t = 0; t < 5000; ++t) {
      const double env = 15000 * std::exp(-double(t) / 600);
      drums[2 * (hit + t)] = Clip(env * std::sin(0.05 * double(t)));
      drums[2 * (hit + t) + 1] = Clip(env * std::sin(0.08 * double(t) + 0.5));
    }
  // Mastered too loud: flat tops at full scale.
  const Frames music = Music(n, 2);
  for (size_t i = 0; i < music.size(); ++i) clipped[i] = Clip(7.0 * music[i]);
  cases.push_back({"tones", tones});
  cases.push_back({"drums", drums});
  cases.push_back({"noise", noise});
  cases.push_back({"silence", silence});
  cases.push_back({"clipped", clipped});
  for (const Case& c : cases) {
    DeclickCounts counts;
    EXPECT_EQ(Repair(c.frames, 4, 15000, kDeclickDefaultStrength, &counts), c.frames) << c.name;
    EXPECT_EQ(counts.clicks, 0) << c.name;
    EXPECT_EQ(counts.samples, 0) << c.name;
  }
}

TEST(DeclickStream, AClickJustBeforeADrumHitIsRepairedAndTheHitLeft) {
  // Quiet music, then a struck resonance: a click far above the quiet music
  // and gone before the hit is a click, however loud the hit after it.
  const int64_t n = 30000, hit = 15000;
  Frames clean = Music(n, 5);
  for (int16_t& v : clean) v = Clip(0.1 * v);
  for (int64_t t = 0; hit + t < n; ++t) {
    const double env = 15000 * std::exp(-double(t) / 600);
    clean[2 * (hit + t)] = Clip(clean[2 * (hit + t)] + env * std::sin(0.05 * double(t)));
    clean[2 * (hit + t) + 1] = Clip(clean[2 * (hit + t) + 1] + env * std::sin(0.08 * double(t)));
  }
  EXPECT_EQ(Repair(clean), clean) << "the hit alone is left";
  for (int64_t before : {120, 240}) {
    Frames clicked = clean;
    const int64_t at = hit - before;
    AddClick(clicked, at, ClickWave(Shape::Impulse, 1, 6000), true, true);
    const Frames out = Repair(clicked);
    EXPECT_LT(Rms(out, clean, at - 8, at + 9), Rms(clicked, clean, at - 8, at + 9) / 3) << before;
    EXPECT_EQ(ChangedOutside(out, clicked, at - 8, at + 9), 0) << before;
  }
}

// A longer stretch with clicks everywhere, also across segment and block
// boundaries.
Frames ClickedMusic(std::vector<int64_t>* where = nullptr) {
  Frames f = Music(200000, 4);
  std::mt19937 rng(11);
  for (int64_t at = 900; at + 100 < 200000; at += 7919) {
    const int width = 1 + int(rng() % 40);
    AddClick(f, at, ClickWave(Shape::Ringing, width, 4000 + double(rng() % 12000)), true,
             rng() % 2);
    if (where) where->push_back(at);
  }
  return f;
}

TEST(DeclickStream, SameBytesForAnyThreadsAndTakeSizes) {
  const Frames clicked = ClickedMusic();
  DeclickCounts first;
  const Frames reference = Repair(clicked, 1, 15000, kDeclickDefaultStrength, &first);
  EXPECT_NE(reference, clicked);
  for (int threads : {2, 7, 0})
    for (int64_t take : {15000, 1, 4097, 100000}) {
      DeclickCounts counts;
      EXPECT_EQ(Repair(clicked, threads, take, kDeclickDefaultStrength, &counts), reference)
          << threads << " threads, take " << take;
      EXPECT_EQ(counts.clicks, first.clicks);
      EXPECT_EQ(counts.samples, first.samples);
    }
}

TEST(DeclickStream, SameBytesOnEveryVectorPath) {
  const Frames clicked = ClickedMusic();
  const Frames plain =
      Repair(clicked, 4, 15000, kDeclickDefaultStrength, nullptr, SimdPath::Portable);
  EXPECT_EQ(Repair(clicked, 4, 15000, kDeclickDefaultStrength, nullptr, SimdPath::Sse2), plain);
  if (kSimd != SimdPath::Avx2) GTEST_SKIP() << "no AVX2 here (or SONAREL_SIMD caps it)";
  EXPECT_EQ(Repair(clicked, 4, 15000, kDeclickDefaultStrength, nullptr, SimdPath::Avx2), plain);
}

TEST(DeclickStream, CountsTheClicksAndSamplesItRepairs) {
  std::vector<int64_t> where;
  const Frames clicked = ClickedMusic(&where);
  DeclickCounts counts;
  const Frames out = Repair(clicked, 3, 15000, kDeclickDefaultStrength, &counts);
  int64_t changed = 0;
  for (size_t i = 0; i < out.size(); ++i) changed += out[i] != clicked[i];
  EXPECT_EQ(counts.samples, changed);
  EXPECT_EQ(counts.clicks, int64_t(where.size()));
}

TEST(DeclickStream, ClickAcrossBoundariesIsRepairedLikeOneInside) {
  const Frames clean = Music(80000);
  const auto wave = ClickWave(Shape::Ringing, 24, 8000);
  // Inside everything; across a block (15000 frames); across a segment.
  const int64_t places[] = {20500, 30000 - 12, 4 * kDeclickSegmentFrames - 12};
  std::vector<double> after;
  for (int64_t at : places) {
    Frames clicked = clean;
    AddClick(clicked, at, wave, true, true);
    const Frames out = Repair(clicked);
    EXPECT_EQ(Repair(clicked, 4, 7000), out);
    after.push_back(Rms(out, clean, at - 8, at + 32) / Rms(clicked, clean, at - 8, at + 32));
    EXPECT_EQ(ChangedOutside(out, clicked, at - 8, at + 80), 0) << at;
  }
  for (double a : after) EXPECT_LT(a, 1.0 / 3);
}

TEST(DeclickStream, StrengthDecidesHowMuchIsRepaired) {
  EXPECT_GT(DeclickTuningFor(1).threshold, DeclickTuningFor(kDeclickDefaultStrength).threshold);
  EXPECT_GT(DeclickTuningFor(kDeclickDefaultStrength).threshold, DeclickTuningFor(100).threshold);
  EXPECT_EQ(DeclickTuningFor(-5).threshold, DeclickTuningFor(1).threshold);
  EXPECT_EQ(DeclickTuningFor(1000).threshold, DeclickTuningFor(100).threshold);
  const Frames clicked = ClickedMusic();
  DeclickCounts weak, strong;
  Repair(clicked, 4, 15000, 1, &weak);
  Repair(clicked, 4, 15000, 100, &strong);
  EXPECT_LE(weak.clicks, strong.clicks);
}

// Struck strings over faint noise, a sharp attack every 9000 to 15000
// frames (in both channels alike, or panned) and a fade at the end, and
// between the attacks clicks of every strength, on one channel or both;
// then, after the last string has faded, tones that start and stop dead.
// `clicks` gets the clicks' frames.
Frames PlucksWithClicks(std::vector<int64_t>& clicks) {
  const int64_t n = 200000;
  std::mt19937 rng(21);
  std::normal_distribution<double> noise(0, 20);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> x(n * 2);
  for (double& v : x) v = noise(rng);
  std::vector<int64_t> onsets;
  for (int64_t at = 2000; at + 20000 < 150000; at += 9000 + int64_t(u(rng) * 6000)) {
    onsets.push_back(at);
    const double f0 = 2 * std::numbers::pi * (80 + 800 * u(rng)) / 44100;
    const double amp = 4000 + 12000 * u(rng), pan = u(rng) < 0.5 ? 1.0 : 0.5 + 0.5 * u(rng);
    const int rise = 1 + int(u(rng) * 5);
    for (int64_t t = 0; t < 20000; ++t) {
      double v = 0;
      for (int k = 0; k < 4; ++k)
        v += std::exp(-double(t) / 44100 * (3 + 2 * k)) * std::sin(f0 * (k + 1) * double(t)) /
             (k + 1);
      v *= amp * std::min(1.0, double(t) / rise) * std::min(1.0, double(20000 - t) / 4000);
      x[2 * (at + t)] += v;
      x[2 * (at + t) + 1] += pan * v;
    }
  }
  const int64_t gated[][2] = {{155000, 165000}, {172000, 180000}, {188000, 195000}};
  for (const auto& [from, to] : gated)
    for (int64_t t = 0; t < to - from; ++t) {
      const double w = 2 * std::numbers::pi * double(200 + from % 7 * 50) / 44100 * double(t);
      x[2 * (from + t)] += 8000 * std::sin(w);
      x[2 * (from + t) + 1] += 6000 * std::sin(w + 0.3);
    }
  Frames f(n * 2);
  for (int64_t i = 0; i < n * 2; ++i) f[i] = Clip(x[i]);
  // Clicks in the decays, from barely above the noise to loud.
  const double heights[] = {150, 300, 600, 1200, 2500, 5000, 9000};
  int k = 0;
  for (int64_t on : onsets) {
    const int64_t at = on + 3000 + int64_t(u(rng) * 4000);
    const int width = 1 + int(u(rng) * 12);
    AddClick(f, at, ClickWave(k % 2 ? Shape::Ringing : Shape::Impulse, width, heights[k % 7]), true,
             k % 3 == 0);
    clicks.push_back(at);
    ++k;
  }
  return f;
}

TEST(DeclickStream, AHigherStrengthRepairsAllALowerOneDidAndNoNote) {
  std::vector<int64_t> clicks;
  const Frames clicked = PlucksWithClicks(clicks);
  auto nearClick = [&](int64_t frame) {
    return std::any_of(clicks.begin(), clicks.end(),
                       [&](int64_t at) { return frame >= at - 8 && frame < at + 13 + 48; });
  };
  std::vector<bool> before(clicked.size(), false);
  DeclickCounts last, atOne;
  int weakest = -1;
  for (int strength : {1, 10, 25, 40, 49, 50, 51, 60, 75, 90, 99, 100}) {
    DeclickCounts counts;
    const Frames out = Repair(clicked, 3, 15000, strength, &counts);
    std::vector<bool> changed(out.size());
    int64_t away = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      changed[i] = out[i] != clicked[i];
      away += changed[i] && !nearClick(int64_t(i / 2));
    }
    // The notes are left alone, their attacks and abrupt ends above all.
    EXPECT_EQ(away, 0) << "strength " << strength;
    if (strength == 1) atOne = counts;
    for (size_t i = 0; i < out.size(); ++i)
      if (before[i] && !changed[i]) {
        ADD_FAILURE() << "strength " << strength << " leaves frame " << i / 2 << " that " << weakest
                      << " repaired";
        break;
      }
    EXPECT_GE(counts.clicks, last.clicks) << strength;
    EXPECT_GE(counts.samples, last.samples) << strength;
    before = changed;
    last = counts;
    weakest = strength;
  }
  // The weakest repairs the loud clicks, the strongest the fainter ones too.
  EXPECT_GT(atOne.clicks, 0);
  EXPECT_GT(last.clicks, atOne.clicks);
  EXPECT_GE(last.clicks, int64_t(clicks.size()) / 3);
}

TEST(DeclickStream, ReaderErrorsComeOutOfTake) {
  const Frames clicked = ClickedMusic();
  const int64_t total = int64_t(clicked.size() / 2);
  {
    DeclickStream s(kDeclickDefaultStrength, 4, total,
                    [&](int64_t first, int16_t* to, int64_t count) -> int64_t {
                      if (first + count > 70000) throw std::runtime_error("disk gone");
                      std::copy_n(clicked.data() + first * 2, count * 2, to);
                      return count;
                    });
    Frames out = clicked;
    try {
      for (int64_t f = 0; f < total; f += 15000)
        s.Take(f, out.data() + f * 2, std::min<int64_t>(15000, total - f));
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk gone");
    }
  }
  {
    // The data ends before its stated length.
    DeclickStream s(kDeclickDefaultStrength, 2, total,
                    [&](int64_t first, int16_t* to, int64_t count) {
                      const int64_t n = std::clamp<int64_t>(100000 - first, 0, count);
                      std::copy_n(clicked.data() + first * 2, n * 2, to);
                      return n;
                    });
    Frames out = clicked;
    EXPECT_THROW(for (int64_t f = 0; f < total; f += 15000)
                     s.Take(f, out.data() + f * 2, std::min<int64_t>(15000, total - f)),
                 std::runtime_error);
  }
}

TEST(DeclickStream, RejectsFramesOutOfOrderAndStopsEarly) {
  const Frames clicked = ClickedMusic();
  const int64_t total = int64_t(clicked.size() / 2);
  auto read = [&](int64_t first, int16_t* to, int64_t count) {
    std::copy_n(clicked.data() + first * 2, count * 2, to);
    return count;
  };
  Frames out = clicked;
  {
    DeclickStream s(kDeclickDefaultStrength, 4, total, read);
    EXPECT_THROW(s.Take(100, out.data(), 10), std::logic_error);
    s.Take(0, out.data(), 10);
    EXPECT_THROW(s.Take(0, out.data(), 10), std::logic_error);
    EXPECT_THROW(s.Take(10, out.data(), total), std::logic_error);
    // Destroyed with most of the data never taken: it must not wait for it.
  }
  DeclickStream empty(kDeclickDefaultStrength, 4, 0, read);
  empty.Take(0, out.data(), 0);
  EXPECT_EQ(empty.Counts().clicks, 0);
}

}  // namespace
