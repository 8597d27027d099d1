// The level and smart filters, twice: step by step as defined (the
// reference), and fast versions that must give the same bytes and state.
// Where few samples can change (most music), a vectorised scan finds them
// and the exact steps run only there. Where many can (loud or noisy
// material, more than one slot in 64 by a sample of the block), every slot
// is stepped without branches, in 16 lanes at once, each lane a stretch of
// the block run ahead from a guessed state and corrected in order; the
// stretches may also go to other threads.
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
// - Stretches run ahead: a hold chain's whole state is its hold, the value
//   it left in the slot before; a chain started from a wrong hold therefore
//   agrees with the true one from the first slot where both leave the same
//   value. A smart decision reads the data as it came in and, as filtered,
//   only the four slots before it; a run started from wrong values there
//   agrees with the true one once four slots in a row agree. So each
//   stretch is run ahead from a guess, then, in order, run again from the
//   true state only until it meets what was run ahead. The count of changed
//   slots is taken afterwards against a copy of the block as it came in.
#include "WavFix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "FilterThreads.h"
#include "Simd.h"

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

int16_t SmartStep(int16_t& Sample, int16_t FarBefore, int16_t NearBefore, int16_t NearAfter,
                  int16_t FarAfter) {
  const int32_t s = Sample;
  const int32_t sum =
      4 * int32_t(NearBefore) + 4 * int32_t(NearAfter) - int32_t(FarBefore) - int32_t(FarAfter);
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
// Lanes where |x - y| > t, two mask bits per lane.
inline uint32_t OverSse2(const int16_t* b, int32_t m, int a, int c, __m128i lim) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + m + a));
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + m + c));
  const __m128i d = _mm_sub_epi16(_mm_max_epi16(x, y), _mm_min_epi16(x, y));
  const __m128i within = _mm_cmpeq_epi16(_mm_subs_epu16(d, lim), _mm_setzero_si128());
  return ~uint32_t(_mm_movemask_epi8(within)) & 0xFFFF;
}

int32_t ScanSse2(const int16_t* b, int32_t m, int32_t to, int a, int c, int32_t t) {
  const __m128i lim = _mm_set1_epi16(static_cast<short>(t));
  for (; m + 8 <= to; m += 8)
    if (const uint32_t over = OverSse2(b, m, a, c, lim)) return m + std::countr_zero(over) / 2;
  return ScanTail(b, m, to, a, c, t);
}

__attribute__((target("avx2"))) inline uint32_t OverAvx2(const int16_t* b, int32_t m, int a, int c,
                                                         __m256i lim) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + m + a));
  const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + m + c));
  const __m256i d = _mm256_sub_epi16(_mm256_max_epi16(x, y), _mm256_min_epi16(x, y));
  const __m256i within = _mm256_cmpeq_epi16(_mm256_subs_epu16(d, lim), _mm256_setzero_si256());
  return ~uint32_t(_mm256_movemask_epi8(within));
}

// Four vectors at a time while nothing is found; the mask of the first
// vector with a hit gives the exact slot.
__attribute__((target("avx2"))) int32_t ScanAvx2(const int16_t* b, int32_t m, int32_t to, int a,
                                                 int c, int32_t t) {
  const __m256i lim = _mm256_set1_epi16(static_cast<short>(t));
  for (; m + 64 <= to; m += 64) {
    const uint32_t o0 = OverAvx2(b, m, a, c, lim), o1 = OverAvx2(b, m + 16, a, c, lim),
                   o2 = OverAvx2(b, m + 32, a, c, lim), o3 = OverAvx2(b, m + 48, a, c, lim);
    if ((o0 | o1 | o2 | o3) == 0) continue;
    if (o0) return m + std::countr_zero(o0) / 2;
    if (o1) return m + 16 + std::countr_zero(o1) / 2;
    if (o2) return m + 32 + std::countr_zero(o2) / 2;
    return m + 48 + std::countr_zero(o3) / 2;
  }
  for (; m + 16 <= to; m += 16)
    if (const uint32_t over = OverAvx2(b, m, a, c, lim)) return m + std::countr_zero(over) / 2;
  return ScanSse2(b, m, to, a, c, t);
}

