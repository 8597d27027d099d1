#include "DeclickInterpolator.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace sonarel {

// The prediction-error filter b (e[t] = sum_k b[k] x[t - k]) and its
// autocorrelation: with every touching row included, the system's matrix
// is rb[|i - j|] for unknowns i and j. Only the lags up to `lags` are
// summed (the rest left 0): unknowns no further apart read no others, and
// a short gap's system needs a few of the order's lags.
namespace {

#if defined(__x86_64__)
// s[q] = the sum of b[k] b[k + d + q] over k < count, in order, for q < 4:
// the four lags in one register.
__attribute__((target("avx2"))) void FourLagsAvx2(const double* b, int d, int count, double* s) {
  __m256d sum = _mm256_setzero_pd();
  for (int k = 0; k < count; ++k)
    sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(b[k]), _mm256_loadu_pd(b + k + d)));
  _mm256_storeu_pd(s, sum);
}
#endif

}  // namespace

struct ErrorFilter {
  std::vector<double> b, rb;
  ErrorFilter(const ArModel& model, int lags, SimdPath simd) {
    const int p = model.Order(), last = std::min(p, lags);
    b.assign(p + 1, 0.0);
    rb.assign(p + 1, 0.0);
    b[0] = 1;
    for (int k = 1; k <= p; ++k) b[k] = -double(model.a[k - 1]);
    // Four lags at a time, each summing its own products in order: four
    // chains of additions at once instead of one (on the AVX2 path in one
    // register), the same sums.
    int d = 0;
    for (; d + 3 <= p && d <= last; d += 4) {
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      int k = 0;
#if defined(__x86_64__)
      if (simd == SimdPath::Avx2) {
        double s[4];
        k = p - d - 2;
        FourLagsAvx2(b.data(), d, k, s);
        s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
      }
#endif
      for (; k + d + 3 <= p; ++k) {
        s0 += b[k] * b[k + d];
        s1 += b[k] * b[k + d + 1];
        s2 += b[k] * b[k + d + 2];
        s3 += b[k] * b[k + d + 3];
      }
      // The shorter lags' last products, still in order.
      for (int j = k; j + d + 2 <= p; ++j) s2 += b[j] * b[j + d + 2];
      for (int j = k; j + d + 1 <= p; ++j) s1 += b[j] * b[j + d + 1];
      for (int j = k; j + d <= p; ++j) s0 += b[j] * b[j + d];
      rb[d] = s0, rb[d + 1] = s1, rb[d + 2] = s2, rb[d + 3] = s3;
    }
    for (; d <= last; ++d)
      for (int k = 0; k + d <= p; ++k) rb[d] += b[k] * b[k + d];
  }
};

namespace {

// The prediction errors of x over the rows [from, to) into e: one
// coefficient at a time over every row, so the loop vectorises and each
// error sums its terms in one order, built for AVX2 too (the same bits).
[[gnu::always_inline]] inline void ResidualsLoop(const float* x, const ArModel& model, int from,
                                                 int to, double* e) {
  const int p = model.Order();
  const int m = to - from;
  const float* row = x + from;
  for (int t = 0; t < m; ++t) e[t] = row[t];
  for (int k = 1; k <= p; ++k) {
    const double c = model.a[k - 1];
    const float* past = row - k;
    for (int t = 0; t < m; ++t) e[t] -= c * double(past[t]);
  }
}

#if defined(__x86_64__)
// 8 * V rows' errors held in registers through every coefficient from t
// on, each the same operations in the same order as the loop's (which
// stored and loaded them again for every coefficient); returns where they
// stop.
template <int V>
__attribute__((target("avx2"), always_inline)) inline int ResidualBlocks(const float* row,
                                                                         const ArModel& model,
                                                                         int m, double* e, int t) {
  const int p = model.Order();
  for (; t + 4 * V <= m; t += 4 * V) {
    __m256d r[V];
    for (int v = 0; v < V; ++v) r[v] = _mm256_cvtps_pd(_mm_loadu_ps(row + t + 4 * v));
    for (int k = 1; k <= p; ++k) {
      const __m256d c = _mm256_set1_pd(model.a[k - 1]);
      const float* past = row + t - k;
      for (int v = 0; v < V; ++v)
        r[v] = _mm256_sub_pd(r[v], _mm256_mul_pd(c, _mm256_cvtps_pd(_mm_loadu_ps(past + 4 * v))));
    }
    for (int v = 0; v < V; ++v) _mm256_storeu_pd(e + t + 4 * v, r[v]);
  }
  return t;
}

// Eight registers, 32 rows, then four; the last few rows by the loop.
__attribute__((target("avx2"))) void ResidualsAvx2(const float* x, const ArModel& model, int from,
                                                   int to, double* e) {
  const int m = to - from;
  const float* row = x + from;
  int t = ResidualBlocks<8>(row, model, m, e, 0);
  t = ResidualBlocks<4>(row, model, m, e, t);
  if (t < m) ResidualsLoop(x, model, from + t, to, e + t);
}
#endif

void Residuals(const float* x, const ArModel& model, int from, int to, double* e, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return ResidualsAvx2(x, model, from, to, e);
#endif
  ResidualsLoop(x, model, from, to, e);
}

}  // namespace

