#include "DeclickExcerpt.h"

#include <algorithm>
#include <cmath>

#include "DeclickDetector.h"
#include "DeclickInterpolator.h"
#include "DeclickModel.h"
#include "DeclickPulse.h"
#include "DeclickRepair.h"

namespace sonarel {

using namespace declick;

float OnSourceGrid(float v, float step) {
  if (step <= 0) return v;
  v = std::clamp(v, -32768.0f, 32768.0f - step);
  return step == 1 ? std::nearbyint(v) : std::nearbyint(v / step) * step;
}

namespace {

// Of the channels clean over `span` (not in `event`), the one whose samples
// around it follow channel c's most closely, or -1.
int BestOther(const std::vector<std::vector<float>>& x, int c, const Event& event, int n,
              ClickRegion span, int context) {
  const int channels = static_cast<int>(x.size());
  int best = -1, candidates = 0;
  for (int o = 0; o < channels; ++o)
    if (o != c && !event.Has(o)) best = o, ++candidates;
  if (candidates <= 1) return best;
  const int from = std::max(0, span.begin - context), to = std::min(n, span.end + context);
  double bestScore = -1;
  for (int o = 0; o < channels; ++o) {
    if (o == c || event.Has(o)) continue;
    double xy = 0, xx = 0, yy = 0;
    for (int i = from; i < to; ++i) {
      if (i >= span.begin && i < span.end) continue;
      xy += double(x[c][i]) * x[o][i];
      xx += double(x[c][i]) * x[c][i];
      yy += double(x[o][i]) * x[o][i];
    }
    const double score = xx > 0 && yy > 0 ? xy * xy / (xx * yy) : 0;
    if (score > bestScore) bestScore = score, best = o;
  }
  return best;
}

// The strongest evidence over `span` on one channel, in multiples of the
// thresholds the scores were computed with.
float Peak(const float* forwardScore, const float* backwardScore, ClickRegion span) {
  float most = 0;
  for (int i = span.begin; i < span.end; ++i)
    most = std::max({most, forwardScore[i], backwardScore[i]});
  return most;
}

// Whether the samples over `span` are a note's or a drum's attack: the
// music after it much louder than before it, and the span hardly higher
// than what follows (a tone cut at its crest still has its crest in the
// span); or a note's abrupt end, the same reversed. A click stands out
// above the music on both sides and leaves its level as it was. Within a
// quarter window of an end of the data (a file's first or last frames)
// there is too little music on that side to tell.
bool Attack(const std::vector<float>& x, int n, ClickRegion span, int window) {
  if (span.begin < window / 4 || span.end + window / 4 > n) return false;
  auto most = [&](int from, int to) {
    float m = 0;
    for (int i = std::max(0, from); i < std::min(n, to); ++i) m = std::max(m, std::fabs(x[i]));
    return m;
  };
  const float before = most(span.begin - window, span.begin);
  const float after = most(span.end, span.end + window);
  const float inside = most(span.begin, span.end);
  // A suspect far above the music on one side, which the music returns
  // from to that level, is a click however loud the music grows (or was)
  // a little further off: a note's attack rises from the suspect on.
  const int near = window / kAttackNear;
  auto alone = [&](float level, float beside) {
    return inside > kAttackStep * level && beside <= kAttackStep * level;
  };
  return (after > kAttackRise * before && inside < kAttackTop * after &&
          !alone(before, most(span.end, span.end + near))) ||
         (before > kAttackRise * after && inside < kAttackTop * before &&
          !alone(after, most(span.begin - near, span.begin)));
}

// Whether the music steps across `span`: predicted forward from before it
// and backward from after it, the two part (in RMS over the span) by more
// than kStepShare times the smooth click's height. A click leaves the
// music as it found it, and both sides predict the same music under it; a
// note struck over a dying one is a step the interpolation would smooth.
bool StepsAcross(const std::vector<float>& x, int n, const ArModel& model, ClickRegion span,
                 float height) {
  const int p = model.Order(), len = span.end - span.begin;
  if (span.begin < p || span.end + p > n || len <= 0) return false;
  std::vector<double> f(p + len), b(p + len);
  for (int i = 0; i < p; ++i) f[i] = x[span.begin - p + i], b[len + i] = x[span.end + i];
  for (int i = 0; i < len; ++i) {
    double v = 0;
    for (int k = 1; k <= p; ++k) v += model.a[k - 1] * f[p + i - k];
    f[p + i] = v;
  }
  for (int i = len - 1; i >= 0; --i) {
    double v = 0;
    for (int k = 1; k <= p; ++k) v += model.a[k - 1] * b[i + k];
    b[i] = v;
  }
  double apart = 0;
  for (int i = 0; i < len; ++i) apart += (f[p + i] - b[i]) * (f[p + i] - b[i]);
  return apart > double(kStepShare) * kStepShare * double(height) * height * len;
}

// Regions sorted by start, those that overlap or touch joined.
std::vector<ClickRegion> Merged(std::vector<ClickRegion> r) {
  std::sort(r.begin(), r.end(), [](const ClickRegion& a, const ClickRegion& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::vector<ClickRegion> out;
  for (const ClickRegion& x : r) {
    if (!out.empty() && x.begin <= out.back().end)
      out.back().end = std::max(out.back().end, x.end);
    else
      out.push_back(x);
  }
  return out;
}

// Whether the music is much louder on one side of `span` than on the
// other: a note's attack or its end, which a smooth click, added to the
// music, is not.
bool LevelChanges(const std::vector<float>& x, int n, ClickRegion span, const DeclickScale& scale) {
  const int reach = scale.jointContext / 4;
  auto most = [&](int from, int to) {
    float m = 0;
    for (int i = std::max(0, from); i < std::min(n, to); ++i) m = std::max(m, std::fabs(x[i]));
    return m;
  };
  const float before = most(span.begin - reach, span.begin),
              after = most(span.end, span.end + reach);
  return std::max(before, after) > kLevelChange * std::min(before, after);
}

// A click one pass found and tried, the same at every strength that runs
// the pass: the strength only decides which channels' repairs are kept.
struct Candidate {
  int begin = 0;
  ClickRegion touched;    // frames its repair may have changed
  uint32_t repaired = 0;  // bit c: channel c's repair was kept
};

// One pass over the excerpt, w.x as the earlier passes left it: finds the
// clicks at `find`'s thresholds and repairs every one near the core whose
// repair cannot reach into `taken`, whatever the strength, each appended to
// `out`. Each sample a repair wrote gets the candidate's index in `out` in
// w.owner; each candidate's evidence per channel, in multiples of `find`'s
// thresholds, is appended to `peaks`. `errors` and w.forward hold the
// detection model's fit to w.x; nothing is searched unless some forward
// error could start a click at `onset`'s thresholds. With `smooth`, the
// smooth clicks too, found and repaired at `find`'s bump thresholds after
// the sharp ones, as candidates of their own (their evidence the larger of
// their score over the own threshold and, with another channel's bump
// there, the lesser of the two scores over the joint one); an excerpt with
// no onset is searched on only when a bump could clear `onset`'s and
// passes the smooth repair's first tests with the detection model. Returns
// whether the search went on (and so changed `errors`, w.forward and
// perhaps w.x).
bool FindAndRepair(int nc, int n, int coreBegin, int coreEnd, const std::vector<float>& step,
                   std::vector<ChannelErrors>& errors, const DeclickTuning& find,
                   const DeclickTuning& onset, bool smooth, const std::vector<ClickRegion>& taken,
                   const DeclickScale& scale, SimdPath simd, ExcerptWorkspace& w,
                   std::vector<Candidate>& out, std::vector<float>& peaks) {
  const DetectSettings detect = DetectSettingsFor(scale);
  ChannelSet errs;
  std::vector<float*> fscore(nc), bscore(nc);
  for (int c = 0; c < nc; ++c) {
    errs.forward.push_back(w.forward[c].data());
    errs.backward.push_back(w.backward[c].data());
    fscore[c] = w.fscore[c].data();
    bscore[c] = w.bscore[c].data();
  }
  // Only clicks within reach of the core matter to this segment.
  const int reach = detect.maxWidth + scale.repairOrder;
  // The forward errors start only after the model's order: the first
  // frames of the data are always searched.
  const int onsetFrom = std::max(0, coreBegin - reach);
  const int searchTo = std::min(n, coreEnd + reach);
  auto nearCore = [&](const ClickRegion& r) {
    return r.end > coreBegin - reach && r.begin < coreEnd + reach;
  };
  // Smooth clicks raise no onset: every excerpt is searched for them too,
  // at the joint threshold (the own one is asked of them later).
  std::vector<std::vector<Bump>> bumps(nc);
  auto searchBumps = [&](int c) {
    bumps[c] = FindBumps(w.forward[c].data(), n, onsetFrom, searchTo, errors[c].model,
                         kScaleFloor * step[c], find.bumpJointThreshold, scale, simd, &w.bumps);
  };
  auto overlaps = [](const std::vector<ClickRegion>& list, ClickRegion r) {
    return std::any_of(list.begin(), list.end(),
                       [&](const ClickRegion& o) { return o.begin < r.end && r.begin < o.end; });
  };
  // A bump's evidence, in multiples of find's own bump threshold.
  auto bumpPeak = [&](int c, const Bump& b) {
    float peak = b.score / find.bumpThreshold;
    for (int o = 0; o < nc; ++o)
      if (o != c)
        for (const Bump& ob : bumps[o])
          if (ob.span.begin < b.span.end && b.span.begin < ob.span.end)
            peak = std::max(peak, std::min(b.score, ob.score) / find.bumpJointThreshold);
    return peak;
  };
  // The first test, with the detection model over the matched bump: most
  // bumps found in music fail it, before any model is fitted for them.
  DeclickTuning plausible = find;
  plausible.accept = kBumpPlausible;
  auto tried = [&](int c, const Bump& b) {
    const int pad = (b.span.end - b.span.begin) / 2 + 2;
    return Plausible(w.x[c], n, errors[c].model,
                     {std::max(0, b.span.begin - pad), std::min(n, b.span.end + pad)}, plausible,
                     simd);
  };
  // The smooth repair's cheaper tests, its extent found with the detection
  // model: a bump that moves the samples both ways, or sits on a note's
  // attack, starts no search of the excerpt (most that pass the first test
  // in music fail these, and the repair model's would fail them too).
  auto likely = [&](int c, const Bump& b) {
    const SmoothClick extent =
        SmoothExtent(w.x[c], n, errors[c].model, b.span, scale.maxRepair, simd);
    if (extent.peak == 0) return false;
    ClickRegion span = extent.span;
    span.begin = std::max(0, span.begin - scale.marginBefore);
    span.end = std::min(n, span.end + scale.marginAfter);
    return !LevelChanges(w.x[c], n, span, scale);
  };
  bool anyBump = false;
  if (smooth) {
    for (int c = 0; c < nc; ++c) searchBumps(c);
    const float need = onset.threshold / find.threshold;
    for (int c = 0; c < nc && !anyBump; ++c)
      for (const Bump& b : bumps[c])
        anyBump =
            anyBump || (bumpPeak(c, b) > need && nearCore(b.span) && tried(c, b) && likely(c, b));
  }
  if (!anyBump && onsetFrom >= scale.detectOrder &&
      !AnyOnset(errs, onsetFrom, searchTo, errors, onset))
    return false;
  for (int c = 0; c < nc; ++c)
    PredictionErrors(w.x[c].data(), n, errors[c].model, nullptr, w.backward[c].data(), simd);
  Scores(errs, n, errors, find, fscore.data(), bscore.data());
  std::vector<std::vector<ClickRegion>> found(nc);
  for (int c = 0; c < nc; ++c) found[c] = FindClicks(fscore[c], bscore[c], n, detect);
  if (!anyBump && std::none_of(found.begin(), found.end(), [&](const std::vector<ClickRegion>& f) {
        return std::any_of(f.begin(), f.end(), nearCore);
      }))
    return true;

  // The second estimate: the model fitted without the suspect samples (a
  // channel where nothing was suspect keeps its first one), and the smooth
  // clicks searched again in its errors.
  for (int c = 0; c < nc; ++c) {
    if (found[c].empty()) continue;
    std::fill(w.skip.begin(), w.skip.end(), 0);
    for (const ClickRegion& r : found[c])
      std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
    errors[c] = DetectionErrors(w.x[c].data(), n, w.skip.data(), w.forward[c].data(),
                                w.backward[c].data(), simd, scale.detectOrder, step[c]);
    if (anyBump) searchBumps(c);
  }
  Scores(errs, n, errors, find, fscore.data(), bscore.data());
  for (int c = 0; c < nc; ++c) found[c] = FindClicks(fscore[c], bscore[c], n, detect);

  // The repair models, fitted without the clicks, only for a channel that
  // has one, and only of the orders its clicks need.
  std::vector<std::vector<ArModel>> repairModel(nc, std::vector<ArModel>(scale.RepairOrders()));
  auto modelFor = [&](int c, int order) -> const ArModel& {
    ArModel& m = repairModel[c][(order - scale.repairOrder) / scale.repairOrderStep];
    if (m.a.empty()) m = FitAround(w.x[c].data(), n, order, found[c], simd, step[c]);
    return m;
  };
  std::vector<float> original, offset, before;
  std::vector<std::vector<ClickRegion>> repairs(nc);  // each channel's repairs
  const std::vector<Event> events = Events(found);
  for (size_t ei = 0; ei < events.size(); ++ei) {
    const Event& e = events[ei];
    if (!nearCore(e.span)) continue;
    // A repair judged with its tail must end before the next click.
    const int until = ei + 1 < events.size() ? events[ei + 1].span.begin : n;
    Candidate k;
    k.begin = e.span.begin;
    k.touched = {e.span.begin, e.span.end + scale.tailReach};
    // An earlier pass's repairs are kept wherever this pass runs: none of
    // this one's may write over them.
    if (std::any_of(taken.begin(), taken.end(), [&](const ClickRegion& t) {
          return k.touched.begin < t.end && t.begin < k.touched.end;
        }))
      continue;
    const int index = static_cast<int>(out.size());
    const int writeEnd = std::min(n, k.touched.end);
    for (int c = 0; c < nc; ++c)
      peaks.push_back(e.Has(c) ? Peak(fscore[c], bscore[c], e.span) : 0.0f);
    std::vector<char> tries(nc, 0);
    int tried = 0;
    for (int c = 0; c < nc; ++c) {
      tries[c] = e.Has(c) && !Attack(w.x[c], n, e.span, scale.attackWindow) &&
                 Plausible(w.x[c], n, errors[c].model, e.span, find, simd, &scale, until);
      tried += tries[c];
    }
    // A click on several channels rings as long on each: where one
    // channel's music hides the end of its tail, another's shows it, and
    // each channel's repair reaches at least as far as the furthest one's.
    int least = 0;
    if (tried > 1)
      for (int c = 0; c < nc; ++c) {
        if (!tries[c]) continue;
        before.assign(w.x[c].begin() + e.span.begin, w.x[c].begin() + writeEnd);
        int reached = 0;
        if (RepairClick(w.x[c], n, modelFor(c, scale.repairOrder), w.forward[c].data(), e.span,
                        find, nullptr, simd, scale, 0, 0, &reached, until))
          least = std::max(least, reached);
        std::copy(before.begin(), before.end(), w.x[c].begin() + e.span.begin);
      }
    for (int c = 0; c < nc; ++c) {
      if (!tries[c]) continue;
      before.assign(w.x[c].begin() + e.span.begin, w.x[c].begin() + writeEnd);
      const float* forward = w.forward[c].data();
      const int order = RepairOrderFor(e.span.end - e.span.begin, scale);
      const bool wide = order > scale.repairOrder;
      // A clean channel to help the repair.
      const int other = BestOther(w.x, c, e, n, e.span, scale.jointContext);
      const bool alone = other >= 0;
      if (alone || wide) original = w.x[c];
      if (!RepairClick(w.x[c], n, modelFor(c, scale.repairOrder), forward, e.span, find, nullptr,
                       simd, scale, 0, least, nullptr, until))
        continue;
      // A wide click, once the usual model has found it a click, is
      // repaired with the longer model instead, which must find it one too
      // (fitted only for these, not for every suspect).
      if (wide) {
        std::copy(original.begin(), original.end(), w.x[c].begin());
        if (!RepairClick(w.x[c], n, modelFor(c, order), forward, e.span, find, nullptr, simd, scale,
                         0, least, nullptr, until))
          continue;
      }
      k.repaired |= 1u << c;
      repairs[c].push_back(e.span);
      // A click on this channel but not on another one: that one, clean
      // there, helps, through a model fitted around both channels' clicks.
      if (alone) {
        std::fill(w.skip.begin(), w.skip.end(), 0);
        for (int o : {c, other})
          for (const ClickRegion& r : found[o])
            std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
        ArModel joint;
        if (FitJoint(w.x[c].data(), w.x[other].data(), n, w.skip.data(), e.span, scale.repairOrder,
                     joint, offset, scale.jointReach, scale.jointContext, step[c], &w.joint) &&
            joint.variance < modelFor(c, order).variance)
          AverageJointRepair(w.x[c], original, n, joint, offset.data(), forward, e.span, find, simd,
                             scale);
      }
      PulseRepair(w.x[c], n, modelFor(c, order), before, e.span.begin, writeEnd, scale);
      w.Own(c, e.span.begin, writeEnd);
      for (int i = e.span.begin; i < writeEnd; ++i)
        if (w.x[c][i] != before[i - e.span.begin]) w.owner[c][i] = index;
    }
    out.push_back(k);
  }
  if (!anyBump) return true;

  // Then the smooth clicks no sharp repair took, each on its own channel
  // over the extent its interpolation shows, with models fitted without
  // their surroundings too (the bump matched may be narrower than the
  // click); one on several channels is one candidate.
  std::vector<std::vector<ArModel>> smoothModel(nc, std::vector<ArModel>(scale.RepairOrders()));
  auto smoothModelFor = [&](int c, int order) -> const ArModel& {
    ArModel& m = smoothModel[c][(order - scale.repairOrder) / scale.repairOrderStep];
    if (m.a.empty()) {
      std::vector<ClickRegion> around = found[c];
      for (const Bump& b : bumps[c]) {
        const int pad = (b.span.end - b.span.begin) / 2 + 2;
        around.push_back({std::max(0, b.span.begin - pad), std::min(n, b.span.end + pad)});
      }
      m = FitAround(w.x[c].data(), n, order, Merged(std::move(around)), simd, step[c]);
    }
    return m;
  };
  const size_t firstSmooth = out.size();
  for (int c = 0; c < nc; ++c)
    for (const Bump& b : bumps[c]) {
      if (!nearCore(b.span) || overlaps(repairs[c], b.span)) continue;
      const int width = b.span.end - b.span.begin;
      if (!tried(c, b)) continue;
      const SmoothClick extent =
          SmoothExtent(w.x[c], n, smoothModelFor(c, RepairOrderFor(2 * width + 4, scale)), b.span,
                       scale.maxRepair, simd);
      ClickRegion span = extent.span;
      span.begin = std::max(0, span.begin - scale.marginBefore);
      span.end = std::min(n, span.end + scale.marginAfter);
      // A sharp suspect the sharp repair left, at or next to it, is part
      // of it: no interpolation may lean on its samples.
      for (const ClickRegion& r : found[c])
        if (r.begin <= span.end + 1 && span.begin <= r.end + 1)
          span = {std::min(span.begin, r.begin), std::max(span.end, r.end)};
      const float height = std::max(b.height, extent.peak);
      const int order = RepairOrderFor(span.end - span.begin, scale);
      if (extent.peak == 0 || !nearCore(span) || overlaps(repairs[c], span) ||
          LevelChanges(w.x[c], n, span, scale) ||
          StepsAcross(w.x[c], n, smoothModelFor(c, order), span, height))
        continue;
      original.assign(w.x[c].begin() + span.begin, w.x[c].begin() + span.end);
      if (!RepairClick(w.x[c], n, smoothModelFor(c, order), w.forward[c].data(), span, find,
                       nullptr, simd, scale, height))
        continue;
      // A channel left as it was there (repaired nowhere near, and not still
      // to be searched for a bump there) that moves the same way under the
      // same interpolation carries the bump too: it is the music's.
      bool shared = false;
      for (int o = 0; o < nc && !shared; ++o) {
        if (o == c || overlaps(repairs[o], span) ||
            (o > c && std::any_of(bumps[o].begin(), bumps[o].end(),
                                  [&](const Bump& ob) { return overlaps({ob.span}, span); })))
          continue;
        offset.assign(w.x[o].begin(), w.x[o].end());
        if (!InterpolateAr(offset.data(), n, smoothModelFor(o, order), {span}, nullptr, simd)
                 .solved)
          continue;
        double co = 0, cc = 0, oo = 0;
        for (int i = span.begin; i < span.end; ++i) {
          const double dc = w.x[c][i] - original[i - span.begin], d = offset[i] - w.x[o][i];
          co += dc * d, cc += dc * dc, oo += d * d;
        }
        shared = cc > 0 && oo > 0 && co * co > kBumpShared * cc * oo;
      }
      if (shared) {
        std::copy(original.begin(), original.end(), w.x[c].begin() + span.begin);
        continue;
      }
      repairs[c].push_back(span);
      const ClickRegion touched{span.begin, span.end + scale.tailReach};
      size_t index = firstSmooth;
      while (index < out.size() && !(out[index].touched.begin < span.end &&
                                     span.begin < out[index].touched.end - scale.tailReach))
        ++index;
      if (index == out.size()) {
        out.push_back({span.begin, touched, 0});
        peaks.resize(peaks.size() + nc, 0.0f);
      }
      Candidate& k = out[index];
      k.touched = {std::min(k.touched.begin, touched.begin), std::max(k.touched.end, touched.end)};
      k.repaired |= 1u << c;
      peaks[index * nc + c] = bumpPeak(c, b);
      w.Own(c, span.begin, span.end);
      for (int i = span.begin; i < span.end; ++i)
        if (w.x[c][i] != original[i - span.begin]) w.owner[c][i] = static_cast<int>(index);
    }
  return true;
}

}  // namespace

void ExcerptWorkspace::Resize(int channels, int n) {
  for (auto* v : {&x, &forward, &backward, &fscore, &bscore}) {
    v->resize(channels);
    for (auto& c : *v) c.resize(n);
  }
  owner.resize(channels);
  owned.resize(channels);
  for (int c = 0; c < channels; ++c) {
    if (owner[c].size() == size_t(n))
      std::fill(owner[c].begin() + owned[c].begin, owner[c].begin() + owned[c].end, -1);
    else
      owner[c].assign(n, -1);
    owned[c] = {};
  }
  skip.resize(n);
}

void ExcerptWorkspace::Own(int c, int begin, int end) {
  if (begin >= end) return;
  ClickRegion& o = owned[c];
  o = o.begin < o.end ? ClickRegion{std::min(o.begin, begin), std::max(o.end, end)}
                      : ClickRegion{begin, end};
}

void RepairExcerpt(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                   int64_t origin, const DeclickTuning& tuning, const DeclickScale& scale,
                   SimdPath simd, ExcerptWorkspace& w, SegmentRepairs& out) {
  out.changes.clear();
  out.clickFrames.clear();
  if (n <= scale.repairOrder * 2 || channels < 1) return;
  const int nc = channels;
  w.Resize(nc, n);
  if (nc == 2) {
    // Stereo at a stride the compiler knows, which it vectorises.
    float *left = w.x[0].data(), *right = w.x[1].data();
    for (int i = 0; i < n; ++i) left[i] = frames[2 * i], right[i] = frames[2 * i + 1];
  } else {
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < nc; ++c) w.x[c][i] = frames[nc * i + c];
  }
  // The rounding's step of each channel.
  std::vector<float> step(nc);
  for (int c = 0; c < nc; ++c) step[c] = RoundingStep(w.x[c].data(), n, scale.step);

  // Clicks are found, shaped and tried by the passes' own thresholds, not
  // the strength's, so that every strength running a pass finds the same
  // candidates with the same extents and the same repairs; the strength
  // decides only which of them are kept: those whose evidence clears its
  // threshold. A strength whose threshold is below a pass's runs the next
  // pass too, over what the earlier ones repaired (all their candidates
  // clear it), for the weaker clicks they did not find.
  std::vector<Candidate> candidates;
  std::vector<float> peaks;
  std::vector<float> need;  // per candidate: the evidence the strength asks of it
  std::vector<ClickRegion> taken;
  float previous = INFINITY;
  std::vector<ChannelErrors> errors(nc);
  bool fitted = false;
  for (const int strength : kDeclickFindStrengths) {
    const DeclickTuning find = DeclickTuningFor(strength);
    if (!(tuning.threshold < previous)) break;
    previous = find.threshold;
    // A pass that stopped short left the first fit as it was.
    if (!fitted)
      for (int c = 0; c < nc; ++c)
        errors[c] = DetectionErrors(w.x[c].data(), n, nullptr, w.forward[c].data(), nullptr, simd,
                                    scale.detectOrder, step[c]);
    const size_t first = candidates.size();
    fitted = !FindAndRepair(nc, n, coreBegin, coreEnd, step, errors, find,
                            tuning.threshold > find.threshold ? tuning : find,
                            strength == kDeclickFindStrengths[0], taken, scale, simd, w, candidates,
                            peaks);
    need.resize(candidates.size(), tuning.threshold / find.threshold);
    for (size_t k = first; k < candidates.size(); ++k)
      if (candidates[k].repaired) taken.push_back(candidates[k].touched);
  }
  auto kept = [&](int k, int c) {
    return (candidates[k].repaired >> c & 1) && peaks[size_t(k) * nc + c] > need[k];
  };

  // Frames [from, to) a kept repair may have changed, in order.
  std::vector<ClickRegion> touched;
  for (int k = 0; k < static_cast<int>(candidates.size()); ++k) {
    bool any = false;
    for (int c = 0; c < nc; ++c) any = any || kept(k, c);
    if (!any) continue;
    const Candidate& e = candidates[k];
    if (e.begin >= coreBegin && e.begin < coreEnd) out.clickFrames.push_back(origin + e.begin);
    touched.push_back(e.touched);
  }
  std::sort(out.clickFrames.begin(), out.clickFrames.end());
  std::sort(touched.begin(), touched.end(),
            [](const ClickRegion& a, const ClickRegion& b) { return a.begin < b.begin; });

  int from = coreBegin;
  for (const ClickRegion& t : touched)
    for (int i = std::max(from, t.begin); i < std::min(coreEnd, t.end); ++i, from = i)
      for (int c = 0; c < nc; ++c) {
        const int k = w.owner[c][i];
        if (k < 0 || !kept(k, c)) continue;
        const float v = OnSourceGrid(w.x[c][i], scale.step);
        if (v != frames[nc * i + c]) out.changes.push_back({(origin + i) * nc + c, v});
      }
}

}  // namespace sonarel
