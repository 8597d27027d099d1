#include "wav/DeclickDetector.h"

#include <algorithm>
#include <cmath>

namespace sonarel {

namespace {

// Sum of x[i] * x[i + lag] over i in [0, n - lag), in double (music's
// spectrum spans far more than float's precision), over four lanes summed in
// a fixed order: the same on every processor, vectorised or not.
double LagProduct(const float* x, int n, int lag) {
  const float* y = x + lag;
  const int m = n - lag;
  double acc[4] = {};
  int i = 0;
  for (; i + 4 <= m; i += 4)
    for (int j = 0; j < 4; ++j) acc[j] += double(x[i + j]) * double(y[i + j]);
  double total = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < m; ++i) total += double(x[i]) * y[i];
  return total;
}

}  // namespace

ArModel FitAr(const float* x, int n, int order, const uint8_t* skip) {
  ArModel model;
  model.a.assign(order, 0.0f);
  if (n <= order) return model;
  std::vector<float> kept;
  if (skip) {
    kept.assign(x, x + n);
    for (int i = 0; i < n; ++i)
      if (skip[i]) kept[i] = 0;
    x = kept.data();
  }
  std::vector<double> r(order + 1);
  for (int k = 0; k <= order; ++k) r[k] = LagProduct(x, n, k);
  // White noise of 1/12 LSB squared per sample: what 16-bit rounding adds.
  r[0] = r[0] * (1 + 1e-6) + n / 12.0;

  std::vector<double> a(order + 1, 0.0), prev(order + 1);
  double err = r[0];
  for (int m = 1; m <= order; ++m) {
    double acc = r[m];
    for (int k = 1; k < m; ++k) acc -= a[k] * r[m - k];
    const double refl = acc / err;
    prev = a;
    a[m] = refl;
    for (int k = 1; k < m; ++k) a[k] = prev[k] - refl * prev[m - k];
    err *= 1 - refl * refl;
    if (err <= 0) break;
  }
  for (int k = 0; k < order; ++k) model.a[k] = static_cast<float>(a[k + 1]);
  model.variance = std::max(err, 0.0) / n;
  return model;
}

void PredictionErrors(const float* x, int n, const ArModel& model, float* forward,
                      float* backward) {
  const int p = model.Order();
  std::fill(forward, forward + n, 0.0f);
  std::fill(backward, backward + n, 0.0f);
  if (n <= p) return;
  const int m = n - p;
  // One coefficient at a time over every sample: no reduction, so the loop
  // vectorises and each error sums its terms in the same order.
  float* f = forward + p;
  std::copy(x + p, x + n, f);
  std::copy(x, x + m, backward);
  for (int k = 1; k <= p; ++k) {
    const float c = model.a[k - 1];
    const float* past = x + p - k;
    const float* future = x + k;
    for (int i = 0; i < m; ++i) f[i] -= c * past[i];
    for (int i = 0; i < m; ++i) backward[i] -= c * future[i];
  }
}

float RobustScale(const float* e, int from, int to) {
  if (to <= from) return 0;
  // Every other sample is plenty for a median and halves its cost.
  std::vector<float> mag;
  mag.reserve((to - from + 1) / 2);
  for (int i = from; i < to; i += 2) mag.push_back(std::fabs(e[i]));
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

}  // namespace sonarel
