// Declick's pieces over one excerpt of music-like samples: the model
// fit, the prediction errors, the click search, the interpolation of one
// click by width, and the whole stream on one thread (frames per second),
// 16-bit stereo at 44.1 kHz and, through the float interface, other formats.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "DeclickDetector.h"
#include "DeclickInterpolator.h"
#include "DeclickRepair.h"
#include "DeclickStream.h"

using namespace sonarel;

namespace {

constexpr int kExcerpt = kDeclickSegmentFrames + 2 * kDeclickContextFrames;
const SimdPath kSimd = DetectedSimdPath();

std::vector<float> Excerpt() {
  std::vector<float> x(kExcerpt);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0, 40);
  for (int i = 0; i < kExcerpt; ++i)
    x[i] = 6000 * std::sin(i * 0.013f) + 2500 * std::sin(i * 0.071f + 1) +
           900 * std::sin(i * 0.23f) + noise(rng);
  return x;
}

void BM_FitAr(benchmark::State& state) {
  const std::vector<float> x = Excerpt();
  for (auto _ : state)
    benchmark::DoNotOptimize(FitAr(x.data(), kExcerpt, int(state.range(0)), nullptr, kSimd));
  state.SetItemsProcessed(state.iterations() * kExcerpt);
}
BENCHMARK(BM_FitAr)->Arg(24)->Arg(100)->Arg(250);

void BM_PredictionErrors(benchmark::State& state) {
  const std::vector<float> x = Excerpt();
  const ArModel m = FitAr(x.data(), kExcerpt, 24, nullptr, kSimd);
  std::vector<float> f(kExcerpt), b(kExcerpt);
  for (auto _ : state) {
    PredictionErrors(x.data(), kExcerpt, m, f.data(), b.data(), kSimd);
    benchmark::DoNotOptimize(f.data());
  }
  state.SetItemsProcessed(state.iterations() * kExcerpt);
}
BENCHMARK(BM_PredictionErrors);

void BM_RobustScaleAndFindClicks(benchmark::State& state) {
  std::vector<float> x = Excerpt();
  for (int at = 500; at < kExcerpt; at += 1500) x[at] += 15000;
  const ArModel m = FitAr(x.data(), kExcerpt, 24, nullptr, kSimd);
  std::vector<float> f(kExcerpt), b(kExcerpt);
  PredictionErrors(x.data(), kExcerpt, m, f.data(), b.data(), kSimd);
  for (auto _ : state) {
    const float limit = 1 / (12 * RobustScale(f.data(), 24, kExcerpt));
    std::vector<float> fs(kExcerpt), bs(kExcerpt);
    for (int i = 0; i < kExcerpt; ++i)
      fs[i] = std::fabs(f[i]) * limit, bs[i] = std::fabs(b[i]) * limit;
    benchmark::DoNotOptimize(FindClicks(fs.data(), bs.data(), kExcerpt, DetectSettings{}));
  }
  state.SetItemsProcessed(state.iterations() * kExcerpt);
}
BENCHMARK(BM_RobustScaleAndFindClicks);

void BM_InterpolateAr(benchmark::State& state) {
  const std::vector<float> clean = Excerpt();
  const ArModel m = FitAr(clean.data(), kExcerpt, 100, nullptr, kSimd);
  const int width = int(state.range(0));
  std::vector<float> x = clean;
  for (auto _ : state) {
    std::copy(clean.begin() + 3000, clean.begin() + 3000 + width, x.begin() + 3000);
    benchmark::DoNotOptimize(
        InterpolateAr(x.data(), kExcerpt, m, {{3000, 3000 + width}}, nullptr, kSimd));
  }
}
BENCHMARK(BM_InterpolateAr)->Arg(4)->Arg(16)->Arg(48)->Arg(96);

// One click's repair with the order-100 model, its tail's end searched
// (the cost of a kept click on one channel), by the click's width.
void BM_RepairClick(benchmark::State& state) {
  const std::vector<float> clean = Excerpt();
  const ArModel m = FitAr(clean.data(), kExcerpt, 100, nullptr, kSimd);
  const int width = int(state.range(0));
  std::vector<float> clicked = clean;
  for (int i = 0; i < width; ++i) clicked[3000 + i] += 9000 * std::exp(-i / 4.0f);
  std::vector<float> forward(kExcerpt);
  PredictionErrors(clicked.data(), kExcerpt, m, forward.data(), nullptr, kSimd);
  const DeclickTuning tuning = DeclickTuningFor(kDeclickDefaultStrength);
  std::vector<float> x;
  for (auto _ : state) {
    x = clicked;
    benchmark::DoNotOptimize(RepairClick(
        x, kExcerpt, m, forward.data(), {2999, 3000 + std::min(width, 6)}, tuning, nullptr, kSimd));
  }
}
BENCHMARK(BM_RepairClick)->Arg(4)->Arg(16)->Arg(48);

