// The autoregressive models Declick predicts the music by: one channel's
// own model, fitted by Levinson-Durbin over an excerpt, its forward and
// backward prediction errors, and the model that also predicts from the
// other channel, fitted by least squares around a click.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DeclickTuning.h"
#include "Simd.h"

namespace sonarel {

// A run of samples, [begin, end) in the excerpt's own positions.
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
// skip[i] != 0 (skip may be null) are left out of the fit: a second estimate
// without the clicks. Every SimdPath gives the same bits.
// `step` is the source's quantisation step in 16-bit steps, whose rounding
// noise (step squared over 12) is added.
// The quantisation step to give FitAr for x[0, n): the source's `step`, or
// for floats (step 0) a level far below any noise the music can carry,
// 120 dB under the samples' peak.
float RoundingStep(const float* x, int n, float step);

ArModel FitAr(const float* x, int n, int order, const uint8_t* skip, SimdPath simd,
              double step = 1);

// FitAr from x's autocorrelation (sums[lag] = sum of x[i] x[i + lag], as
// AutocorrelationRun gives it), the same model.
ArModel FitArFromSums(const double* sums, int n, int order, SimdPath simd, double step = 1);

// r[j (order + 1) + lag] = the autocorrelation FitAr takes of the n samples
// from x + j step, for j < count: the same sums, each block of samples two
// windows share summed once where n is two steps of 512.
void AutocorrelationRun(const float* x, int count, int step, int n, int order, double* r,
                        SimdPath simd);

// FitAr around `clicks`: their samples left out of the fit, which the
// clicks would otherwise bend towards themselves.
ArModel FitAround(const float* x, int n, int order, const std::vector<ClickRegion>& clicks,
                  SimdPath simd, double step = 1);

// forward[i] = x[i] - prediction from x[i-p, i) for i in [p, n), and
// backward[i] = x[i] - prediction from x(i, i+p] for i in [0, n - p); the
// other entries are 0. Either may be null, and is then not computed. Every
// SimdPath gives the same bits.
void PredictionErrors(const float* x, int n, const ArModel& model, float* forward, float* backward,
                      SimdPath simd);

// n samples as their four phases (phase r: x[r], x[r + 4], ...), each
// padded to the same length: every fourth error is then read in order.
struct FourPhases {
  std::unique_ptr<float[]> values;  // only the padding cleared
  int len = 0;
  void Set(const float* x, int n, SimdPath simd);
  const float* Phase(int r) const { return values.get() + size_t(r) * len; }
};
// out[j] = the forward error at x[from + 4 j] for j < count (from at least
// the model's order, the last error's sample within x), the same bits as
// PredictionErrors' there.
void EveryFourthError(const FourPhases& x, int from, int count, const ArModel& model, float* out,
                      SimdPath simd);

// The order of the model that repairs a gap of `width` samples: kRepairOrder,
// longer for a wide gap, in steps of kRepairOrderStep up to kMaxRepairOrder.
// The orders and their steps are those of `scale`.
int RepairOrderFor(int width, const DeclickScale& scale = {});

// A model of x that predicts each sample from x's own last p samples and
// from `other`'s samples within kJointReach (known: the other channel is
// clean there), fitted by least squares over kJointContext samples either
// side of `span`, leaving out the rows that touch a skipped sample. Where
// the channels share the music, its prediction error is far smaller than
// that of x's own model, and so is the error of an interpolation with it.
// The other channel's share of each prediction goes to `offset` (n values,
// 0 outside the rows fitted on), the rest is an ordinary model of x. False, and nothing set, when too few
// rows are left or the system cannot be solved.
// `reach` and `context` are kJointReach and kJointContext at 44.1 kHz;
// `step` as for FitAr.
// FindBumps' buffers, kept from search to search by whoever makes many (no
// search reads what an earlier one wrote, but for the bumps' shapes, the
// same for all): growing them anew for every search cleared them whole.
struct BumpBuffers {
  std::vector<float> u, coarse, c, mag, phases;
  std::vector<int> peaks, offset, taps;
  // Per width: the bump and its autocorrelation, which every search reads.
  std::vector<std::vector<float>> shapes;
  std::vector<std::vector<double>> shapeLags;
};

// FitJoint's buffers, kept from fit to fit by whoever makes many (one per
// thread): its sums take some hundred kilobytes, which the allocator would
// otherwise give back to the system and fault in again at every click.
struct JointWorkspace {
  JointWorkspace();
  ~JointWorkspace();
  // A copy starts empty: the buffers hold nothing from one fit to the next.
  JointWorkspace(const JointWorkspace&) : JointWorkspace() {}
  JointWorkspace& operator=(const JointWorkspace&) { return *this; }
  struct Buffers;
  std::unique_ptr<Buffers> buffers;
};

bool FitJoint(const float* x, const float* other, int n, const uint8_t* skip, ClickRegion span,
              int p, ArModel& model, std::vector<float>& offset, int reach = declick::kJointReach,
              int context = declick::kJointContext, double step = 1,
              JointWorkspace* work = nullptr);

}  // namespace sonarel
