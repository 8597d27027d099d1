#include "DeclickDetector.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonarel {

using namespace declick;

namespace {

// The value of rank k among non-negative floats (their order is that of
// their bits as unsigned integers), reordering them: a radix count of the
// exponent, then of the mantissa's top four bits among the values left,
// and the few left after that partitioned.
float RankOf(std::vector<float>& values, size_t k) {
  if (values.empty()) return 0;
  size_t size = values.size();
  for (const auto& pass : {std::pair{23, 255u}, std::pair{19, 15u}}) {
    const int shift = pass.first;
    const uint32_t mask = pass.second;
    // Two counts, so that equal digits in a row do not wait on each other;
    // only the digits' own entries cleared.
    uint32_t count[2][256];
    std::fill(count[0], count[0] + mask + 1, 0u);
    std::fill(count[1], count[1] + mask + 1, 0u);
    auto digit = [&](float f) { return (std::bit_cast<uint32_t>(f) >> shift) & mask; };
    uint32_t d = mask;
    size_t i = 0;
    for (; i + 2 <= size; i += 2) {
      const uint32_t x = digit(values[i]), y = digit(values[i + 1]);
      ++count[0][x], ++count[1][y];
      d = std::min({d, x, y});
    }
    if (i < size) ++count[0][digit(values[i])], d = std::min(d, digit(values[i]));
    while (k >= count[0][d] + count[1][d]) k -= count[0][d] + count[1][d], ++d;
    size_t kept = 0;
    for (size_t j = 0; j < size; ++j) {
      const float f = values[j];
      values[kept] = f;
      kept += digit(f) == d;
    }
    size = kept;
  }
  std::nth_element(values.begin(), values.begin() + k, values.begin() + size);
  return values[k];
}

}  // namespace

float RobustScale(const float* e, int from, int to) {
  if (to <= from) return 0;
  // Every sixteenth sample is plenty for a median.
  std::vector<float> mag;
  mag.reserve((to - from + 15) / 16);
  for (int i = from; i < to; i += 16) mag.push_back(std::fabs(e[i]));
  return 1.4826f * RankOf(mag, mag.size() / 2);
}

namespace {

// The click's edge in one direction (step 1 from its first forward flag at
// `from`, -1 from its last backward one), up to `to`: the flags there may
// be the music's own, raised just over the threshold before the click (or
// after it) and joined to it only through the click's spread into the
// other direction's errors. Such flags, all far weaker than the click's
// strongest and more than the merge gap from it in their own direction, are
// left out: an interpolation from them would guess the music they carry.
int ClickEdge(const float* score, int from, int to, int step, const DetectSettings& settings) {
  int strongest = from;
  for (int i = from; i != to; i += step)
    if (score[i] > score[strongest]) strongest = i;
  // The strongest flag's run: flags no more than the merge gap apart.
  int edge = strongest;
  for (int i = strongest, gap = 0; i != from - step && gap <= settings.mergeGap; i -= step) {
    if (score[i] > 1) {
      edge = i;
      gap = 0;
    } else {
      ++gap;
    }
  }
  if (edge == from) return from;
  float before = 0;
  for (int i = from; i != edge; i += step) before = std::max(before, score[i]);
  return before < kEdgeShare * score[strongest] ? edge : from;
}

}  // namespace

#if defined(__x86_64__)
// The loop's skip below, the eight compared in two registers.
__attribute__((target("avx2"))) int SkipUnflaggedAvx2(const float* f, const float* b, int i,
                                                      int n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  for (; i + 8 <= n; i += 8) {
    const __m256 over = _mm256_or_ps(_mm256_cmp_ps(_mm256_loadu_ps(f + i), one, _CMP_GT_OQ),
                                     _mm256_cmp_ps(_mm256_loadu_ps(b + i), one, _CMP_GT_OQ));
    if (_mm256_movemask_ps(over)) break;
  }
  return i;
}
#endif

