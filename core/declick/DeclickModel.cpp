#include "DeclickModel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "DeclickTuning.h"

namespace sonarel {

using namespace declick;

namespace {

// Sum of x[i] * x[i + lag] over i in [0, n - lag). Eight float lanes, each
// folded into double every 64 of its products so that music's wide range of
// levels keeps its precision, summed in a fixed order: the AVX2 and the plain
// versions do the same operations in the same order and agree to the bit.
constexpr int kLanes = 8;
constexpr int kFold = 64;

void FoldLanes(const float* lanes, double* total) {
  for (int j = 0; j < kLanes; ++j) total[j] += lanes[j];
}

double SumLanes(const double* total) {
  return ((total[0] + total[1]) + (total[2] + total[3])) +
         ((total[4] + total[5]) + (total[6] + total[7]));
}

// The products from i = `from` (a multiple of kFold * kLanes) on, into the
// lanes' totals, then the lanes and the last few products summed.
double LagProductPlain(const float* x, const float* y, int m, int from, double* total) {
  int i = from;
  while (i + kLanes <= m) {
    float lanes[kLanes] = {};
    for (int k = 0; k < kFold && i + kLanes <= m; ++k, i += kLanes)
      for (int j = 0; j < kLanes; ++j) lanes[j] = lanes[j] + x[i + j] * y[i + j];
    FoldLanes(lanes, total);
  }
  double sum = SumLanes(total);
  for (; i < m; ++i) sum += double(x[i]) * y[i];
  return sum;
}

void AutocorrelationPlain(const float* x, int n, int order, double* r) {
  for (int lag = 0; lag <= order; ++lag) {
    double total[kLanes] = {};
    r[lag] = LagProductPlain(x, x + lag, n - lag, 0, total);
  }
}

#if defined(__x86_64__)
// LagProductPlain with eight lanes in one register.
__attribute__((target("avx2"))) double LagProductAvx2(const float* x, const float* y, int m,
                                                      int from, double* total) {
  alignas(32) float lanes[kLanes];
  int i = from;
  while (i + kLanes <= m) {
    __m256 acc = _mm256_setzero_ps();
    for (int k = 0; k < kFold && i + kLanes <= m; ++k, i += kLanes)
      acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    _mm256_store_ps(lanes, acc);
    FoldLanes(lanes, total);
  }
  double sum = SumLanes(total);
  for (; i < m; ++i) sum += double(x[i]) * y[i];
  return sum;
}

// L lags at a time share the loads of x and overlap their additions'
// latency, through the last block the longest of them has products in,
// whose one group more for a shorter lag is added in its place; each lag's
// lanes see exactly the products, in exactly the order, of the plain
// version, and each lag's last few products one at a time.
template <int L>
__attribute__((target("avx2"), always_inline)) inline void LagsAvx2(const float* x, int n, int lag,
                                                                    double* r) {
  constexpr int kBlock = kFold * kLanes;
  double total[L][kLanes] = {};
  int done[L] = {};  // each lag's products in its totals
  const int groups = std::max(n - lag - (L - 1), 0) / kLanes * kLanes;  // the longest lag's
  alignas(32) float lanes[kLanes];
  for (int i0 = 0; i0 < groups; i0 += kBlock) {
    const int end = std::min(i0 + kBlock, groups);
    __m256 a[L];
    for (int q = 0; q < L; ++q) a[q] = _mm256_setzero_ps();
    for (int i = i0; i < end; i += kLanes) {
      const __m256 v = _mm256_loadu_ps(x + i);
      const float* y = x + i + lag;
      for (int q = 0; q < L; ++q)
        a[q] = _mm256_add_ps(a[q], _mm256_mul_ps(v, _mm256_loadu_ps(y + q)));
    }
    for (int q = 0; q < L; ++q) {
      done[q] = end;
      if (end == groups && end < i0 + kBlock && end + kLanes <= n - lag - q) {
        a[q] = _mm256_add_ps(
            a[q], _mm256_mul_ps(_mm256_loadu_ps(x + end), _mm256_loadu_ps(x + end + lag + q)));
        done[q] = end + kLanes;
      }
      _mm256_store_ps(lanes, a[q]);
      FoldLanes(lanes, total[q]);
    }
  }
  // What is left starts a block of its own, if it has a group.
  for (int q = 0; q < L; ++q)
    r[lag + q] = LagProductAvx2(x, x + lag + q, n - lag - q, done[q], total[q]);
}

// Eight lags at a time (each product's load of x serves eight), then four,
// then one.
__attribute__((target("avx2"))) void AutocorrelationAvx2(const float* x, int n, int order,
                                                         double* r) {
  int lag = 0;
  for (; lag + 7 <= order; lag += 8) LagsAvx2<8>(x, n, lag, r);
  for (; lag + 3 <= order; lag += 4) LagsAvx2<4>(x, n, lag, r);
  for (; lag <= order; ++lag) {
    double total[kLanes] = {};
    r[lag] = LagProductAvx2(x, x + lag, n - lag, 0, total);
  }
}

#endif

void Autocorrelation(const float* x, int n, int order, double* r, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return AutocorrelationAvx2(x, n, order, r);
#endif
  AutocorrelationPlain(x, n, order, r);
}

#if defined(__x86_64__)
// Groups [from, to) of L lags' products from base, into their lanes.
template <int L>
__attribute__((target("avx2"), always_inline)) inline void LagGroups(const float* base, int lag,
                                                                     int from, int to, __m256* a) {
  for (int g = from; g < to; ++g) {
    const __m256 v = _mm256_loadu_ps(base + g * kLanes);
    const float* y = base + g * kLanes + lag;
    for (int q = 0; q < L; ++q)
      a[q] = _mm256_add_ps(a[q], _mm256_mul_ps(v, _mm256_loadu_ps(y + q)));
  }
}

// The groups of lag's products in a window's second block.
constexpr int SecondGroups(int lag) { return (kFold * kLanes - lag) / kLanes; }

// L lags' lanes of one window, from lag on: all its groups into `full`,
// and as many as each lag has in the window it ends into `part` (the lags'
// second-block groups differ by one at most); lag + q's lanes kLanes on.
template <int L>
__attribute__((target("avx2"), always_inline)) inline void WindowLags(const float* base, int lag,
                                                                      float* full, float* part) {
  __m256 a[L];
  for (int q = 0; q < L; ++q) a[q] = _mm256_setzero_ps();
  const int fewest = SecondGroups(lag + L - 1);
  int done = 0;
  for (int stop : {fewest, fewest + 1, kFold}) {
    stop = std::min(stop, kFold);
    LagGroups<L>(base, lag, done, stop, a);
    done = stop;
    for (int q = 0; q < L; ++q)
      if (SecondGroups(lag + q) == stop) _mm256_storeu_ps(part + q * kLanes, a[q]);
    if (done == kFold) break;
  }
  for (int q = 0; q < L; ++q) _mm256_storeu_ps(full + q * kLanes, a[q]);
}

// Windows of two blocks (kFold * kLanes), one block apart: window j's
// products over its first block are block j's own, and those over its
// second are the first groups of block j + 1's, so every block's products
// are summed once, their lanes kept after all its groups (for the window it
// starts) and after as many as the window it ends has there. Four lags at
// a time share the loads; the last block, which ends a window only, and
// the lags past the last four, one lag at a time.
__attribute__((target("avx2"))) void AutocorrelationRunAvx2(const float* x, int count, int order,
                                                            double* r) {
  constexpr int kBlock = kFold * kLanes;
  const int lags = order + 1;
  // Every lane kept is written before it is read.
  const size_t kept = size_t(count + 1) * lags * kLanes;
  const std::unique_ptr<float[]> full(new float[kept]), part(new float[kept]);
  auto at = [&](const std::unique_ptr<float[]>& v, int c, int lag) {
    return v.get() + (size_t(c) * lags + lag) * kLanes;
  };
  for (int c = 0; c <= count; ++c) {
    const float* base = x + size_t(c) * kBlock;
    int lag = 0;
    for (; c < count && lag + 7 <= order; lag += 8)
      WindowLags<8>(base, lag, at(full, c, lag), at(part, c, lag));
    for (; c < count && lag + 3 <= order; lag += 4)
      WindowLags<4>(base, lag, at(full, c, lag), at(part, c, lag));
    for (; lag <= order; ++lag) {
      const int kept = SecondGroups(lag), groups = c < count ? kFold : kept;
      __m256 a = _mm256_setzero_ps();
      for (int g = 0; g < groups; ++g) {
        if (g == kept) _mm256_storeu_ps(at(part, c, lag), a);
        a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_loadu_ps(base + g * kLanes),
                                           _mm256_loadu_ps(base + g * kLanes + lag)));
      }
      if (kept == groups) _mm256_storeu_ps(at(part, c, lag), a);
      if (c < count) _mm256_storeu_ps(at(full, c, lag), a);
    }
  }
  for (int j = 0; j < count; ++j) {
    const float* w = x + size_t(j) * kBlock;
    for (int lag = 0; lag <= order; ++lag) {
      double total[kLanes] = {};
      FoldLanes(at(full, j, lag), total);
      const int kept = SecondGroups(lag);
      if (kept > 0) FoldLanes(at(part, j + 1, lag), total);
      double sum = SumLanes(total);
      for (int i = kBlock + kept * kLanes; i < 2 * kBlock - lag; ++i)
        sum += double(w[i]) * w[i + lag];
      r[size_t(j) * lags + lag] = sum;
    }
  }
}
#endif

}  // namespace

