// Decrackle's stream as a pure function: impulses on one channel repaired
// there alone, clean music left as it is, the edges of wide pops left as
// they are, the same bytes for any threads and sizes of Take, and its counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "DecrackleStream.h"
#include "TestFiles.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

struct Result {
  std::vector<float> out;
  DecrackleCounts counts;
};

Result Repair(const DeclickFormat& f, const std::vector<float>& source, int threads, int64_t take) {
  const int64_t total = int64_t(source.size()) / f.channels;
  DecrackleStream stream(f, kDecrackleDefaultStrength, threads, total,
                         [&](int64_t first, float* to, int64_t count) {
                           std::copy_n(source.data() + first * f.channels, count * f.channels, to);
                           return count;
                         });
  Result r{std::vector<float>(source.size(), -1.0f), {}};
  for (int64_t at = 0; at < total; at += take)
    stream.Take(at, r.out.data() + at * f.channels, std::min(take, total - at));
  r.counts = stream.Counts();
  return r;
}

std::vector<float> Floats(const std::vector<int16_t>& s) { return {s.begin(), s.end()}; }

// Energy of a - b on channel c over the frames where damaged and clean differ, +-8.
double EventEnergy(const std::vector<float>& a, const std::vector<int16_t>& clean,
                   const std::vector<int16_t>& damaged, int c) {
  const int64_t frames = int64_t(clean.size()) / 2;
  std::vector<uint8_t> near(size_t(frames), 0);
  for (int64_t f = 0; f < frames; ++f)
    if (clean[2 * f + c] != damaged[2 * f + c])
      for (int64_t g = std::max<int64_t>(0, f - 8); g < std::min(frames, f + 9); ++g) near[g] = 1;
  double e = 0;
  for (int64_t f = 0; f < frames; ++f)
    if (near[f]) e += std::pow(double(a[2 * f + c]) - clean[2 * f + c], 2);
  return e;
}

TEST(DecrackleStream, RepairsImpulsesOnOneChannelThereAlone) {
  const std::vector<int16_t> clean = Tones(60000, 3);
  std::vector<int16_t> damaged = clean;
  AddCrackle(damaged, 200, 5);
  const Result r = Repair({2, 44100, 1}, Floats(damaged), 4, 15000);
  const double before = EventEnergy(Floats(damaged), clean, damaged, 0);
  const double after = EventEnergy(r.out, clean, damaged, 0);
  EXPECT_LT(after, before / 10) << "crackle down by " << 10 * std::log10(before / after) << " dB";
  // The clean channel changes no more than clean music does.
  int64_t other = 0;
  for (size_t i = 1; i < damaged.size(); i += 2) other += r.out[i] != damaged[i];
  EXPECT_LE(other, int64_t(clean.size() / 2 / 20000));
  // Some 300 impulses; every changed sample counted.
  EXPECT_GT(r.counts.events, 240);
  EXPECT_LT(r.counts.events, 330);
  int64_t changed = 0;
  for (size_t i = 0; i < damaged.size(); ++i) changed += r.out[i] != damaged[i];
  EXPECT_EQ(r.counts.samples, changed);
}

TEST(DecrackleStream, LeavesCleanMusicAlone) {
  const std::vector<float> clean = Floats(Tones(60000, 4));
  const Result r = Repair({2, 44100, 1}, clean, 4, 15000);
  int64_t changed = 0;
  for (size_t i = 0; i < clean.size(); ++i) changed += r.out[i] != clean[i];
  EXPECT_LE(changed, int64_t(clean.size() / 20000));  // 0.005 %
  EXPECT_EQ(r.counts.samples, changed);
}

// A scratch's pop as Declick may leave it: a steep rise to `height`, then
// a body decaying over `width` frames, `roughness` its share of noise, on
// both channels.
void AddPop(std::vector<int16_t>& frames, size_t at, int width, double height, uint32_t seed,
            double roughness = 0.5) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise;
  double rough = 0;
  for (int i = 0; i < width; ++i) {
    rough = 0.8 * rough + 0.2 * noise(rng);
    const double v = height * std::min(1.0, 0.5 + i / 4.0) * std::exp(-i / (width / 2.5)) *
                     (1 + roughness * rough);
    for (size_t c = 0; c < 2; ++c)
      frames[2 * (at + i) + c] = int16_t(std::lrint(
          std::clamp(frames[2 * (at + i) + c] + v * (c ? 0.8 : 1.0), -32768.0, 32767.0)));
  }
}

