// Declick on sources other than 16-bit stereo at 44.1 kHz: the float
// interface's determinism and its agreement with the 16-bit one, a click on
// one channel of six, clicks at 96 kHz as long in time as at 44.1 kHz, the
// floats it leaves alone, and the memory its sizes come to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "DeclickStream.h"

using namespace sonarel;

namespace {

using Samples = std::vector<float>;  // interleaved, in 16-bit steps

float OnGrid(double v, float step) {
  if (step == 0) return float(v);
  return float(std::clamp(std::nearbyint(v / step) * step, -32768.0, 32768.0 - step));
}

// The same three tones (in Hz) at any rate, each channel its own mix, with
// a little noise: floats off any grid when step is 0.
Samples Music(int channels, double rate, float step, int64_t frames, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 20);
  const double k = 44100 / rate;
  Samples out(frames * channels);
  for (int64_t i = 0; i < frames; ++i) {
    const double t = double(i) * k;
    for (int c = 0; c < channels; ++c)
      out[i * channels + c] = OnGrid((3000 - 200 * c) * std::sin(0.013 * t + 0.3 * c) +
                                         (2000 + 100 * c) * std::sin(0.071 * t + 1 + c) +
                                         800 * std::sin((0.19 + 0.01 * c) * t) + noise(rng),
                                     step);
  }
  return out;
}

// A ringing click of `width` frames from frame `at` on channel c, or a
// burst as loud all through (a scratch's).
void AddClick(Samples& s, int channels, float step, int64_t at, int width, int c, double height,
              bool burst = false) {
  std::mt19937 rng{static_cast<unsigned>(at)};
  std::uniform_real_distribution<double> u(0.5, 1);
  for (int i = 0; i < width; ++i) {
    const double v = burst ? height * u(rng) * (i % 2 ? -1 : 1)
                           : height * std::exp(-3.0 * i / width) * std::cos(0.9 * i);
    float& x = s[(at + i) * channels + c];
    x = OnGrid(x + v, step);
  }
}

struct Result {
  Samples out;
  DeclickCounts counts;
};

Result Repair(const DeclickFormat& f, const Samples& source, int threads = 4,
              int64_t take = 15000) {
  const int64_t total = int64_t(source.size()) / f.channels;
  DeclickStream stream(f, kDeclickDefaultStrength, threads, total,
                       [&](int64_t first, float* to, int64_t count) {
                         std::copy_n(source.data() + first * f.channels, count * f.channels, to);
                         return count;
                       });
  Result r{source, {}};
  for (int64_t at = 0; at < total; at += take)
    stream.Take(at, r.out.data() + at * f.channels, std::min(take, total - at));
  r.counts = stream.Counts();
  return r;
}

