// The thump after a scratch's pop: the arm's answer to it, a low pulse
// (30-150 Hz) dying out within some 30 ms, on the pop's channels in the
// pop's proportions. The music's own bass lies beneath it, so the pulse is
// not fitted to the samples but to what the music cannot explain: the low
// band, taken down to a rate of its own, is modelled from the bass before
// the pop and after the pulse (a model of the low band alone, which
// predicts the music's steady notes), and a pulse starting at the pop's
// end at zero, of the pop's sign, is fitted so that the low band less the
// pulse is best predicted by that model over the frames the pulse reaches,
// the same frames for every pulse tried. It is taken out only when it
// removes much of those prediction errors and stays below the pop's own
// height.
#pragma once

#include <vector>

#include "DeclickTuning.h"

namespace sonarel {

// One channel's samples and its share of a scratch: `weight` is the pop's
// size on the channel over its largest on any (0: no pop there).
struct ThumpChannel {
  const std::vector<float>* x = nullptr;  // the channel, its pop repaired
  float weight = 0;
};

// The thump to subtract from each channel from frame `end` (the pop's end)
// on, each of thumpLength frames, or none (an empty result). The pop began
// at `begin`; `sign` is its sign, `height` its largest change. Reads only frames at fixed offsets
// from `end`, none outside [0, n).
std::vector<std::vector<float>> FitThump(const std::vector<ThumpChannel>& channels, int n,
                                         int begin, int end, float sign, float height,
                                         const DeclickScale& scale);

// How many frames a thump's fit reads before the pop's end and after it.
int ThumpReachBefore(const DeclickScale& scale);
int ThumpReachAfter(const DeclickScale& scale);

}  // namespace sonarel
