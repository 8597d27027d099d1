#include "DeclickExcerpt.h"

#include <algorithm>
#include <cmath>

#include "DeclickDetector.h"
#include "DeclickModel.h"
#include "DeclickRepair.h"

namespace sonarel {

using namespace declick;

void ExcerptWorkspace::Resize(int n) {
  for (int c = 0; c < 2; ++c)
    for (auto* v : {&x[c], &forward[c], &backward[c], &fscore[c], &bscore[c]}) v->resize(n);
  skip.resize(n);
}

void RepairExcerpt(const int16_t* frames, int n, int coreBegin, int coreEnd, int64_t origin,
                   const DeclickTuning& tuning, SimdPath simd, ExcerptWorkspace& w,
                   SegmentRepairs& out) {
  out.changes.clear();
  out.clickFrames.clear();
  if (n <= kRepairOrder * 2) return;
  w.Resize(n);
  for (int i = 0; i < n; ++i) {
    w.x[0][i] = frames[2 * i];
    w.x[1][i] = frames[2 * i + 1];
  }
  const DetectSettings detect;
  const TwoChannels errs = {{w.forward[0].data(), w.forward[1].data()},
                            {w.backward[0].data(), w.backward[1].data()}};
  float* const fscore[2] = {w.fscore[0].data(), w.fscore[1].data()};
  float* const bscore[2] = {w.bscore[0].data(), w.bscore[1].data()};
  ChannelErrors errors[2];
  for (int c = 0; c < 2; ++c)
    errors[c] = DetectionErrors(w.x[c].data(), n, nullptr, w.forward[c].data(), nullptr, simd);
  // Only clicks within reach of the core matter to this segment.
  const int reach = detect.maxWidth + kRepairOrder;
  if (!AnyOnset(errs, std::max(0, coreBegin - reach), std::min(n, coreEnd + reach), errors, tuning))
    return;
  for (int c = 0; c < 2; ++c)
    PredictionErrors(w.x[c].data(), n, errors[c].model, nullptr, w.backward[c].data(), simd);
  Scores(errs, n, errors, tuning, fscore, bscore);
  std::vector<ClickRegion> found[2];
  for (int c = 0; c < 2; ++c) found[c] = FindClicks(fscore[c], bscore[c], n, detect);
  auto nearCore = [&](const ClickRegion& r) {
    return r.end > coreBegin - reach && r.begin < coreEnd + reach;
  };
  if (std::none_of(found[0].begin(), found[0].end(), nearCore) &&
      std::none_of(found[1].begin(), found[1].end(), nearCore))
    return;

  // The second estimate: the model fitted without the suspect samples (a
  // channel where nothing was suspect keeps its first one).
  for (int c = 0; c < 2; ++c) {
    if (found[c].empty()) continue;
    std::fill(w.skip.begin(), w.skip.end(), 0);
    for (const ClickRegion& r : found[c])
      std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
    errors[c] = DetectionErrors(w.x[c].data(), n, w.skip.data(), w.forward[c].data(),
                                w.backward[c].data(), simd);
  }
  Scores(errs, n, errors, tuning, fscore, bscore);
  for (int c = 0; c < 2; ++c) found[c] = FindClicks(fscore[c], bscore[c], n, detect);

  // The repair models, fitted without the clicks, only for a channel that
  // has one, and only of the orders its clicks need.
  ArModel repairModel[2][kRepairOrders];
  auto modelFor = [&](int c, int order) -> const ArModel& {
    ArModel& m = repairModel[c][(order - kRepairOrder) / kRepairOrderStep];
    if (m.a.empty()) m = FitAround(w.x[c].data(), n, order, found[c], simd);
    return m;
  };
  // Frames [from, to) a repair may have changed, in order.
  std::vector<ClickRegion> touched;
  std::vector<float> original, offset;
  for (const Event& e : Events(found)) {
    if (!nearCore(e.span)) continue;
    bool repaired = false;
    for (int c = 0; c < 2; ++c) {
      if (!e.channel[c] || !Plausible(w.x[c], n, errors[c].model, e.span, tuning, simd)) continue;
      const float* forward = w.forward[c].data();
      const int order = RepairOrderFor(e.span.end - e.span.begin);
      const bool wide = order > kRepairOrder;
      const bool alone = !e.channel[1 - c];
      if (alone || wide) original = w.x[c];
      if (!RepairClick(w.x[c], n, modelFor(c, kRepairOrder), forward, e.span, tuning, nullptr,
                       simd))
        continue;
      // A wide click, once the usual model has found it a click, is
      // repaired with the longer model instead, which must find it one too
      // (fitted only for these, not for every suspect).
      if (wide) {
        std::copy(original.begin(), original.end(), w.x[c].begin());
        if (!RepairClick(w.x[c], n, modelFor(c, order), forward, e.span, tuning, nullptr, simd))
          continue;
      }
      repaired = true;
      // A click on this channel only: the other one, clean there, helps,
      // through a model fitted around both channels' clicks.
      if (!alone) continue;
      std::fill(w.skip.begin(), w.skip.end(), 0);
      for (const std::vector<ClickRegion>& clicks : found)
        for (const ClickRegion& r : clicks)
          std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
      ArModel joint;
      if (FitJoint(w.x[c].data(), w.x[1 - c].data(), n, w.skip.data(), e.span, kRepairOrder, joint,
                   offset) &&
          joint.variance < modelFor(c, order).variance)
        AverageJointRepair(w.x[c], original, n, joint, offset.data(), forward, e.span, tuning,
                           simd);
    }
    if (!repaired) continue;
    if (e.span.begin >= coreBegin && e.span.begin < coreEnd)
      out.clickFrames.push_back(origin + e.span.begin);
    touched.push_back({e.span.begin, e.span.end + kTailReach});
  }

  int from = coreBegin;
  for (const ClickRegion& t : touched)
    for (int i = std::max(from, t.begin); i < std::min(coreEnd, t.end); ++i, from = i)
      for (int c = 0; c < 2; ++c) {
        const float v = std::clamp(w.x[c][i], -32768.0f, 32767.0f);
        const int16_t s = static_cast<int16_t>(std::lrint(v));
        if (s != frames[2 * i + c]) out.changes.push_back({(origin + i) * 2 + c, s});
      }
}

}  // namespace sonarel
