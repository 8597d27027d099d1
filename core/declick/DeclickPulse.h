// A click as the pulse the playback chain rings with when the stylus is
// struck: a decaying sinusoid from the click's first sample, sometimes after
// a short flat top. Subtracting a fitted pulse keeps the music under a wide
// click, which an interpolation across it has to guess.
#pragma once

#include <vector>

#include "DeclickModel.h"
#include "DeclickTuning.h"

namespace sonarel {

struct ClickPulse {
  // The pulse over [begin, begin + values.size()); empty when none fits.
  std::vector<double> values;
  // The prediction errors' energy, over the pulse and the model's order
  // after it, of the samples less the pulse, and of the samples as they are.
  double residual = 0;
  double unfitted = 0;
};

// The pulse from `begin` over `length` samples of y[0, n) whose removal
// leaves the samples that `model` predicts best: frequencies, decays
// (scaled by `scale`'s time scale) and flat tops searched, the amplitude and
// phase solved for each. Empty where the model's reach runs past the data.
ClickPulse FitPulse(const float* y, int n, const ArModel& model, int begin, int length,
                    const DeclickScale& scale = {});

// A click's repair in x over [begin, end), whose samples were `unrepaired`
// (from begin), replaced by those samples less the pulse fitted to them,
// where the pulse explains all but kPulseShare of what the repair took out
// of the prediction errors: the pulse then keeps the music the repair could
// only guess. Returns whether it did.
bool PulseRepair(std::vector<float>& x, int n, const ArModel& model,
                 const std::vector<float>& unrepaired, int begin, int end,
                 const DeclickScale& scale = {});

}  // namespace sonarel