// How many of the 64 slots from m have |b[m + a] - b[m + c]| > t.
__attribute__((target("avx2,popcnt"))) int32_t CountOverAvx2(const int16_t* b, int32_t m, int a,
                                                             int c, int32_t t) {
  const __m256i lim = _mm256_set1_epi16(static_cast<short>(t));
  int32_t bits = 0;
  for (int k = 0; k < 64; k += 16) bits += _mm_popcnt_u32(OverAvx2(b, m + k, a, c, lim));
  return bits / 2;
}

const bool kHasAvx2 = DetectedSimdPath() == SimdPath::Avx2;
const bool kHasSse2 = DetectedSimdPath() != SimdPath::Portable;
#endif

int32_t NextOver(const int16_t* b, int32_t from, int32_t to, int a, int c, int32_t t) {
  if (from >= to) return to;
  if (t < 0) return from;
  if (t >= 65535) return to;
#if defined(__x86_64__)
  if (kHasAvx2) return ScanAvx2(b, from, to, a, c, t);
  if (kHasSse2) return ScanSse2(b, from, to, a, c, t);
  return ScanTail(b, from, to, a, c, t);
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

// Where the scan would stop at more than one slot in kDenseShare, stepping
// every slot without a branch is faster than a scan call per stop. The
// share is guessed from every eighth run of 64 slots.
constexpr int32_t kDenseShare = 64;
bool Dense(const int16_t* b, int32_t from, int32_t to, int a, int c, int32_t t) {
  if (t < 0) return true;
  if (t >= 65535) return false;
  int32_t hits = 0, looked = 0;
  for (int32_t m = from; m + 64 <= to; m += 512, looked += 64) {
#if defined(__x86_64__)
    if (kHasAvx2) {
      hits += CountOverAvx2(b, m, a, c, t);
      continue;
    }
#endif
    for (int32_t k = m; k < m + 64; ++k) hits += AbsDiff(b[k + a], b[k + c]) > t;
  }
  return hits * kDenseShare > looked;
}

// Below this many slots a dense pass is not split.
constexpr int32_t kMinStretch = 1024;

// The dense passes read the block as it came in from gIn, so that a stretch
// run ahead never sees what another one wrote, and a correction can start
// again from the true state.
int16_t gIn[std::tuple_size_v<SampleBuffer>];
// What the B hold made of the block, the A hold's input.
int16_t gMid[std::tuple_size_v<SampleBuffer>];

struct Stretches {
  int count = 0;
  int32_t start[kMaxStretches + 1];  // stretch k is [start[k], start[k + 1])
};

Stretches Split(int32_t lo, int32_t hi) {
  Stretches s;
  s.count = int(std::clamp<int32_t>((hi - lo) / kMinStretch, 1,
                                    std::min(kMaxStretches, FilterThreadCount())));
  for (int k = 0; k <= s.count; ++k) s.start[k] = lo + int32_t(int64_t(hi - lo) * k / s.count);
  return s;
}

// A threshold test as one unsigned comparison, so that the dense loops
// need no branch: |x - y| > t exactly when x + add - y > limit as unsigned
// 32-bit values, for every x and y of 16 bits. The dense loops never see a
// threshold of 65535 or more.
struct Over {
  uint32_t add, limit;
  explicit Over(int32_t t)
      : add(t < 0 ? 65536u : uint32_t(t)), limit(t < 0 ? 0u : 2 * uint32_t(t)) {}
};

// ifOver when d > limit, else otherwise. The choice is as likely as not on
// dense data, where a branch would be mispredicted every other slot, so it
// is a conditional move (which the compiler would not promise).
inline int32_t PickIfAbove(uint32_t d, uint32_t limit, int32_t ifOver, int32_t otherwise) {
#if defined(__x86_64__)
  asm("cmpl %[limit], %[d]\n\tcmova %[ifOver], %[r]"
      : [r] "+r"(otherwise)
      : [d] "r"(d), [limit] "r"(limit), [ifOver] "r"(ifOver)
      : "cc");
  return otherwise;
#else
  return d > limit ? ifOver : otherwise;
#endif
}

// One hold step on sign-extended values: the hold if x lies beyond the
// threshold of it, else x. The bias is added to x first, off the chain of
// holds.
inline int32_t HoldStep(int32_t x, int32_t h, Over over) {
  return PickIfAbove((uint32_t(x) + over.add) - uint32_t(h), over.limit, h, x);
}

// Runs the B chain over [lo, hi) and the A chain over [lo, aTo) again from
// the true holds (the values in the slots before lo), until each meets what
// was run ahead from a guess; the A chain only once the B chain's
// corrections lie behind it. endB and endA change only if a chain had to be
// run to its end.
void CorrectChains(int16_t* b, int32_t lo, int32_t hi, int32_t aTo, Over t, int16_t& endB,
                   int16_t& endA) {
  int32_t m = lo;
  for (int32_t h = gMid[lo - 1]; m < hi; ++m) {
    h = HoldStep(gIn[m], h, t);
    if (h == gMid[m]) break;
    gMid[m] = int16_t(h);
    if (m + 1 == hi) endB = int16_t(h);
  }
  const int32_t bSame = m;  // gMid is as guessed from here on
  m = lo;
  for (int32_t h = b[lo - 1]; m < aTo; ++m) {
    h = HoldStep(gMid[m], h, t);
    if (h == b[m] && m + 1 >= bSame) break;
    b[m] = int16_t(h);
    if (m + 1 == aTo) endA = int16_t(h);
  }
}

#if defined(__x86_64__)
// How many of the 16-slot runs' slots differ between x and y.
__attribute__((target("avx2,popcnt"))) int32_t CountDifferentAvx2(const int16_t* x,
                                                                  const int16_t* y, int32_t runs) {
  int32_t same = 0;
  for (int32_t r = 0; r < runs; ++r) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 16 * r));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + 16 * r));
    same += _mm_popcnt_u32(uint32_t(_mm256_movemask_epi8(_mm256_cmpeq_epi16(a, c))));
  }
  return runs * 16 - same / 2;
}

