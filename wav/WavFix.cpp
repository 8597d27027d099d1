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

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "wav/DeclickPass.h"

namespace sonarel {

SampleBuffer CurrentBlock{};
SampleBuffer NextBlock{};
int32_t LevelThreshold = 0;
int32_t SmartThreshold = 0;
std::atomic<bool> StopRequested{false};
int16_t HoldA = 0;
int16_t HoldB = 0;
int32_t BlockIndex = 0;
int16_t* PassSlots = CurrentBlock.data();

void ResetFilterState() {
  CurrentBlock.fill(0);
  NextBlock.fill(0);
  LevelThreshold = 0;
  SmartThreshold = 0;
  StopRequested = false;
  HoldA = 0;
  HoldB = 0;
  BlockIndex = 0;
  PassSlots = CurrentBlock.data();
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

static inline int16_t Neighbour(const int16_t* b, int32_t index, int32_t offset) {
  if (offset < 0 && index + offset < 0) return 0;
  return b[index + offset];
}

int16_t NeighbourSample(const SampleBuffer& Block, int32_t Index, int32_t Offset) {
  return Neighbour(Block.data(), Index, Offset);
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

static void SmartExamine(int16_t* b, int32_t i) {
  const int16_t fb = Neighbour(b, i, -4);
  const int16_t nb = Neighbour(b, i, -2);
  const int16_t na = Neighbour(b, i, 2);
  const int16_t fa = Neighbour(b, i, 4);
  SmartStep(b[i], fb, nb, na, fa);
}

void SmartFilterReference(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  int32_t i = StartByte / 2;
  int32_t k = i + 2;
  while (2 * i < ByteCount) {
    SmartExamine(Block.data(), i);
    SmartExamine(Block.data(), k);
    ++i;
    ++k;
    if (StopRequested.load(std::memory_order_relaxed)) return;
  }
}

namespace {

// The scans below find the first m in [from, to) with
// |b[m + a] - b[m + c]| > t, or return `to`. |x - y| as an unsigned 16-bit
// value is max - min; it exceeds t exactly when the saturating difference
// from t is not zero. Each vector loop stops at the first chunk with a hit
// and leaves the exact position to the scalar tail.
int32_t ScanTail(const int16_t* b, int32_t m, int32_t to, int a, int c, int32_t t) {
  for (; m < to; ++m)
    if (AbsDiff(b[m + a], b[m + c]) > t) return m;
  return to;
}

#if defined(__x86_64__)
int32_t ScanSse2(const int16_t* b, int32_t m, int32_t to, int a, int c, int32_t t) {
  const __m128i lim = _mm_set1_epi16(static_cast<short>(t));
  const __m128i zero = _mm_setzero_si128();
  for (; m + 32 <= to; m += 32) {
    __m128i over = zero;
    for (int k = 0; k < 32; k += 8) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + m + k + a));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + m + k + c));
      const __m128i d = _mm_sub_epi16(_mm_max_epi16(x, y), _mm_min_epi16(x, y));
      over = _mm_or_si128(over, _mm_subs_epu16(d, lim));
    }
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(over, zero)) != 0xFFFF) break;
  }
  return ScanTail(b, m, to, a, c, t);
}

__attribute__((target("avx2"))) int32_t ScanAvx2(const int16_t* b, int32_t m, int32_t to, int a,
                                                 int c, int32_t t) {
  const __m256i lim = _mm256_set1_epi16(static_cast<short>(t));
  const __m256i zero = _mm256_setzero_si256();
  for (; m + 64 <= to; m += 64) {
    __m256i over = zero;
    for (int k = 0; k < 64; k += 16) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + m + k + a));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + m + k + c));
      const __m256i d = _mm256_sub_epi16(_mm256_max_epi16(x, y), _mm256_min_epi16(x, y));
      over = _mm256_or_si256(over, _mm256_subs_epu16(d, lim));
    }
    if (!_mm256_testz_si256(over, over)) break;
  }
  return ScanSse2(b, m, to, a, c, t);
}

bool HasAvx2() {
  __builtin_cpu_init();  // may run before the runtime's own start-up code
  return __builtin_cpu_supports("avx2");
}
const bool kHasAvx2 = HasAvx2();
#endif

