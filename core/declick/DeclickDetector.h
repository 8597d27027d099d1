// Click detection over an excerpt of every channel: each channel's
// autoregressive model, its forward and backward prediction errors, and the
// runs of samples the model cannot explain.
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

#include "DeclickModel.h"
#include "DeclickTuning.h"
#include "Simd.h"

namespace sonarel {

// 1.4826 times the median of |e| over [from, to): the standard deviation of
// Gaussian errors, but deaf to the few large errors clicks cause.
float RobustScale(const float* e, int from, int to);

struct DetectSettings {
  // How far apart two flagged samples may lie and still be one click.
  int mergeGap = declick::kMergeGap;
  // Samples added before a detected click's first sample and after its last.
  int marginBefore = declick::kMarginBefore;
  int marginAfter = declick::kMarginAfter;
  // A ringing tail fades under the threshold long before it ends: a click
  // is grown by this share of its width.
  float tailShare = 0.0f;
  // A run this long or longer is the music's own (a drum's attack), not a click.
  int maxWidth = declick::kMaxClickWidth;
};
DetectSettings DetectSettingsFor(const DeclickScale& scale);

// The clicks in an excerpt, from per-sample scores of the forward and
// backward errors (the error over the threshold: above 1 is suspect). A
// click starts at the first sample whose forward score is over 1 and ends at
// the last whose backward score is; the runs are sorted, grown by the
// margins, merged when they touch, and kept within [0, n).
std::vector<ClickRegion> FindClicks(const float* forwardScore, const float* backwardScore, int n,
                                    const DetectSettings& settings);

// One channel's detection model and the robust scale of its forward
// errors, at least kScaleFloor steps.
struct ChannelErrors {
  ArModel model;
  float scale = 0;
};

// Fits the detection model to x[0, n), without the samples `skip` marks
// (skip may be null), and writes its forward errors and, when `backward` is
// not null, its backward ones: most excerpts hold no click, and the forward
// errors show that alone.
// `order` is the model's, `step` the samples' quantisation step (FitAr).
ChannelErrors DetectionErrors(const float* x, int n, const uint8_t* skip, float* forward,
                              float* backward, SimdPath simd, int order = declick::kDetectOrder,
                              float step = 1);

// Every channel's forward and backward prediction errors.
struct ChannelSet {
  std::vector<const float*> forward, backward;
  int Count() const { return static_cast<int>(forward.size()); }
};

// Whether any forward error in [from, to) could start a click: every click
// raises the forward score (below) over 1 at its first sample.
bool AnyOnset(const ChannelSet& errors, int from, int to, const std::vector<ChannelErrors>& e,
              const DeclickTuning& t);

// Scores of [0, n): a sample's error over the threshold, on its own channel
// or, at the lower joint threshold, on its own channel and on the strongest
// other channel at that sample at once. A single channel has only its own.
void Scores(const ChannelSet& errors, int n, const std::vector<ChannelErrors>& e,
            const DeclickTuning& t, float* const* forwardScore, float* const* backwardScore);

// Smooth clicks (bumps a few to a few dozen samples wide, with no sharp
// onset) leave forward errors far under the per-sample threshold: the
// model follows them nearly well sample by sample, and what it does not is
// small but spread over the bump and the model's order after it. A matched
// filter gathers it: the forward errors e[from, to) correlated with a
// raised-cosine bump through the model's own filter, at widths from
// scale.bumpWidth to scale.maxBumpWidth, over that correlation's robust
// scale over [from, to) (at least `floor`, the errors' own floor, times the
// filtered bump's norm), the wider widths at a stride (kBumpStride) and in
// full only near a strided peak. Every peak of it whose score is over `threshold`,
// the strongest first, a weaker one that overlaps it through the filter
// dropped (its sidelobe), sorted by start.
struct Bump {
  ClickRegion span;  // the matched bump's samples
  float height = 0;  // its fitted height, the evidence a forward error is of a spike
  float score = 0;
};
std::vector<Bump> FindBumps(const float* e, int n, int from, int to, const ArModel& model,
                            float floor, float threshold, const DeclickScale& scale, SimdPath simd,
                            BumpBuffers* buffers = nullptr);

// A click on one or more channels: the union of what each channel found.
struct Event {
  ClickRegion span;
  uint32_t channels = 0;  // bit c: channel c has it
  bool Has(int c) const { return (channels >> c) & 1; }
};

// Every channel's clicks as events in excerpt order, overlapping ones joined.
std::vector<Event> Events(const std::vector<std::vector<ClickRegion>>& found);

}  // namespace sonarel
