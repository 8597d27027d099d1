// Each filter over a full block of music-like samples with a few clicks,
// fast version and reference, at the default thresholds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "wav/WavFix.h"

using namespace sonarel;

namespace {

SampleBuffer MusicBlock() {
  SampleBuffer b{};
  std::mt19937 rng(5);
  for (int32_t i = 0; i < BlockBytes / 2; ++i) {
    double v = 9000 * std::sin(i * 0.031) + 4000 * std::sin(i * 0.0071) + int(rng() % 200) - 100;
    if (rng() % 5000 == 0) v += 20000;
    b[i] = int16_t(std::clamp(v, -32768.0, 32767.0));
  }
  return b;
}

template <class Filter>
void Run(benchmark::State& state, Filter filter) {
  const SampleBuffer source = MusicBlock();
  LevelThreshold = 15000;
  SmartThreshold = 10000;
  // Each pass starts from the unfiltered block; the copy is timed too and
  // BM_CopyOnly shows its share.
  for (auto _ : state) {
    CurrentBlock = source;
    filter();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BlockBytes);
}

void BM_LevelFilter(benchmark::State& s) { Run(s, [] { LevelFilter(CurrentBlock, 0, BlockBytes); }); }
void BM_LevelFilterReference(benchmark::State& s) {
  Run(s, [] { LevelFilterReference(CurrentBlock, 0, BlockBytes); });
}
void BM_SmartFilter(benchmark::State& s) { Run(s, [] { SmartFilter(CurrentBlock, 0, BlockBytes); }); }
void BM_SmartFilterReference(benchmark::State& s) {
  Run(s, [] { SmartFilterReference(CurrentBlock, 0, BlockBytes); });
}

void BM_CopyOnly(benchmark::State& s) { Run(s, [] {}); }

BENCHMARK(BM_CopyOnly);
BENCHMARK(BM_LevelFilter);
BENCHMARK(BM_LevelFilterReference);
BENCHMARK(BM_SmartFilter);
BENCHMARK(BM_SmartFilterReference);

}  // namespace

BENCHMARK_MAIN();
