// The level and smart filters, twice: step by step as defined (the
// reference), and fast versions that find with a vectorised scan the few
// samples that could change and run the exact steps only there.
//
// Why the fast versions are exact:
// - Level: the hold always equals the value its chain left in the slot
//   before. So after a sample passes, the next one passes exactly when it
//   lies within the threshold of its original predecessor, which the scan
//   tests on the untouched buffer. The B chain runs ahead of the A chain
//   and never reads what A writes, so B can run whole before A.
// - Smart: the neighbours at -2/-4 are of the same channel, so the two
//   channels are independent and each is examined in ascending order. A
//   slot can only change if it lies further than the threshold from its
//   near-after neighbour, which has not been examined yet: a test on the
//   original data. The repeated examination of each slot never changes it.
#include "wav/WavFix.h"

#include <cstdlib>
#include <cstring>

namespace sonarel {

SampleBuffer CurrentBlock{};
SampleBuffer NextBlock{};
int32_t LevelThreshold = 0;
int32_t SmartThreshold = 0;
std::atomic<bool> StopRequested{false};
int16_t HoldA = 0;
int16_t HoldB = 0;
int32_t BlockIndex = 0;

void ResetFilterState() {
  CurrentBlock.fill(0);
  NextBlock.fill(0);
  LevelThreshold = 0;
  SmartThreshold = 0;
  StopRequested = false;
  HoldA = 0;
  HoldB = 0;
  BlockIndex = 0;
}

static inline int32_t AbsDiff(int32_t a, int32_t b) { return std::abs(a - b); }

int16_t LevelStep(int16_t& Sample, int16_t& Hold) {
  if (AbsDiff(Sample, Hold) > LevelThreshold) Sample = Hold;
  Hold = Sample;
  return Sample;
}

int16_t SmartStep(int16_t& Sample, int16_t FarBefore, int16_t NearBefore,
                  int16_t NearAfter, int16_t FarAfter) {
  const int32_t s = Sample;
  const int32_t sum = 4 * int32_t(NearBefore) + 4 * int32_t(NearAfter) -
                      int32_t(FarBefore) - int32_t(FarAfter);
  // Division truncates toward zero; the conversion wraps to 16 bits.
  const int16_t p = static_cast<int16_t>(sum / 6);
  if (AbsDiff(p, s) > SmartThreshold && AbsDiff(s, NearBefore) > SmartThreshold &&
      AbsDiff(s, NearAfter) > SmartThreshold)
    Sample = p;
  return Sample;
}

int16_t NeighbourSample(const SampleBuffer& Block, int32_t Index, int32_t Offset) {
  if (Offset < 0 && Index + Offset < 0) return 0;
  return Block[Index + Offset];
}

void LevelFilterReference(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  int32_t i = StartByte / 2;
  int32_t j = i + 2;
  while (2 * i < ByteCount) {
    LevelStep(Block[i], HoldA);
    LevelStep(Block[j], HoldB);
    ++i;
    ++j;
  }
}

static void SmartExamine(SampleBuffer& b, int32_t i) {
  const int16_t fb = NeighbourSample(b, i, -4);
  const int16_t nb = NeighbourSample(b, i, -2);
  const int16_t na = NeighbourSample(b, i, 2);
  const int16_t fa = NeighbourSample(b, i, 4);
  SmartStep(b[i], fb, nb, na, fa);
}

void SmartFilterReference(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  int32_t i = StartByte / 2;
  int32_t k = i + 2;
  while (2 * i < ByteCount) {
    SmartExamine(Block, i);
    SmartExamine(Block, k);
    ++i;
    ++k;
    if (StopRequested.load(std::memory_order_relaxed)) return;
  }
}

namespace {

// First m in [from, to) with |b[m + a] - b[m + c]| > t, or `to`.
// Scans in chunks the compiler turns into vector compares.
int32_t NextOver(const int16_t* b, int32_t from, int32_t to, int a, int c, int32_t t) {
  if (from >= to) return to;
  if (t < 0) return from;
  if (t >= 65535) return to;
  const uint16_t lim = static_cast<uint16_t>(t);
  constexpr int32_t kChunk = 64;
  int32_t m = from;
  for (; m + kChunk <= to; m += kChunk) {
    unsigned any = 0;
    for (int32_t q = m; q < m + kChunk; ++q) {
      const int16_t x = b[q + a], y = b[q + c];
      const uint16_t d = x > y ? uint16_t(x - y) : uint16_t(y - x);
      any |= d > lim;
    }
    if (any) break;
  }
  for (; m < to; ++m)
    if (AbsDiff(b[m + a], b[m + c]) > t) return m;
  return to;
}

// One hold over slots [lo, hi). The hold always equals the slot before
// after a step, so runs of samples that pass are skipped by the scan.
template <class OnChange>
void HoldChain(int16_t* b, int32_t lo, int32_t hi, int16_t& hold, int32_t t,
               OnChange onChange) {
  int16_t h = hold;
  int32_t m = lo;
  while (m < hi) {
    const int16_t s = b[m];
    if (AbsDiff(s, h) > t) {
      if (s != h) onChange(m, s, h);
      b[m] = h;
      ++m;
      continue;
    }
    h = s;
    ++m;
    const int32_t next = NextOver(b, m, hi, 0, -1, t);
    if (next > m) {
      h = b[next - 1];
      m = next;
    }
  }
  hold = h;
}

struct Change {
  int32_t slot;
  int16_t before;
  int16_t after;
};
// What the B hold changed in the block's own slots; static so that a pass
// allocates nothing.
Change gHoldBChanges[BlockSlots];

int32_t SlotsOf(int32_t byteCount) { return byteCount <= 0 ? 0 : (byteCount + 1) / 2; }

}  // namespace

int32_t LevelFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  const int32_t i0 = StartByte / 2;
  const int32_t n = SlotsOf(ByteCount);
  const int32_t count = n > i0 ? n - i0 : 0;
  if (count == 0) return 0;
  int16_t* b = Block.data();
  const int32_t t = LevelThreshold;

