// The repair of one click on one channel: samples, a gap and a model in,
// repaired samples out. Nothing here fits a model or looks at the other
// channel's samples, except through a joint model's offset.
#pragma once

#include <limits>
#include <vector>

#include "DeclickModel.h"
#include "DeclickTuning.h"
#include "Simd.h"

namespace sonarel {

// Interpolates the click found at `span` in x[0, n) with `model`, and keeps
// the repair only when it explains the samples far better than they were
// (by tuning.accept): music the model merely predicted badly (a drum's
// attack) leaves nearly as much error after as before. A kept repair is then
// lengthened, up to kTailReach samples and kMaxRepair in all, while that
// explains the samples after it markedly better still (by tuning.tailPrice
// per sample): a ringing tail fades below the threshold long before it ends.
// No repair may move a sample by more than kMaxMove times the largest
// |forward| error around the click. With `offset` (may be null), the
// model's errors are those less offset (the other channel's share). The
// lengths, and the full scale clipped music reaches, are those of `scale`.
// A smooth click's `height` (its largest move, SmoothExtent) is evidence
// beside the forward error; it has no tail to search for, its repair is
// kept at tuning.bumpAccept, and then only when it moves the samples by
// tuning.bumpBenefit times (in energy) what the model expects an
// interpolation of its span to err by: less, and it may be music.
// A repair that the tail search ends before `least` ends at the first end
// it tried there or past it instead (one channel of a click on several
// shows the tail the others hide in their music). The end of a repair that
// was kept goes to `reached` (may be null). A span that explains too little
// alone (a click flagged only at its onset) is judged with its tail, which
// must then end by `until` (where the next click is).
// Returns whether x was changed; if not, x is as it was.
bool RepairClick(std::vector<float>& x, int n, const ArModel& model, const float* forward,
                 ClickRegion span, const DeclickTuning& tuning, const float* offset, SimdPath simd,
                 const DeclickScale& scale = {}, float height = 0, int least = 0,
                 int* reached = nullptr, int until = std::numeric_limits<int>::max());

// Where a smooth click found near `guess` lies: x interpolated over guess
// and half its width either side, and the run around the largest move
// where the moves are more than kBumpEdge of it (and more than the model's
// own error); a run that reaches an end of the gap grows the gap there, up
// to `widest` samples. With the largest move, the click's height. A run
// still at an end of the widest gap, or whose moves are not nearly all one
// way (kBumpOneWay of their energy the other), is no smooth click: height
// 0. Leaves x as it was.
struct SmoothClick {
  ClickRegion span;
  float peak = 0;
};
SmoothClick SmoothExtent(std::vector<float>& x, int n, const ArModel& model, ClickRegion guess,
                         int widest, SimdPath simd);

// RepairClick's first test alone, with the small detection model: most
// suspects in busy music fail it, and it costs far less than fitting the
// repair model. Leaves x as it was. With `tail`, a span that fails alone is
// tried with its tail as RepairClick tries it, up to `until`.
bool Plausible(std::vector<float>& x, int n, const ArModel& model, ClickRegion span,
               const DeclickTuning& tuning, SimdPath simd, const DeclickScale* tail = nullptr,
               int until = std::numeric_limits<int>::max());

// A click on one channel only, already repaired in x by the channel's own
// model: `unrepaired` (the same samples before that repair; overwritten) is
// repaired by `joint`, the model that also predicts from the other channel
// (FitJoint, with its offset), and if that repair is kept too, x becomes the
// mean of the two from the click's start to kTailReach past its end: where
// they err apart, the mean errs less than either. Where they part by more
// than the channel's own repair moved the samples, one of them has
// mistaken the music for the click, and the channel's own, fitted to the
// channel alone, stays. Returns whether it averaged.
bool AverageJointRepair(std::vector<float>& x, std::vector<float>& unrepaired, int n,
                        const ArModel& joint, const float* offset, const float* forward,
                        ClickRegion span, const DeclickTuning& tuning, SimdPath simd,
                        const DeclickScale& scale = {});

}  // namespace sonarel
