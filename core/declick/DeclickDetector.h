// Click detection for one channel of a short analysis window: an
// autoregressive model of the music, its forward and backward prediction
// errors, and the runs of samples the model cannot explain.
//
// A click is a burst the music's own resonances did not produce, so the
// model predicts it badly: predicting forward from clean past samples the
// error jumps at the click's first sample, predicting backward from clean
// future samples it jumps at its last one. The threshold is a multiple of the
// error's median absolute deviation, which neither loud passages nor the
// clicks themselves raise much.
#pragma once

#include <cstdint>
#include <vector>

namespace sonarel {

// A run of damaged samples, [begin, end) in the window's own positions.
struct ClickRegion {
  int begin = 0;
  int end = 0;
};

// x[n] is predicted as a[0] x[n-1] + ... + a[p-1] x[n-p]; `variance` is the
// mean square of the prediction error the fit expects.
struct ArModel {
  std::vector<float> a;
  double variance = 0;
  int Order() const { return static_cast<int>(a.size()); }
};

// Autocorrelation of x[0, n) up to lag `order`, then Levinson-Durbin. The
// autocorrelation's zero lag carries the quantisation noise of 16-bit
// samples, which keeps silence and pure tones well conditioned. Samples with
// skip[i] != 0 are left out of the fit (a second estimate without the clicks).
ArModel FitAr(const float* x, int n, int order, const uint8_t* skip = nullptr);

// forward[i] = x[i] - prediction from x[i-p, i) for i in [p, n), and
// backward[i] = x[i] - prediction from x(i, i+p] for i in [0, n - p); the
// other entries are 0. Either may be null, and is then not computed.
void PredictionErrors(const float* x, int n, const ArModel& model, float* forward,
                      float* backward);

// Whether the loops above run their AVX2 versions: by default when the
// processor has AVX2. The plain versions give the same bits; tests switch
// between them (before any stream starts) to show it.
bool DeclickCanUseAvx2();
bool DeclickUsesAvx2();
void DeclickSetAvx2(bool on);

// 1.4826 times the median of |e| over [from, to): the standard deviation of
// Gaussian errors, but deaf to the few large errors clicks cause.
float RobustScale(const float* e, int from, int to);

struct DetectSettings {
  // How far apart two flagged samples may lie and still be one click.
  int mergeGap = 12;
  // Samples added before a detected click's first sample and after its
  // last, for the slow start and the ringing tail.
  int marginBefore = 1;
  int marginAfter = 3;
  // A ringing tail fades under the threshold long before it ends: a click
  // is grown by this share of its width.
  float tailShare = 0.0f;
  // A run this long or longer is the music's own (a drum's attack), not a click.
  int maxWidth = 96;
};

// The clicks in a window, from per-sample scores of the forward and backward
// errors (the error over the threshold: above 1 is suspect). A click starts
// at the first sample whose forward score is over 1 and ends at the last
// whose backward score is; the runs are sorted, grown by the margins, merged
// when they touch, and kept within [0, n).
std::vector<ClickRegion> FindClicks(const float* forwardScore, const float* backwardScore, int n,
                                    const DetectSettings& settings);

}  // namespace sonarel
