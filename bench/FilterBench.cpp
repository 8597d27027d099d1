// Each filter over a full block, fast version and reference, at the default
// thresholds: on music-like samples with a few clicks, and on the dense
// kinds (loud unrelated channels, full-scale noise) with 1 to 15 threads;
// the fast versions also on each plainer vector path.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "Filters.h"

using namespace sonarel;

namespace {

enum class Material { Music, Loud, Noise };

SampleBuffer Block(Material material) {
  SampleBuffer b{};
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (int32_t i = 0; i < BlockBytes / 2; ++i) {
    double v = 0;
    switch (material) {
      case Material::Music:
        v = 9000 * std::sin(i * 0.031) + 4000 * std::sin(i * 0.0071) + int(rng() % 200) - 100;
        if (rng() % 5000 == 0) v += 20000;
        break;
      case Material::Loud:
        v = 26000 * std::sin(i * ((i & 1) ? 0.0441 : 0.0313)) + int(rng() % 200) - 100;
        break;
      case Material::Noise:
        v = any(rng);
        break;
    }
    b[i] = int16_t(std::clamp(v, -32768.0, 32767.0));
  }
  return b;
}

template <class Filter>
void Run(benchmark::State& state, Filter filter) {
  const SampleBuffer source = Block(Material(state.range(0)));
  FilterState f;
  f.threads.Set(int(state.range(1)));
  f.simd = SimdPath(state.range(2));
  f.LevelThreshold = 15000;
  f.SmartThreshold = 10000;
  // Each pass starts from the unfiltered block; the copy is timed too and
  // BM_CopyOnly shows its share.
  for (auto _ : state) {
    f.CurrentBlock = source;
    filter(f);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * BlockBytes);
}

void BM_LevelFilter(benchmark::State& s) {
  Run(s, [](FilterState& f) { LevelFilter(f, f.CurrentBlock, 0, BlockBytes); });
}
void BM_LevelFilterReference(benchmark::State& s) {
  Run(s, [](FilterState& f) { LevelFilterReference(f, f.CurrentBlock, 0, BlockBytes); });
}
void BM_SmartFilter(benchmark::State& s) {
  Run(s, [](FilterState& f) { SmartFilter(f, f.CurrentBlock, 0, BlockBytes); });
}
void BM_SmartFilterReference(benchmark::State& s) {
  Run(s, [](FilterState& f) { SmartFilterReference(f, f.CurrentBlock, 0, BlockBytes); });
}

void BM_CopyOnly(benchmark::State& s) {
  Run(s, [](FilterState&) {});
}

// Arguments: material, threads, vector path (0 portable, 1 SSE2, 2 AVX2).
const int kBest = int(DetectedSimdPath());
void Materials(benchmark::internal::Benchmark* b) {
  b->ArgNames({"material", "threads", "simd"});
  for (Material m : {Material::Music, Material::Loud, Material::Noise})
    for (int path = 0; path < kBest; ++path) b->Args({int(m), 1, path});
  b->Args({int(Material::Music), 1, kBest});
  for (Material m : {Material::Loud, Material::Noise})
    for (int t : {1, 2, 4, 8, 15}) b->Args({int(m), t, kBest});
}
void References(benchmark::internal::Benchmark* b) {
  b->ArgNames({"material", "threads", "simd"});
  for (Material m : {Material::Music, Material::Loud, Material::Noise}) b->Args({int(m), 1, kBest});
}

BENCHMARK(BM_CopyOnly)->Args({int(Material::Music), 1, kBest});
BENCHMARK(BM_LevelFilter)->Apply(Materials);
BENCHMARK(BM_LevelFilterReference)->Apply(References);
BENCHMARK(BM_SmartFilter)->Apply(Materials);
BENCHMARK(BM_SmartFilterReference)->Apply(References);

}  // namespace

BENCHMARK_MAIN();
