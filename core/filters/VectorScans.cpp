#include "VectorScans.h"

#include <bit>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "FilterSteps.h"

namespace sonarel::detail {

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

#endif

}  // namespace

int32_t NextOver(SimdPath simd, const int16_t* b, int32_t from, int32_t to, int a, int c,
                 int32_t t) {
  if (from >= to) return to;
  if (t < 0) return from;
  if (t >= 65535) return to;
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return ScanAvx2(b, from, to, a, c, t);
  if (simd != SimdPath::Portable) return ScanSse2(b, from, to, a, c, t);
  return ScanTail(b, from, to, a, c, t);
#else
  return ScanTail(b, from, to, a, c, t);
#endif
}

// Where the scan would stop at more than one slot in kDenseShare, stepping
// every slot without a branch is faster than a scan call per stop. The
// share is guessed from every eighth run of 64 slots.
constexpr int32_t kDenseShare = 64;
bool Dense(SimdPath simd, const int16_t* b, int32_t from, int32_t to, int a, int c, int32_t t) {
  if (t < 0) return true;
  if (t >= 65535) return false;
  int32_t hits = 0, looked = 0;
  for (int32_t m = from; m + 64 <= to; m += 512, looked += 64) {
#if defined(__x86_64__)
    if (simd == SimdPath::Avx2) {
      hits += CountOverAvx2(b, m, a, c, t);
      continue;
    }
#endif
    for (int32_t k = m; k < m + 64; ++k) hits += AbsDiff(b[k + a], b[k + c]) > t;
  }
  return hits * kDenseShare > looked;
}

int32_t ChangedSince(SimdPath simd, const int16_t* b, const int16_t* input, int32_t from,
                     int32_t to) {
  int32_t changed = 0;
  int32_t m = from;
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) {
    changed = CountDifferentAvx2(b + m, input + m, (to - m) / 16);
    m += (to - m) / 16 * 16;
  }
#endif
  for (; m < to; ++m) changed += b[m] != input[m];
  return changed;
}

}  // namespace sonarel::detail
