#include "DeclickThump.h"

#include <algorithm>
#include <cmath>

#include "DeclickInterpolator.h"
#include "DeclickModel.h"

namespace sonarel {

using namespace declick;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The pulses tried: their frequencies in Hz and decay times in ms.
constexpr double kLowest = 30.0, kHighest = 150.0, kFrequencyStep = 2.5;
constexpr double kDecays[] = {2.5, 3, 4, 5, 6, 7, 8, 10, 12};

// A windowed sinc: the low band without shifting it in time.
std::vector<double> LowPass(int half, double rate) {
  std::vector<double> h(2 * half + 1);
  const double fc = kThumpCutoff / rate;
  double sum = 0;
  for (int i = -half; i <= half; ++i) {
    const double s = i == 0 ? 2 * fc : std::sin(2 * kPi * fc * i) / (kPi * i);
    const double window = 0.5 * (1 + std::cos(kPi * i / (half + 1)));
    h[i + half] = s * window;
    sum += s * window;
  }
  for (double& v : h) v /= sum;
  return h;
}

}  // namespace

int ThumpReachBefore(const DeclickScale& scale) { return scale.thumpBefore + scale.thumpFilter; }

int ThumpReachAfter(const DeclickScale& scale) {
  return scale.thumpLength + scale.thumpAfter + scale.thumpFilter;
}

std::vector<std::vector<float>> FitThump(const std::vector<ThumpChannel>& channels, int n, int end,
                                         float sign, float height, const DeclickScale& scale,
                                         SimdPath simd) {
  if (end - ThumpReachBefore(scale) < 0 || end + ThumpReachAfter(scale) > n) return {};
  const int d = scale.thumpStep, half = scale.thumpFilter;
  const int first = scale.thumpBefore / d, widest = scale.thumpLength / d;
  const int m = first + widest + scale.thumpAfter / d;
  const double rate = 44100.0 * scale.timeScale;
  const std::vector<double> h = LowPass(half, rate);
  const int nc = static_cast<int>(channels.size());
  // The low band at every d-th frame, the pop's end at `first`.
  std::vector<std::vector<float>> low(nc, std::vector<float>(m, 0.0f));
  double weights = 0;
  for (int c = 0; c < nc; ++c) {
    if (!(channels[c].weight > 0)) continue;
    weights += double(channels[c].weight) * channels[c].weight;
    const std::vector<float>& x = *channels[c].x;
    for (int j = 0; j < m; ++j) {
      const int t = end + (j - first) * d;
      double s = 0;
      for (int i = -half; i <= half; ++i) s += h[i + half] * x[t + i];
      low[c][j] = static_cast<float>(s);
    }
  }
  if (!(weights > 0)) return {};
  double bestShare = 0, bestAmp = 0, bestFrequency = 0, bestDecay = 0;
  std::vector<std::vector<float>> rest(nc);
  std::vector<double> pulse;
  for (double ms : kDecays) {
    const double decay = ms * 1e-3 * rate;
    const int g = std::min(widest, static_cast<int>(std::ceil(kThumpDecays * decay / d)));
    const ClickRegion gap{first, first + g};
    // What the low band holds over the pulse more than the music around it.
    double total = 0;
    bool solved = true;
    for (int c = 0; c < nc && solved; ++c) {
      rest[c].assign(g, 0.0f);
      if (!(channels[c].weight > 0)) continue;
      const double step = RoundingStep(low[c].data(), m, scale.step);
      const ArModel model = FitAround(low[c].data(), m, kThumpOrder, {gap}, simd, step);
      std::vector<float> under = low[c];
      solved =
          !model.a.empty() && InterpolateAr(under.data(), m, model, {gap}, nullptr, simd).solved;
      for (int j = 0; j < g && solved; ++j) {
        rest[c][j] = low[c][first + j] - under[first + j];
        total += double(rest[c][j]) * rest[c][j];
      }
    }
    if (!solved || !(total > 0)) continue;
    pulse.resize(g);
    for (double f = kLowest; f <= kHighest + 1e-9; f += kFrequencyStep) {
      double pp = 0, pr = 0;
      for (int j = 0; j < g; ++j) {
        const double t = double(j) * d;
        pulse[j] = std::sin(2 * kPi * f * t / rate) * std::exp(-t / decay);
        pp += pulse[j] * pulse[j];
      }
      for (int c = 0; c < nc; ++c) {
        double dot = 0;
        for (int j = 0; j < g; ++j) dot += rest[c][j] * pulse[j];
        pr += channels[c].weight * dot;
      }
      if (!(pp > 0)) continue;
      // One amplitude for all channels, each in the pop's proportion, of
      // the pop's sign.
      const double amp = pr / (pp * weights);
      if (!(amp * sign > 0)) continue;
      const double share = amp * amp * pp * weights / total;
      if (share > bestShare) bestShare = share, bestAmp = amp, bestFrequency = f, bestDecay = decay;
    }
  }
  if (!(bestShare > kThumpShare) || !(std::fabs(bestAmp) < height)) return {};
  std::vector<std::vector<float>> out(nc, std::vector<float>(scale.thumpLength, 0.0f));
  const int taper = std::min(scale.thumpLength, 2 * d);
  for (int t = 0; t < scale.thumpLength; ++t) {
    double v = bestAmp * std::sin(2 * kPi * bestFrequency * t / rate) * std::exp(-t / bestDecay);
    // Tapered to nothing at the end: no step where the pulse is cut off.
    const int left = scale.thumpLength - t;
    if (left <= taper) v *= 0.5 * (1 - std::cos(kPi * left / (taper + 1)));
    for (int c = 0; c < nc; ++c) out[c][t] = static_cast<float>(v * channels[c].weight);
  }
  return out;
}

}  // namespace sonarel
