#include "DeclickTuning.h"

#include <algorithm>
#include <cmath>

namespace sonarel {

DeclickTuning DeclickTuningFor(int strength) {
  const double s = std::clamp(strength, kDeclickMinStrength, kDeclickMaxStrength);
  // From 1 to 100 the threshold falls geometrically from 40 to 4.
  const double u = (s - 1) / 99.0;
  DeclickTuning t;
  t.threshold = static_cast<float>(40.0 * std::pow(0.1, u));
  t.jointThreshold = 0.7f * t.threshold;
  t.accept = 4.0f;
  t.tailPrice = 0.06f;
  return t;
}

}  // namespace sonarel