// 16 x 16 samples: row j becomes column j. Each 128-bit half of the
// registers is transposed as an 8 x 8 block, after pairing the halves so
// that the blocks land where they belong.
__attribute__((target("avx2"))) inline void TransposeHalves8(__m256i* v) {
  __m256i a[8], c[8];
  for (int j = 0; j < 4; ++j) {
    a[2 * j] = _mm256_unpacklo_epi16(v[2 * j], v[2 * j + 1]);
    a[2 * j + 1] = _mm256_unpackhi_epi16(v[2 * j], v[2 * j + 1]);
  }
  for (int j = 0; j < 2; ++j) {
    c[4 * j + 0] = _mm256_unpacklo_epi32(a[4 * j], a[4 * j + 2]);
    c[4 * j + 1] = _mm256_unpackhi_epi32(a[4 * j], a[4 * j + 2]);
    c[4 * j + 2] = _mm256_unpacklo_epi32(a[4 * j + 1], a[4 * j + 3]);
    c[4 * j + 3] = _mm256_unpackhi_epi32(a[4 * j + 1], a[4 * j + 3]);
  }
  for (int j = 0; j < 4; ++j) {
    v[2 * j] = _mm256_unpacklo_epi64(c[j], c[j + 4]);
    v[2 * j + 1] = _mm256_unpackhi_epi64(c[j], c[j + 4]);
  }
}

__attribute__((target("avx2"))) inline void Transpose16(__m256i r[16]) {
  __m256i v[8], w[8];
  for (int j = 0; j < 8; ++j) {
    v[j] = _mm256_permute2x128_si256(r[j], r[j + 8], 0x20);
    w[j] = _mm256_permute2x128_si256(r[j], r[j + 8], 0x31);
  }
  TransposeHalves8(v);
  TransposeHalves8(w);
  for (int j = 0; j < 8; ++j) {
    r[j] = v[j];
    r[j + 8] = w[j];
  }
}