void AutocorrelationRun(const float* x, int count, int step, int n, int order, double* r,
                        SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2 && step == kFold * kLanes && n == 2 * step && 2 * order <= step)
    return AutocorrelationRunAvx2(x, count, order, r);
#endif
  for (int j = 0; j < count; ++j)
    Autocorrelation(x + size_t(j) * step, n, order, r + size_t(j) * (order + 1), simd);
}

namespace {

// out[i] = x[i] - a[0] x[i - step] - ... - a[p-1] x[i - step p] for i in
// [0, m), where x reaches p samples back (step 1) or ahead (step -1), the
// terms taken in that order. The AVX2 version keeps eight errors in a
// register through all p terms; both do the same operations in the same
// order and agree to the bit.
void PredictPlain(const float* x, int m, const ArModel& model, int step, float* out) {
  const int p = model.Order();
  for (int i = 0; i < m; ++i) {
    float e = x[i];
    for (int k = 1; k <= p; ++k) e = e - model.a[k - 1] * x[i - step * k];
    out[i] = e;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void PredictAvx2(const float* x, int m, const ArModel& model,
                                                 int step, float* out) {
  const int p = model.Order();
  int i = 0;
  // Eight registers at a time, so the subtractions' latency overlaps and
  // each term's broadcast and loop step serve 64 errors; then four, one.
  for (; i + 64 <= m; i += 64) {
    __m256 e[8];
    for (int v = 0; v < 8; ++v) e[v] = _mm256_loadu_ps(x + i + 8 * v);
    for (int k = 1; k <= p; ++k) {
      const __m256 c = _mm256_set1_ps(model.a[k - 1]);
      const float* y = x + i - step * k;
      for (int v = 0; v < 8; ++v)
        e[v] = _mm256_sub_ps(e[v], _mm256_mul_ps(c, _mm256_loadu_ps(y + 8 * v)));
    }
    for (int v = 0; v < 8; ++v) _mm256_storeu_ps(out + i + 8 * v, e[v]);
  }
  for (; i + 32 <= m; i += 32) {
    __m256 e0 = _mm256_loadu_ps(x + i), e1 = _mm256_loadu_ps(x + i + 8);
    __m256 e2 = _mm256_loadu_ps(x + i + 16), e3 = _mm256_loadu_ps(x + i + 24);
    for (int k = 1; k <= p; ++k) {
      const __m256 c = _mm256_set1_ps(model.a[k - 1]);
      const float* y = x + i - step * k;
      e0 = _mm256_sub_ps(e0, _mm256_mul_ps(c, _mm256_loadu_ps(y)));
      e1 = _mm256_sub_ps(e1, _mm256_mul_ps(c, _mm256_loadu_ps(y + 8)));
      e2 = _mm256_sub_ps(e2, _mm256_mul_ps(c, _mm256_loadu_ps(y + 16)));
      e3 = _mm256_sub_ps(e3, _mm256_mul_ps(c, _mm256_loadu_ps(y + 24)));
    }
    _mm256_storeu_ps(out + i, e0);
    _mm256_storeu_ps(out + i + 8, e1);
    _mm256_storeu_ps(out + i + 16, e2);
    _mm256_storeu_ps(out + i + 24, e3);
  }
  for (; i + 8 <= m; i += 8) {
    __m256 e0 = _mm256_loadu_ps(x + i);
    for (int k = 1; k <= p; ++k)
      e0 = _mm256_sub_ps(
          e0, _mm256_mul_ps(_mm256_set1_ps(model.a[k - 1]), _mm256_loadu_ps(x + i - step * k)));
    _mm256_storeu_ps(out + i, e0);
  }
  PredictPlain(x + i, m - i, model, step, out + i);
}
#endif

void Predict(const float* x, int m, const ArModel& model, int step, float* out, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return PredictAvx2(x, m, model, step, out);
#endif
  PredictPlain(x, m, model, step, out);
}

// b[k] = a[k] - refl a[m - k] for k in [1, m): one order of the Levinson
// recursion. The AVX2 version reverses the mirrored values four at a time;
// both do the same operations and agree to the bit.
void ReflectPlain(const double* a, int m, double refl, double* b) {
  for (int k = 1; k < m; ++k) b[k] = a[k] - refl * a[m - k];
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void ReflectAvx2(const double* a, int m, double refl, double* b) {
  const __m256d f = _mm256_set1_pd(refl);
  int k = 1;
  for (; k + 4 <= m; k += 4) {
    const __m256d mirror = _mm256_permute4x64_pd(_mm256_loadu_pd(a + m - k - 3), 0x1B);
    _mm256_storeu_pd(b + k, _mm256_sub_pd(_mm256_loadu_pd(a + k), _mm256_mul_pd(f, mirror)));
  }
  for (; k < m; ++k) b[k] = a[k] - refl * a[m - k];
}
#endif

void Reflect(const double* a, int m, double refl, double* b, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return ReflectAvx2(a, m, refl, b);
#endif
  ReflectPlain(a, m, refl, b);
}

// s[q] = the sum of a[k + q] r[m - k - q] over k = 1, 5, 9, ... while
// k + 3 < m, in that order, returning the first k past them: the
// recursion's four partial sums. The AVX2 version holds them in one
// register and reverses r's four values; both agree to the bit.
int FourSumsPlain(const double* a, const double* r, int m, double* s) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int k = 1;
  for (; k + 3 < m; k += 4) {
    s0 += a[k] * r[m - k];
    s1 += a[k + 1] * r[m - k - 1];
    s2 += a[k + 2] * r[m - k - 2];
    s3 += a[k + 3] * r[m - k - 3];
  }
  s[0] = s0, s[1] = s1, s[2] = s2, s[3] = s3;
  return k;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) int FourSumsAvx2(const double* a, const double* r, int m,
                                                 double* s) {
  __m256d sum = _mm256_setzero_pd();
  int k = 1;
  for (; k + 3 < m; k += 4) {
    const __m256d mirror = _mm256_permute4x64_pd(_mm256_loadu_pd(r + m - k - 3), 0x1B);
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(a + k), mirror));
  }
  _mm256_storeu_pd(s, sum);
  return k;
}
#endif

int FourSums(const double* a, const double* r, int m, double* s, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return FourSumsAvx2(a, r, m, s);
#endif
  return FourSumsPlain(a, r, m, s);
}

}  // namespace

