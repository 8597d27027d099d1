// Repair of damaged samples by least-squares autoregressive interpolation:
// the missing samples are the values that make the model's prediction
// errors over them and the p samples after them as small as possible, given
// the samples around them. That is a small positive-definite system, solved
// by Cholesky.
#pragma once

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

}  // namespace sonarel
