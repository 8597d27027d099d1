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

DetectSettings DetectSettingsFor(const DeclickScale& scale) {
  DetectSettings d;
  d.mergeGap = scale.mergeGap;
  d.marginBefore = scale.marginBefore;
  d.marginAfter = scale.marginAfter;
  d.maxWidth = scale.maxClickWidth;
  return d;
}

ChannelErrors DetectionErrors(const float* x, int n, const uint8_t* skip, float* forward,
                              float* backward, SimdPath simd, int order, float step) {
  ChannelErrors e;
  e.model = FitAr(x, n, order, skip, simd, step);
  PredictionErrors(x, n, e.model, forward, backward, simd);
  e.scale = std::max(kScaleFloor * step, RobustScale(forward, order, n));
  return e;
}

bool AnyOnset(const ChannelSet& errors, int from, int to, const std::vector<ChannelErrors>& e,
              const DeclickTuning& t) {
  const int channels = errors.Count();
  if (channels == 2) {
    const float own0 = 1 / (t.threshold * e[0].scale), own1 = 1 / (t.threshold * e[1].scale);
    const float joint0 = 1 / (t.jointThreshold * e[0].scale),
                joint1 = 1 / (t.jointThreshold * e[1].scale);
    const float* f0 = errors.forward[0];
    const float* f1 = errors.forward[1];
    float most = 0;
    for (int i = from; i < to; ++i) {
      const float a = std::fabs(f0[i]), b = std::fabs(f1[i]);
      most =
          std::max(most, std::max(std::max(a * own0, b * own1), std::min(a * joint0, b * joint1)));
    }
    return most > 1;
  }
  std::vector<float> own(channels), joint(channels), level(channels);
  for (int c = 0; c < channels; ++c) {
    own[c] = 1 / (t.threshold * e[c].scale);
    joint[c] = 1 / (t.jointThreshold * e[c].scale);
  }
  for (int i = from; i < to; ++i) {
    // The two strongest channels' joint evidence is the most any pair has.
    float first = 0, second = 0;
    for (int c = 0; c < channels; ++c) {
      const float a = std::fabs(errors.forward[c][i]);
      if (a * own[c] > 1) return true;
      const float j = a * joint[c];
      if (j > first) {
        second = first;
        first = j;
      } else if (j > second) {
        second = j;
      }
    }
    if (channels > 1 && second > 1) return true;
  }
  return false;
}

void Scores(const ChannelSet& errors, int n, const std::vector<ChannelErrors>& e,
            const DeclickTuning& t, float* const* forwardScore, float* const* backwardScore) {
  const int channels = errors.Count();
  if (channels == 1) {
    const float own = 1 / (t.threshold * e[0].scale);
    for (int i = 0; i < n; ++i) {
      forwardScore[0][i] = std::fabs(errors.forward[0][i]) * own;
      backwardScore[0][i] = std::fabs(errors.backward[0][i]) * own;
    }
    return;
  }
  std::vector<float> jointOf(channels);
  for (int c = 0; c < channels; ++c) jointOf[c] = 1 / (t.jointThreshold * e[c].scale);
  for (int c = 0; c < channels; ++c) {
    const float own = 1 / (t.threshold * e[c].scale);
    const float jointOwn = 1 / (t.jointThreshold * e[c].scale);
    const float* forward = errors.forward[c];
    const float* backward = errors.backward[c];
    if (channels == 2) {
      const int o = 1 - c;
      const float jointOther = jointOf[o];
      const float* forwardOther = errors.forward[o];
      const float* backwardOther = errors.backward[o];
      for (int i = 0; i < n; ++i) {
        const float f = std::fabs(forward[i]), fo = std::fabs(forwardOther[i]);
        const float b = std::fabs(backward[i]), bo = std::fabs(backwardOther[i]);
        forwardScore[c][i] = std::max(f * own, std::min(f * jointOwn, fo * jointOther));
        backwardScore[c][i] = std::max(b * own, std::min(b * jointOwn, bo * jointOther));
      }
      continue;
    }
    for (int i = 0; i < n; ++i) {
      // The other channels' evidence: the strongest of them at this sample.
      float fo = 0, bo = 0;
      for (int o = 0; o < channels; ++o) {
        if (o == c) continue;
        fo = std::max(fo, std::fabs(errors.forward[o][i]) * jointOf[o]);
        bo = std::max(bo, std::fabs(errors.backward[o][i]) * jointOf[o]);
      }
      const float f = std::fabs(forward[i]), b = std::fabs(backward[i]);
      forwardScore[c][i] = std::max(f * own, std::min(f * jointOwn, fo));
      backwardScore[c][i] = std::max(b * own, std::min(b * jointOwn, bo));
    }
  }
}

std::vector<Event> Events(const std::vector<std::vector<ClickRegion>>& found) {
  struct Found {
    ClickRegion span;
    int channel;
  };
  std::vector<Found> all;
  for (int c = 0; c < int(found.size()); ++c)
    for (const ClickRegion& r : found[c]) all.push_back({r, c});
  // A channel's own clicks are disjoint, so no two share a start and a channel.
  std::sort(all.begin(), all.end(), [](const Found& a, const Found& b) {
    return a.span.begin != b.span.begin ? a.span.begin < b.span.begin : a.channel < b.channel;
  });
  std::vector<Event> joined;
  for (const Found& f : all) {
    if (!joined.empty() && f.span.begin < joined.back().span.end) {
      Event& j = joined.back();
      j.span.end = std::max(j.span.end, f.span.end);
      j.channels |= 1u << f.channel;
    } else {
      Event e;
      e.span = f.span;
      e.channels = 1u << f.channel;
      joined.push_back(e);
    }
  }
  return joined;
}

}  // namespace sonarel
