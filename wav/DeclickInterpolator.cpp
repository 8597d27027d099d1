#include "wav/DeclickInterpolator.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>

namespace sonarel {

Interpolation InterpolateAr(float* x, int n, const ArModel& model,
                            const std::vector<ClickRegion>& gaps) {
  Interpolation out;
  const int p = model.Order();
  std::vector<int> unknown;
  for (const ClickRegion& g : gaps)
    for (int i = std::max(0, g.begin); i < std::min(n, g.end); ++i) unknown.push_back(i);
  if (unknown.empty()) return out;
  const int l = static_cast<int>(unknown.size());

  // The prediction-error filter b: e[t] = sum_k b[k] x[t - k].
  std::vector<double> b(p + 1);
  b[0] = 1;
  for (int k = 1; k <= p; ++k) b[k] = -double(model.a[k - 1]);

  // Rows: every t whose prediction involves an unknown and whose past lies
  // inside the window.
  const int lo = std::max(p, unknown.front());
  const int hi = std::min(n, unknown.back() + p + 1);
  if (lo >= hi) return out;

  // slot[i]: the unknown's number at position i, or -1 when it is known.
  const int base = std::max(0, lo - p);
  std::vector<int> slot(hi - base, -1);
  for (int j = 0; j < l; ++j) slot[unknown[j] - base] = j;

  Eigen::MatrixXd m = Eigen::MatrixXd::Zero(l, l);
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(l);
  std::vector<int> touched;
  for (int t = lo; t < hi; ++t) {
    // The known part of the error, and which unknowns the row touches.
    double known = 0, full = 0;
    touched.clear();
    for (int k = 0; k <= p; ++k) {
      const int i = t - k;
      full += b[k] * x[i];
      if (slot[i - base] >= 0)
        touched.push_back(k);
      else
        known += b[k] * x[i];
    }
    out.errorBefore += full * full;
    for (int ka : touched) {
      const int ja = slot[t - ka - base];
      rhs[ja] -= b[ka] * known;
      for (int kb : touched) m(ja, slot[t - kb - base]) += b[ka] * b[kb];
    }
  }
  const Eigen::LLT<Eigen::MatrixXd> llt(m);
  if (llt.info() != Eigen::Success) return out;
  const Eigen::VectorXd v = llt.solve(rhs);
  for (int j = 0; j < l; ++j) x[unknown[j]] = static_cast<float>(v[j]);
  for (int t = lo; t < hi; ++t) {
    double e = 0;
    for (int k = 0; k <= p; ++k) e += b[k] * x[t - k];
    out.errorAfter += e * e;
  }
  out.solved = true;
  return out;
}

}  // namespace sonarel
