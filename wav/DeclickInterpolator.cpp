#include "wav/DeclickInterpolator.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>

namespace sonarel {

double ResidualEnergy(const float* x, int n, const ArModel& model, int from, int to) {
  const int p = model.Order();
  from = std::max(from, p);
  to = std::min(to, n);
  double sum = 0;
  for (int t = from; t < to; ++t) {
    double e = x[t];
    for (int k = 1; k <= p; ++k) e -= double(model.a[k - 1]) * x[t - k];
    sum += e * e;
  }
  return sum;
}

Interpolation InterpolateAr(float* x, int n, const ArModel& model,
                            const std::vector<ClickRegion>& gaps) {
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

  out.errorBefore = ResidualEnergy(x, n, model, lo, hi);
  // The errors with every unknown set to zero: the known samples' share.
  std::vector<float> saved(l);
  for (int j = 0; j < l; ++j) {
    saved[j] = x[unknown[j]];
    x[unknown[j]] = 0;
  }
  std::vector<double> known(hi - lo);
  for (int t = lo; t < hi; ++t) {
    double e = 0;
    for (int k = 0; k <= p; ++k) e += b[k] * x[t - k];
    known[t - lo] = e;
  }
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
  out.errorAfter = ResidualEnergy(x, n, model, lo, hi);
  out.solved = true;
  return out;
}

}  // namespace sonarel