float RoundingStep(const float* x, int n, float step) {
  if (step > 0) return step;
  float peak = 0;
  for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));
  return std::max(peak * 0x1p-20f, 0x1p-24f);
}

ArModel FitAr(const float* x, int n, int order, const uint8_t* skip, SimdPath simd, double step) {
  ArModel model;
  model.a.assign(order, 0.0f);
  if (n <= order) return model;
  std::vector<float> kept;
  if (skip) {
    kept.assign(x, x + n);
    for (int i = 0; i < n; ++i)
      if (skip[i]) kept[i] = 0;
    x = kept.data();
  }
  std::vector<double> r(order + 1);
  Autocorrelation(x, n, order, r.data(), simd);
  return FitArFromSums(r.data(), n, order, simd, step);
}

ArModel FitArFromSums(const double* sums, int n, int order, SimdPath simd, double step) {
  ArModel model;
  model.a.assign(order, 0.0f);
  if (n <= order) return model;
  std::vector<double> r(sums, sums + order + 1);
  // White noise of 1/12 step squared per sample: what the rounding adds.
  r[0] = r[0] * (1 + 1e-6) + n * (step * step) / 12.0;

  std::vector<double> a(order + 1, 0.0), b(order + 1, 0.0);
  double err = r[0];
  for (int m = 1; m <= order; ++m) {
    // Four partial sums: one running sum is a chain of dependent additions,
    // the recursion's longest wait at the orders of the repair models.
    double s[4];
    int k = FourSums(a.data(), r.data(), m, s, simd);
    for (; k < m; ++k) s[0] += a[k] * r[m - k];
    const double acc = r[m] - ((s[0] + s[1]) + (s[2] + s[3]));
    const double refl = acc / err;
    // The new coefficients into the other buffer, which becomes the current
    // one: no copy per order.
    Reflect(a.data(), m, refl, b.data(), simd);
    b[m] = refl;
    a.swap(b);
    err *= 1 - refl * refl;
    if (err <= 0) break;
  }
  for (int k = 0; k < order; ++k) model.a[k] = static_cast<float>(a[k + 1]);
  model.variance = std::max(err, 0.0) / n;
  return model;
}