// The hold step in 16 lanes: x where it lies within the threshold of the
// hold, else the hold. |x - h| as an unsigned 16-bit value is max - min.
__attribute__((target("avx2"))) inline __m256i HoldStep16(__m256i x, __m256i h, __m256i lim) {
  const __m256i d = _mm256_sub_epi16(_mm256_max_epi16(x, h), _mm256_min_epi16(x, h));
  const __m256i within = _mm256_cmpeq_epi16(_mm256_subs_epu16(d, lim), _mm256_setzero_si256());
  return _mm256_blendv_epi8(h, x, within);
}

// Both chains over [from, to) in 16 lanes, each lane a run of whole 16-slot
// tiles; lane 0 starts from the holds given, the others from a guess and are
// corrected in order. Returns where the lanes end; the holds are then those
// after that slot, exactly.
__attribute__((target("avx2"))) int32_t LevelLanes(int16_t* b, int32_t from, int32_t to,
                                                   int32_t& hB, int32_t& hA, Over t,
                                                   int32_t threshold) {
  const int32_t lane = (to - from) / 256 * 16;
  if (lane == 0) return from;
  alignas(32) int16_t startB[16], startA[16], endB[16], endA[16];
  for (int j = 0; j < 16; ++j) {
    startB[j] = j == 0 ? int16_t(hB) : gIn[from + j * lane - 1];
    startA[j] = j == 0 ? int16_t(hA) : gIn[from + j * lane - 1];
  }
  __m256i vB = _mm256_load_si256(reinterpret_cast<const __m256i*>(startB));
  __m256i vA = _mm256_load_si256(reinterpret_cast<const __m256i*>(startA));
  const __m256i lim = _mm256_set1_epi16(static_cast<short>(threshold));
  for (int32_t tile = 0; tile < lane; tile += 16) {
    __m256i x[16], mid[16];
    for (int j = 0; j < 16; ++j)
      x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gIn + from + j * lane + tile));
    Transpose16(x);
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      mid[i] = vB = HoldStep16(x[i], vB, lim);
      x[i] = vA = HoldStep16(vB, vA, lim);
    }
    Transpose16(mid);
    Transpose16(x);
    for (int j = 0; j < 16; ++j) {
      const int32_t at = from + j * lane + tile;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(gMid + at), mid[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + at), x[j]);
    }
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(endB), vB);
  _mm256_store_si256(reinterpret_cast<__m256i*>(endA), vA);
  for (int j = 1; j < 16; ++j) {
    const int32_t lo = from + j * lane;
    CorrectChains(b, lo, lo + lane, lo + lane, t, endB[j], endA[j]);
  }
  hB = endB[15];
  hA = endA[15];
  return from + 16 * lane;
}
#endif

// The level pass over dense data. Each stretch runs the B hold and then the
// A hold over its slots, each started (but the first) from the guess that
// the slot before passed. In order, each stretch's chains are then run
// again from the true holds until they meet the guessed ones: from the
// first slot where both chains leave the same value they agree, since the
// hold is that value. The A chain may only stop there once the B chain's
// corrections lie behind it.
struct LevelPass {
  int16_t* b;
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
    int32_t hB = k == 0 ? HoldB : gIn[lo - 1];
    int32_t hA = k == 0 ? HoldA : gIn[lo - 1];
    int32_t m = lo;
    for (; m < std::min(hi, i0 + 2); ++m) b[m] = int16_t(hA = HoldStep(gIn[m], hA, t));
#if defined(__x86_64__)
    if (kHasAvx2 && threshold >= 0) m = LevelLanes(b, m, std::min(hi, n), hB, hA, t, threshold);
#endif
    for (; m < std::min(hi, n); ++m) {
      gMid[m] = int16_t(hB = HoldStep(gIn[m], hB, t));
      b[m] = int16_t(hA = HoldStep(hB, hA, t));
    }
    for (; m < hi; ++m) gMid[m] = int16_t(hB = HoldStep(gIn[m], hB, t));
    endB[k] = int16_t(hB);
    endA[k] = int16_t(hA);
  }

  void Correct(int k) {
    if (k == 0) return;  // ran from the true holds
    CorrectChains(b, s.start[k], s.start[k + 1], ATo(k), t, endB[k], endA[k]);
  }
};