  int32_t recorded = 0;
  HoldChain(b, i0 + 2, i0 + 2 + count, HoldB, t, [&](int32_t m, int16_t before, int16_t after) {
    if (m < n) gHoldBChanges[recorded++] = {m, before, after};
  });
  int32_t changed = 0;
  HoldChain(b, i0, i0 + count, HoldA, t, [&](int32_t, int16_t, int16_t) { ++changed; });
  // A slot that both holds changed counts once, and not at all if A put
  // back what was there.
  for (int32_t r = 0; r < recorded; ++r) {
    const Change& c = gHoldBChanges[r];
    const int16_t now = b[c.slot];
    changed += (now != c.before) - (now != c.after);
  }
  return changed;
}

int32_t SmartFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  const int32_t i0 = StartByte / 2;
  const int32_t n = SlotsOf(ByteCount);
  const int32_t count = n > i0 ? n - i0 : 0;
  if (count == 0) return 0;
  // A pass asked for after a Stop, or over a single slot, examines only the
  // first iteration's two slots.
  if (count == 1 || StopRequested.load(std::memory_order_relaxed)) {
    const int16_t first = Block[i0], second = Block[i0 + 2];
    SmartExamine(Block, i0);
    SmartExamine(Block, i0 + 2);
    return (Block[i0] != first) + (i0 + 2 < n && Block[i0 + 2] != second);
  }
  int16_t* b = Block.data();
  const int32_t t = SmartThreshold;
  const int32_t end = n + 2;
  int32_t changed = 0;
  for (int32_t m = NextOver(b, i0, end, 0, 2, t); m < end; m = NextOver(b, m + 1, end, 0, 2, t)) {
    const int16_t before = b[m];
    SmartExamine(Block, m);
    changed += (m < n && b[m] != before);
  }
  return changed;
}

int32_t RunFilterPass(TFilterKind Kind, int32_t ByteCount) {
  if (Kind != fkLevel) return SmartFilter(CurrentBlock, 0, ByteCount);
  return LevelFilter(CurrentBlock, 0, ByteCount);
}

}  // namespace sonarel
