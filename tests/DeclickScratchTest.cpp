// The scratch stage on small fixtures: a pop over music is interpolated
// over its whole width, the same whatever excerpt holds it, and the music's
// own wide transients (drums' hits, a plucked note) are left alone.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "DeclickExcerpt.h"
#include "DeclickScratch.h"
#include "DeclickTuning.h"

using namespace sonarel;

namespace {

constexpr int kFrames = 16000;
constexpr int kAt = 8000;  // where a fixture's event starts
constexpr double kRate = 44100;

// Two channels of tones over a low rumble and a little noise, interleaved.
std::vector<double> Music(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> x(2 * kFrames);
  for (int i = 0; i < kFrames; ++i)
    for (int c = 0; c < 2; ++c) {
      const double t = i;
      x[2 * i + c] = 2500 * std::sin(0.021 * t + c) + 1200 * std::sin(0.0093 * t + 2 * c) +
                     600 * std::sin(2 * std::numbers::pi * 18 / kRate * t) + (int(rng() % 41) - 20);
    }
  return x;
}

enum class Event { Scratch, SmoothScratch, Kick, Pluck, Hit, Swell };

// A scratch's thump: its height over the pop's, its frequency in Hz and
// its decay in frames.
struct Thump {
  double share = 0.2, hz = 60, decay = 250;
};

// The event added from kAt + offset on both channels (the second scaled
// by `second`).
void Add(std::vector<double>& x, Event e, int width, double height, double second = 0.8,
         Thump thump = {}, int offset = 0) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  const double pi = std::numbers::pi;
  for (int c = 0; c < 2; ++c) {
    const double s = c ? second : 1.0;
    double rough = 0;
    for (int t = 0; t + kAt + offset < kFrames; ++t) {
      double v = 0;
      if (e == Event::Scratch || e == Event::SmoothScratch) {
        // A smooth pop's decay, which the music's model predicts nearly as
        // well as the music, is rough only at its start.
        rough = 0.7 * rough + 0.3 * u(rng);
        const double by = e == Event::Scratch ? 0.8 : 0.8 * std::exp(-8.0 * t / width);
        if (t < width)
          v = height * std::exp(-2.5 * t / width) * (1 + by * rough) * std::min(1.0, (t + 1) / 3.0);
        else if (t < width + 900)
          v = thump.share * height * std::sin(2 * pi * thump.hz / kRate * (t - width)) *
              std::exp(-(t - width) / thump.decay);
      } else if (e == Event::Kick) {
        // A sharp attack and a falling low sine, alike on both channels.
        const double f = 50 + 80 * std::exp(-t / 300.0);
        v = height * std::sin(2 * pi * f / kRate * t) * std::exp(-t / 4000.0) *
            std::min(1.0, t / 2.0);
      } else if (e == Event::Swell) {
        // A synthesiser's note thrown one way: a sharp attack, then a
        // swell to its height over `width` frames, dying out after it.
        v = height * std::min(1.0, (t + 1) / 3.0) * (0.4 + 0.6 * std::min(1.0, t / double(width))) *
            std::exp(-std::max(0, t - width) / 60.0);
      } else if (e == Event::Hit) {
        // An electronic drum's hit: a tone of 1 kHz swinging both ways,
        // as loud as a pop and as long, then dying out.
        if (t < 3 * width)
          v = height * std::sin(2 * pi * 1000 / kRate * t) * std::exp(-2.0 * t / width) *
              std::min(1.0, t / 2.0);
      } else {
        for (int k = 1; k <= 4; ++k)
          v += height / k * std::sin(2 * pi * 82.4 * k / kRate * t) *
               std::exp(-t / kRate * (2 + 3 * k)) * std::min(1.0, t / 2.0);
      }
      x[2 * (kAt + offset + t) + c] += s * v;
    }
  }
}

std::vector<float> Rounded(const std::vector<double>& x) {
  std::vector<float> f(x.size());
  for (size_t i = 0; i < x.size(); ++i) f[i] = float(std::clamp(std::lrint(x[i]), -32768L, 32767L));
  return f;
}

// The frames as RepairScratches leaves the core [from, to) of the excerpt.
std::vector<float> Repaired(const std::vector<float>& frames, int from, int to, int strength) {
  SegmentRepairs out;
  RepairScratches(frames.data(), 2, kFrames, from, to, 0, DeclickTuningFor(strength),
                  DeclickScaleFor(kRate, 1), SimdPath::Portable, out);
  std::vector<float> y = frames;
  for (const SampleChange& s : out.changes) y[size_t(s.sample)] = s.value;
  return y;
}