// How many of slots [from, to) differ from what came in.
int32_t ChangedSince(const int16_t* b, int32_t from, int32_t to) {
  int32_t changed = 0;
  int32_t m = from;
#if defined(__x86_64__)
  if (kHasAvx2) {
    changed = CountDifferentAvx2(b + m, gIn + m, (to - m) / 16);
    m += (to - m) / 16 * 16;
  }
#endif
  for (; m < to; ++m) changed += b[m] != gIn[m];
  return changed;
}

int32_t LevelDense(int16_t* b, int32_t i0, int32_t n) {
  std::memcpy(gIn + i0, b + i0, size_t(n + 2 - i0) * 2);
  gMid[i0] = gIn[i0];
  gMid[i0 + 1] = gIn[i0 + 1];
  LevelPass pass{b, i0, n, Over(LevelThreshold), LevelThreshold, Split(i0, n + 2), {}, {}};
  RunStretches(
      pass.s.count, &pass, [](void* p, int k) { static_cast<LevelPass*>(p)->Ahead(k); },
      [](void* p, int k) { static_cast<LevelPass*>(p)->Correct(k); });
  b[n] = gMid[n];
  b[n + 1] = gMid[n + 1];
  HoldB = pass.endB[pass.s.count - 1];
  HoldA = pass.endA[pass.s.count - 1];
  return ChangedSince(b, i0, n);
}

// One smart decision on values: the slot's own s, its neighbours as they
// stand when it is examined.
inline int32_t SmartValue(int32_t fb, int32_t nb, int32_t s, int32_t na, int32_t fa, Over over) {
  const int32_t p = static_cast<int16_t>((4 * nb + 4 * na - fb - fa) / 6);
  // The three tests hold together exactly when the smallest of the three
  // biased differences lies above the limit.
  const uint32_t sAdd = uint32_t(s) + over.add;
  const uint32_t d =
      std::min({uint32_t(p) + over.add - uint32_t(s), sAdd - uint32_t(nb), sAdd - uint32_t(na)});
  return PickIfAbove(d, over.limit, p, s);
}

// Runs the smart decisions over [m, hi) from the four values before m, the
// values read from gIn and written to b. With correct, stops where four
// values in a row agree with what b holds: from there on the run agrees.
template <bool correct>
void SmartRun(int16_t* b, int32_t m, int32_t hi, int32_t w0, int32_t w1, int32_t w2, int32_t w3,
              Over t) {
  for (int agree = 0; m < hi; ++m) {
    const int32_t v = SmartValue(w0, w2, gIn[m], gIn[m + 2], gIn[m + 4], t);
    w0 = w1;
    w1 = w2;
    w2 = w3;
    w3 = v;
    if constexpr (correct) {
      if (v == b[m]) {
        if (++agree == 4) break;
        continue;
      }
      agree = 0;
    }
    b[m] = int16_t(v);
  }
}

#if defined(__x86_64__)
// Sixteen samples as two vectors of eight floats, lanes 0-7 and 8-15. The
// smart step's sums stay below 2^24, so float arithmetic on them is exact.
struct Floats16 {
  __m256 lo, hi;
};

__attribute__((target("avx2"))) inline Floats16 ToFloats(__m256i v) {
  return {_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(v))),
          _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(v, 1)))};
}

__attribute__((target("avx2"))) inline __m256i ToSamples(Floats16 f) {
  const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(f.lo), _mm256_cvtps_epi32(f.hi));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