void PredictionErrors(const float* x, int n, const ArModel& model, float* forward, float* backward,
                      SimdPath simd) {
  const int p = model.Order();
  // Only the frames no prediction reaches are zeroed: the rest are written.
  if (n <= p) {
    if (forward) std::fill(forward, forward + n, 0.0f);
    if (backward) std::fill(backward, backward + n, 0.0f);
    return;
  }
  if (forward) std::fill(forward, forward + p, 0.0f);
  if (backward) std::fill(backward + n - p, backward + n, 0.0f);
  if (forward) Predict(x + p, n - p, model, 1, forward + p, simd);
  if (backward) Predict(x, n - p, model, -1, backward, simd);
}

namespace {

void EveryFourthPlain(const FourPhases& x, int from, int count, const ArModel& model, float* out) {
  const int p = model.Order();
  auto at = [&](int i) { return x.Phase(i & 3)[i >> 2]; };
  for (int j = 0; j < count; ++j) {
    const int i = from + 4 * j;
    float e = at(i);
    for (int k = 1; k <= p; ++k) e = e - model.a[k - 1] * at(i - k);
    out[j] = e;
  }
}

#if defined(__x86_64__)
// Eight errors four samples apart in a register: each tap one load from
// its phase. V registers at a time from j on, so each tap's broadcast and
// loop step serve 8 * V errors; returns where they stop.
template <int V>
__attribute__((target("avx2"), always_inline)) inline int EveryFourthBlocks(
    const std::vector<const float*>& tap, int p, int count, const ArModel& model, float* out,
    int j) {
  for (; j + 8 * V <= count; j += 8 * V) {
    __m256 e[V];
    for (int v = 0; v < V; ++v) e[v] = _mm256_loadu_ps(tap[0] + j + 8 * v);
    for (int k = 1; k <= p; ++k) {
      const __m256 c = _mm256_set1_ps(model.a[k - 1]);
      const float* at = tap[k] + j;
      for (int v = 0; v < V; ++v)
        e[v] = _mm256_sub_ps(e[v], _mm256_mul_ps(c, _mm256_loadu_ps(at + 8 * v)));
    }
    for (int v = 0; v < V; ++v) _mm256_storeu_ps(out + j + 8 * v, e[v]);
  }
  return j;
}

__attribute__((target("avx2"))) void EveryFourthAvx2(const FourPhases& x, int from, int count,
                                                     const ArModel& model, float* out) {
  const int p = model.Order();
  std::vector<const float*> tap(p + 1);
  for (int k = 0; k <= p; ++k) tap[k] = x.Phase((from - k) & 3) + ((from - k) >> 2);
  int j = EveryFourthBlocks<8>(tap, p, count, model, out, 0);
  j = EveryFourthBlocks<4>(tap, p, count, model, out, j);
  j = EveryFourthBlocks<2>(tap, p, count, model, out, j);
  j = EveryFourthBlocks<1>(tap, p, count, model, out, j);
  EveryFourthPlain(x, from + 4 * j, count - j, model, out + j);
}

// 32 samples at a time into eight of each phase: within each register's
// halves, then across them.
__attribute__((target("avx2"))) void DealFourAvx2(const float* x, int n, FourPhases& out) {
  float* const p0 = out.values.get();
  float *const p1 = p0 + out.len, *const p2 = p1 + out.len, *const p3 = p2 + out.len;
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int t = 0;
  for (; 4 * t + 32 <= n; t += 8) {
    const float* at = x + 4 * t;
    const __m256d v0 = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at), order));
    const __m256d v1 = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at + 8), order));
    const __m256d v2 = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at + 16), order));
    const __m256d v3 = _mm256_castps_pd(_mm256_permutevar8x32_ps(_mm256_loadu_ps(at + 24), order));
    // (x0 x4 x8 x12 | x2 x6 x10 x14) and the like.
    const __m256 even01 = _mm256_castpd_ps(_mm256_unpacklo_pd(v0, v1));
    const __m256 odd01 = _mm256_castpd_ps(_mm256_unpackhi_pd(v0, v1));
    const __m256 even23 = _mm256_castpd_ps(_mm256_unpacklo_pd(v2, v3));
    const __m256 odd23 = _mm256_castpd_ps(_mm256_unpackhi_pd(v2, v3));
    _mm256_storeu_ps(p0 + t, _mm256_permute2f128_ps(even01, even23, 0x20));
    _mm256_storeu_ps(p2 + t, _mm256_permute2f128_ps(even01, even23, 0x31));
    _mm256_storeu_ps(p1 + t, _mm256_permute2f128_ps(odd01, odd23, 0x20));
    _mm256_storeu_ps(p3 + t, _mm256_permute2f128_ps(odd01, odd23, 0x31));
  }
  for (int i = 4 * t; i < n; ++i) out.values[size_t(i & 3) * out.len + (i >> 2)] = x[i];
}
#endif

}  // namespace

