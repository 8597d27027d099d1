#include "DeclickExcerpt.h"

#include <algorithm>
#include <cmath>

#include "DeclickDetector.h"
#include "DeclickModel.h"
#include "DeclickRepair.h"

namespace sonarel {

using namespace declick;

namespace {

// The repaired value as the source can hold it: on its grid and within its
// range (floats as they are).
float OnGrid(float v, float step) {
  if (step <= 0) return v;
  v = std::clamp(v, -32768.0f, 32768.0f - step);
  return step == 1 ? std::nearbyint(v) : std::nearbyint(v / step) * step;
}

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

}  // namespace

void ExcerptWorkspace::Resize(int channels, int n) {
  for (auto* v : {&x, &forward, &backward, &fscore, &bscore}) {
    v->resize(channels);
    for (auto& c : *v) c.resize(n);
  }
  skip.resize(n);
}

void RepairExcerpt(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                   int64_t origin, const DeclickTuning& tuning, const DeclickScale& scale,
                   SimdPath simd, ExcerptWorkspace& w, SegmentRepairs& out) {
  out.changes.clear();
  out.clickFrames.clear();
  if (n <= scale.repairOrder * 2 || channels < 1) return;
  const int nc = channels;
  w.Resize(nc, n);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < nc; ++c) w.x[c][i] = frames[nc * i + c];
  // The rounding's step, for floats a level far below any noise the music
  // can carry: 120 dB under the channel's peak.
  std::vector<float> step(nc, scale.step);
  if (scale.step <= 0)
    for (int c = 0; c < nc; ++c) {
      float peak = 0;
      for (int i = 0; i < n; ++i) peak = std::max(peak, std::fabs(w.x[c][i]));
      step[c] = std::max(peak * 0x1p-20f, 0x1p-24f);
    }
  const DetectSettings detect = DetectSettingsFor(scale);
  ChannelSet errs;
  std::vector<float*> fscore(nc), bscore(nc);
  for (int c = 0; c < nc; ++c) {
    errs.forward.push_back(w.forward[c].data());
    errs.backward.push_back(w.backward[c].data());
    fscore[c] = w.fscore[c].data();
    bscore[c] = w.bscore[c].data();
  }
  std::vector<ChannelErrors> errors(nc);
  for (int c = 0; c < nc; ++c)
    errors[c] = DetectionErrors(w.x[c].data(), n, nullptr, w.forward[c].data(), nullptr, simd,
                                scale.detectOrder, step[c]);
  // Only clicks within reach of the core matter to this segment.
  const int reach = detect.maxWidth + scale.repairOrder;
  // The forward errors start only after the model's order: the first
  // frames of the data are always searched.
  const int onsetFrom = std::max(0, coreBegin - reach);
  if (onsetFrom >= scale.detectOrder &&
      !AnyOnset(errs, onsetFrom, std::min(n, coreEnd + reach), errors, tuning))
    return;
  for (int c = 0; c < nc; ++c)
    PredictionErrors(w.x[c].data(), n, errors[c].model, nullptr, w.backward[c].data(), simd);
  Scores(errs, n, errors, tuning, fscore.data(), bscore.data());
  std::vector<std::vector<ClickRegion>> found(nc);
  for (int c = 0; c < nc; ++c) found[c] = FindClicks(fscore[c], bscore[c], n, detect);
  auto nearCore = [&](const ClickRegion& r) {
    return r.end > coreBegin - reach && r.begin < coreEnd + reach;
  };
  if (std::none_of(found.begin(), found.end(), [&](const std::vector<ClickRegion>& f) {
        return std::any_of(f.begin(), f.end(), nearCore);
      }))
    return;

  // The second estimate: the model fitted without the suspect samples (a
  // channel where nothing was suspect keeps its first one).
  for (int c = 0; c < nc; ++c) {
    if (found[c].empty()) continue;
    std::fill(w.skip.begin(), w.skip.end(), 0);
    for (const ClickRegion& r : found[c])
      std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
    errors[c] = DetectionErrors(w.x[c].data(), n, w.skip.data(), w.forward[c].data(),
                                w.backward[c].data(), simd, scale.detectOrder, step[c]);
  }
  Scores(errs, n, errors, tuning, fscore.data(), bscore.data());
  for (int c = 0; c < nc; ++c) found[c] = FindClicks(fscore[c], bscore[c], n, detect);

  // The repair models, fitted without the clicks, only for a channel that
  // has one, and only of the orders its clicks need.
  std::vector<std::vector<ArModel>> repairModel(nc, std::vector<ArModel>(scale.RepairOrders()));
  auto modelFor = [&](int c, int order) -> const ArModel& {
    ArModel& m = repairModel[c][(order - scale.repairOrder) / scale.repairOrderStep];
    if (m.a.empty()) m = FitAround(w.x[c].data(), n, order, found[c], simd, step[c]);
    return m;
  };
  // Frames [from, to) a repair may have changed, in order.
  std::vector<ClickRegion> touched;
  std::vector<float> original, offset;
  for (const Event& e : Events(found)) {
    if (!nearCore(e.span)) continue;
    bool repaired = false;
    for (int c = 0; c < nc; ++c) {
      if (!e.Has(c) || !Plausible(w.x[c], n, errors[c].model, e.span, tuning, simd)) continue;
      const float* forward = w.forward[c].data();
      const int order = RepairOrderFor(e.span.end - e.span.begin, scale);
      const bool wide = order > scale.repairOrder;
      // A clean channel to help the repair.
      const int other = BestOther(w.x, c, e, n, e.span, scale.jointContext);
      const bool alone = other >= 0;
      if (alone || wide) original = w.x[c];
      if (!RepairClick(w.x[c], n, modelFor(c, scale.repairOrder), forward, e.span, tuning, nullptr,
                       simd, scale))
        continue;
      // A wide click, once the usual model has found it a click, is
      // repaired with the longer model instead, which must find it one too
      // (fitted only for these, not for every suspect).
      if (wide) {
        std::copy(original.begin(), original.end(), w.x[c].begin());
        if (!RepairClick(w.x[c], n, modelFor(c, order), forward, e.span, tuning, nullptr, simd,
                         scale))
          continue;
      }
      repaired = true;
      // A click on this channel but not on another one: that one, clean
      // there, helps, through a model fitted around both channels' clicks.
      if (!alone) continue;
      std::fill(w.skip.begin(), w.skip.end(), 0);
      for (int k : {c, other})
        for (const ClickRegion& r : found[k])
          std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
      ArModel joint;
      if (FitJoint(w.x[c].data(), w.x[other].data(), n, w.skip.data(), e.span, scale.repairOrder,
                   joint, offset, scale.jointReach, scale.jointContext, step[c], &w.joint) &&
          joint.variance < modelFor(c, order).variance)
        AverageJointRepair(w.x[c], original, n, joint, offset.data(), forward, e.span, tuning, simd,
                           scale);
    }
    if (!repaired) continue;
    if (e.span.begin >= coreBegin && e.span.begin < coreEnd)
      out.clickFrames.push_back(origin + e.span.begin);
    touched.push_back({e.span.begin, e.span.end + scale.tailReach});
  }

  int from = coreBegin;
  for (const ClickRegion& t : touched)
    for (int i = std::max(from, t.begin); i < std::min(coreEnd, t.end); ++i, from = i)
      for (int c = 0; c < nc; ++c) {
        const float v = OnGrid(w.x[c][i], scale.step);
        if (v != frames[nc * i + c]) out.changes.push_back({(origin + i) * nc + c, v});
      }
}

}  // namespace sonarel