// |x - y| > t in eight lanes.
__attribute__((target("avx2"))) inline __m256 Over8(__m256 x, __m256 y, __m256 t) {
  return _mm256_cmp_ps(_mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(x, y)), t, _CMP_GT_OQ);
}

// The smart decision in eight lanes. The quotient truncated toward zero is
// exact with a multiplication: 1/6 as a float lies just above 1/6, so a sum
// that six divides gives at least its quotient, and any other lies at least
// 1/6 from an integer, far more than the rounding error.
__attribute__((target("avx2"))) inline __m256 SmartValue8(__m256 fb, __m256 nb, __m256 s, __m256 na,
                                                          __m256 fa, __m256 t) {
  const __m256 sum =
      _mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(nb, na), _mm256_set1_ps(4)), _mm256_add_ps(fb, fa));
  __m256 p = _mm256_round_ps(_mm256_mul_ps(sum, _mm256_set1_ps(1.0f / 6)),
                             _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // Wrap to 16 bits.
  const __m256 wrap = _mm256_set1_ps(65536);
  p = _mm256_sub_ps(p, _mm256_and_ps(_mm256_cmp_ps(p, _mm256_set1_ps(32767), _CMP_GT_OQ), wrap));
  p = _mm256_add_ps(p, _mm256_and_ps(_mm256_cmp_ps(p, _mm256_set1_ps(-32768), _CMP_LT_OQ), wrap));
  const __m256 change =
      _mm256_and_ps(_mm256_and_ps(Over8(p, s, t), Over8(s, nb, t)), Over8(s, na, t));
  return _mm256_blendv_ps(s, p, change);
}

__attribute__((target("avx2"))) inline Floats16 SmartValue16(const Floats16& fb, const Floats16& nb,
                                                             const Floats16& s, const Floats16& na,
                                                             const Floats16& fa, __m256 t) {
  return {SmartValue8(fb.lo, nb.lo, s.lo, na.lo, fa.lo, t),
          SmartValue8(fb.hi, nb.hi, s.hi, na.hi, fa.hi, t)};
}

// Slots tile to tile + 15 of the 16 lanes of gIn from `from`, one column
// per slot.
__attribute__((target("avx2"))) inline void SmartColumns(int32_t from, int32_t lane, int32_t tile,
                                                         Floats16* out) {
  __m256i x[16];
  for (int j = 0; j < 16; ++j)
    x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(gIn + from + j * lane + tile));
  Transpose16(x);
  for (int i = 0; i < 16; ++i) out[i] = ToFloats(x[i]);
}

// The smart decisions over [from, to) in 16 lanes of whole 16-slot tiles;
// lane 0 starts from the four values given, the others from their four
// slots before as they came in, and are corrected in order. Returns where
// the lanes end.
__attribute__((target("avx2"))) int32_t SmartLanes(int16_t* b, int32_t from, int32_t to,
                                                   const int32_t (&before)[4], Over over,
                                                   int32_t threshold) {
  const int32_t lane = (to - from) / 256 * 16;
  if (lane == 0) return from;
  const __m256 t = _mm256_set1_ps(float(threshold));
  // The last four values of each lane, as filtered.
  Floats16 w[4];
  for (int i = 0; i < 4; ++i) {
    alignas(32) int16_t start[16];
    for (int j = 0; j < 16; ++j)
      start[j] = int16_t(j == 0 ? before[i] : gIn[from + j * lane - 4 + i]);
    w[i] = ToFloats(_mm256_load_si256(reinterpret_cast<const __m256i*>(start)));
  }
  // Each tile reads four slots into the next, so the next is read ahead.
  Floats16 cur[20], next[16];
  SmartColumns(from, lane, 0, cur);
  for (int32_t tile = 0; tile < lane; tile += 16) {
    SmartColumns(from, lane, tile + 16, next);
    for (int i = 0; i < 4; ++i) cur[16 + i] = next[i];
    __m256i out[16];
    // Unrolled, so that the four values before stay in registers.
    Floats16 w0 = w[0], w1 = w[1], w2 = w[2], w3 = w[3];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
      const Floats16 v = SmartValue16(w0, w2, cur[i], cur[i + 2], cur[i + 4], t);
      w0 = w1;
      w1 = w2;
      w2 = w3;
      w3 = v;
      out[i] = ToSamples(v);
    }
    w[0] = w0;
    w[1] = w1;
    w[2] = w2;
    w[3] = w3;
    Transpose16(out);
    for (int j = 0; j < 16; ++j)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + from + j * lane + tile), out[j]);
    for (int i = 0; i < 16; ++i) cur[i] = next[i];
  }
  for (int j = 1; j < 16; ++j) {
    const int32_t lo = from + j * lane;
    SmartRun<true>(b, lo, lo + lane, b[lo - 4], b[lo - 3], b[lo - 2], b[lo - 1], over);
  }
  return from + 16 * lane;
}
#endif