void FourPhases::Set(const float* x, int n, SimdPath simd) {
  len = (n + 3) / 4;
  values.reset(new float[size_t(4) * len]);
  // The last sample of each phase past the data's end.
  for (int i = n; i < 4 * len; ++i) values[size_t(i & 3) * len + (i >> 2)] = 0;
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return DealFourAvx2(x, n, *this);
#endif
  for (int i = 0; i < n; ++i) values[size_t(i & 3) * len + (i >> 2)] = x[i];
}

void EveryFourthError(const FourPhases& x, int from, int count, const ArModel& model, float* out,
                      SimdPath simd) {
  if (count <= 0) return;
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return EveryFourthAvx2(x, from, count, model, out);
#endif
  EveryFourthPlain(x, from, count, model, out);
}

ArModel FitAround(const float* x, int n, int order, const std::vector<ClickRegion>& clicks,
                  SimdPath simd, double step) {
  std::vector<uint8_t> skip(n, 0);
  for (const ClickRegion& r : clicks) std::fill(skip.begin() + r.begin, skip.begin() + r.end, 1);
  return FitAr(x, n, order, skip.data(), simd, step);
}

int RepairOrderFor(int width, const DeclickScale& s) {
  const int wanted = std::min(s.maxRepairOrder, kOrderPerGapSample * width);
  return s.repairOrder +
         std::max(0, (wanted - s.repairOrder + s.repairOrderStep - 1) / s.repairOrderStep) *
             s.repairOrderStep;
}