double ResidualEnergy(const float* x, int n, const ArModel& model, int from, int to,
                      const float* offset, SimdPath simd) {
  from = std::max(from, model.Order());
  to = std::min(to, n);
  double e[256];
  double sum = 0;
  for (int start = from; start < to; start += 256) {
    const int stop = std::min(to, start + 256);
    Residuals(x, model, start, stop, e, simd);
    if (offset)
      for (int t = 0; t < stop - start; ++t) e[t] -= offset[start + t];
    for (int t = 0; t < stop - start; ++t) sum += e[t] * e[t];
  }
  return sum;
}

namespace {

// The unknowns' values from the errors of the known samples' share
// (`known`, rows [lo, unknowns' last + p]), into x; false, x left, when the
// system is not positive definite.
bool SolveUnknowns(float* x, const std::vector<int>& unknown, int lo, const ErrorFilter& f,
                   const double* known) {
  const int l = static_cast<int>(unknown.size()), p = static_cast<int>(f.b.size()) - 1;
  Eigen::MatrixXd m(l, l);
  Eigen::VectorXd rhs(l);
  for (int i = 0; i < l; ++i) {
    for (int j = 0; j <= i; ++j) {
      const int d = unknown[i] - unknown[j];
      m(i, j) = m(j, i) = d <= p ? f.rb[d] : 0.0;
    }
    double s = 0;
    for (int k = 0; k <= p; ++k) s += f.b[k] * known[unknown[i] + k - lo];
    rhs[i] = -s;
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(m);
  if (llt.info() != Eigen::Success) return false;
  const Eigen::VectorXd v = llt.solve(rhs);
  for (int j = 0; j < l; ++j) x[unknown[j]] = static_cast<float>(v[j]);
  return true;
}

}  // namespace

Interpolation InterpolateAr(float* x, int n, const ArModel& model,
                            const std::vector<ClickRegion>& gaps, const float* offset,
                            SimdPath simd) {
  Interpolation out;
  const int p = model.Order();
  std::vector<int> unknown;
  for (const ClickRegion& g : gaps)
    for (int i = std::max(0, g.begin); i < std::min(n, g.end); ++i) unknown.push_back(i);
  if (unknown.empty()) return out;
  const int l = static_cast<int>(unknown.size());
  // Every prediction row that touches an unknown, with its p past samples.
  const int lo = unknown.front(), hi = unknown.back() + p + 1;
  if (lo < p || hi > n) return out;
  const ErrorFilter f(model, unknown.back() - unknown.front(), simd);

  out.errorBefore = ResidualEnergy(x, n, model, lo, hi, offset, simd);
  // The errors with every unknown set to zero: the known samples' share.
  std::vector<float> saved(l);
  for (int j = 0; j < l; ++j) {
    saved[j] = x[unknown[j]];
    x[unknown[j]] = 0;
  }
  std::vector<double> known(hi - lo);
  Residuals(x, model, lo, hi, known.data(), simd);
  if (offset)
    for (int t = lo; t < hi; ++t) known[t - lo] -= offset[t];
  if (!SolveUnknowns(x, unknown, lo, f, known.data())) {
    for (int j = 0; j < l; ++j) x[unknown[j]] = saved[j];
    return out;
  }
  out.errorAfter = ResidualEnergy(x, n, model, lo, hi, offset, simd);
  out.solved = true;
  return out;
}

double InterpolationSpread(const ArModel& model, int width) {
  if (width <= 0) return 0;
  const ErrorFilter f(model, width - 1, SimdPath::Portable);
  const int p = model.Order();
  Eigen::MatrixXd m(width, width);
  for (int i = 0; i < width; ++i)
    for (int j = 0; j < width; ++j) m(i, j) = std::abs(i - j) <= p ? f.rb[std::abs(i - j)] : 0.0;
  const Eigen::LLT<Eigen::MatrixXd> llt(m);
  if (llt.info() != Eigen::Success) return 0;
  return llt.solve(Eigen::MatrixXd::Identity(width, width)).trace();
}

namespace {

// out[j] += sum over k of b[k] e[k + j], for j < len, the terms in k's
// order: term by term over every entry, so the loop vectorises.
[[gnu::always_inline]] inline void FilterShareLoop(const double* b, int p, const double* e, int len,
                                                   double* out) {
  for (int k = 0; k <= p; ++k) {
    const double bk = b[k];
    const double* ek = e + k;
    for (int j = 0; j < len; ++j) out[j] += bk * ek[j];
  }
}

#if defined(__x86_64__)
// Sixteen entries held in registers through every term, the loop's
// operations in its order; the last few entries by the loop.
__attribute__((target("avx2"))) void FilterShareAvx2(const double* b, int p, const double* e,
                                                     int len, double* out) {
  int j = 0;
  for (; j + 16 <= len; j += 16) {
    __m256d s0 = _mm256_loadu_pd(out + j), s1 = _mm256_loadu_pd(out + j + 4);
    __m256d s2 = _mm256_loadu_pd(out + j + 8), s3 = _mm256_loadu_pd(out + j + 12);
    for (int k = 0; k <= p; ++k) {
      const __m256d bk = _mm256_set1_pd(b[k]);
      const double* ek = e + k + j;
      s0 = _mm256_add_pd(s0, _mm256_mul_pd(bk, _mm256_loadu_pd(ek)));
      s1 = _mm256_add_pd(s1, _mm256_mul_pd(bk, _mm256_loadu_pd(ek + 4)));
      s2 = _mm256_add_pd(s2, _mm256_mul_pd(bk, _mm256_loadu_pd(ek + 8)));
      s3 = _mm256_add_pd(s3, _mm256_mul_pd(bk, _mm256_loadu_pd(ek + 12)));
    }
    _mm256_storeu_pd(out + j, s0);
    _mm256_storeu_pd(out + j + 4, s1);
    _mm256_storeu_pd(out + j + 8, s2);
    _mm256_storeu_pd(out + j + 12, s3);
  }
  if (j < len) FilterShareLoop(b, p, e + j, len - j, out + j);
}
#endif

void FilterShare(const double* b, int p, const double* e, int len, double* out, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return FilterShareAvx2(b, p, e, len, out);
#endif
  FilterShareLoop(b, p, e, len, out);
}

}  // namespace

GapSearch::GapSearch(const float* x, int n, const ArModel& model, int begin, int lastEnd,
                     const float* offset, SimdPath simd)
    : samples_(x + begin), begin_(begin), simd_(simd) {
  const int p = model.Order(), len = lastEnd - begin, rows = len + p;
  if (len < 1 || begin < p || lastEnd + p > n) {
    failed_ = true;
    before_.assign(1, 0.0);
    return;
  }
  const ErrorFilter f(model, len, simd);
  // The errors of the samples as they are. A change d of the gap changes
  // them by B d (B: the error filter over the gap's columns), so the least
  // squares change solves B'B d = -B'e, B'B being rb's Toeplitz matrix.
  std::vector<double> e(rows);
  Residuals(x, model, begin, begin + rows, e.data(), simd);
  if (offset)
    for (int t = 0; t < rows; ++t) e[t] -= offset[begin + t];
  before_.assign(rows + 1, 0.0);
  for (int t = 0; t < rows; ++t) before_[t + 1] = before_[t] + e[t] * e[t];
  t0_ = f.rb[0];
  r_.assign(len + 1, 0.0);
  for (int d = 1; d <= std::min(p, len); ++d) r_[d] = f.rb[d] / t0_;
  rhs_.assign(len, 0.0);
  FilterShare(f.b.data(), p, e.data(), len, rhs_.data(), simd);
  for (double& v : rhs_) v = -v / t0_;
  x_.reserve(len);
  y_.reserve(len);
}

namespace {

// Sum of r[i] v[last - i] over i in [0, count): four partial sums, so the
// additions' latency overlaps.
double Dot(const double* r, const double* v, int last, int count) {
  double s[4] = {};
  int i = 0;
  for (; i + 4 <= count; i += 4)
    for (int q = 0; q < 4; ++q) s[q] += r[i + q] * v[last - i - q];
  for (; i < count; ++i) s[0] += r[i] * v[last - i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

// x[j] += mu y[k - 1 - j] for j < k.
void StepPlain(double* x, const double* y, int k, double mu) {
  for (int j = 0; j < k; ++j) x[j] += mu * y[k - 1 - j];
}

// y[j] and y[k - 1 - j] each plus alpha times the other, for every pair.
void MirrorPlain(double* y, int k, double alpha) {
  for (int j = 0, i = k - 1; j <= i; ++j, --i) {
    const double yj = y[j], yi = y[i];
    y[j] = yj + alpha * yi;
    y[i] = yi + alpha * yj;
  }
}

#if defined(__x86_64__)
// The same three, four entries at a time against four mirrored ones
// reversed in a register: each entry the same operations in the same order
// (Dot's four partial sums are its register's lanes).
__attribute__((target("avx2"))) inline __m256d Reversed(const double* p) {
  return _mm256_permute4x64_pd(_mm256_loadu_pd(p), 0x1B);
}

__attribute__((target("avx2"))) double DotAvx2(const double* r, const double* v, int last,
                                               int count) {
  __m256d acc = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= count; i += 4)
    acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_loadu_pd(r + i), Reversed(v + last - i - 3)));
  alignas(32) double s[4];
  _mm256_store_pd(s, acc);
  for (; i < count; ++i) s[0] += r[i] * v[last - i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

__attribute__((target("avx2"))) void StepAvx2(double* x, const double* y, int k, double mu) {
  const __m256d m = _mm256_set1_pd(mu);
  int j = 0;
  for (; j + 4 <= k; j += 4)
    _mm256_storeu_pd(
        x + j, _mm256_add_pd(_mm256_loadu_pd(x + j), _mm256_mul_pd(m, Reversed(y + k - 4 - j))));
  for (; j < k; ++j) x[j] += mu * y[k - 1 - j];
}

__attribute__((target("avx2"))) void MirrorAvx2(double* y, int k, double alpha) {
  const __m256d a = _mm256_set1_pd(alpha);
  int j = 0;
  // Four pairs at a time while the two sides' fours do not meet.
  for (; 2 * j + 8 <= k; j += 4) {
    const __m256d yj = _mm256_loadu_pd(y + j), yi = Reversed(y + k - 4 - j);
    const __m256d nj = _mm256_add_pd(yj, _mm256_mul_pd(a, yi));
    const __m256d ni = _mm256_add_pd(yi, _mm256_mul_pd(a, yj));
    _mm256_storeu_pd(y + j, nj);
    _mm256_storeu_pd(y + k - 4 - j, _mm256_permute4x64_pd(ni, 0x1B));
  }
  for (int i = k - 1 - j; j <= i; ++j, --i) {
    const double yj = y[j], yi = y[i];
    y[j] = yj + alpha * yi;
    y[i] = yi + alpha * yj;
  }
}
#endif

double Dot(const double* r, const double* v, int last, int count, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return DotAvx2(r, v, last, count);
#endif
  return Dot(r, v, last, count);
}

void Step(double* x, const double* y, int k, double mu, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return StepAvx2(x, y, k, mu);
#endif
  StepPlain(x, y, k, mu);
}

void Mirror(double* y, int k, double alpha, SimdPath simd) {
#if defined(__x86_64__)
  if (simd == SimdPath::Avx2) return MirrorAvx2(y, k, alpha);
#endif
  MirrorPlain(y, k, alpha);
}

}  // namespace

bool GapSearch::Grow(int end) {
  const int want = end - begin_;
  if (want > static_cast<int>(rhs_.size())) failed_ = true;
  // Levinson's recursion (Golub and Van Loan, Matrix Computations 4.7.3)
  // over the matrix scaled to a unit diagonal.
  while (!failed_ && size_ < want) {
    const int k = size_;
    if (k == 0) {
      x_.push_back(rhs_[0]);
      y_.push_back(-r_[1]);
      alpha_ = -r_[1];
      explained_ = t0_ * rhs_[0] * rhs_[0];
      size_ = 1;
      continue;
    }
    beta_ *= 1 - alpha_ * alpha_;
    if (!(beta_ > 1e-12)) {
      failed_ = true;
      break;
    }
    const int reach = std::min(k, static_cast<int>(r_.size()) - 1);
    const double mu = (rhs_[k] - Dot(r_.data() + 1, x_.data(), k - 1, reach, simd_)) / beta_;
    Step(x_.data(), y_.data(), k, mu, simd_);
    x_.push_back(mu);
    // Each step takes beta mu^2 off the error (in the scaled units).
    explained_ += t0_ * beta_ * mu * mu;
    const double next = k + 1 < static_cast<int>(r_.size()) ? r_[k + 1] : 0.0;
    alpha_ = -(next + Dot(r_.data() + 1, y_.data(), k - 1, reach, simd_)) / beta_;
    Mirror(y_.data(), k, alpha_, simd_);
    y_.push_back(alpha_);
    size_ = k + 1;
  }
  return !failed_ && size_ == want;
}

float GapSearch::Moved() const {
  float most = 0;
  for (int j = 0; j < size_; ++j)
    most = std::max(most, std::fabs(static_cast<float>(samples_[j] + x_[j]) - samples_[j]));
  return most;
}

}  // namespace sonarel