// The smart pass over dense data. A slot's value depends on the data only
// through the four slots before it (as filtered) and its own and later
// slots (as they came in). Each stretch runs ahead from its four slots
// before as they came in; in order, each is run again from the true ones
// until four slots in a row come out as guessed, from where on it agrees.
struct SmartPass {
  int16_t* b;
  int32_t i0, n;
  Over t;
  int32_t threshold;
  Stretches s;

  void Ahead(int k) {
    const int32_t lo = s.start[k], hi = s.start[k + 1];
    int32_t w[4];
    for (int i = 0; i < 4; ++i)
      w[i] = k == 0 ? Neighbour(b, lo + (i & 1), i < 2 ? -4 : -2) : gIn[lo - 4 + i];
    int32_t m = lo;
#if defined(__x86_64__)
    if (kHasAvx2) m = SmartLanes(b, lo, hi, w, t, threshold);
    if (m > lo)
      for (int i = 0; i < 4; ++i) w[i] = b[m - 4 + i];
#endif
    SmartRun<false>(b, m, hi, w[0], w[1], w[2], w[3], t);
  }

  void Correct(int k) {
    if (k == 0) return;
    const int32_t lo = s.start[k];
    SmartRun<true>(b, lo, s.start[k + 1], b[lo - 4], b[lo - 3], b[lo - 2], b[lo - 1], t);
  }
};

int32_t SmartDense(int16_t* b, int32_t i0, int32_t n) {
  std::memcpy(gIn + i0, b + i0, size_t(n + 6 - i0) * 2);
  SmartPass pass{b, i0, n, Over(SmartThreshold), SmartThreshold, Split(i0, n + 2)};
  RunStretches(
      pass.s.count, &pass, [](void* p, int k) { static_cast<SmartPass*>(p)->Ahead(k); },
      [](void* p, int k) { static_cast<SmartPass*>(p)->Correct(k); });
  return ChangedSince(b, i0, n);
}

}  // namespace

int32_t LevelFilterAt(int16_t* b, int32_t StartByte, int32_t ByteCount) {
  const int32_t i0 = StartByte / 2;
  const int32_t n = SlotsOf(ByteCount);
  const int32_t count = n > i0 ? n - i0 : 0;
  if (count == 0) return 0;
  const int32_t t = LevelThreshold;
  if (count >= kMinStretch && Dense(b, i0 + 2, n + 2, 0, -1, t)) return LevelDense(b, i0, n);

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

int32_t SmartFilterAt(int16_t* b, int32_t StartByte, int32_t ByteCount) {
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
  if (count >= kMinStretch && Dense(b, i0, end, 0, 2, t)) return SmartDense(b, i0, n);
  int32_t changed = 0;
  for (int32_t m = NextOver(b, i0, end, 0, 2, t); m < end; m = NextOver(b, m + 1, end, 0, 2, t)) {
    const int16_t before = b[m];
    SmartExamine(b, m);
    changed += (m < n && b[m] != before);
  }
  return changed;
}

int32_t LevelFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  return LevelFilterAt(Block.data(), StartByte, ByteCount);
}

int32_t SmartFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  return SmartFilterAt(Block.data(), StartByte, ByteCount);
}

}  // namespace sonarel