namespace {

// Samples as integers in 1/256 of a 16-bit step: every 8-, 16- and 24-bit
// sample is one (|q| <= 2^23), a repaired sample or a float one mostly not.
// Products of two are below 2^46, and sums of them over the few thousand
// rows of a fit stay far below 2^63: exact, whatever the order of their
// additions.
struct GridSamples {
  std::vector<int32_t> q;
  std::vector<int> off;  // off-grid samples before each position
  void Set(const float* v, int begin, int end) {
    q.assign(end, 0);
    off.assign(end + 1, 0);
    for (int i = begin; i < end; ++i) {
      const float s = v[i] * 256.0f;
      const bool grid = std::fabs(s) <= 8388608.0f && s == std::nearbyint(s);
      off[i + 1] = off[i] + !grid;
      if (grid) q[i] = static_cast<int32_t>(s);
    }
  }
  bool Clean(int begin, int end) const { return off[end] == off[begin]; }
};

struct Run {
  int begin, end;  // rows [begin, end)
};

// Sum of a[i] b[i] over [0, len): integers, so any order is exact.
[[gnu::always_inline]] inline int64_t DotLoop(const int32_t* a, const int32_t* b, int len) {
  int64_t s = 0;
  for (int i = 0; i < len; ++i) s += int64_t(a[i]) * b[i];
  return s;
}
#if defined(__x86_64__)
// Four products at a time, each pair widened as it is loaded (the
// compiler's loop shuffled eight into place); two sums to overlap the adds.
__attribute__((target("avx2"))) int64_t DotAvx2(const int32_t* a, const int32_t* b, int len) {
  __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
  int i = 0;
  for (; i + 8 <= len; i += 8) {
    const __m256i a0 =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256i b0 =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    const __m256i a1 =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 4)));
    const __m256i b1 =
        _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 4)));
    s0 = _mm256_add_epi64(s0, _mm256_mul_epi32(a0, b0));
    s1 = _mm256_add_epi64(s1, _mm256_mul_epi32(a1, b1));
  }
  alignas(32) int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(s0, s1));
  return lanes[0] + lanes[1] + lanes[2] + lanes[3] + DotLoop(a + i, b + i, len - i);
}
#endif
int64_t Dot(const int32_t* a, const int32_t* b, int len, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return DotAvx2(a, b, len);
#endif
  return DotLoop(a, b, len);
}
// The same of samples off the grid, in double, for the few rows that have
// them.
double Dot(const float* a, const float* b, int len, SimdPath) {
  double s = 0;
  for (int i = 0; i < len; ++i) s += double(a[i]) * b[i];
  return s;
}

