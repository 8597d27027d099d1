#include "DeclickRepair.h"

#include <algorithm>
#include <cmath>

#include "DeclickEdge.h"
#include "DeclickInterpolator.h"

namespace sonarel {

using namespace declick;

namespace {

// A click within a model's order of an end of the excerpt (the ends of the
// file): repaired over its span from the side that has samples, kept on the
// same terms as any other. The one-sided errors are its evidence: the
// forward errors do not reach the first samples.
bool RepairAtEdge(std::vector<float>& x, int n, const ArModel& model, ClickRegion span,
                  const DeclickTuning& tuning, const float* offset, const DeclickScale& scale) {
  if (offset) return false;
  const float clip = scale.step > 0 ? 32768 - scale.step : INFINITY;
  for (int i = std::max(0, span.begin - 2); i < std::min(n, span.end + 2); ++i)
    if (std::fabs(x[i]) >= clip) return false;
  const std::vector<float> original(x.begin() + span.begin, x.begin() + span.end);
  const Interpolation fit = InterpolateAtEdge(x.data(), n, model, span);
  float moved = 0;
  for (int i = span.begin; i < span.end; ++i)
    moved = std::max(moved, std::fabs(x[i] - original[i - span.begin]));
  if (!fit.solved || fit.errorBefore <= tuning.accept * fit.errorAfter ||
      moved > kMaxMove * std::sqrt(fit.errorBefore)) {
    std::copy(original.begin(), original.end(), x.begin() + span.begin);
    return false;
  }
  return true;
}

// The shortest tail a span that fails alone is judged with.
int ShortestTail(int spanEnd, float timeScale) {
  return spanEnd + static_cast<int>(std::ceil(kTailLeast * timeScale));
}

// Whether the repair of [begin, end), its span [begin, spanEnd) and its
// tail, ending by `until`, explains the errors over its rows as a click's
// must.
bool TailExplains(const GapSearch& search, int begin, int end, int spanEnd, int until, int p,
                  double explained, const std::vector<double>& change, float accept,
                  float timeScale) {
  if (end < ShortestTail(spanEnd, timeScale) || end > until) return false;
  const double before = search.Before(end + p);
  if (!(before > kTailAccept * accept * std::max(0.0, before - explained))) return false;
  // A tail dies out: a repair whose moves gather late in it has reached a
  // second impulse the threshold missed, over the music between them.
  const int mid = (spanEnd + end) / 2;
  double early = 0, late = 0;
  for (int i = spanEnd; i < end; ++i)
    (i < mid ? early : late) += change[i - begin] * change[i - begin];
  return early >= late;
}

}  // namespace

bool RepairClick(std::vector<float>& x, int n, const ArModel& model, const float* forward,
                 ClickRegion span, const DeclickTuning& tuning, const float* offset, SimdPath simd,
                 const DeclickScale& scale, float height, int least, int* reached, int until) {
  const int p = model.Order();
  if (NearEdge(n, model, span)) return RepairAtEdge(x, n, model, span, tuning, offset, scale);
  // Clipped music breaks the model at every flat top; it is not a click
  // (floats have no full scale: beyond it is music).
  // And a click's own jump shows in the forward error: a repair that would
  // move the samples much further than that is replacing music.
  const float clip = scale.step > 0 ? 32768 - scale.step : INFINITY;
  float evidence = height;
  for (int i = span.begin - 2; i < span.end + 2; ++i) {
    if (std::fabs(x[i]) >= clip) return false;
    evidence = std::max(evidence, std::fabs(forward[i]));
  }
  // A smooth click has no tail: its extent is its own.
  const int longest =
      height > 0
          ? span.end
          : std::max(span.end,
                     std::min({span.end + scale.tailReach, span.begin + scale.maxRepair, n - p}));
  // The gap's solutions for every end, each grown from the last one's.
  GapSearch search(x.data(), n, model, span.begin, longest, offset, simd);
  if (!search.Grow(span.end)) return false;
  const double before = search.Before(span.end + p);
  const double after = std::max(0.0, before - search.Explained());
  const float accept = height > 0 ? tuning.bumpAccept : tuning.accept;
  if (search.Moved() > kMaxMove * evidence) return false;
  // A click whose tail decays smoothly is flagged only at its onset: the
  // span alone leaves the tail's step and may explain little, and the
  // repair is judged at the end its tail search finds instead.
  const bool alone = before > accept * after;
  if (!alone && height > 0) return false;
  // The price of a longer repair is per millisecond.
  const float price = tuning.tailPrice / scale.timeScale;
  double best = search.Energy(), bestExplained = search.Explained();
  int bestEnd = span.end;
  std::vector<double> bestChange = search.Change();
  // The first end tried at `least` or past it.
  int leastEnd = least > span.end ? 0 : span.end;
  double leastExplained = bestExplained;
  std::vector<double> leastChange;
  for (int end = span.end + 1; end <= longest;
       end += end - span.end < scale.tailFine ? 1 : scale.tailStep) {
    if (!search.Grow(end)) break;
    if (search.Moved() > kMaxMove * evidence) continue;
    if (!leastEnd && end >= least) {
      leastEnd = end;
      leastChange = search.Change();
      leastExplained = search.Explained();
    }
    const double e = search.Energy();
    if (e * std::exp(price * (end - bestEnd)) < best) {
      best = e;
      bestEnd = end;
      bestChange = search.Change();
      bestExplained = search.Explained();
    }
  }
  if (bestEnd < least && leastEnd) {
    bestEnd = leastEnd;
    bestChange = std::move(leastChange);
    bestExplained = leastExplained;
  }
  if (!alone && !TailExplains(search, span.begin, bestEnd, span.end, until, p, bestExplained,
                              bestChange, accept, scale.timeScale))
    return false;
  // A smooth click's repair is kept only when it moves the samples clearly
  // further than an interpolation of its span errs from music: less, and
  // it may be music the repair would make worse.
  if (height > 0) {
    double departure = 0;
    for (int i = span.begin; i < bestEnd; ++i)
      departure += bestChange[i - span.begin] * bestChange[i - span.begin];
    if (departure <
        tuning.bumpBenefit * model.variance * InterpolationSpread(model, bestEnd - span.begin))
      return false;
  }
  for (int i = span.begin; i < bestEnd; ++i)
    x[i] = static_cast<float>(x[i] + bestChange[i - span.begin]);
  if (reached) *reached = bestEnd;
  return true;
}

SmoothClick SmoothExtent(std::vector<float>& x, int n, const ArModel& model, ClickRegion guess,
                         int widest, SimdPath simd) {
  SmoothClick out{guess, 0};
  const int pad = (guess.end - guess.begin) / 2 + 2;
  ClickRegion gap{std::max(0, guess.begin - pad), std::min(n, guess.end + pad)};
  // Below this the departure is the interpolation's own error.
  const float floor = 2 * static_cast<float>(std::sqrt(model.variance));
  std::vector<float> original;
  for (;;) {
    if (NearEdge(n, model, gap)) break;
    original.assign(x.begin() + gap.begin, x.begin() + gap.end);
    const Interpolation fit = InterpolateAr(x.data(), n, model, {gap}, nullptr, simd);
    // The run around the largest move where the moves stand out: the
    // interpolation's own error spreads over the gap, apart from it.
    int top = gap.begin;
    for (int i = gap.begin; i < gap.end; ++i)
      if (std::fabs(x[i] - original[i - gap.begin]) > std::fabs(x[top] - original[top - gap.begin]))
        top = i;
    const float peak = std::fabs(x[top] - original[top - gap.begin]);
    const float level = std::max(kBumpEdge * peak, floor);
    auto over = [&](int i) { return std::fabs(x[i] - original[i - gap.begin]) > level; };
    int first = top, last = top;
    for (int i = top - 1; i >= gap.begin && i >= first - kBumpGap - 1; --i)
      if (over(i)) first = i;
    for (int i = top + 1; i < gap.end && i <= last + kBumpGap + 1; ++i)
      if (over(i)) last = i;
    if (peak <= level) first = gap.end, last = gap.begin - 1;
    // A bump moves the samples one way; music the interpolation left out
    // (a low note's cycle) moves them both ways.
    const float sign = x[top] > original[top - gap.begin] ? 1.0f : -1.0f;
    double with = 0, against = 0;
    for (int i = first; i <= last; ++i) {
      const double d = sign * (x[i] - original[i - gap.begin]);
      (d > 0 ? with : against) += d * d;
    }
    std::copy(original.begin(), original.end(), x.begin() + gap.begin);
    if (!fit.solved || first > last) break;
    // A click that reaches an end of the gap may go on past it: the gap
    // grows there, up to `widest` in all; one that still reaches it is no
    // click this knows.
    const bool before = first - gap.begin <= 1 && gap.begin > 0;
    const bool after = gap.end - 1 - last <= 1 && gap.end < n;
    if (!before && !after) {
      if (against <= kBumpOneWay * (with + against)) out = {{first, last + 1}, peak};
      break;
    }
    if (gap.end - gap.begin + pad > widest) break;
    if (before) gap.begin = std::max(0, gap.begin - pad);
    if (after) gap.end = std::min(n, gap.end + pad);
  }
  return out;
}

bool Plausible(std::vector<float>& x, int n, const ArModel& model, ClickRegion span,
               const DeclickTuning& tuning, SimdPath simd, const DeclickScale* tail, int until) {
  if (NearEdge(n, model, span)) {
    const std::vector<float> original(x.begin() + span.begin, x.begin() + span.end);
    const Interpolation fit = InterpolateAtEdge(x.data(), n, model, span);
    std::copy(original.begin(), original.end(), x.begin() + span.begin);
    return fit.solved && fit.errorBefore > tuning.accept * fit.errorAfter;
  }
  // The tail search's solve of the span alone, as RepairClick's first test,
  // and with a scale, its search for the tail's end where that fails.
  const int p = model.Order();
  const int longest =
      tail ? std::max(span.end,
                      std::min({span.end + tail->tailReach, span.begin + tail->maxRepair, n - p}))
           : span.end;
  GapSearch search(x.data(), n, model, span.begin, longest, nullptr, simd);
  if (!search.Grow(span.end)) return false;
  const double before = search.Before(span.end + p);
  if (before > tuning.accept * std::max(0.0, before - search.Explained())) return true;
  // No tail long enough fits before the next click, or in the reach.
  if (!tail || ShortestTail(span.end, tail->timeScale) > std::min(until, longest)) return false;
  const float price = tuning.tailPrice / tail->timeScale;
  double best = search.Energy(), bestExplained = search.Explained();
  int bestEnd = span.end;
  std::vector<double> bestChange;
  for (int end = span.end + 1; end <= longest;
       end += end - span.end < tail->tailFine ? 1 : tail->tailStep) {
    if (!search.Grow(end)) break;
    const double e = search.Energy();
    if (e * std::exp(price * (end - bestEnd)) < best) {
      best = e;
      bestEnd = end;
      bestExplained = search.Explained();
      bestChange = search.Change();
    }
  }
  return TailExplains(search, span.begin, bestEnd, span.end, until, p, bestExplained, bestChange,
                      tuning.accept, tail->timeScale);
}

bool AverageJointRepair(std::vector<float>& x, std::vector<float>& unrepaired, int n,
                        const ArModel& joint, const float* offset, const float* forward,
                        ClickRegion span, const DeclickTuning& tuning, SimdPath simd,
                        const DeclickScale& scale) {
  const int end = std::min(n, span.end + scale.tailReach);
  const std::vector<float> source(unrepaired.begin() + span.begin, unrepaired.begin() + end);
  if (!RepairClick(unrepaired, n, joint, forward, span, tuning, offset, simd, scale)) return false;
  double apart = 0, own = 0;
  for (int i = span.begin; i < end; ++i) {
    const double d = double(x[i]) - unrepaired[i], m = double(x[i]) - source[i - span.begin];
    apart += d * d;
    own += m * m;
  }
  if (apart > kJointApart * own) return false;
  for (int i = span.begin; i < end; ++i) x[i] = 0.5f * (x[i] + unrepaired[i]);
  return true;
}

}  // namespace sonarel
