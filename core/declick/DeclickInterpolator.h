// Repair of damaged samples by least-squares autoregressive interpolation:
// the missing samples are the values that make the model's prediction
// errors over them and the p samples after them as small as possible, given
// the samples around them. That is a small positive-definite system, solved
// by Cholesky.
#pragma once

#include <algorithm>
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

// How far an interpolation of a gap of `width` samples is expected to err
// from the music: the sum over the gap of its samples' error variances
// (the trace of the system's inverse), per unit of the model's variance.
// 0 when the system cannot be solved.
double InterpolationSpread(const ArModel& model, int width);

// RepairClick's search for the end of a repair from one start: the gap
// [begin, end) solved for end after end, as InterpolateAr solves it (up to
// rounding). The system's matrix is Toeplitz and each gap's is the last
// one's with a row and a column more, so Levinson's recursion grows each
// solution from the last in time linear in the gap's length, and the error
// the repair leaves falls by a term of the recursion at each step.
// Needs the model's order in samples before `begin` and after `lastEnd`;
// x stays as it is while the search runs.
class GapSearch {
 public:
  // For gaps up to [begin, lastEnd), their errors over the rows
  // [begin, lastEnd + p).
  GapSearch(const float* x, int n, const ArModel& model, int begin, int lastEnd,
            const float* offset, SimdPath simd);
  // Grows the gap to [begin, end), end past the last one's; false (and so
  // for every longer gap) once the system is no longer positive definite.
  bool Grow(int end);
  // The solved gap's change to each sample of x, from begin.
  const std::vector<double>& Change() const { return x_; }
  // The largest move of a sample of x, as x holds the changed samples.
  float Moved() const;
  // Sum of squared errors of x as it was over the rows [begin, to).
  double Before(int to) const { return before_[to - begin_]; }
  // What solving the gap took off that sum (for any rows that cover it).
  double Explained() const { return explained_; }
  // The sum over all the rows [begin, lastEnd + p) with the gap solved.
  double Energy() const { return std::max(0.0, before_.back() - explained_); }

 private:
  const float* samples_;  // the gap's samples, as they were
  int begin_, size_ = 0;
  SimdPath simd_;
  bool failed_ = false;
  double t0_ = 0, beta_ = 1, alpha_ = 0, explained_ = 0;
  std::vector<double> r_;       // the matrix's first column over its first entry
  std::vector<double> rhs_;     // the right-hand side over that entry
  std::vector<double> before_;  // prefix sums of the squared errors
  std::vector<double> x_, y_;   // the solution, the backward predictor
};

}  // namespace sonarel