bool SameBits(const Samples& a, const Samples& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// RMS of a - b over frames [from, to) of channel c.
double Rms(const Samples& a, const Samples& b, int channels, int c, int64_t from, int64_t to) {
  double s = 0;
  for (int64_t i = from; i < to; ++i) {
    const double d = double(a[i * channels + c]) - b[i * channels + c];
    s += d * d;
  }
  return std::sqrt(s / double(to - from));
}

TEST(DeclickStream, FloatInterfaceGivesTheSameBytesForAnyThreadsAndTakeSizes) {
  struct Case {
    const char* name;
    DeclickFormat format;
  };
  const Case cases[] = {
      {"16-bit mono at 44.1 kHz", {1, 44100, 1}},
      {"float stereo at 48 kHz", {2, 48000, 0}},
      {"24-bit 5.1 at 96 kHz", {6, 96000, 1.0f / 256}},
  };
  for (const Case& c : cases) {
    const int nc = c.format.channels;
    const int64_t frames = int64_t(1.5 * c.format.sampleRate);
    Samples clicked = Music(nc, c.format.sampleRate, c.format.step, frames, 4);
    std::mt19937 rng(11);
    for (int64_t at = 900; at + 400 < frames; at += 7919)
      AddClick(clicked, nc, c.format.step, at, 1 + int(rng() % 40), int(rng() % nc),
               4000 + double(rng() % 12000));
    const Result reference = Repair(c.format, clicked, 1);
    EXPECT_FALSE(SameBits(reference.out, clicked)) << c.name;
    EXPECT_GT(reference.counts.clicks, 0) << c.name;
    for (int threads : {3, 0})
      for (int64_t take : {15000, 1, 4097}) {
        const Result r = Repair(c.format, clicked, threads, take);
        EXPECT_TRUE(SameBits(r.out, reference.out)) << c.name << ", " << threads << " threads";
        EXPECT_EQ(r.counts.clicks, reference.counts.clicks) << c.name;
        EXPECT_EQ(r.counts.samples, reference.counts.samples) << c.name;
      }
  }
}

TEST(DeclickStream, FloatsOfSixteenBitValuesAreRepairedAsTheSixteenBitInterfaceDoes) {
  const int64_t frames = 200000;
  Samples clicked = Music(2, 44100, 1, frames, 4);
  std::mt19937 rng(11);
  for (int64_t at = 900; at + 100 < frames; at += 7919) {
    const int width = 1 + int(rng() % 40), c = int(rng() % 3);
    const double height = 4000 + double(rng() % 12000);
    if (c != 1) AddClick(clicked, 2, 1, at, width, 0, height);
    if (c != 0) AddClick(clicked, 2, 1, at, width, 1, 0.8 * height);
  }
  std::vector<int16_t> pcm(clicked.begin(), clicked.end());
  DeclickStream stream(kDeclickDefaultStrength, 4, frames,
                       [&](int64_t first, int16_t* to, int64_t count) {
                         std::copy_n(pcm.data() + first * 2, count * 2, to);
                         return count;
                       });
  std::vector<int16_t> out = pcm;
  stream.Take(0, out.data(), frames);
  const Result r = Repair({2, 44100, 1}, clicked);
  ASSERT_NE(out, pcm);
  EXPECT_EQ(std::vector<int16_t>(r.out.begin(), r.out.end()), out);
  EXPECT_EQ(r.counts.clicks, stream.Counts().clicks);
  EXPECT_EQ(r.counts.samples, stream.Counts().samples);
}

// Frames [from, to) of every channel but c are as they were, bit for bit,
// and so is every frame outside [from, to).
bool OnlyThere(const Samples& out, const Samples& in, int channels, int c, int64_t from,
               int64_t to) {
  for (size_t i = 0; i < in.size(); ++i) {
    const int64_t f = int64_t(i) / channels;
    if (f >= from && f < to && int(i % channels) == c) continue;
    if (std::memcmp(&out[i], &in[i], sizeof(float))) return false;
  }
  return true;
}

TEST(DeclickStream, EachOfSixChannelsHasItsOwnClickRepairedThereOnly) {
  const DeclickFormat f{6, 48000, 1.0f / 256};
  const int64_t frames = 120000;
  const Samples clean = Music(6, f.sampleRate, f.step, frames);
  for (int c = 0; c < 6; ++c) {
    Samples clicked = clean;
    const int64_t at = 40000 + 997 * c;
    AddClick(clicked, 6, f.step, at, 6 + 3 * c, c, 7000);
    const Result r = Repair(f, clicked);
    const int64_t from = at - 9, to = at + 6 + 3 * c + 9;
    EXPECT_LT(Rms(r.out, clean, 6, c, from, to), Rms(clicked, clean, 6, c, from, to) / 3)
        << "channel " << c;
    EXPECT_TRUE(OnlyThere(r.out, clicked, 6, c, from, to + 100)) << "channel " << c;
    EXPECT_EQ(r.counts.clicks, 1) << "channel " << c;
  }
}

TEST(DeclickStream, ClicksAtNinetySixKilohertzAsLongInTimeAsAtFortyFour) {
  const DeclickFormat f{2, 96000, 1.0f / 256};
  struct Case {
    const char* name;
    int width;
    double height;
    bool burst;
  };
  // The burst is flagged all through: longer than the widest click at
  // 44.1 kHz in samples, not in time.
  const Case cases[] = {
      {"one sample", 1, 3000, false},
      {"a few samples", 5, 6000, false},
      {"ringing as long as 48 frames at 44.1 kHz", 104, 9000, false},
      {"a burst longer than 96 samples", 150, 4000, true},
  };
  const int64_t frames = 200000;
  const Samples clean = Music(2, f.sampleRate, f.step, frames);
  for (const Case& k : cases) {
    Samples clicked = clean;
    const int64_t at = 100003;
    AddClick(clicked, 2, f.step, at, k.width, 1, k.height, k.burst);
    const Result r = Repair(f, clicked);
    const int64_t from = at - 17, to = at + k.width + 17;
    EXPECT_LT(Rms(r.out, clean, 2, 1, from, to), Rms(clicked, clean, 2, 1, from, to) / 3) << k.name;
    EXPECT_TRUE(OnlyThere(r.out, clicked, 2, 1, from, to + 200)) << k.name;
    // Every change is on the 24-bit grid.
    for (size_t i = 0; i < r.out.size(); ++i)
      ASSERT_EQ(r.out[i] * 256, std::nearbyint(r.out[i] * 256)) << k.name;
  }
}

TEST(DeclickStream, FloatsItLeavesAloneKeepTheirBits) {
  const DeclickFormat f{2, 44100, 0};
  const int64_t frames = 60000;
  Samples clicked = Music(2, f.sampleRate, 0, frames);
  // Values off any grid, negative zeros and values far below the music.
  for (int64_t i = 0; i < frames; ++i) clicked[2 * i + 1] = clicked[2 * i + 1] / 3.7f;
  for (int64_t i = 29000; i < 31000; ++i) clicked[2 * i + 1] = i % 2 ? -0.0f : 1e-30f;
  AddClick(clicked, 2, 0, 30011, 9, 0, 8000);
  const Result r = Repair(f, clicked);
  int64_t changed = 0;
  for (size_t i = 0; i < clicked.size(); ++i)
    changed += std::memcmp(&r.out[i], &clicked[i], sizeof(float)) != 0;
  EXPECT_GT(changed, 0);
  EXPECT_EQ(changed, r.counts.samples);
  EXPECT_TRUE(OnlyThere(r.out, clicked, 2, 0, 30011 - 8, 30011 + 9 + 48));
}

TEST(DeclickSizes, StayWithinTheBudgetAtEveryFormat) {
  struct Case {
    const char* name;
    DeclickFormat format;
  };
  const Case cases[] = {
      {"mono at 8 kHz", {1, 8000, 1}},
      {"16-bit stereo at 44.1 kHz", {2, 44100, 1}},
      {"float 7.1 at 192 kHz", {8, 192000, 0}},
      {"24-bit 7.1 at 384 kHz", {8, 384000, 1.0f / 256}},
  };
  for (const Case& c : cases) {
    const DeclickScale s = DeclickScaleFor(c.format.sampleRate, c.format.step);
    for (int threads : {1, 64}) {
      const DeclickSizes z = DeclickSizesFor(c.format, threads);
      EXPECT_LE(z.TotalBytes(), int64_t(64) << 20) << c.name << ", " << threads << " threads";
      EXPECT_GE(z.threads, 1) << c.name;
      EXPECT_LE(z.threads, threads) << c.name;
      // Room for two whole excerpts, so reading never waits on itself.
      EXPECT_GE(z.ringFrames, 2 * (s.segment + 2 * s.context)) << c.name;
    }
  }
}

}  // namespace
