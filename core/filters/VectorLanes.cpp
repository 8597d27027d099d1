#include "VectorLanes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonarel::detail {

#if defined(__x86_64__)
namespace {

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

// Slots tile to tile + 15 of the 16 lanes of input from `from`, one column
// per slot.
__attribute__((target("avx2"))) inline void SmartColumns(const int16_t* input, int32_t from,
                                                         int32_t lane, int32_t tile,
                                                         Floats16* out) {
  __m256i x[16];
  for (int j = 0; j < 16; ++j)
    x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + from + j * lane + tile));
  Transpose16(x);
  for (int i = 0; i < 16; ++i) out[i] = ToFloats(x[i]);
}

}  // namespace

// Both chains over [from, to) in 16 lanes, each lane a run of whole 16-slot
// tiles; lane 0 starts from the holds given, the others from a guess and are
// corrected in order. Returns where the lanes end; the holds are then those
// after that slot, exactly.
__attribute__((target("avx2"))) int32_t LevelLanes(int16_t* b, const int16_t* input,
                                                   int16_t* afterB, int32_t from, int32_t to,
                                                   int32_t& hB, int32_t& hA, Over t,
                                                   int32_t threshold) {
  const int32_t lane = (to - from) / 256 * 16;
  if (lane == 0) return from;
  alignas(32) int16_t startB[16], startA[16], endB[16], endA[16];
  for (int j = 0; j < 16; ++j) {
    startB[j] = j == 0 ? int16_t(hB) : input[from + j * lane - 1];
    startA[j] = j == 0 ? int16_t(hA) : input[from + j * lane - 1];
  }
  __m256i vB = _mm256_load_si256(reinterpret_cast<const __m256i*>(startB));
  __m256i vA = _mm256_load_si256(reinterpret_cast<const __m256i*>(startA));
  const __m256i lim = _mm256_set1_epi16(static_cast<short>(threshold));
  for (int32_t tile = 0; tile < lane; tile += 16) {
    __m256i x[16], mid[16];
    for (int j = 0; j < 16; ++j)
      x[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(input + from + j * lane + tile));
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
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(afterB + at), mid[j]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + at), x[j]);
    }
  }
  _mm256_store_si256(reinterpret_cast<__m256i*>(endB), vB);
  _mm256_store_si256(reinterpret_cast<__m256i*>(endA), vA);
  for (int j = 1; j < 16; ++j) {
    const int32_t lo = from + j * lane;
    CorrectChains(b, input, afterB, lo, lo + lane, lo + lane, t, endB[j], endA[j]);
  }
  hB = endB[15];
  hA = endA[15];
  return from + 16 * lane;
}

// The smart decisions over [from, to) in 16 lanes of whole 16-slot tiles;
// lane 0 starts from the four values given, the others from their four
// slots before as they came in, and are corrected in order. Returns where
// the lanes end.
__attribute__((target("avx2"))) int32_t SmartLanes(int16_t* b, const int16_t* input, int32_t from,
                                                   int32_t to, const int32_t (&before)[4],
                                                   Over over, int32_t threshold) {
  const int32_t lane = (to - from) / 256 * 16;
  if (lane == 0) return from;
  const __m256 t = _mm256_set1_ps(float(threshold));
  // The last four values of each lane, as filtered.
  Floats16 w[4];
  for (int i = 0; i < 4; ++i) {
    alignas(32) int16_t start[16];
    for (int j = 0; j < 16; ++j)
      start[j] = int16_t(j == 0 ? before[i] : input[from + j * lane - 4 + i]);
    w[i] = ToFloats(_mm256_load_si256(reinterpret_cast<const __m256i*>(start)));
  }
  // Each tile reads four slots into the next, so the next is read ahead.
  Floats16 cur[20], next[16];
  SmartColumns(input, from, lane, 0, cur);
  for (int32_t tile = 0; tile < lane; tile += 16) {
    SmartColumns(input, from, lane, tile + 16, next);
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
    SmartRun<true>(b, input, lo, lo + lane, b[lo - 4], b[lo - 3], b[lo - 2], b[lo - 1], over);
  }
  return from + 16 * lane;
}
#endif

}  // namespace sonarel::detail