std::vector<ClickRegion> FindClicks(const float* forwardScore, const float* backwardScore, int n,
                                    const DetectSettings& settings) {
  std::vector<ClickRegion> found;
#if defined(__x86_64__)
  const bool avx2 = DetectedSimdPath() == SimdPath::Avx2;
#endif
  int i = 0;
  while (i < n) {
    // Eight at a time past samples none of which is flagged: most are not.
#if defined(__x86_64__)
    if (avx2) i = SkipUnflaggedAvx2(forwardScore, backwardScore, i, n);
#endif
    for (; i + 8 <= n; i += 8) {
      bool any = false;
      for (int j = i; j < i + 8; ++j) any |= (forwardScore[j] > 1) | (backwardScore[j] > 1);
      if (any) break;
    }
    if (i >= n) break;
    if (!(forwardScore[i] > 1 || backwardScore[i] > 1)) {
      ++i;
      continue;
    }
    // One cluster of flagged samples, gaps up to mergeGap included.
    const int first = i;
    int last = i, firstForward = -1, lastBackward = -1;
    for (int gap = 0; i < n && gap <= settings.mergeGap; ++i) {
      const bool f = forwardScore[i] > 1, b = backwardScore[i] > 1;
      if (f || b) {
        gap = 0;
        last = i;
        if (f && firstForward < 0) firstForward = i;
        if (b) lastBackward = i;
      } else {
        ++gap;
      }
    }
    // A click starts at the first forward flag (predicting from clean past
    // samples) and ends at the last backward one (from clean future ones).
    int begin = firstForward >= 0 ? firstForward : first;
    int end = (lastBackward >= 0 ? lastBackward : last) + 1;
    if (firstForward >= 0) begin = ClickEdge(forwardScore, firstForward, last + 1, 1, settings);
    if (lastBackward >= 0)
      end = ClickEdge(backwardScore, lastBackward, first - 1, -1, settings) + 1;
    if (end <= begin) end = last + 1;
    if (end - begin >= settings.maxWidth) continue;
    end += static_cast<int>(settings.tailShare * (end - begin));
    i = std::max(i, end);
    end = std::min(n, end + settings.marginAfter);
    const int from = std::max(0, begin - settings.marginBefore);
    if (!found.empty() && from <= found.back().end)
      found.back().end = std::max(found.back().end, end);
    else
      found.push_back({from, end});
  }
  return found;
}

DetectSettings DetectSettingsFor(const DeclickScale& scale) {
  DetectSettings d;
  d.mergeGap = scale.mergeGap;
  d.marginBefore = scale.marginBefore;
  d.marginAfter = scale.marginAfter;
  d.maxWidth = scale.maxClickWidth;
  return d;
}

ChannelErrors DetectionErrors(const float* x, int n, const uint8_t* skip, float* forward,
                              float* backward, SimdPath simd, int order, float step) {
  ChannelErrors e;
  e.model = FitAr(x, n, order, skip, simd, step);
  PredictionErrors(x, n, e.model, forward, backward, simd);
  e.scale = std::max(kScaleFloor * step, RobustScale(forward, order, n));
  return e;
}

bool AnyOnset(const ChannelSet& errors, int from, int to, const std::vector<ChannelErrors>& e,
              const DeclickTuning& t) {
  const int channels = errors.Count();
  if (channels == 2) {
    const float own0 = 1 / (t.threshold * e[0].scale), own1 = 1 / (t.threshold * e[1].scale);
    const float joint0 = 1 / (t.jointThreshold * e[0].scale),
                joint1 = 1 / (t.jointThreshold * e[1].scale);
    const float* f0 = errors.forward[0];
    const float* f1 = errors.forward[1];
    auto score = [&](int i) {
      const float a = std::fabs(f0[i]), b = std::fabs(f1[i]);
      return std::max(std::max(a * own0, b * own1), std::min(a * joint0, b * joint1));
    };
    // Eight running maxima, which the compiler keeps in registers (the
    // largest is the same whatever the order), a stretch at a time: decided
    // at the first stretch whose largest is over 1.
    float lanes[8] = {};
    auto largest = [&](float most) {
      for (float v : lanes) most = std::max(most, v);
      return most;
    };
    int i = from;
    while (i + 8 <= to) {
      const int stop = std::min(to, i + 256);
      for (; i + 8 <= stop; i += 8)
        for (int j = 0; j < 8; ++j) lanes[j] = std::max(lanes[j], score(i + j));
      if (largest(0) > 1) return true;
    }
    float most = 0;
    for (; i < to; ++i) most = std::max(most, score(i));
    return largest(most) > 1;
  }
  std::vector<float> own(channels), joint(channels), level(channels);
  for (int c = 0; c < channels; ++c) {
    own[c] = 1 / (t.threshold * e[c].scale);
    joint[c] = 1 / (t.jointThreshold * e[c].scale);
  }
  for (int i = from; i < to; ++i) {
    // The two strongest channels' joint evidence is the most any pair has.
    float first = 0, second = 0;
    for (int c = 0; c < channels; ++c) {
      const float a = std::fabs(errors.forward[c][i]);
      if (a * own[c] > 1) return true;
      const float j = a * joint[c];
      if (j > first) {
        second = first;
        first = j;
      } else if (j > second) {
        second = j;
      }
    }
    if (channels > 1 && second > 1) return true;
  }
  return false;
}