// The Gram matrix of the rows `runs`: g(u, v) for the signals
// s_u(t) = x[t - u] (u in [0, p]; u = 0 is the predicted sample) and
// s_{p+1+j}(t) = o[t + j - reach] (j in [0, taps)), lower triangle. Of grid
// samples (S int32_t, A int64_t) exactly, in units of 2^-16; of floats (S
// float, A double) in double.
// Along a diagonal the sums differ by the rows that enter and leave at the
// runs' ends, so each entry past the first row costs two products per run.
template <typename S, typename A>
void Gram(const S* x, const S* o, const std::vector<Run>& runs, int p, int reach,
          std::vector<A>& g) {
  const int taps = 2 * reach + 1, size = p + 1 + taps;
  g.assign(size_t(size) * size, 0);
  auto at = [&](int u, int v) -> A& { return g[size_t(u) * size + v]; };  // u >= v
  auto xx = [&](int u, int v, int t) { return A(x[t - u]) * x[t - v]; };
  auto xo = [&](int u, int j, int t) { return A(x[t - u]) * o[t + j - reach]; };
  auto oo = [&](int j, int k, int t) { return A(o[t + j - reach]) * o[t + k - reach]; };
  // The first entry of every diagonal, summed over the rows.
  const SimdPath simd = DetectedSimdPath();
  for (const Run& r : runs) {
    const int a = r.begin, len = r.end - r.begin;
    for (int d = 0; d <= p; ++d) at(d, 0) += Dot(x + a, x + a - d, len, simd);
    for (int j = 0; j < taps; ++j) at(p + 1 + j, 0) += Dot(x + a, o + a + j - reach, len, simd);
    for (int u = 1; u <= p; ++u) at(p + taps, u) += Dot(x + a - u, o + a + reach, len, simd);
    for (int k = 0; k < taps; ++k)
      at(p + 1 + k, p + 1) += Dot(o + a - reach, o + a + k - reach, len, simd);
  }
  // x with x: (u+1, u+1+d) is (u, u+d) over the rows one earlier.
  for (int d = 0; d <= p; ++d)
    for (int u = 0; u + d < p; ++u) {
      int64_t s = at(u + d, u);
      for (const Run& r : runs) s += xx(u, u + d, r.begin - 1) - xx(u, u + d, r.end - 1);
      at(u + 1 + d, u + 1) = s;
    }
  // x with o: (u+1, j-1) is (u, j) over the rows one earlier.
  for (int j0 = 1; j0 < taps; ++j0)
    for (int u = 0, j = j0; j > 0 && u < p; ++u, --j) {
      int64_t s = at(p + 1 + j, u);
      for (const Run& r : runs) s += xo(u, j, r.begin - 1) - xo(u, j, r.end - 1);
      at(p + j, u + 1) = s;
    }
  for (int u0 = 1; u0 < p; ++u0)
    for (int u = u0, j = taps - 1; j > 0 && u < p; ++u, --j) {
      int64_t s = at(p + 1 + j, u);
      for (const Run& r : runs) s += xo(u, j, r.begin - 1) - xo(u, j, r.end - 1);
      at(p + j, u + 1) = s;
    }
  // o with o: (j+1, k+1) is (j, k) over the rows one later.
  for (int d = 0; d < taps; ++d)
    for (int j = 0; j + d + 1 < taps; ++j) {
      int64_t s = at(p + 1 + j + d, p + 1 + j);
      for (const Run& r : runs) s += oo(j, j + d, r.end) - oo(j, j + d, r.begin);
      at(p + 2 + j + d, p + 2 + j) = s;
    }
}

// The lower triangle of the column-major n x n matrix a into its Cholesky
// factor, four columns at a time: the four, each less the earlier ones,
// then every later column less the four, in their order. Every entry takes
// its terms in the order of the plain column-by-column method, element by
// element, so the loops vectorise and every path gives the same bits.
[[gnu::always_inline]] inline bool CholeskyLoop(double* a, int n) {
  auto col = [&](int j) { return a + size_t(j) * n; };
  for (int k = 0; k < n; k += 4) {
    const int kb = std::min(4, n - k);
    for (int q = 0; q < kb; ++q) {
      double* cq = col(k + q);
      for (int r = 0; r < q; ++r) {
        const double* cr = col(k + r);
        const double l = cr[k + q];
        for (int i = k + q; i < n; ++i) cq[i] -= cr[i] * l;
      }
      if (!(cq[k + q] > 0)) return false;
      const double d = std::sqrt(cq[k + q]);
      cq[k + q] = d;
      for (int i = k + q + 1; i < n; ++i) cq[i] /= d;
    }
    if (kb < 4) continue;  // the last columns: nothing after them
    const double *c0 = col(k), *c1 = col(k + 1), *c2 = col(k + 2), *c3 = col(k + 3);
    for (int j = k + 4; j < n; ++j) {
      double* cj = col(j);
      const double l0 = c0[j], l1 = c1[j], l2 = c2[j], l3 = c3[j];
      for (int i = j; i < n; ++i)
        cj[i] = (((cj[i] - c0[i] * l0) - c1[i] * l1) - c2[i] * l2) - c3[i] * l3;
    }
  }
  return true;
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) bool CholeskyAvx2(double* a, int n) { return CholeskyLoop(a, n); }
#endif

// Solves a h = b in place of b, a symmetric (its lower triangle given,
// overwritten); false when it is not positive definite.
bool CholeskySolve(double* a, int n, double* b) {
#if defined(__x86_64__)
  const bool factored =
      DetectedSimdPath() == SimdPath::Avx2 ? CholeskyAvx2(a, n) : CholeskyLoop(a, n);
#else
  const bool factored = CholeskyLoop(a, n);
#endif
  if (!factored) return false;
  for (int k = 0; k < n; ++k) {
    const double* ck = a + size_t(k) * n;
    b[k] /= ck[k];
    for (int i = k + 1; i < n; ++i) b[i] -= ck[i] * b[k];
  }
  for (int k = n - 1; k >= 0; --k) {
    const double* ck = a + size_t(k) * n;
    double s = b[k];
    for (int i = k + 1; i < n; ++i) s -= ck[i] * b[i];
    b[k] = s / ck[k];
  }
  return true;
}

}  // namespace

struct JointWorkspace::Buffers {
  std::vector<int> rows;
  GridSamples xs, os;
  std::vector<Run> grid, off;
  std::vector<int64_t> exact;
  std::vector<double> sums, g, rhs, h, share;
};

