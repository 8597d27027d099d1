#include "DeclickInterpolator.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <algorithm>
#include <memory>

namespace sonarel {

// The prediction-error filter b (e[t] = sum_k b[k] x[t - k]) and its
// autocorrelation: with every touching row included, the system's matrix
// is rb[|i - j|] for unknowns i and j.
struct ErrorFilter {
  std::vector<double> b, rb;
  explicit ErrorFilter(const ArModel& model) {
    const int p = model.Order();
    b.assign(p + 1, 0.0);
    rb.assign(p + 1, 0.0);
    b[0] = 1;
    for (int k = 1; k <= p; ++k) b[k] = -double(model.a[k - 1]);
    for (int d = 0; d <= p; ++d)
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

// InterpolateAr, with its errors before and after only when `errors` asks.
Interpolation Interpolate(float* x, int n, const ArModel& model,
                          const std::vector<ClickRegion>& gaps, const float* offset, SimdPath simd,
                          bool errors) {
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
  const ErrorFilter f(model);

  if (errors) out.errorBefore = ResidualEnergy(x, n, model, lo, hi, offset, simd);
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
  if (errors) out.errorAfter = ResidualEnergy(x, n, model, lo, hi, offset, simd);
  out.solved = true;
  return out;
}

}  // namespace

Interpolation InterpolateAr(float* x, int n, const ArModel& model,
                            const std::vector<ClickRegion>& gaps, const float* offset,
                            SimdPath simd) {
  return Interpolate(x, n, model, gaps, offset, simd, true);
}

GapSearch::GapSearch(const float* x, int n, const ArModel& model, int begin, int firstEnd,
                     int rowsEnd, const float* offset, SimdPath simd)
    : n_(n),
      model_(model),
      gap_(begin),
      begin_(std::max(begin, model.Order())),
      rowsEnd_(std::min(rowsEnd, n)),
      offset_(offset),
      simd_(simd) {
  const int p = model.Order();
  firstEnd_ = firstEnd;
  lastEnd_ = rowsEnd_ - p;
  if (gap_ < p || firstEnd_ > lastEnd_) lastEnd_ = firstEnd_ - 1;  // nothing to keep
  c_.resize(p + 1);
  for (int k = 1; k <= p; ++k) c_[k] = model.a[k - 1];
  // A row t at or after the gap's end sums its first t - end terms over
  // samples the gap leaves: those partial sums, for every end searched.
  for (int t = firstEnd_; t < lastEnd_ + p; ++t) {
    const int kLo = std::max(0, t - lastEnd_), kHi = std::min(p, t - firstEnd_);
    partialAt_.push_back(static_cast<int>(partial_.size()) - kLo);
    double e = x[t];
    for (int k = 0; k <= kHi; ++k) {
      if (k > 0) e -= c_[k] * double(x[t - k]);
      if (k >= kLo) partial_.push_back(e);
    }
  }
  stableEnd_ = gap_;
  // The squared errors of the samples as they are, row by row: a repair of
  // [begin, end) leaves the rows from end + p on as they were.
  squares_.assign(std::max(0, rowsEnd_ - begin_), 0.0);
  Squares(x, begin_, rowsEnd_, squares_.data());
}

GapSearch::~GapSearch() = default;

void GapSearch::Squares(const float* x, int from, int to, double* out) const {
  double e[256];
  for (int start = from; start < to; start += 256) {
    const int stop = std::min(to, start + 256);
    Residuals(x, model_, start, stop, e, simd_);
    if (offset_)
      for (int t = 0; t < stop - start; ++t) e[t] -= offset_[start + t];
    for (int t = 0; t < stop - start; ++t) out[start - from + t] = e[t] * e[t];
  }
}

bool GapSearch::Solve(float* x, int end) {
  const int p = model_.Order();
  if (end <= firstEnd_ || end > lastEnd_)
    return Interpolate(x, n_, model_, {{gap_, end}}, offset_, simd_, false).solved;
  // The rows [gap, end + p) with the gap's samples taken as zero, each
  // summed in Residuals' order: a zero term changes a sum only when it is
  // itself zero (its sign).
  // Terms k in [from, to] over the gap's zeros, then the rest of row t.
  auto finish = [&](double e, int t, int from, int to) {
    if (e == 0)
      for (int k = from; k <= to; ++k) e = e - c_[k] * 0.0;
    for (int k = std::max(from, to + 1); k <= p; ++k) e -= c_[k] * double(x[t - k]);
    return e;
  };
  // A row inside the gap sees the same samples for every end past it.
  for (; stableEnd_ < end; ++stableEnd_) {
    const int t = stableEnd_;
    stable_.push_back(finish(0.0, t, 1, std::min(p, t - gap_)));
  }
  known_.resize(end + p - gap_);
  std::copy(stable_.begin(), stable_.begin() + (end - gap_), known_.begin());
  for (int t = end; t < end + p; ++t) {
    const double e = partial_[partialAt_[t - firstEnd_] + (t - end)];
    known_[t - gap_] = finish(e, t, t - end + 1, std::min(p, t - gap_));
  }
  if (offset_)
    for (int t = gap_; t < end + p; ++t) known_[t - gap_] -= offset_[t];
  unknown_.resize(end - gap_);
  for (int i = gap_; i < end; ++i) unknown_[i - gap_] = i;
  if (!filter_) filter_ = std::make_unique<ErrorFilter>(model_);
  return SolveUnknowns(x, unknown_, gap_, *filter_, known_.data());
}

double GapSearch::Energy(const float* x, int end) const {
  // ResidualEnergy's sum, in its order: the rows the repair reaches afresh,
  // then the others as they were.
  const int fresh = std::clamp(end + model_.Order(), begin_, rowsEnd_);
  double sq[256];
  double sum = 0;
  for (int start = begin_; start < fresh; start += 256) {
    const int stop = std::min(fresh, start + 256);
    Squares(x, start, stop, sq);
    for (int t = 0; t < stop - start; ++t) sum += sq[t];
  }
  for (int t = fresh; t < rowsEnd_; ++t) sum += squares_[t - begin_];
  return sum;
}

}  // namespace sonarel