void Scores(const ChannelSet& errors, int n, const std::vector<ChannelErrors>& e,
            const DeclickTuning& t, float* const* forwardScore, float* const* backwardScore) {
  const int channels = errors.Count();
  if (channels == 1) {
    const float own = 1 / (t.threshold * e[0].scale);
    for (int i = 0; i < n; ++i) {
      forwardScore[0][i] = std::fabs(errors.forward[0][i]) * own;
      backwardScore[0][i] = std::fabs(errors.backward[0][i]) * own;
    }
    return;
  }
  std::vector<float> jointOf(channels);
  for (int c = 0; c < channels; ++c) jointOf[c] = 1 / (t.jointThreshold * e[c].scale);
  for (int c = 0; c < channels; ++c) {
    const float own = 1 / (t.threshold * e[c].scale);
    const float jointOwn = 1 / (t.jointThreshold * e[c].scale);
    const float* forward = errors.forward[c];
    const float* backward = errors.backward[c];
    if (channels == 2) {
      const int o = 1 - c;
      const float jointOther = jointOf[o];
      const float* forwardOther = errors.forward[o];
      const float* backwardOther = errors.backward[o];
      for (int i = 0; i < n; ++i) {
        const float f = std::fabs(forward[i]), fo = std::fabs(forwardOther[i]);
        const float b = std::fabs(backward[i]), bo = std::fabs(backwardOther[i]);
        forwardScore[c][i] = std::max(f * own, std::min(f * jointOwn, fo * jointOther));
        backwardScore[c][i] = std::max(b * own, std::min(b * jointOwn, bo * jointOther));
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // The other channels' evidence: the strongest of them at this sample.
      float fo = 0, bo = 0;
      for (int o = 0; o < channels; ++o) {
        if (o == c) continue;
        fo = std::max(fo, std::fabs(errors.forward[o][i]) * jointOf[o]);
        bo = std::max(bo, std::fabs(errors.backward[o][i]) * jointOf[o]);
      }
      const float f = std::fabs(forward[i]), b = std::fabs(backward[i]);
      forwardScore[c][i] = std::max(f * own, std::min(f * jointOwn, fo));
      backwardScore[c][i] = std::max(b * own, std::min(b * jointOwn, bo));
    }
  }
}

namespace {

// c[j] = |sum over i < w of g[i] * u[j * s + i]|, for j < count, from u's
// s phases (phase r holds u[r], u[r + s], ...; each `len` long), tap i at
// offset[i] in them: 8 * V outputs at a time held in registers over the
// taps (eight, or four, keep the adder busy; two, or one, as many as the
// few outputs around a peak fill), each summing its terms in the taps' order (the same bits
// on every path and block). Only the magnitude matters to a bump's score.
// Reads up to kBumpPad samples past each phase's last.
constexpr int kBumpPad = 32;
// Eight floats at a time, as the compiler's vector extension holds them.
typedef float Lanes __attribute__((vector_size(32)));
typedef int32_t Mask __attribute__((vector_size(32)));
[[gnu::always_inline]] inline void Load(Lanes& v, const float* p) { std::memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void Abs(Lanes& v) {
  Mask bits;
  std::memcpy(&bits, &v, sizeof v);
  bits &= 0x7fffffff;
  std::memcpy(&v, &bits, sizeof v);
}
template <int V>
[[gnu::always_inline]] inline void CorrelateLoop(const float* phases, const int* offset,
                                                 const float* g, int w, int count, float* c) {
  for (int j = 0; j < count; j += 8 * V) {
    Lanes acc[V] = {};
    for (int i = 0; i < w; ++i) {
      const float* at = phases + offset[i] + j;
      for (int v = 0; v < V; ++v) {
        Lanes x;
        Load(x, at + 8 * v);
        acc[v] += g[i] * x;
      }
    }
    for (int v = 0; v < V; ++v) Abs(acc[v]);
    if (j + 8 * V <= count) {
      std::memcpy(c + j, acc, sizeof acc);
    } else {
      float out[8 * V];
      std::memcpy(out, acc, sizeof acc);
      std::memcpy(c + j, out, sizeof(float) * (count - j));
    }
  }
}

// Writes to `at` (count + 8 long) every j < count with a[j] > least and no
// lower than a[j - 1] and a[j + 1], in order, and returns how many: a[-1]
// and a[count] up to a[count + 8] are read, and must be 0. Eight at a
// time, and without a branch per position: many pass.
[[gnu::always_inline]] inline int PeaksLoop(const float* a, int count, float least, int* at) {
  int found = 0;
  for (int j = 0; j < count; j += 8) {
    Lanes x, l, r;
    Load(x, a + j);
    Load(l, a + j - 1);
    Load(r, a + j + 1);
    const Mask pass = (x > least) & (l <= x) & (r <= x);
    uint64_t words[4];
    std::memcpy(words, &pass, sizeof words);
    if (!(words[0] | words[1] | words[2] | words[3])) continue;
    int32_t lanes[8];
    std::memcpy(lanes, &pass, sizeof lanes);
    for (int t = 0; t < 8; ++t) {
      at[found] = j + t;
      found -= lanes[t];
    }
  }
  return found;
}

[[gnu::always_inline]] inline void CorrelateBlocks(const float* phases, const int* offset,
                                                   const float* g, int w, int count, float* c) {
  if (count > 16) return CorrelateLoop<4>(phases, offset, g, w, count, c);
  if (count > 8) return CorrelateLoop<2>(phases, offset, g, w, count, c);
  CorrelateLoop<1>(phases, offset, g, w, count, c);
}

#if defined(__x86_64__)
// Sixteen registers hold eight vectors of outputs and the tap: each tap's
// load, broadcast and loop step serve 64 outputs. The rest as before.
__attribute__((target("avx2"))) void CorrelateAvx2(const float* phases, const int* offset,
                                                   const float* g, int w, int count, float* c) {
  const int whole = count / 64 * 64;
  CorrelateLoop<8>(phases, offset, g, w, whole, c);
  if (whole < count) CorrelateBlocks(phases + whole, offset, g, w, count - whole, c + whole);
}
#endif

void Correlate(const float* phases, const int* offset, const float* g, int w, int count, float* c,
               SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return CorrelateAvx2(phases, offset, g, w, count, c);
#endif
  CorrelateBlocks(phases, offset, g, w, count, c);
}

#if defined(__x86_64__)
// The same positions, each block's passes as a bit mask.
__attribute__((target("avx2"))) int PeaksAvx2(const float* a, int count, float least, int* at) {
  int found = 0;
  const __m256 level = _mm256_set1_ps(least);
  for (int j = 0; j < count; j += 8) {
    const __m256 x = _mm256_loadu_ps(a + j);
    const __m256 over = _mm256_cmp_ps(x, level, _CMP_GT_OQ);
    const __m256 left = _mm256_cmp_ps(_mm256_loadu_ps(a + j - 1), x, _CMP_LE_OQ);
    const __m256 right = _mm256_cmp_ps(_mm256_loadu_ps(a + j + 1), x, _CMP_LE_OQ);
    unsigned bits = _mm256_movemask_ps(_mm256_and_ps(over, _mm256_and_ps(left, right)));
    for (; bits; bits &= bits - 1) at[found++] = j + __builtin_ctz(bits);
  }
  return found;
}
#endif

// The peaks' positions into `at`'s first entries, and how many: `at` only
// grows, as resizing it down to the peaks found and back up cleared it
// again for every width.
int Peaks(const float* a, int count, float least, std::vector<int>& at, SimdPath simd) {
  if (at.size() < size_t(count) + 8) at.resize(count + 8);
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return PeaksAvx2(a, count, least, at.data());
#endif
  return PeaksLoop(a, count, least, at.data());
}

// u[t] = e[t] - sum over k of a[k - 1] * e[t + k], for t < m: e through
// the model's filter reversed, 8 * V outputs at a time in registers from
// t on; returns where they stop.
template <int V>
[[gnu::always_inline]] inline int ReversedBlocks(const float* e, const float* a, int p, int m,
                                                 float* u, int t) {
  for (; t + 8 * V <= m; t += 8 * V) {
    Lanes acc[V];
    for (int v = 0; v < V; ++v) Load(acc[v], e + t + 8 * v);
    for (int k = 1; k <= p; ++k)
      for (int v = 0; v < V; ++v) {
        Lanes x;
        Load(x, e + t + k + 8 * v);
        acc[v] -= a[k - 1] * x;
      }
    std::memcpy(u + t, acc, sizeof acc);
  }
  return t;
}

// The last outputs one at a time, each in the same order.
[[gnu::always_inline]] inline void ReversedTail(const float* e, const float* a, int p, int m,
                                                float* u, int t) {
  for (; t < m; ++t) {
    float acc = e[t];
    for (int k = 1; k <= p; ++k) acc -= a[k - 1] * e[t + k];
    u[t] = acc;
  }
}

#if defined(__x86_64__)
// Eight registers: each tap's broadcast and loop step serve 64 outputs.
__attribute__((target("avx2"))) void ReversedAvx2(const float* e, const float* a, int p, int m,
                                                  float* u) {
  int t = ReversedBlocks<8>(e, a, p, m, u, 0);
  t = ReversedBlocks<4>(e, a, p, m, u, t);
  t = ReversedBlocks<1>(e, a, p, m, u, t);
  ReversedTail(e, a, p, m, u, t);
}
#endif

void Reversed(const float* e, const float* a, int p, int m, float* u, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return ReversedAvx2(e, a, p, m, u);
#endif
  ReversedTail(e, a, p, m, u, ReversedBlocks<4>(e, a, p, m, u, 0));
}

// phases[r * len + j] = u[j * s + r] for every j * s < m, r < s: u in
// order (its padding zeros past m fill the phases' ends), s a power of
// two up to 8, unrolled over the phases.
template <int S>
void DealLoop(const float* u, int m, int len, float* phases) {
  for (int j = 0; j * S < m; ++j)
    for (int r = 0; r < S; ++r) phases[r * len + j] = u[j * S + r];
}

#if defined(__x86_64__)
// The same, eight of each phase at a time from 8 * s samples (a transpose
// in registers), the last few by the loop.
__attribute__((target("avx2"))) void DealAvx2(const float* u, int m, int s, int len,
                                              float* phases) {
  int j = 0;
  if (s == 2) {
    for (; (j + 8) * 2 <= m; j += 8) {
      const __m256 v0 = _mm256_loadu_ps(u + 2 * j), v1 = _mm256_loadu_ps(u + 2 * j + 8);
      // (x0 x2 x8 x10 | x4 x6 x12 x14), then in order.
      const __m256 even = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 odd = _mm256_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 1, 3, 1));
      _mm256_storeu_ps(phases + j,
                       _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
      _mm256_storeu_ps(phases + len + j,
                       _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(odd), 0xD8)));
    }
    for (; j * 2 < m; ++j)
      for (int r = 0; r < 2; ++r) phases[r * len + j] = u[j * 2 + r];
    return;
  }
  if (s == 4) {
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (; (j + 8) * 4 <= m; j += 8) {
      const float* at = u + 4 * j;
      const __m256d v0 = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at), order));
      const __m256d v1 = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at + 8), order));
      const __m256d v2 =
          _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at + 16), order));
      const __m256d v3 =
          _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at + 24), order));
      const __m256 even01 = _mm256_castpd_ps(_mm256_unpacklo_pd(v0, v1));
      const __m256 odd01 = _mm256_castpd_ps(_mm256_unpackhi_pd(v0, v1));
      const __m256 even23 = _mm256_castpd_ps(_mm256_unpacklo_pd(v2, v3));
      const __m256 odd23 = _mm256_castpd_ps(_mm256_unpackhi_pd(v2, v3));
      _mm256_storeu_ps(phases + j, _mm256_permute2f128_ps(even01, even23, 0x20));
      _mm256_storeu_ps(phases + 2 * len + j, _mm256_permute2f128_ps(even01, even23, 0x31));
      _mm256_storeu_ps(phases + len + j, _mm256_permute2f128_ps(odd01, odd23, 0x20));
      _mm256_storeu_ps(phases + 3 * len + j, _mm256_permute2f128_ps(odd01, odd23, 0x31));
    }
    for (; j * 4 < m; ++j)
      for (int r = 0; r < 4; ++r) phases[r * len + j] = u[j * 4 + r];
    return;
  }
  for (; (j + 8) * 8 <= m; j += 8) {
    const float* at = u + 8 * j;
    __m256 row[8], half[8];
    for (int k = 0; k < 8; ++k) row[k] = _mm256_loadu_ps(at + 8 * k);
    for (int k = 0; k < 8; k += 2) {
      half[k] = _mm256_unpacklo_ps(row[k], row[k + 1]);
      half[k + 1] = _mm256_unpackhi_ps(row[k], row[k + 1]);
    }
    __m256 quad[8];
    for (int k = 0; k < 8; k += 4) {
      quad[k] = _mm256_shuffle_ps(half[k], half[k + 2], _MM_SHUFFLE(1, 0, 1, 0));
      quad[k + 1] = _mm256_shuffle_ps(half[k], half[k + 2], _MM_SHUFFLE(3, 2, 3, 2));
      quad[k + 2] = _mm256_shuffle_ps(half[k + 1], half[k + 3], _MM_SHUFFLE(1, 0, 1, 0));
      quad[k + 3] = _mm256_shuffle_ps(half[k + 1], half[k + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int r = 0; r < 4; ++r) {
      _mm256_storeu_ps(phases + r * len + j, _mm256_permute2f128_ps(quad[r], quad[r + 4], 0x20));
      _mm256_storeu_ps(phases + (r + 4) * len + j,
                       _mm256_permute2f128_ps(quad[r], quad[r + 4], 0x31));
    }
  }
  for (; j * 8 < m; ++j)
    for (int r = 0; r < 8; ++r) phases[r * len + j] = u[j * 8 + r];
}
#endif

void Deal(const float* u, int m, int s, int len, float* phases, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return DealAvx2(u, m, s, len, phases);
#endif
  if (s == 2) return DealLoop<2>(u, m, len, phases);
  if (s == 4) return DealLoop<4>(u, m, len, phases);
  DealLoop<8>(u, m, len, phases);
}

}  // namespace

