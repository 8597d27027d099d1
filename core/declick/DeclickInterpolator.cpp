#include "DeclickInterpolator.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>

namespace sonarel {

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
__attribute__((target("avx2"))) void ResidualsAvx2(const float* x, const ArModel& model, int from,
                                                   int to, double* e) {
  ResidualsLoop(x, model, from, to, e);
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

  // The prediction-error filter b (e[t] = sum_k b[k] x[t - k]) and its
  // autocorrelation: with every touching row included, the system's matrix
  // is rb[|i - j|] for unknowns i and j.
  std::vector<double> b(p + 1), rb(p + 1, 0.0);
  b[0] = 1;
  for (int k = 1; k <= p; ++k) b[k] = -double(model.a[k - 1]);
  for (int d = 0; d <= p; ++d)
    for (int k = 0; k + d <= p; ++k) rb[d] += b[k] * b[k + d];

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
  Eigen::MatrixXd m(l, l);
  Eigen::VectorXd rhs(l);
  for (int i = 0; i < l; ++i) {
    for (int j = 0; j <= i; ++j) {
      const int d = unknown[i] - unknown[j];
      m(i, j) = m(j, i) = d <= p ? rb[d] : 0.0;
    }
    double s = 0;
    for (int k = 0; k <= p; ++k) s += b[k] * known[unknown[i] + k - lo];
    rhs[i] = -s;
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(m);
  if (llt.info() != Eigen::Success) {
    for (int j = 0; j < l; ++j) x[unknown[j]] = saved[j];
    return out;
  }
  const Eigen::VectorXd v = llt.solve(rhs);
  for (int j = 0; j < l; ++j) x[unknown[j]] = static_cast<float>(v[j]);
  out.errorAfter = ResidualEnergy(x, n, model, lo, hi, offset, simd);
  out.solved = true;
  return out;
}

}  // namespace sonarel