TEST(DecrackleStream, LeavesTheEdgesOfWidePopsWhileRepairingCrackleBeside) {
  struct Case {
    size_t at;
    int width;
    double height;
  };
  const Case pops[] = {{9000, 30, 6000}, {21000, 80, -9000}, {33000, 60, -4000}};
  const std::vector<int16_t> clean = Tones(60000, 3);
  // Crackle everywhere but within 48 frames of a pop: the pops alone there.
  std::vector<int16_t> damaged = clean;
  AddCrackle(damaged, 150, 5);
  for (const Case& pop : pops)
    for (size_t f = pop.at - 48; f < pop.at + pop.width + 48; ++f)
      for (size_t c = 0; c < 2; ++c) damaged[2 * f + c] = clean[2 * f + c];
  const std::vector<int16_t> crackled = damaged;
  for (const Case& pop : pops) AddPop(damaged, pop.at, pop.width, pop.height, uint32_t(pop.at));
  const Result r = Repair({2, 44100, 1}, Floats(damaged), 4, 15000);
  for (const Case& pop : pops) {
    SCOPED_TRACE(pop.at);
    int changed = 0;
    for (size_t f = pop.at - 16; f < pop.at + pop.width + 16; ++f)
      for (size_t c = 0; c < 2; ++c) changed += r.out[2 * f + c] != damaged[2 * f + c];
    EXPECT_EQ(changed, 0);
  }
  const double before = EventEnergy(Floats(crackled), clean, crackled, 0);
  const double after = EventEnergy(r.out, clean, crackled, 0);
  EXPECT_LT(after, before / 10) << "crackle down by " << 10 * std::log10(before / after) << " dB";
}

TEST(DecrackleStream, LeavesTheCleanFramesBeforeTheOnsetsOfSmoothPops) {
  // Loud, quickly moving music with some hiss: beside a pop whose body is
  // nearly smooth, the short model took the steep onset for an impulse and
  // ramped the two clean frames before it towards the pop.
  std::vector<int16_t> clean(2 * 120000);
  std::mt19937 rng(9);
  std::normal_distribution<double> hiss(0, 60);
  for (size_t f = 0; f < clean.size() / 2; ++f)
    for (size_t c = 0; c < 2; ++c)
      clean[2 * f + c] =
          int16_t(std::lrint(4000 * std::sin(0.11 * f + c) + 2500 * std::sin(0.047 * f) +
                             1500 * std::sin(0.23 * f + 2 * c) + hiss(rng)));
  struct Case {
    size_t at;
    int width;
    double height, roughness;
  };
  const Case pops[] = {{14600, 100, 4000, 0.04},
                       {29100, 60, 5000, 0.04},
                       {52300, 150, 3000, 0.05},
                       {110300, 100, -4000, 0.07},
                       {113200, 150, -4000, 0.07}};
  std::vector<int16_t> damaged = clean;
  for (const Case& pop : pops)
    AddPop(damaged, pop.at, pop.width, pop.height, uint32_t(pop.at), pop.roughness);
  const Result r = Repair({2, 44100, 1}, Floats(damaged), 4, 15000);
  for (const Case& pop : pops) {
    SCOPED_TRACE(pop.at);
    int changed = 0;
    for (size_t f = pop.at - 16; f < pop.at; ++f)
      for (size_t c = 0; c < 2; ++c) changed += r.out[2 * f + c] != damaged[2 * f + c];
    EXPECT_EQ(changed, 0);
  }
}

TEST(DecrackleStream, LeavesClippedMusicAlone) {
  // Music driven past full scale: flat tops and the steep way back from them.
  std::vector<int16_t> clipped = Tones(60000, 4);
  for (int16_t& s : clipped) s = int16_t(std::clamp(s * 9.0, -32768.0, 32767.0));
  const std::vector<float> source = Floats(clipped);
  const Result r = Repair({2, 44100, 1}, source, 4, 15000);
  int64_t changed = 0;
  for (size_t i = 0; i < source.size(); ++i) changed += r.out[i] != source[i];
  EXPECT_EQ(changed, 0);  // 78 samples before clipped rows were left
}

TEST(DecrackleStream, SameBytesForAnyThreadsAndTakeSizes) {
  struct Case {
    const char* name;
    DeclickFormat format;
  };
  const Case cases[] = {{"16-bit stereo at 44.1 kHz", {2, 44100, 1}},
                        {"float 5.1 at 96 kHz", {6, 96000, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> stereo = Tones(50000, 6);
    AddCrackle(stereo, 150, 7, true);
    std::vector<float> source(stereo.size() / 2 * c.format.channels);
    for (size_t f = 0; f < stereo.size() / 2; ++f)
      for (int ch = 0; ch < c.format.channels; ++ch)
        source[f * c.format.channels + ch] =
            float(stereo[2 * f + ch % 2]) * (c.format.step == 0 ? 0.75f : 1.0f) + 0.1f * ch;
    const Result one = Repair(c.format, source, 1, 50000);
    EXPECT_GT(one.counts.events, 100);
    for (auto [threads, take] : {std::pair{3, 997}, {8, 4096}, {2, 1}}) {
      const Result r = Repair(c.format, source, threads, take);
      EXPECT_EQ(std::memcmp(r.out.data(), one.out.data(), one.out.size() * sizeof(float)), 0)
          << threads << " threads, takes of " << take;
      EXPECT_EQ(r.counts.events, one.counts.events);
    }
  }
}

}  // namespace
