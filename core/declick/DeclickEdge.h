// Interpolation of a gap that lies within a model's order of the excerpt's
// first or last sample, where the usual system (DeclickInterpolator.h) has
// no rows on one side: near the start the gap is fitted by the backward
// prediction errors, whose rows reach into the samples after it, near the
// end by the forward ones, which reach into the samples before it. A
// stationary model predicts as well backwards as forwards, with the same
// coefficients.
#pragma once

#include "DeclickInterpolator.h"
#include "DeclickModel.h"

namespace sonarel {

// Whether `span` lies too near either end of x[0, n) for InterpolateAr.
bool NearEdge(int n, const ArModel& model, ClickRegion span);

// Replaces x over `span` (within [0, n), at most one model order from one
// end, at least one order from the other) by the values that make the
// one-sided prediction errors over the rows touching it smallest; the
// errors before and after are those rows' squared sums. Not solved, and x
// unchanged, when the span is near both ends or empty.
Interpolation InterpolateAtEdge(float* x, int n, const ArModel& model, ClickRegion span);

}  // namespace sonarel