std::vector<Bump> FindBumps(const float* e, int n, int from, int to, const ArModel& model,
                            float floor, float threshold, const DeclickScale& scale, SimdPath simd,
                            BumpBuffers* buffers) {
  std::vector<Bump> found;
  const int p = model.Order();
  from = std::max(from, p);
  to = std::min(to, n - p);
  if (to - from < 2 * scale.maxBumpWidth) return found;
  // e's correlation with a bump g through the model's filter is that of
  // u (e through the filter reversed) with g itself.
  const int m = to - from;
  // Only the buffers' padding is zeroed (here, and in the phases and the
  // strided values below): every other value read is written first.
  BumpBuffers own;
  BumpBuffers& kept = buffers ? *buffers : own;
  if (kept.u.size() < size_t(m) + kBumpPad) kept.u.resize(m + kBumpPad);
  float* const u = kept.u.data();
  std::fill(u + m, u + m + kBumpPad, 0.0f);
  Reversed(e + from, model.a.data(), p, m, u, simd);
  // The filter's autocorrelation: the filtered bump's energy from g's own.
  std::vector<double> rb(p + 1, 0.0);
  for (int d = 0; d <= p; ++d)
    for (int k = 0; k + d <= p; ++k)
      rb[d] += (k ? -double(model.a[k - 1]) : 1.0) * (k + d ? -double(model.a[k + d - 1]) : 1.0);
  struct Candidate {
    float score;
    Bump bump;
  };
  std::vector<Candidate> over;
  std::vector<float>& coarse = kept.coarse;
  std::vector<float>& c = kept.c;
  std::vector<float>& mag = kept.mag;
  std::vector<float>& phases = kept.phases;
  std::vector<int>& peaks = kept.peaks;
  std::vector<int>& offset = kept.offset;
  std::vector<int>& taps = kept.taps;
  int phasesStride = 0;
  for (double wide = scale.bumpWidth;; wide *= kBumpWidthStep) {
    const int w = static_cast<int>(std::lround(wide));
    if (w > scale.maxBumpWidth || w > m) break;
    // The bump of this width and its own autocorrelation, the same for
    // every search: made once per workspace.
    if (kept.shapes.size() <= size_t(w)) kept.shapes.resize(w + 1), kept.shapeLags.resize(w + 1);
    std::vector<float>& g = kept.shapes[w];
    std::vector<double>& lags = kept.shapeLags[w];
    if (g.empty()) {
      g.resize(w);
      for (int i = 0; i < w; ++i)
        g[i] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * (i + 1) / (w + 1)));
      lags.assign(w, 0.0);
      for (int d = 0; d < w; ++d)
        for (int i = 0; i + d < w; ++i) lags[d] += double(g[i]) * g[i + d];
    }
    taps.resize(w);
    for (int i = 0; i < w; ++i) taps[i] = i;
    double norm = 0;
    for (int d = 0; d <= std::min(p, w - 1); ++d) norm += (d ? 2 : 1) * rb[d] * lags[d];
    if (norm <= 0) continue;
    const int positions = m - w + 1;
    // A wide bump's correlation is smooth: it is computed at every
    // stride-th position (a power of two, up to 8, so the positions the
    // scale is taken from are among them), and in full only around those
    // within kBumpCoarse of the threshold.
    int s = 1;
    while (s < 8 && 2 * s <= w / kBumpStride) s *= 2;
    const int count = (positions + s - 1) / s;
    const int len = (m + s - 1) / s + kBumpPad;
    const float* source = u;
    if (s > 1) {
      // The same stride's phases serve every width that takes it.
      if (s != phasesStride) {
        phases.resize(size_t(s) * len);
        Deal(u, m, s, len, phases.data(), simd);
        const int dealt = (m + s - 1) / s;
        for (int r = 0; r < s; ++r)
          std::fill(phases.begin() + size_t(r) * len + dealt, phases.begin() + size_t(r + 1) * len,
                    0.0f);
        phasesStride = s;
      }
      source = phases.data();
    }
    // |coarse| from coarse[1] on, a zero either side (and to the vector
    // width after) for the peak search's neighbours.
    // Only grown: resized down and up again, it was cleared whole.
    if (coarse.size() < size_t(count) + 2 + 8) coarse.resize(count + 2 + 8);
    coarse[0] = 0;
    std::fill(coarse.begin() + count + 1, coarse.begin() + count + 2 + 8, 0.0f);
    float* const a = coarse.data() + 1;
    // Tap i reads phase i % s from i / s on.
    offset.resize(w);
    for (int i = 0; i < w; ++i) offset[i] = (i % s) * len + i / s;
    Correlate(source, offset.data(), g.data(), w, count, a, simd);
    // The correlation's robust scale over the excerpt, as the per-sample
    // threshold's is over the errors: a bump of a few dozen samples hardly
    // raises it.
    const size_t sampled = (count + 16 / s - 1) / (16 / s);
    if (mag.size() < sampled) mag.resize(sampled);
    for (size_t j = 0; j < sampled; ++j) mag[j] = a[j * (16 / s)];
    // A few hundred values: a plain selection, cheaper here than RankOf's
    // counts, finds the same one.
    std::nth_element(mag.begin(), mag.begin() + sampled / 2, mag.begin() + sampled);
    const float median = mag[sampled / 2];
    const float inverse =
        1 / std::max(static_cast<float>(floor * std::sqrt(norm)), 1.4826f * median);
    int done = 0;  // positions before this are searched
    // Unstrided, only a peak over the threshold itself is kept: those under
    // it are left here (a hair under it, so no rounding drops one kept).
    const float least = (s > 1 ? kBumpCoarse : 0.999f) * threshold / inverse;
    // A peak lies beside a strided value no lower than its neighbours.
    const int peakCount = Peaks(a, count, least, peaks, simd);
    for (int q = 0; q < peakCount; ++q) {
      const int j = peaks[q];
      const float here = a[j];
      if (here * inverse <= kBumpCoarse * threshold) continue;
      // Unstrided, the correlation is all there: that value is the peak.
      const float* fine = a;
      int lo = j, hi = j + 1, base = 0;
      if (s > 1) {
        // The peak lies between it and its higher neighbour.
        const bool later = j + 1 < count && (j == 0 || a[j + 1] > a[j - 1]);
        lo = std::max(done, later ? j * s : j * s - s + 1);
        hi = std::min(positions, later ? j * s + s : j * s + 1);
        if (lo >= hi) continue;
        // Those positions and one more either side, in full.
        base = std::max(0, lo - 1);
        const int end = std::min(positions, hi + 1);
        // To the vector width: the registers are stored whole, those past
        // end never read (the same products are summed either way).
        const int whole = (end - base + 7) / 8 * 8;
        if (c.size() < size_t(whole)) c.resize(whole);
        Correlate(u + base, taps.data(), g.data(), w, whole, c.data(), simd);
        fine = c.data();
      } else if (lo < done) {
        continue;
      }
      auto at = [&](int k) { return fine[k - base]; };
      for (int k = lo; k < hi; ++k) {
        // Only each peak of the correlation: its slopes are the same bump.
        const float here = at(k);
        if (here * inverse <= threshold || (k > 0 && at(k - 1) > here) ||
            (k + 1 < positions && at(k + 1) >= here))
          continue;
        const int start = from + k;
        over.push_back({here * inverse,
                        {{start, start + w}, static_cast<float>(here / norm), here * inverse}});
      }
      done = std::max(done, hi);
    }
  }
  // The strongest first; a weaker one whose filtered bump overlaps its
  // filtered bump is the same bump matched off its place or width.
  // Sorted by one key per candidate: the score's bits (positive floats order
  // as their bits) reversed, then the start and the width.
  std::vector<std::pair<uint64_t, int>> order(over.size());
  const bool packed = n < (1 << 24) && scale.maxBumpWidth < 256;
  for (size_t i = 0; i < over.size(); ++i) {
    const ClickRegion& r = over[i].bump.span;
    order[i] = {uint64_t(~std::bit_cast<uint32_t>(over[i].score)) << 32 | uint64_t(r.begin) << 8 |
                    uint64_t(r.end - r.begin),
                int(i)};
  }
  if (packed)
    std::sort(order.begin(), order.end());
  else
    std::sort(order.begin(), order.end(), [&](const auto& x, const auto& y) {
      const Candidate &a = over[x.second], &b = over[y.second];
      if (a.score != b.score) return a.score > b.score;
      if (a.bump.span.begin != b.bump.span.begin) return a.bump.span.begin < b.bump.span.begin;
      return a.bump.span.end < b.bump.span.end;
    });
  for (const auto& [key, index] : order) {
    const Candidate& cand = over[index];
    const ClickRegion& r = cand.bump.span;
    if (std::none_of(found.begin(), found.end(), [&](const Bump& b) {
          return r.begin < b.span.end + p && b.span.begin < r.end + p;
        }))
      found.push_back(cand.bump);
  }
  std::sort(found.begin(), found.end(),
            [](const Bump& a, const Bump& b) { return a.span.begin < b.span.begin; });
  return found;
}

std::vector<Event> Events(const std::vector<std::vector<ClickRegion>>& found) {
  struct Found {
    ClickRegion span;
    int channel;
  };
  std::vector<Found> all;
  for (int c = 0; c < int(found.size()); ++c)
    for (const ClickRegion& r : found[c]) all.push_back({r, c});
  // A channel's own clicks are disjoint, so no two share a start and a channel.
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    return a.span.begin != b.span.begin ? a.span.begin < b.span.begin : a.channel < b.channel;
  });
  std::vector<Event> joined;
  for (const Found& f : all) {
    if (!joined.empty() && f.span.begin < joined.back().span.end) {
      Event& j = joined.back();
      j.span.end = std::max(j.span.end, f.span.end);
      j.channels |= 1u << f.channel;
    } else {
      Event e;
      e.span = f.span;
      e.channels = 1u << f.channel;
      joined.push_back(e);
    }
  }
  return joined;
}

}  // namespace sonarel