JointWorkspace::JointWorkspace() : buffers(std::make_unique<Buffers>()) {}
JointWorkspace::~JointWorkspace() = default;

bool FitJoint(const float* x, const float* o, int n, const uint8_t* skip, ClickRegion span, int p,
              ArModel& model, std::vector<float>& offset, int reach, int context, double step,
              JointWorkspace* work) {
  JointWorkspace own;
  JointWorkspace::Buffers& b = *(work ? work : &own)->buffers;
  const int taps = 2 * reach + 1, cols = p + taps;
  // Every row t needs x's p samples before it and the other channel's
  // reach either side: the samples [t - p, t + reach].
  const int from = std::max({p, reach, span.begin - context});
  const int to = std::min(n - reach, span.end + context);
  if (to - from < kJointRowsPerUnknown * cols) return false;
  std::vector<int>& rows = b.rows;
  rows.clear();
  int skipped = 0;  // in a row's samples
  for (int i = from - p; i < from + reach; ++i) skipped += skip[i] != 0;
  for (int t = from; t < to; ++t) {
    skipped += skip[t + reach] != 0;
    if (skipped == 0) rows.push_back(t);
    skipped -= skip[t - p] != 0;
  }
  const int m = static_cast<int>(rows.size());
  if (m < kJointRowsPerUnknown * cols) return false;
  // The normal equations. The rows whose samples are all on the grid have
  // exact sums, formed from the samples' lags in integers; the others (those
  // that touch a repaired sample) are summed in double the same way.
  GridSamples &xs = b.xs, &os = b.os;
  xs.Set(x, from - p, to);
  os.Set(o, from - reach, to + reach);
  b.grid.clear();
  b.off.clear();
  for (int t : rows) {
    std::vector<Run>& runs =
        xs.Clean(t - p, t + 1) && os.Clean(t - reach, t + reach + 1) ? b.grid : b.off;
    if (!runs.empty() && runs.back().end == t)
      ++runs.back().end;
    else
      runs.push_back({t, t + 1});
  }
  // Column-major, the lower triangle, which is all the solve reads: the
  // first sums are added to zero in place of what the buffer held.
  std::vector<double>& g = b.g;
  std::vector<double>& rhs = b.rhs;
  g.resize(size_t(cols) * cols);
  rhs.resize(cols);
  double yy = 0;
  const int size = p + 1 + taps;
  bool first = true;
  // Signal u is column u - 1 for x's lags, p + j for the other channel's.
  auto add = [&](auto at) {
    for (int c2 = 0; c2 < cols; ++c2) {
      double* gc = g.data() + size_t(c2) * cols;
      for (int c1 = c2; c1 < cols; ++c1) gc[c1] = (first ? 0.0 : gc[c1]) + at(c1 + 1, c2 + 1);
      rhs[c2] = (first ? 0.0 : rhs[c2]) + at(c2 + 1, 0);
    }
    yy += at(0, 0);
    first = false;
  };
  if (!b.grid.empty()) {
    Gram(xs.q.data(), os.q.data(), b.grid, p, reach, b.exact);
    add([&](int u, int v) { return double(b.exact[size_t(u) * size + v]) * 0x1p-16; });
  }
  if (!b.off.empty()) {
    Gram(x, o, b.off, p, reach, b.sums);
    add([&](int u, int v) { return b.sums[size_t(u) * size + v]; });
  }
  // The samples' rounding noise keeps silence solvable.
  for (int c = 0; c < cols; ++c) g[size_t(c) * cols + c] += m * (step * step) / 12.0;
  // Positive definite with that noise: Cholesky does.
  std::vector<double>& h = b.h;
  h = rhs;
  if (!CholeskySolve(g.data(), cols, h.data())) return false;
  for (double v : h)
    if (!std::isfinite(v)) return false;
  model.a.resize(p);
  for (int k = 0; k < p; ++k) model.a[k] = static_cast<float>(h[k]);
  // The mean square error left: y'y - 2 h'rhs + h'G h, with G h = rhs.
  double explained = 0;
  for (int c = 0; c < cols; ++c) explained += h[c] * rhs[c];
  model.variance = std::max(0.0, yy - explained) / m;
  // Tap by tap over all the samples, so the loop vectorises; each sum still
  // adds its taps in order.
  // Only over the rows the model was fitted on: a repair with it reads no
  // others.
  std::vector<double>& share = b.share;
  share.resize(n);
  std::fill(share.begin() + from, share.begin() + to, 0.0);
  for (int j = 0; j < taps; ++j) {
    const double hj = h[p + j];
    const float* oj = o + j - reach;
    for (int t = from; t < to; ++t) share[t] += hj * oj[t];
  }
  offset.assign(n, 0.0f);
  for (int t = from; t < to; ++t) offset[t] = static_cast<float>(share[t]);
  return true;
}

}  // namespace sonarel
