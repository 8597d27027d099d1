// Decrackle: dense small impulses (crackle: 1 to a few samples each,
// hundreds a second, often on one channel only) found and repaired one
// excerpt at a time.
//
// Each channel gets one autoregressive model per excerpt, fitted after a
// first, cruder model's outliers are filled with their predictions, so the
// crackle does not whiten it. Its prediction errors r, filtered backwards
// by the model's own error filter b, give at every sample t the least-squares
// evidence of an impulse there: c[t] = sum_k b[k] r[t + k]. Filling a gap of
// samples P lowers the errors' energy by c_P' R^-1 c_P, with R[i][j] the
// autocorrelation of b at |P_i - P_j|: every event is solved from those
// numbers directly, a few samples at a time, with nothing fitted again.
//
// A repair is kept only when that drop is clearly more than the model's
// local noise could give: on loud, dense music a filled gap errs by more
// than a quiet impulse, and there the impulse is left as it is. Where
// another channel is clean at the event and shares the music, its errors
// (scaled by their correlation) are taken from this channel's: the noise
// left is far lower and smaller impulses can be repaired.
#pragma once

#include <cstdint>
#include <vector>

#include "DeclickExcerpt.h"
#include "Simd.h"

namespace sonarel {

constexpr int kDecrackleMinStrength = 1;
constexpr int kDecrackleMaxStrength = 100;
constexpr int kDecrackleDefaultStrength = 50;

// How much a repair must lower the errors' energy, in units of the local
// noise's variance: higher strengths ask less.
double DecrackleThreshold(int strength);

// Lengths in frames at one rate; the constants are those at 44.1 kHz, and
// each lasts as many milliseconds at another rate (the model's order up to
// 96 kHz, as Declick's).
struct DecrackleScale {
  int segment = 4096;
  int context = 64;
  int order = 24;
  int maxWidth = 3;      // the widest impulse repaired
  int noiseReach = 256;  // the local noise is measured this far either side
  int bodyReach = 32;    // a repair's errors left are weighed this far either side
  float step = 1;        // the source's quantisation step in 16-bit steps; 0 for floats
};
DecrackleScale DecrackleScaleFor(double sampleRate, float step);

struct CrackleRepairs {
  std::vector<SampleChange> changes;  // ascending
  std::vector<int64_t> eventFrames;   // where each repaired event starts
};

// Scratch space for one analysis thread, reused from excerpt to excerpt.
struct CrackleWorkspace {
  std::vector<std::vector<float>> x, r, c, rx, cx;
  std::vector<float> fill, e;
  std::vector<double> noise, noiseX, energy, energyX, score;
  std::vector<int> rows, rowsX, full;
  std::vector<uint8_t> busy;
};

// Repairs the crackle in frames [coreBegin, coreEnd) of an excerpt of n
// interleaved frames (floats in 16-bit steps) whose first frame is `origin`;
// `out` gets the changed samples of those frames with the data's own
// indices, and the events that start there. A pure function of its inputs.
void RepairCrackleExcerpt(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                          int64_t origin, double threshold, const DecrackleScale& scale,
                          SimdPath simd, CrackleWorkspace& w, CrackleRepairs& out);

}  // namespace sonarel