double Error(const std::vector<float>& x, const std::vector<float>& clean, int from, int to) {
  double e = 0;
  for (int i = 2 * from; i < 2 * to; ++i) e += double(x[i] - clean[i]) * (x[i] - clean[i]);
  return e;
}

}  // namespace

TEST(DeclickScratch, APopIsInterpolatedAndTheMusicsTransientsAreLeft) {
  struct Case {
    const char* name;
    Event event;
    int width;
    double height;
    bool repaired;
    double thumpLeft;  // of the thump's error, at most
  } cases[] = {
      {"narrow pop", Event::Scratch, 30, 9000, true, 1.01},
      {"wide pop", Event::Scratch, 150, 12000, true, 0.5},
      {"wide smooth pop", Event::SmoothScratch, 150, 12000, true, 1.01},
      {"drum's hit", Event::Kick, 0, 14000, false, 1},
      {"plucked bass note", Event::Pluck, 0, 12000, false, 1},
      {"electronic drum's hit", Event::Hit, 120, 9000, false, 1},
      {"swell after an attack", Event::Swell, 50, 9000, false, 1},
  };
  for (const Case& k : cases) {
    const std::vector<double> music = Music(3);
    std::vector<double> damaged = music;
    Add(damaged, k.event, k.width, k.height);
    const std::vector<float> clean = Rounded(music), in = Rounded(damaged);
    const std::vector<float> out = Repaired(in, 4000, 12000, kDeclickDefaultStrength);
    if (!k.repaired) {
      EXPECT_EQ(out, in) << k.name;
      continue;
    }
    // The pop's frames are down by far more than 10 dB; the thump's are
    // lowered where its pulse stands out of the bass, else no worse.
    const int end = kAt + k.width;
    EXPECT_LT(Error(out, clean, kAt - 8, end + 8), 0.03 * Error(in, clean, kAt - 8, end + 8))
        << k.name;
    EXPECT_LE(Error(out, clean, end + 8, end + 900),
              k.thumpLeft * Error(in, clean, end + 8, end + 900))
        << k.name;
    // Not a frame far from the scratch is touched.
    const int reach = end + DeclickScaleFor(kRate, 1).thumpLength;
    EXPECT_EQ(Error(out, in, 0, kAt - 8) + Error(out, in, reach, kFrames), 0) << k.name;
    // The weakest strength may keep less, but whatever it keeps the
    // default keeps too.
    const std::vector<float> weak = Repaired(in, 4000, 12000, kDeclickMinStrength);
    for (size_t i = 0; i < in.size(); ++i)
      if (weak[i] != in[i]) {
        EXPECT_NE(out[i], in[i]) << k.name << " sample " << i;
      }
  }
}

// The thump's pulse is found whatever its decay, and a bass note starting
// where a pulse would is not taken for one.
TEST(DeclickScratch, AThumpIsTakenOutWhateverItsDecayAndTheBassIsLeft) {
  struct Case {
    const char* name;
    int width;
    Thump thump;
    double bass;       // a bass note's height, starting under the thump
    double thumpLeft;  // of the thump's error, at most (0: none taken out)
  } cases[] = {
      {"thump of 3 ms", 60, {0.3, 70, 130}, 0, 0.2},
      {"thump of 8 ms", 60, {0.3, 45, 353}, 0, 0.2},
      {"thump of 8 ms after a wide pop", 150, {0.3, 45, 353}, 0, 0.2},
      {"bass note after the pop, no thump", 60, {0, 60, 250}, 6000, 0},
  };
  for (const Case& k : cases) {
    const std::vector<double> music = Music(3);
    std::vector<double> damaged = music;
    Add(damaged, Event::Scratch, k.width, 9000, 0.8, k.thump);
    std::vector<double> clean = music;
    if (k.bass > 0) {
      Add(clean, Event::Pluck, 0, k.bass, 0.8, {}, k.width + 100);
      Add(damaged, Event::Pluck, 0, k.bass, 0.8, {}, k.width + 100);
    }
    const std::vector<float> c = Rounded(clean), in = Rounded(damaged);
    const std::vector<float> out = Repaired(in, 4000, 12000, kDeclickDefaultStrength);
    const int end = kAt + k.width, reach = end + DeclickScaleFor(kRate, 1).thumpLength;
    ASSERT_LT(Error(out, c, kAt - 8, end + 8), 0.03 * Error(in, c, kAt - 8, end + 8)) << k.name;
    if (k.thumpLeft > 0) {
      EXPECT_LT(Error(out, c, end + 8, reach), k.thumpLeft * Error(in, c, end + 8, reach))
          << k.name;
    } else {
      EXPECT_EQ(Error(out, in, end + 8, reach), 0) << k.name;
    }
  }
}

