// The fast level filter where few samples change, and where it hands a
// dense block to the stretches.
//
// Why it is exact: the hold always equals the value its chain left in the
// slot before. So after a sample passes, the next one passes exactly when
// it lies within the threshold of its original predecessor, which the scan
// tests on the untouched buffer. The B chain runs ahead of the A chain and
// never reads what A writes, so B can run whole before A.
#include <algorithm>

#include "DenseStretches.h"
#include "FilterSteps.h"
#include "Filters.h"
#include "VectorScans.h"

namespace sonarel {

namespace {

// One hold over slots [lo, hi). After a sample passes, the hold equals the
// slot before, so the chain jumps to the next slot that nextStop says may
// not pass.
template <class NextStop, class OnChange>
void HoldChain(int16_t* b, int32_t lo, int32_t hi, int16_t& hold, int32_t t, NextStop nextStop,
               OnChange onChange) {
  int16_t h = hold;
  int32_t m = lo;
  while (m < hi) {
    const int16_t s = b[m];
    if (detail::AbsDiff(s, h) > t) {
      if (s != h) onChange(m, s, h);
      b[m] = h;
      ++m;
      continue;
    }
    h = s;
    ++m;
    const int32_t next = nextStop(m, hi);
    if (next > m) {
      h = b[next - 1];
      m = next;
    }
  }
  hold = h;
}

}  // namespace

int32_t LevelFilterAt(FilterState& state, int16_t* b, int32_t StartByte, int32_t ByteCount) {
  using namespace detail;
  const int32_t i0 = StartByte / 2;
  const int32_t n = SlotsOf(ByteCount);
  const int32_t count = n > i0 ? n - i0 : 0;
  if (count == 0) return 0;
  const int32_t t = state.LevelThreshold;
  if (count >= kMinStretch && Dense(state.simd, b, i0 + 2, n + 2, 0, -1, t))
    return LevelDense(state, b, i0, n);

  // The B hold runs two slots ahead of A and never reads what A writes, so
  // it runs first, scanning the untouched block. A may then only fail to
  // follow where B's scan stopped, where B changed a slot or just after.
  int32_t* const aStops = state.scratch->aStops;
  HoldChange* const holdBChanges = state.scratch->holdBChanges;
  int32_t recorded = 0, stops = 0;
  auto stopAt = [&](int32_t slot) {
    if (stops == 0 || aStops[stops - 1] < slot) aStops[stops++] = slot;
  };
  stopAt(i0 + 1);
  stopAt(i0 + 2);
  HoldChain(
      b, i0 + 2, i0 + 2 + count, state.HoldB, t,
      [&](int32_t from, int32_t to) {
        const int32_t q = NextOver(state.simd, b, from, to, 0, -1, t);
        if (q < to) stopAt(q);
        return q;
      },
      [&](int32_t m, int16_t before, int16_t after) {
        if (m < n) holdBChanges[recorded++] = {m, before, after};
        stopAt(m);
        stopAt(m + 1);
      });
  int32_t changed = 0, next = 0;
  HoldChain(
      b, i0, i0 + count, state.HoldA, t,
      [&](int32_t from, int32_t to) {
        while (next < stops && aStops[next] < from) ++next;
        return next < stops ? std::min(aStops[next], to) : to;
      },
      [&](int32_t, int16_t, int16_t) { ++changed; });
  // A slot that both holds changed counts once, and not at all if A put
  // back what was there.
  for (int32_t r = 0; r < recorded; ++r) {
    const HoldChange& c = holdBChanges[r];
    const int16_t now = b[c.slot];
    changed += (now != c.before) - (now != c.after);
  }
  return changed;
}

int32_t LevelFilter(FilterState& state, SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  return LevelFilterAt(state, Block.data(), StartByte, ByteCount);
}

}  // namespace sonarel
