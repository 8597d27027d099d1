/*
 * Fills a gap by least squares: each prediction error touching it splits into unknown and known
 * samples, and normal equations give the values minimising the squared sum.
 */
#include "DeclickEdge.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>

namespace sonarel {

bool NearEdge(int n, const ArModel& model, ClickRegion span) {
  // With order 32 and n = 100, [32, 68) is not near an edge; [31, 68) is.
  return span.begin < model.Order() || span.end + model.Order() > n;
}

Interpolation InterpolateAtEdge(float* x, int n, const ArModel& model, ClickRegion span) {
  Interpolation out;
  const int p = model.Order();
  span.begin = std::max(0, span.begin);
  span.end = std::min(n, span.end);
  const int l = span.end - span.begin;
  if (l <= 0) return out;
  // Backward rows t predict x[t] from x(t, t + p]; forward rows from
  // x[t - p, t). Each row that holds an unknown, and has all its samples.
  const bool atStart = span.begin < p;
  // Keeps every index read below within [0, n).
  if (atStart ? span.end + p > n : span.begin < p) return out;
  const int dir = atStart ? -1 : 1;
  // With order 32, span [10, 14) uses rows 0 to 13: 14 equations for 4 unknowns.
  const int from = atStart ? std::max(0, span.begin - p) : span.begin;
  const int to = atStart ? span.end : std::min(n, span.end + p);
  const int rows = to - from;
  Eigen::MatrixXd a = Eigen::MatrixXd::Zero(rows, l);
  Eigen::VectorXd known(rows);
  auto coefficient = [&](int k) { return k == 0 ? 1.0 : -double(model.a[k - 1]); };
  double before = 0;
  for (int r = 0; r < rows; ++r) {
    const int t = from + r;
    double e = 0, k0 = 0;
    for (int k = 0; k <= p; ++k) {
      const int i = t - dir * k;
      const double c = coefficient(k);
      e += c * x[i];
      if (i >= span.begin && i < span.end)
        a(r, i - span.begin) = c;
      else
        k0 += c * x[i];
    }
    before += e * e;
    known[r] = k0;
  }
  // The gap's own rows form a triangular block with unit diagonal, so g is positive definite
  // barring rounding or non-finite input.
  const Eigen::MatrixXd g = a.transpose() * a;
  const Eigen::LLT<Eigen::MatrixXd> llt(g);
  if (llt.info() != Eigen::Success) return out;
  const Eigen::VectorXd v = llt.solve(-(a.transpose() * known));
  // Checked before the first write, so a failed solve leaves x untouched.
  if (!v.allFinite()) return out;
  for (int j = 0; j < l; ++j) x[span.begin + j] = static_cast<float>(v[j]);
  out.errorBefore = before;
  out.errorAfter = (a * v + known).squaredNorm();
  out.solved = true;
  return out;
}

}  // namespace sonarel
