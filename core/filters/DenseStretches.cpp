// Why running stretches ahead is exact: a hold chain's whole state is its
// hold, the value it left in the slot before; a chain started from a wrong
// hold therefore agrees with the true one from the first slot where both
// leave the same value. A smart decision reads the data as it came in and,
// as filtered, only the four slots before it; a run started from wrong
// values there agrees with the true one once four slots in a row agree. So
// each stretch is run ahead from a guess, then, in order, run again from
// the true state only until it meets what was run ahead. The count of
// changed slots is taken afterwards against a copy of the block as it came
// in.
#include "DenseStretches.h"

#include <algorithm>
#include <cstring>

#include "DenseSteps.h"
#include "FilterSteps.h"
#include "VectorLanes.h"
#include "VectorScans.h"

namespace sonarel::detail {

void CorrectChains(int16_t* b, const int16_t* input, int16_t* afterB, int32_t lo, int32_t hi,
                   int32_t aTo, Over t, int16_t& endB, int16_t& endA) {
  int32_t m = lo;
  for (int32_t h = afterB[lo - 1]; m < hi; ++m) {
    h = HoldStep(input[m], h, t);
    if (h == afterB[m]) break;
    afterB[m] = int16_t(h);
    if (m + 1 == hi) endB = int16_t(h);
  }
  const int32_t bSame = m;  // afterB is as guessed from here on
  m = lo;
  for (int32_t h = b[lo - 1]; m < aTo; ++m) {
    h = HoldStep(afterB[m], h, t);
    if (h == b[m] && m + 1 >= bSame) break;
    b[m] = int16_t(h);
    if (m + 1 == aTo) endA = int16_t(h);
  }
}

namespace {

struct Stretches {
  int count = 0;
  int32_t start[kMaxStretches + 1];  // stretch k is [start[k], start[k + 1])
};

Stretches Split(int32_t lo, int32_t hi, int threads) {
  Stretches s;
  s.count = int(std::clamp<int32_t>((hi - lo) / kMinStretch, 1, std::min(kMaxStretches, threads)));
  for (int k = 0; k <= s.count; ++k) s.start[k] = lo + int32_t(int64_t(hi - lo) * k / s.count);
  return s;
}

// The level pass over dense data. Each stretch runs the B hold and then the
// A hold over its slots, each started (but the first) from the guess that
// the slot before passed. In order, each stretch's chains are then run
// again from the true holds until they meet the guessed ones: from the
// first slot where both chains leave the same value they agree, since the
// hold is that value. The A chain may only stop there once the B chain's
// corrections lie behind it.
struct LevelPass {
  FilterState& state;
  int16_t* b;
  const int16_t* input;
  int16_t* afterB;
  int32_t i0, n;
  Over t;
  int32_t threshold;
  Stretches s;
  int16_t endB[kMaxStretches], endA[kMaxStretches];

  // B over [i0 + 2, n + 2), A over [i0, n).
  int32_t BFrom(int k) const { return std::max(s.start[k], i0 + 2); }
  int32_t ATo(int k) const { return std::min(s.start[k + 1], n); }

  // Both chains in one loop, A stepping each slot right after B, so that
  // the two chains' steps overlap in the processor.
  void Ahead(int k) {
    const int32_t lo = s.start[k], hi = s.start[k + 1];
    int32_t hB = k == 0 ? state.HoldB : input[lo - 1];
    int32_t hA = k == 0 ? state.HoldA : input[lo - 1];
    int32_t m = lo;
    for (; m < std::min(hi, i0 + 2); ++m) b[m] = int16_t(hA = HoldStep(input[m], hA, t));
#if defined(__x86_64__)
    if (state.simd == SimdPath::Avx2 && threshold >= 0)
      m = LevelLanes(b, input, afterB, m, std::min(hi, n), hB, hA, t, threshold);
#endif
    for (; m < std::min(hi, n); ++m) {
      afterB[m] = int16_t(hB = HoldStep(input[m], hB, t));
      b[m] = int16_t(hA = HoldStep(hB, hA, t));
    }
    for (; m < hi; ++m) afterB[m] = int16_t(hB = HoldStep(input[m], hB, t));
    endB[k] = int16_t(hB);
    endA[k] = int16_t(hA);
  }

  void Correct(int k) {
    if (k == 0) return;  // ran from the true holds
    CorrectChains(b, input, afterB, s.start[k], s.start[k + 1], ATo(k), t, endB[k], endA[k]);
  }
};

// The smart pass over dense data. A slot's value depends on the data only
// through the four slots before it (as filtered) and its own and later
// slots (as they came in). Each stretch runs ahead from its four slots
// before as they came in; in order, each is run again from the true ones
// until four slots in a row come out as guessed, from where on it agrees.
struct SmartPass {
  FilterState& state;
  int16_t* b;
  const int16_t* input;
  int32_t i0, n;
  Over t;
  int32_t threshold;
  Stretches s;

  void Ahead(int k) {
    const int32_t lo = s.start[k], hi = s.start[k + 1];
    int32_t w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = k == 0 ? Neighbour(b, lo + (i & 1), i < 2 ? -4 : -2) : input[lo - 4 + i];
    int32_t m = lo;
#if defined(__x86_64__)
    if (state.simd == SimdPath::Avx2) m = SmartLanes(b, input, lo, hi, w, t, threshold);
    if (m > lo)
      for (int i = 0; i < 4; ++i) w[i] = b[m - 4 + i];
#endif
    SmartRun<false>(b, input, m, hi, w[0], w[1], w[2], w[3], t);
  }

  void Correct(int k) {
    if (k == 0) return;
    const int32_t lo = s.start[k];
    SmartRun<true>(b, input, lo, s.start[k + 1], b[lo - 4], b[lo - 3], b[lo - 2], b[lo - 1], t);
  }
};

}  // namespace

int32_t LevelDense(FilterState& state, int16_t* b, int32_t i0, int32_t n) {
  int16_t* const input = state.scratch->input;
  int16_t* const afterB = state.scratch->afterB;
  std::memcpy(input + i0, b + i0, size_t(n + 2 - i0) * 2);
  afterB[i0] = input[i0];
  afterB[i0 + 1] = input[i0 + 1];
  const int32_t t = state.LevelThreshold;
  const Stretches stretches = Split(i0, n + 2, state.threads.Count());
  LevelPass pass{state, b, input, afterB, i0, n, Over(t), t, stretches, {}, {}};
  state.threads.RunStretches(
      pass.s.count, &pass, [](void* p, int k) { static_cast<LevelPass*>(p)->Ahead(k); },
      [](void* p, int k) { static_cast<LevelPass*>(p)->Correct(k); });
  b[n] = afterB[n];
  b[n + 1] = afterB[n + 1];
  state.HoldB = pass.endB[pass.s.count - 1];
  state.HoldA = pass.endA[pass.s.count - 1];
  return ChangedSince(state.simd, b, input, i0, n);
}

int32_t SmartDense(FilterState& state, int16_t* b, int32_t i0, int32_t n) {
  int16_t* const input = state.scratch->input;
  std::memcpy(input + i0, b + i0, size_t(n + 6 - i0) * 2);
  const int32_t t = state.SmartThreshold;
  SmartPass pass{state, b, input, i0, n, Over(t), t, Split(i0, n + 2, state.threads.Count())};
  state.threads.RunStretches(
      pass.s.count, &pass, [](void* p, int k) { static_cast<SmartPass*>(p)->Ahead(k); },
      [](void* p, int k) { static_cast<SmartPass*>(p)->Correct(k); });
  return ChangedSince(state.simd, b, input, i0, n);
}

}  // namespace sonarel::detail