// The two-channel model around one click, 16-bit samples; with
// `repaired` samples off the grid after it, as a repair's tail leaves.
void BM_FitJoint(benchmark::State& state) {
  std::vector<float> x = Excerpt(), o = Excerpt();
  for (int i = 0; i < kExcerpt; ++i) {
    o[i] = std::nearbyint(o[(i + 7) % kExcerpt] * 0.8f);
    x[i] = std::nearbyint(x[i]);
  }
  const ClickRegion span{3000, 3010};
  for (int i = span.end; i < span.end + int(state.range(0)); ++i) x[i] += 0.25f;
  std::vector<uint8_t> skip(kExcerpt, 0);
  std::fill(skip.begin() + span.begin, skip.begin() + span.end, 1);
  ArModel joint;
  std::vector<float> offset;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        FitJoint(x.data(), o.data(), kExcerpt, skip.data(), span, 100, joint, offset));
}
BENCHMARK(BM_FitJoint)->Arg(0)->Arg(20);

void BM_StreamOneThread(benchmark::State& state) {
  constexpr int64_t kFrames = 1 << 20;
  std::vector<int16_t> data(kFrames * 2);
  std::mt19937 rng(3);
  for (int64_t i = 0; i < kFrames; ++i) {
    const double v =
        8000 * std::sin(i * 0.011) + 3000 * std::sin(i * 0.07) + int(rng() % 200) - 100;
    data[2 * i] = int16_t(v + (i % 22050 == 0 ? 12000 : 0));
    data[2 * i + 1] = int16_t(0.7 * v);
  }
  std::vector<int16_t> out(data.size());
  for (auto _ : state) {
    DeclickStream s(kDeclickDefaultStrength, 1, kFrames,
                    [&](int64_t first, int16_t* to, int64_t count) {
                      std::copy_n(data.data() + first * 2, count * 2, to);
                      return count;
                    });
    out = data;
    for (int64_t f = 0; f < kFrames; f += 15000)
      s.Take(f, out.data() + f * 2, std::min<int64_t>(15000, kFrames - f));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
// The work runs on the stream's threads: wall time is what counts.
BENCHMARK(BM_StreamOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same music as floats of `channels` channels at `rate` Hz, 24-bit
// (its tones in Hz as at 44.1 kHz, one click each half second): the cost of
// a second of music, beside the 16-bit stereo one's.
void BM_FloatStreamOneThread(benchmark::State& state) {
  const int channels = int(state.range(0));
  const double rate = double(state.range(1));
  const int64_t frames = int64_t(rate) * 24;
  const double k = 44100 / rate;
  std::vector<float> data(frames * channels);
  std::mt19937 rng(3);
  for (int64_t i = 0; i < frames; ++i) {
    const double t = double(i) * k;
    const double v = 8000 * std::sin(t * 0.011) + 3000 * std::sin(t * 0.07) +
                     (int(rng() % 51200) - 25600) / 256.0;
    for (int c = 0; c < channels; ++c)
      data[i * channels + c] = std::nearbyint(256 * (1 - 0.1 * c) * v) / 256 +
                               (i % int64_t(rate / 2) == 0 && c == i % channels ? 12000 : 0);
  }
  std::vector<float> out(data.size());
  for (auto _ : state) {
    DeclickStream s({channels, rate, 1.0f / 256}, kDeclickDefaultStrength, 1, frames,
                    [&](int64_t first, float* to, int64_t count) {
                      std::copy_n(data.data() + first * channels, count * channels, to);
                      return count;
                    });
    out = data;
    for (int64_t f = 0; f < frames; f += 15000)
      s.Take(f, out.data() + f * channels, std::min<int64_t>(15000, frames - f));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
BENCHMARK(BM_FloatStreamOneThread)
    ->Args({2, 44100})
    ->Args({1, 44100})
    ->Args({2, 96000})
    ->Args({6, 48000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
