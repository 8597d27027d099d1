#include "DeclickDetector.h"

#include <algorithm>
#include <cmath>

namespace sonarel {

using namespace declick;

float RobustScale(const float* e, int from, int to) {
  if (to <= from) return 0;
  // Every sixteenth sample is plenty for a median.
  std::vector<float> mag;
  mag.reserve((to - from + 15) / 16);
  for (int i = from; i < to; i += 16) mag.push_back(std::fabs(e[i]));
  auto mid = mag.begin() + mag.size() / 2;
  std::nth_element(mag.begin(), mid, mag.end());
  return 1.4826f * *mid;
}

std::vector<ClickRegion> FindClicks(const float* forwardScore, const float* backwardScore, int n,
                                    const DetectSettings& settings) {
  std::vector<ClickRegion> found;
  int i = 0;
  while (i < n) {
    if (!(forwardScore[i] > 1 || backwardScore[i] > 1)) {
      ++i;
      continue;
    }
    // One cluster of flagged samples, gaps up to mergeGap included.
    const int first = i;
    int last = i, firstForward = -1, lastBackward = -1;
    for (int gap = 0; i < n && gap <= settings.mergeGap; ++i) {
      const bool f = forwardScore[i] > 1, b = backwardScore[i] > 1;
      if (f || b) {
        gap = 0;
        last = i;
        if (f && firstForward < 0) firstForward = i;
        if (b) lastBackward = i;
      } else {
        ++gap;
      }
    }
    // A click starts at the first forward flag (predicting from clean past
    // samples) and ends at the last backward one (from clean future ones).
    int begin = firstForward >= 0 ? firstForward : first;
    int end = (lastBackward >= 0 ? lastBackward : last) + 1;
    if (end <= begin) end = last + 1;
    if (end - begin >= settings.maxWidth) continue;
    end += static_cast<int>(settings.tailShare * (end - begin));
    i = std::max(i, end);
    end = std::min(n, end + settings.marginAfter);
    const int from = std::max(0, begin - settings.marginBefore);
    if (!found.empty() && from <= found.back().end)
      found.back().end = std::max(found.back().end, end);
    else
      found.push_back({from, end});
  }
  return found;
}

ChannelErrors DetectionErrors(const float* x, int n, const uint8_t* skip, float* forward,
                              float* backward, SimdPath simd) {
  ChannelErrors e;
  e.model = FitAr(x, n, kDetectOrder, skip, simd);
  PredictionErrors(x, n, e.model, forward, backward, simd);
  e.scale = std::max(kScaleFloor, RobustScale(forward, kDetectOrder, n));
  return e;
}

bool AnyOnset(const TwoChannels& errors, int from, int to, const ChannelErrors (&e)[2],
              const DeclickTuning& t) {
  const float own0 = 1 / (t.threshold * e[0].scale), own1 = 1 / (t.threshold * e[1].scale);
  const float joint0 = 1 / (t.jointThreshold * e[0].scale),
              joint1 = 1 / (t.jointThreshold * e[1].scale);
  const float* f0 = errors.forward[0];
  const float* f1 = errors.forward[1];
  float most = 0;
  for (int i = from; i < to; ++i) {
    const float a = std::fabs(f0[i]), b = std::fabs(f1[i]);
    most = std::max(most, std::max(std::max(a * own0, b * own1), std::min(a * joint0, b * joint1)));
  }
  return most > 1;
}

void Scores(const TwoChannels& errors, int n, const ChannelErrors (&e)[2], const DeclickTuning& t,
            float* const (&forwardScore)[2], float* const (&backwardScore)[2]) {
  for (int c = 0; c < 2; ++c) {
    const int o = 1 - c;
    const float own = 1 / (t.threshold * e[c].scale);
    const float jointOwn = 1 / (t.jointThreshold * e[c].scale);
    const float jointOther = 1 / (t.jointThreshold * e[o].scale);
    const float* forward = errors.forward[c];
    const float* forwardOther = errors.forward[o];
    const float* backward = errors.backward[c];
    const float* backwardOther = errors.backward[o];
    for (int i = 0; i < n; ++i) {
      const float f = std::fabs(forward[i]), fo = std::fabs(forwardOther[i]);
      const float b = std::fabs(backward[i]), bo = std::fabs(backwardOther[i]);
      forwardScore[c][i] = std::max(f * own, std::min(f * jointOwn, fo * jointOther));
      backwardScore[c][i] = std::max(b * own, std::min(b * jointOwn, bo * jointOther));
    }
  }
}

std::vector<Event> Events(const std::vector<ClickRegion> (&found)[2]) {
  std::vector<Event> all;
  for (int c = 0; c < 2; ++c)
    for (const ClickRegion& r : found[c]) {
      Event e;
      e.span = r;
      e.channel[c] = true;
      all.push_back(e);
    }
  std::sort(all.begin(), all.end(), [](const Event& a, const Event& b) {
    return a.span.begin != b.span.begin ? a.span.begin < b.span.begin : a.channel[0] > b.channel[0];
  });
  std::vector<Event> joined;
  for (const Event& e : all) {
    if (!joined.empty() && e.span.begin < joined.back().span.end) {
      Event& j = joined.back();
      j.span.end = std::max(j.span.end, e.span.end);
      j.channel[0] |= e.channel[0];
      j.channel[1] |= e.channel[1];
    } else {
      joined.push_back(e);
    }
  }
  return joined;
}

}  // namespace sonarel
