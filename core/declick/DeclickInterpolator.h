// Repair of damaged samples by least-squares autoregressive interpolation:
// the missing samples are the values that make the model's prediction
// errors over them and the p samples after them as small as possible, given
// the samples around them. That is a small positive-definite system, solved
// by Cholesky.
#pragma once

#include <memory>
#include <vector>

#include "DeclickModel.h"
#include "Simd.h"

namespace sonarel {

struct Interpolation {
  // Sum of squared prediction errors over the rows the unknowns touch,
  // before and after the repair: a click leaves far more before than after,
  // the music's own transients do not.
  double errorBefore = 0;
  double errorAfter = 0;
  bool solved = false;
};

// Sum of squared prediction errors of x over the rows [from, to) (those
// with p past samples in the excerpt). With `offset` (may be null), the
// errors are those less offset[t]: a model that also predicts from the
// other channel, whose share is known. Every SimdPath gives the same bits.
double ResidualEnergy(const float* x, int n, const ArModel& model, int from, int to,
                      const float* offset, SimdPath simd);

// Replaces x at every position of `gaps` (sorted, disjoint, within [0, n))
// with its interpolation from the other samples of x, all gaps solved as one
// system from the p samples before and after each gap. Without that much
// context inside the excerpt nothing is changed and `solved` is false.
// `offset` as for ResidualEnergy.
Interpolation InterpolateAr(float* x, int n, const ArModel& model,
                            const std::vector<ClickRegion>& gaps, const float* offset,
                            SimdPath simd);

// RepairClick's search for the end of a repair from one start: the gaps
// [begin, end) for end after end, each solved as InterpolateAr solves it and
// its error over the rows [begin, rowsEnd) summed as ResidualEnergy sums it
// (the same bits), with what does not change from end to end found once.
// `x` holds the samples as they were, outside the gap at every call.
struct ErrorFilter;
class GapSearch {
 public:
  // For ends after firstEnd, up to rowsEnd - p.
  GapSearch(const float* x, int n, const ArModel& model, int begin, int firstEnd, int rowsEnd,
            const float* offset, SimdPath simd);
  ~GapSearch();
  // InterpolateAr(x, n, model, {{begin, end}}, offset, simd).solved.
  bool Solve(float* x, int end);
  // ResidualEnergy(x, n, model, begin, rowsEnd, offset, simd) for x whose
  // samples from `end` on are those the search was made with.
  double Energy(const float* x, int end) const;

 private:
  void Squares(const float* x, int from, int to, double* out) const;
  int n_;
  const ArModel& model_;
  int gap_, begin_, rowsEnd_;  // the gap's start, the rows
  const float* offset_;
  SimdPath simd_;
  std::vector<double> squares_;
  int firstEnd_, lastEnd_;
  std::vector<double> c_;        // the model's terms, c_[k] for x[t - k]
  std::vector<double> partial_;  // see the constructor
  std::vector<int> partialAt_;   // row t's partial sum of k terms: partial_[at + k]
  std::vector<double> stable_;   // rows [gap, stableEnd) inside the gap
  int stableEnd_;
  std::vector<double> known_;
  std::vector<int> unknown_;
  std::unique_ptr<ErrorFilter> filter_;
};

}  // namespace sonarel