int32_t NextOver(const int16_t* b, int32_t from, int32_t to, int a, int c, int32_t t) {
  if (from >= to) return to;
  if (t < 0) return from;
  if (t >= 65535) return to;
#if defined(__x86_64__)
  return kHasAvx2 ? ScanAvx2(b, from, to, a, c, t) : ScanSse2(b, from, to, a, c, t);
#else
  return ScanTail(b, from, to, a, c, t);
#endif
}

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
    if (AbsDiff(s, h) > t) {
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

struct Change {
  int32_t slot;
  int16_t before;
  int16_t after;
};
// Static so that a pass allocates nothing: what the B hold changed in the
// block's own slots, and the slots where the A hold may not follow.
Change gHoldBChanges[BufferSlots];
int32_t gAStops[BufferSlots];

int32_t SlotsOf(int32_t byteCount) { return byteCount <= 0 ? 0 : (byteCount + 1) / 2; }

}  // namespace

static int32_t LevelFilterOn(int16_t* b, int32_t StartByte, int32_t ByteCount) {
  const int32_t i0 = StartByte / 2;
  const int32_t n = SlotsOf(ByteCount);
  const int32_t count = n > i0 ? n - i0 : 0;
  if (count == 0) return 0;
  const int32_t t = LevelThreshold;

  // The B hold runs two slots ahead of A and never reads what A writes, so
  // it runs first, scanning the untouched block. A may then only fail to
  // follow where B's scan stopped, where B changed a slot or just after.
  int32_t recorded = 0, stops = 0;
  auto stopAt = [&](int32_t slot) {
    if (stops == 0 || gAStops[stops - 1] < slot) gAStops[stops++] = slot;
  };
  stopAt(i0 + 1);
  stopAt(i0 + 2);
  HoldChain(
      b, i0 + 2, i0 + 2 + count, HoldB, t,
      [&](int32_t from, int32_t to) {
        const int32_t q = NextOver(b, from, to, 0, -1, t);
        if (q < to) stopAt(q);
        return q;
      },
      [&](int32_t m, int16_t before, int16_t after) {
        if (m < n) gHoldBChanges[recorded++] = {m, before, after};
        stopAt(m);
        stopAt(m + 1);
      });
  int32_t changed = 0, next = 0;
  HoldChain(
      b, i0, i0 + count, HoldA, t,
      [&](int32_t from, int32_t to) {
        while (next < stops && gAStops[next] < from) ++next;
        return next < stops ? std::min(gAStops[next], to) : to;
      },
      [&](int32_t, int16_t, int16_t) { ++changed; });
  // A slot that both holds changed counts once, and not at all if A put
  // back what was there.
  for (int32_t r = 0; r < recorded; ++r) {
    const Change& c = gHoldBChanges[r];
    const int16_t now = b[c.slot];
    changed += (now != c.before) - (now != c.after);
  }
  return changed;
}

static int32_t SmartFilterOn(int16_t* b, int32_t StartByte, int32_t ByteCount) {
  const int32_t i0 = StartByte / 2;
  const int32_t n = SlotsOf(ByteCount);
  const int32_t count = n > i0 ? n - i0 : 0;
  if (count == 0) return 0;
  // A pass asked for after a Stop, or over a single slot, examines only the
  // first iteration's two slots.
  if (count == 1 || StopRequested.load(std::memory_order_relaxed)) {
    const int16_t first = b[i0], second = b[i0 + 2];
    SmartExamine(b, i0);
    SmartExamine(b, i0 + 2);
    return (b[i0] != first) + (i0 + 2 < n && b[i0 + 2] != second);
  }
  const int32_t t = SmartThreshold;
  const int32_t end = n + 2;
  int32_t changed = 0;
  for (int32_t m = NextOver(b, i0, end, 0, 2, t); m < end; m = NextOver(b, m + 1, end, 0, 2, t)) {
    const int16_t before = b[m];
    SmartExamine(b, m);
    changed += (m < n && b[m] != before);
  }
  return changed;
}

int32_t LevelFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  return LevelFilterOn(Block.data(), StartByte, ByteCount);
}

int32_t SmartFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  return SmartFilterOn(Block.data(), StartByte, ByteCount);
}

int32_t RunFilterPass(TFilterKind Kind, int32_t ByteCount) {
  switch (Kind) {
    case fkLevel:
      return LevelFilterOn(PassSlots, 0, ByteCount);
    case fkSmart:
      return SmartFilterOn(PassSlots, 0, ByteCount);
    case fkDeclick:
      return RunDeclickPass(PassSlots, ByteCount);
  }
  return 0;
}

}  // namespace sonarel