TEST(DeclickScratch, APopAcrossTwoSegmentsIsRepairedTheSameInEach) {
  std::vector<double> damaged = Music(5);
  Add(damaged, Event::Scratch, 120, 10000);
  const std::vector<float> in = Rounded(damaged);
  const std::vector<float> whole = Repaired(in, 4000, 12000, kDeclickDefaultStrength);
  ASSERT_NE(whole, in);
  ASSERT_GT(Error(whole, in, kAt + 128, kAt + 900), 0) << "the thump is taken out too";
  // The same frames split between two cores inside the pop, or inside the
  // thump after it, each excerpt starting elsewhere in the data.
  for (const int split : {kAt + 60, kAt + 300}) {
    std::vector<float> halves(in.size());
    for (const auto& [from, to] : {std::pair{4000, split}, std::pair{split, 12000}}) {
      const int origin = from == 4000 ? 0 : 1000;
      const std::vector<float> part(in.begin() + 2 * origin, in.end());
      SegmentRepairs out;
      RepairScratches(part.data(), 2, kFrames - origin, from - origin, to - origin, origin,
                      DeclickTuningFor(kDeclickDefaultStrength), DeclickScaleFor(kRate, 1),
                      SimdPath::Portable, out);
      for (int i = 2 * from; i < 2 * to; ++i) halves[i] = in[i];
      for (const SampleChange& s : out.changes) halves[size_t(s.sample)] = s.value;
    }
    for (int i = 2 * 4000; i < 2 * 12000; ++i)
      ASSERT_EQ(halves[i], whole[i]) << "split " << split << ", sample " << i;
  }
}

// Neighbouring excerpts share the onset blocks and the pops one of them
// found, in either order and however little room is kept: the same
// repairs as each finding its own.
TEST(DeclickScratch, WhatOneExcerptFoundServesAnotherTheSame) {
  std::vector<double> damaged = Music(5);
  Add(damaged, Event::Scratch, 120, 10000);
  const std::vector<float> in = Rounded(damaged);
  const int split = kAt + 300;
  struct Part {
    int from, to, origin;
  };
  const Part parts[] = {{4000, split, 0}, {split, 12000, 1000}};
  auto repaired = [&](const Part& p, ScratchFinds* known) {
    const std::vector<float> part(in.begin() + 2 * p.origin, in.end());
    SegmentRepairs out;
    RepairScratches(part.data(), 2, kFrames - p.origin, p.from - p.origin, p.to - p.origin,
                    p.origin, DeclickTuningFor(kDeclickDefaultStrength), DeclickScaleFor(kRate, 1),
                    SimdPath::Portable, out, known);
    return out.changes;
  };
  const std::vector<SampleChange> own[] = {repaired(parts[0], nullptr),
                                           repaired(parts[1], nullptr)};
  ASSERT_FALSE(own[0].empty());
  ASSERT_FALSE(own[1].empty());
  struct Case {
    bool laterFirst;
    int room;
  } cases[] = {{false, 64}, {true, 64}, {false, 1}};
  for (const Case& k : cases) {
    ScratchFinds known(k.room);
    for (int i : k.laterFirst ? std::vector{1, 0} : std::vector{0, 1}) {
      const std::vector<SampleChange> got = repaired(parts[i], &known);
      ASSERT_EQ(got.size(), own[i].size()) << "part " << i << ", room " << k.room;
      for (size_t j = 0; j < got.size(); ++j) {
        EXPECT_EQ(got[j].sample, own[i][j].sample);
        EXPECT_EQ(got[j].value, own[i][j].value);
      }
    }
  }
}

TEST(DeclickScratch, APopFaintOnOneChannelIsRepairedThereOverTheOthersFrames) {
  // The second channel's share of the pop: too faint there for its own
  // search to keep it, or found there shorter than it is.
  for (const double second : {0.1, 0.2}) {
    const std::vector<double> music = Music(3);
    std::vector<double> damaged = music;
    const int width = 60;
    Add(damaged, Event::Scratch, width, 9000, second);
    const std::vector<float> clean = Rounded(music), in = Rounded(damaged);
    const std::vector<float> out = Repaired(in, 4000, 12000, kDeclickDefaultStrength);
    for (int c = 0; c < 2; ++c) {
      double before = 0, after = 0;
      for (int i = kAt - 8; i < kAt + width + 8; ++i) {
        before += std::pow(in[2 * i + c] - clean[2 * i + c], 2);
        after += std::pow(out[2 * i + c] - clean[2 * i + c], 2);
      }
      EXPECT_LT(after, 0.03 * before) << "second channel's share " << second << ", channel " << c;
    }
  }
}
