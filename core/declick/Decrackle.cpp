#include "Decrackle.h"

#include <algorithm>
#include <cmath>

#include "DeclickDetector.h"
#include "DeclickModel.h"

namespace sonarel {

namespace {

// The first model's errors beyond this many robust scales are filled with
// its predictions before the model that finds and repairs is fitted.
constexpr float kFillFlag = 8.0f;
constexpr int kFillPasses = 1;
// Suspects are gathered at this share of the threshold: the local noise,
// and another channel's help, decide.
constexpr double kScanShare = 0.5;
// The local noise: squared errors clipped at this many robust scales, so
// that an impulse the scan missed does not raise it.
constexpr double kNoiseClip = 10.0;
// Fewer clean rows than this around an event: the excerpt's scale serves.
constexpr int kLeastNoiseRows = 32;
// Each sample a gap is widened by must explain this share of the
// threshold more: a clean sample in the gap only adds the repair's error.
constexpr double kWidthShare = 0.15;
// Another channel helps only where their errors correlate at least so (r^2).
constexpr double kLeastShare = 0.2;
// A repair must explain at least this share of the errors' energy over
// the rows it touches: at an onset of the music the model errs over many
// rows, and a few free samples explain only part of it.
constexpr double kLeastExplained = 0.6;
// Events solved together at most: a longer run of suspects is cut.
constexpr int kMostPerCluster = 8;
// The errors left on either side of a repaired gap, over bodyReach rows,
// may average at most this many times the local noise's variance. Where
// the gap is the steep edge of a pop (a wide excursion that Declick left),
// the short model takes the edge for an impulse and the repair bends clean
// samples towards the pop, but the pop's body keeps the errors beside it
// raised for tens of frames; beside crackle they fall back to the noise.
constexpr double kMostLeftBeside = 6.0;
// The errors of the two rows after a gap may be at most this many times
// the largest within it times the error filter's largest coefficient: an
// impulse's first sample carries its largest error, and the errors after
// it are its own through the filter. Far larger errors just after the gap
// are a step there (a pop's onset) that the gap would smooth into a ramp.
constexpr double kMostAfter = 2.0;

// Beside the body of a pop the errors left after a repair, or before it,
// stay raised (their mean over bodyReach rows above kAskSupport times the
// local noise's variance); there the short model takes the pop's steep edge
// for an impulse and spreads the step as a ramp over the clean samples on
// the other side, which only the pop's side asks to change. So there the
// repair's end away from the raised side must change as the one-sided
// prediction error from that side asks (an impulse shows from either side):
// the change and minus that error may differ by at most kMostUnsupported of
// the change (squared) or kMostUnsupportedNoise times the variance.
constexpr double kAskSupport = 2.0;
constexpr double kMostUnsupported = 0.3;
constexpr double kMostUnsupportedNoise = 1.5;
// A repair must change its gap by more than this many times what an
// interpolation over the gap and a sample either side errs by there.
constexpr double kWithinSpread = 1.0;

struct ChannelModel {
  std::vector<float> b;    // error filter: 1, -a[0], ..., -a[p-1]
  std::vector<double> rb;  // its autocorrelation
  float scale = 0, scaleX = 0;
  int partner = -1;
  float beta = 0;
  std::vector<int> peaks, peaksX;
  std::vector<std::vector<double>> inverses;
};

// c[t] = sum_k b[k] r[t + k] for t in [0, n - p), 0 after. Each c[t] sums
// its terms in one order, however the loop is vectorised.
void Matched(const float* r, int n, const std::vector<float>& b, float* c) {
  const int p = int(b.size()) - 1, m = std::max(0, n - p);
  for (int t = 0; t < m; ++t) c[t] = b[0] * r[t];
  for (int k = 1; k <= p; ++k) {
    const float bk = b[k];
    const float* rk = r + k;
    for (int t = 0; t < m; ++t) c[t] += bk * rk[t];
  }
  std::fill(c + m, c + n, 0.0f);
}

// Copies x to fill with its outliers (errors e beyond kFillFlag robust
// scales) replaced by their predictions. Only short runs are filled: a
// long one is the music's, and a long run of predictions drifts from it.
// Within p samples of a fill the errors are those of the filled past.
void FillOutliers(const float* x, int n, const ArModel& model, const float* e, float least,
                  int longest, float* fill) {
  const int p = model.Order();
  const float flag = kFillFlag * std::max(least, RobustScale(e, p, n));
  std::copy(x, x + n, fill);
  for (int t = p, run = 0, lastFill = -n; t < n; ++t) {
    float err = e[t];
    float v = x[t] - err;
    if (t - lastFill <= p) {
      v = 0;
      for (int k = 1; k <= p; ++k) v += model.a[k - 1] * fill[t - k];
      err = x[t] - v;
    }
    const bool out = std::fabs(err) > flag;
    if (out && run < longest) {
      fill[t] = v;
      lastFill = t;
    }
    run = out ? run + 1 : 0;
  }
}

// The inverse of the gap system of the samples at `at` (entries
// rb[|at[i] - at[j]|], none past the model's reach), row by row:
// Gauss-Jordan on [T | I]; T is positive definite.
std::vector<double> GapInverse(const std::vector<int>& at, const std::vector<double>& rb) {
  const int l = int(at.size());
  std::vector<double> a(size_t(l) * 2 * l, 0.0);
  for (int i = 0; i < l; ++i) {
    for (int j = 0; j < l; ++j) {
      const int d = std::abs(at[i] - at[j]);
      a[i * 2 * l + j] = d < int(rb.size()) ? rb[d] : 0.0;
    }
    a[i * 2 * l + l + i] = 1;
  }
  for (int c = 0; c < l; ++c) {
    const double pivot = a[c * 2 * l + c];
    for (int j = 0; j < 2 * l; ++j) a[c * 2 * l + j] /= pivot;
    for (int i = 0; i < l; ++i) {
      if (i == c) continue;
      const double f = a[i * 2 * l + c];
      for (int j = 0; j < 2 * l; ++j) a[i * 2 * l + j] -= f * a[c * 2 * l + j];
    }
  }
  std::vector<double> inv(size_t(l) * l);
  for (int i = 0; i < l; ++i)
    for (int j = 0; j < l; ++j) inv[i * l + j] = a[i * 2 * l + l + j];
  return inv;
}

// The inverses of the gaps' systems for widths 1 to w: what the scan
// evaluates at every sample.
std::vector<std::vector<double>> GapInverses(const std::vector<double>& rb, int w) {
  std::vector<std::vector<double>> inv(w + 1);
  std::vector<int> at;
  for (int l = 1; l <= w; ++l) {
    at.push_back(l - 1);
    inv[l] = GapInverse(at, rb);
  }
  return inv;
}

// The gaps that would explain most at each start in [from, to): the
// largest drop over the widths, less each extra sample's price, in units
// of `var`; the local maxima over `apart` samples above `floor` are the
// suspects.
void Peaks(const float* c, int from, int to, const std::vector<std::vector<double>>& inv,
           double var, double price, double floor, int apart, std::vector<double>& score,
           std::vector<int>& out) {
  out.clear();
  const int w = int(inv.size()) - 1;
  score.assign(size_t(to - from + 2 * apart), 0.0);
  double* at = score.data() + apart;
  // Each width's form is at most its largest row (or column) sum times the
  // samples' squares: where that cannot pass the floor, the sample is no suspect
  // and its score, left at 0, still loses to every suspect beside it.
  std::vector<double> most(w + 1, 0.0);
  for (int l = 1; l <= w; ++l)
    for (int i = 0; i < l; ++i) {
      double row = 0, column = 0;
      for (int j = 0; j < l; ++j)
        row += std::fabs(inv[l][i * l + j]), column += std::fabs(inv[l][j * l + i]);
      most[l] = std::max(most[l], std::max(row, column) * (1 + 1e-9) / var);
    }
  // Width by width over every sample, so that the loops vectorise.
  const int m = to - from;
  std::vector<double> squares(m, 0.0);
  for (int l = 1; l <= w; ++l) {
    const float* cl = c + from + l - 1;
    const double ml = most[l], pl = price * (l - 1);
    for (int t = 0; t < m; ++t) {
      squares[t] += double(cl[t]) * cl[t];
      at[t] = std::max(at[t], ml * squares[t] - pl);
    }
  }
  for (int t = from; t < to; ++t) {
    if (at[t - from] <= floor) {
      at[t - from] = 0;
      continue;
    }
    double best = 0;
    for (int l = 1; l <= w; ++l) {
      const double* m = inv[l].data();
      double q = 0;
      for (int i = 0; i < l; ++i) {
        double row = 0;
        for (int j = 0; j < l; ++j) row += m[i * l + j] * c[t + j];
        q += row * c[t + i];
      }
      best = std::max(best, q / var - price * (l - 1));
    }
    at[t - from] = best;
  }
  for (int t = from; t < to; ++t) {
    const double s = at[t - from];
    if (s <= floor) continue;
    bool top = true;
    for (int j = 1; j < apart && top; ++j) top = s > at[t - from - j] && s >= at[t - from + j];
    if (top) out.push_back(t);
  }
}

// Rows [g - w, g + p + w] of each peak, marked.
void MarkRows(const std::vector<int>& peaks, int p, int w, int n, uint8_t* busy) {
  for (int g : peaks)
    std::fill(busy + std::max(0, g - w), busy + std::min(n, g + p + w + 1), uint8_t(1));
}

// Prefix sums of the clipped squared errors of the rows not marked, and of their count.
// and of every row's squared error.
void NoiseSums(const float* r, const uint8_t* busy, int p, int n, double clip, double* sum,
               int* rows, double* energy) {
  sum[0] = 0;
  rows[0] = 0;
  energy[0] = 0;
  for (int t = 0; t < n; ++t) {
    const bool ok = t >= p && !busy[t];
    const double e2 = t >= p ? double(r[t]) * r[t] : 0.0;
    sum[t + 1] = sum[t] + (ok ? std::min(e2, clip) : 0.0);
    rows[t + 1] = rows[t] + ok;
    energy[t + 1] = energy[t] + e2;
  }
}

// The drop in error energy when the samples at `at` (sorted, distinct) are
// solved for, and the changes that give it: c' R^-1 c and -R^-1 c.
double Drop(const std::vector<int>& at, const std::vector<double>& rb, const float* c,
            std::vector<double>& delta) {
  const int l = int(at.size()), p = int(rb.size()) - 1;
  std::vector<double> m(size_t(l) * l), v(l);
  for (int i = 0; i < l; ++i) {
    v[i] = c[at[i]];
    for (int j = 0; j <= i; ++j) {
      const int d = at[i] - at[j];
      m[i * l + j] = d <= p ? rb[d] : 0.0;
    }
  }
  // Cholesky in place, lower triangle.
  for (int j = 0; j < l; ++j) {
    double s = m[j * l + j];
    for (int k = 0; k < j; ++k) s -= m[j * l + k] * m[j * l + k];
    if (!(s > 0)) return 0;
    const double d = std::sqrt(s);
    m[j * l + j] = d;
    for (int i = j + 1; i < l; ++i) {
      double t = m[i * l + j];
      for (int k = 0; k < j; ++k) t -= m[i * l + k] * m[j * l + k];
      m[i * l + j] = t / d;
    }
  }
  std::vector<double> y(l);
  double drop = 0;
  for (int i = 0; i < l; ++i) {
    double t = v[i];
    for (int k = 0; k < i; ++k) t -= m[i * l + k] * y[k];
    y[i] = t / m[i * l + i];
    drop += y[i] * y[i];
  }
  delta.assign(l, 0);
  for (int i = l - 1; i >= 0; --i) {
    double t = y[i];
    for (int k = i + 1; k < l; ++k) t -= m[k * l + i] * delta[k];
    delta[i] = t / m[i * l + i];
  }
  for (double& d : delta) d = -d;
  return drop;
}

struct Gap {
  int lo = 0, hi = 0;
};

void AddGap(std::vector<int>& at, Gap g) {
  for (int i = g.lo; i < g.hi; ++i) at.push_back(i);
}

std::vector<int> Union(const std::vector<Gap>& gaps) {
  std::vector<int> at;
  for (const Gap& g : gaps) AddGap(at, g);
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  return at;
}

float OnGrid(double v, float step) {
  if (step <= 0) return float(v);
  return float(std::clamp(std::nearbyint(v / step) * step, -32768.0, 32768.0 - step));
}

// Whether gap g is the edge of a step rather than an impulse: the errors
// left beside it, once the samples at `at` have changed by `delta`, average
// more than kMostLeftBeside times `var` over the `reach` rows after it or
// before it (rows from p on), or the errors r just after it stand far
// above those within it.
bool StepEdge(const Gap& g, const float* r, int n, int reach, const std::vector<float>& b,
              const std::vector<int>& at, const std::vector<double>& delta, double var) {
  const int p = int(b.size()) - 1;
  double within = 0, after = 0, most = 1;
  for (int t = g.lo; t < g.hi; ++t) within = std::max(within, std::fabs(double(r[t])));
  for (int t = g.hi; t < std::min(n, g.hi + 2); ++t)
    after = std::max(after, std::fabs(double(r[t])));
  for (float bk : b) most = std::max(most, std::fabs(double(bk)));
  if (after > kMostAfter * most * within) return true;
  auto left = [&](int t) {
    double v = r[t];
    for (size_t j = 0; j < at.size(); ++j) {
      const int k = t - at[j];
      if (k >= 0 && k <= p) v += b[k] * delta[j];
    }
    return v;
  };
  auto raised = [&](int from, int to) {
    double sum = 0;
    for (int t = from; t < to; ++t) sum += left(t) * left(t);
    return to > from && sum > kMostLeftBeside * var * (to - from);
  };
  return raised(g.hi, std::min(n, g.hi + reach)) || raised(std::max(p, g.lo - reach), g.lo);
}

// The diagonal of the inverse of the gap system at `at`: each sample's
// interpolation variance, in units of the model's.
std::vector<double> SpreadAt(const std::vector<int>& at, const std::vector<double>& rb) {
  const int l = int(at.size());
  const std::vector<double> inv = GapInverse(at, rb);
  std::vector<double> d(l);
  for (int i = 0; i < l; ++i) d[i] = inv[size_t(i) * l + i];
  return d;
}

// Whether gap g's repair (the changes `delta` at `at`) is within the noise
// of an interpolation over it and a sample either side: its changes' energy
// at most kWithinSpread times what that interpolation errs by over g. There
// the impulse is hardly above the noise, or only part of one (its rest
// beside the gap bends the repair), and the repair adds more error than it
// takes out.
bool WithinSpread(const Gap& g, const std::vector<int>& at, const std::vector<double>& delta,
                  const std::vector<double>& rb, double var, int n) {
  std::vector<int> wide = at;
  if (g.lo > 0) wide.push_back(g.lo - 1);
  if (g.hi < n) wide.push_back(g.hi);
  std::sort(wide.begin(), wide.end());
  wide.erase(std::unique(wide.begin(), wide.end()), wide.end());
  const std::vector<double> spread = SpreadAt(wide, rb);
  double change = 0, expected = 0;
  for (size_t i = 0; i < at.size(); ++i)
    if (at[i] >= g.lo && at[i] < g.hi) change += delta[i] * delta[i];
  for (size_t j = 0; j < wide.size(); ++j)
    if (wide[j] >= g.lo && wide[j] < g.hi) expected += spread[j];
  return change <= kWithinSpread * var * expected;
}

// The mean square over rows [from, to) of the errors r left once the
// samples at `at` have changed by `delta`.
double LeftMean(const float* r, int from, int to, const std::vector<float>& b,
                const std::vector<int>& at, const std::vector<double>& delta) {
  const int p = int(b.size()) - 1;
  double sum = 0;
  for (int t = from; t < to; ++t) {
    double v = r[t];
    for (size_t j = 0; j < at.size(); ++j) {
      const int k = t - at[j];
      if (k >= 0 && k <= p) v += b[k] * delta[j];
    }
    sum += v * v;
  }
  return to > from ? sum / (to - from) : 0.0;
}

// Whether a repair of gap g by the changes `delta` at `at` is asked for
// from the side away from raised errors beside it: its first sample of x
// by the forward prediction error there when the errors after it are
// raised, its last by the backward one when those before it are, the
// samples beside the gap taken with their own changes.
bool EndsAsked(const Gap& g, const float* x, const float* r, int n, int reach,
               const std::vector<float>& b, const std::vector<int>& at,
               const std::vector<double>& delta, double var) {
  const int p = int(b.size()) - 1, first = g.lo, last = g.hi - 1;
  if (first < p || last + p >= n) return true;
  double forward = 0, backward = 0, toFirst = 0, toLast = 0;
  for (int k = 0; k <= p; ++k) {
    forward += double(b[k]) * x[first - k];
    backward += double(b[k]) * x[last + k];
  }
  for (size_t j = 0; j < at.size(); ++j) {
    const int t = at[j];
    if (t == first) toFirst = delta[j];
    if (t == last) toLast = delta[j];
    if (t < first && first - t <= p) forward += b[first - t] * delta[j];
    if (t > last && t - last <= p) backward += b[t - last] * delta[j];
  }
  // A change that takes out an impulse is minus the error it makes there.
  auto asked = [&](double change, double error) {
    const double miss = (change + error) * (change + error);
    return miss <= kMostUnsupported * change * change || miss <= kMostUnsupportedNoise * var;
  };
  // The errors beside are weighed only for an end not asked for, as most are.
  const double most = kAskSupport * var;
  if (!asked(toFirst, forward) && LeftMean(r, g.hi, std::min(n, g.hi + reach), b, at, delta) > most)
    return false;
  return asked(toLast, backward) ||
         LeftMean(r, std::max(p, g.lo - reach), g.lo, b, at, delta) <= most;
}

}  // namespace

double DecrackleThreshold(int strength) {
  const double u = (std::clamp(strength, kDecrackleMinStrength, kDecrackleMaxStrength) - 1) / 99.0;
  // From 60 at strength 1 to 4.8 at 100: 17 at the default.
  return 60 * std::pow(0.08, u);
}

DecrackleScale DecrackleScaleFor(double sampleRate, float step) {
  DecrackleScale s;
  s.step = step > 0 ? step : 0;
  if (sampleRate <= 0 || sampleRate == 44100) return s;
  const auto [time, order] = RateScalingFor(sampleRate);
  const auto scaled = RateScaling::Scaled;
  s.segment = scaled(s.segment, time, 512);
  s.order = scaled(s.order, order, 8);
  s.maxWidth = std::min(8, scaled(s.maxWidth, time, 1));
  s.noiseReach = scaled(s.noiseReach, time, 64);
  s.bodyReach = scaled(s.bodyReach, time, 8);
  s.context = std::max(scaled(s.context, time, 32), s.order + 2 * s.maxWidth + 8);
  return s;
}

void RepairCrackleExcerpt(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                          int64_t origin, double threshold, const DecrackleScale& scale,
                          SimdPath simd, CrackleWorkspace& w, CrackleRepairs& out) {
  out.changes.clear();
  out.eventFrames.clear();
  const int p = scale.order, mw = scale.maxWidth;
  if (n <= 2 * (p + 2 * mw) + 2) return;
  const double step = scale.step;
  const double price = kWidthShare * threshold;
  const float least = 0.5f * float(step > 0 ? step : 1.0 / 256);
  w.x.resize(channels);
  w.r.resize(channels);
  w.c.resize(channels);
  w.rx.resize(channels);
  w.cx.resize(channels);
  w.fill.resize(n);
  w.e.resize(n);
  w.noise.resize(n + 1);
  w.noiseX.resize(n + 1);
  w.energy.resize(n + 1);
  w.energyX.resize(n + 1);
  w.rows.resize(n + 1);
  w.rowsX.resize(n + 1);
  w.busy.assign(size_t(channels + 1) * n, 0);
  std::vector<ChannelModel> models(channels);
  // Suspects only where their rows lie inside the excerpt, near the core.
  const int from = std::max(p + mw, coreBegin - p - 2 * mw);
  const int to = std::min(n - p - mw, coreEnd + p + 2 * mw);

  for (int ch = 0; ch < channels; ++ch) {
    std::vector<float>& x = w.x[ch];
    x.resize(n);
    for (int i = 0; i < n; ++i) x[i] = frames[size_t(i) * channels + ch];
    // A first model, whose outliers are filled with its own predictions
    // before the model is fitted again: otherwise dense impulses whiten the
    // model that finds them.
    ArModel first = FitAr(x.data(), n, p, nullptr, simd, step);
    for (int pass = 0; pass < kFillPasses; ++pass) {
      PredictionErrors(x.data(), n, first, w.e.data(), nullptr, simd);
      FillOutliers(x.data(), n, first, w.e.data(), least, mw, w.fill.data());
      first = FitAr(w.fill.data(), n, p, nullptr, simd, step);
    }
    const ArModel& model = first;
    ChannelModel& m = models[ch];
    m.b.assign(p + 1, 1.0f);
    for (int k = 1; k <= p; ++k) m.b[k] = -model.a[k - 1];
    m.rb.assign(p + 1, 0.0);
    for (int d = 0; d <= p; ++d)
      for (int k = 0; k + d <= p; ++k) m.rb[d] += double(m.b[k]) * m.b[k + d];
    w.r[ch].resize(n);
    w.c[ch].resize(n);
    PredictionErrors(x.data(), n, model, w.r[ch].data(), nullptr, simd);
    Matched(w.r[ch].data(), n, m.b, w.c[ch].data());
    m.scale = std::max(least, RobustScale(w.r[ch].data(), p, n));
    m.inverses = GapInverses(m.rb, mw);
    Peaks(w.c[ch].data(), from, to, m.inverses, double(m.scale) * m.scale, price,
          kScanShare * threshold, mw, w.score, m.peaks);
    MarkRows(m.peaks, p, mw, n, w.busy.data() + size_t(ch) * n);
  }

  // Each channel's best partner: the channel whose errors, where neither
  // has a suspect, share most of its own.
  for (int ch = 0; ch < channels; ++ch) {
    ChannelModel& m = models[ch];
    const float* r = w.r[ch].data();
    const uint8_t* busy = w.busy.data() + size_t(ch) * n;
    double best = kLeastShare;
    for (int o = 0; o < channels; ++o) {
      if (o == ch) continue;
      const float* q = w.r[o].data();
      const uint8_t* other = w.busy.data() + size_t(o) * n;
      double rr = 0, qq = 0, rq = 0;
      for (int t = p; t < n; ++t) {
        if (busy[t] || other[t]) continue;
        rr += double(r[t]) * r[t];
        qq += double(q[t]) * q[t];
        rq += double(r[t]) * q[t];
      }
      if (rr <= 0 || qq <= 0) continue;
      const double share = rq * rq / (rr * qq);
      if (share > best) {
        best = share;
        m.partner = o;
        m.beta = float(rq / qq);
      }
    }
  }

  std::vector<SampleChange> changes;
  std::vector<int> suspects, at;
  std::vector<double> delta;
  const double clip = kNoiseClip * kNoiseClip;
  for (int ch = 0; ch < channels; ++ch) {
    ChannelModel& m = models[ch];
    const float* r = w.r[ch].data();
    const uint8_t* busyOwn = w.busy.data() + size_t(ch) * n;
    NoiseSums(r, busyOwn, p, n, clip * m.scale * m.scale, w.noise.data(), w.rows.data(),
              w.energy.data());
    suspects = m.peaks;
    const ChannelModel* partner = m.partner >= 0 ? &models[m.partner] : nullptr;
    if (partner) {
      // The errors less the partner's share: what the partner cannot explain.
      std::vector<float>& rx = w.rx[ch];
      rx.resize(n);
      const float* q = w.r[m.partner].data();
      for (int t = 0; t < n; ++t) rx[t] = r[t] - m.beta * q[t];
      w.cx[ch].resize(n);
      Matched(rx.data(), n, m.b, w.cx[ch].data());
      m.scaleX = std::max(least, RobustScale(rx.data(), p, n));
      Peaks(w.cx[ch].data(), from, to, m.inverses, double(m.scaleX) * m.scaleX, price,
            kScanShare * threshold, mw, w.score, m.peaksX);
      uint8_t* busy = w.busy.data() + size_t(channels) * n;
      const uint8_t* busyPartner = w.busy.data() + size_t(m.partner) * n;
      for (int t = 0; t < n; ++t) busy[t] = busyOwn[t] | busyPartner[t];
      MarkRows(m.peaksX, p, mw, n, busy);
      NoiseSums(rx.data(), busy, p, n, clip * m.scaleX * m.scaleX, w.noiseX.data(), w.rowsX.data(),
                w.energyX.data());
      suspects.insert(suspects.end(), m.peaksX.begin(), m.peaksX.end());
      std::sort(suspects.begin(), suspects.end());
      suspects.erase(std::unique(suspects.begin(), suspects.end()), suspects.end());
    }
    // Suspects closer than an impulse's width are one.
    {
      size_t kept = 0;
      for (size_t i = 0; i < suspects.size(); ++i)
        if (kept == 0 || suspects[i] - suspects[kept - 1] >= mw) suspects[kept++] = suspects[i];
      suspects.resize(kept);
    }
    std::vector<float>& x = w.x[ch];
    const int reach = p + 2 * mw;
    // Prefix counts of the samples in runs at full scale (as OnGrid clamps)
    // twice as long as the widest impulse: clipped music.
    std::vector<int>& full = w.full;
    const float top = float(32768.0 - step);
    bool clips = false;
    for (int t = 0; t < n; ++t) clips |= x[t] >= top || x[t] <= -32768.0f;
    full.assign(clips ? n + 1 : 0, 0);
    auto side = [&](int t) { return x[t] >= top ? 1 : x[t] <= -32768.0f ? -1 : 0; };
    for (int t = 0; clips && t < n;) {
      const int s0 = side(t);
      int end = t + 1;
      while (s0 != 0 && end < n && side(end) == s0) ++end;
      const int clipped = s0 != 0 && end - t >= 2 * mw;
      for (int k = t; k < end; ++k) full[k + 1] = full[k] + clipped;
      t = end;
    }
    for (size_t first = 0; first < suspects.size();) {
      // A cluster: suspects whose rows touch.
      size_t last = first + 1;
      while (last < suspects.size() && last - first < size_t(kMostPerCluster) &&
             suspects[last] - suspects[last - 1] <= reach)
        ++last;
      const int lo = suspects[first], hi = suspects[last - 1];
      // The partner helps only where it has no suspect of its own nearby.
      bool cross = partner != nullptr;
      if (cross) {
        auto it = std::lower_bound(partner->peaks.begin(), partner->peaks.end(), lo - reach);
        cross = it == partner->peaks.end() || *it > hi + reach;
      }
      const float* c = cross ? w.cx[ch].data() : w.c[ch].data();
      const float* errors = cross ? w.rx[ch].data() : r;
      const double* sum = cross ? w.noiseX.data() : w.noise.data();
      const int* rows = cross ? w.rowsX.data() : w.rows.data();
      const double* energy = cross ? w.energyX.data() : w.energy.data();
      const double s = cross ? m.scaleX : m.scale;
      const int count = int(last - first);
      std::vector<double> var(count);
      for (int i = 0; i < count; ++i) {
        const int g = suspects[first + i];
        const int a = std::max(0, g - scale.noiseReach), z = std::min(n, g + scale.noiseReach);
        const int k = rows[z] - rows[a];
        var[i] = std::max(s * s, k >= kLeastNoiseRows ? (sum[z] - sum[a]) / k : 0.0);
      }
      // Greedy: the event, and its width, that explains most beyond its
      // price, while that is clearly more than the noise could.
      std::vector<Gap> chosen;
      std::vector<int> events;
      std::vector<double> chosenVar;
      std::vector<uint8_t> taken(count, 0);
      double dropSoFar = 0;
      for (;;) {
        double bestScore = 0, bestDrop = 0;
        int bestEvent = -1;
        Gap bestGap;
        for (int i = 0; i < count; ++i) {
          if (taken[i]) continue;
          const int g = suspects[first + i];
          // Clipped music's flat top and steep way back, which no model of
          // the music explains, pass for an impulse: a suspect whose rows
          // reach a sample at full scale is left.
          if (clips && full[std::min(n, g + reach + 1)] != full[std::max(0, g - reach)]) continue;
          // Without the partner, a suspect only its errors raised is the
          // partner's own impulse showing through.
          if (!cross) {
            auto own = std::lower_bound(m.peaks.begin(), m.peaks.end(), g - mw);
            if (own == m.peaks.end() || *own > g + mw) continue;
          }
          for (int before = 0; before < mw; ++before)
            for (int after = 0; before + after < mw; ++after) {
              const Gap gap{g - before, g + after + 1};
              chosen.push_back(gap);
              at = Union(chosen);
              chosen.pop_back();
              const double drop = Drop(at, m.rb, c, delta);
              const double gain = drop - dropSoFar - price * (gap.hi - gap.lo - 1) * var[i];
              const double score = gain / (threshold * var[i]);
              const double touched = energy[std::min(n, gap.hi + p)] - energy[std::max(0, gap.lo)];
              if (score > 1 && score > bestScore && gain >= kLeastExplained * touched &&
                  EndsAsked(gap, x.data(), errors, n, scale.bodyReach, m.b, at, delta, var[i])) {
                bestScore = score;
                bestEvent = i;
                bestGap = gap;
                bestDrop = drop;
              }
            }
        }
        if (bestEvent < 0) break;
        taken[bestEvent] = 1;
        chosen.push_back(bestGap);
        events.push_back(bestGap.lo);
        chosenVar.push_back(var[bestEvent]);
        dropSoFar = bestDrop;
      }
      first = last;
      if (chosen.empty()) continue;
      at = Union(chosen);
      Drop(at, m.rb, c, delta);
      // The edges of a pop, and repairs within the interpolation's noise,
      // are left, and the rest solved again without them.
      {
        size_t kept = 0;
        for (size_t k = 0; k < chosen.size(); ++k)
          if (!StepEdge(chosen[k], errors, n, scale.bodyReach, m.b, at, delta, chosenVar[k]) &&
              !WithinSpread(chosen[k], at, delta, m.rb, chosenVar[k], n)) {
            chosen[kept] = chosen[k];
            events[kept++] = events[k];
          }
        if (kept < chosen.size()) {
          chosen.resize(kept);
          events.resize(kept);
          if (chosen.empty()) continue;
          at = Union(chosen);
          Drop(at, m.rb, c, delta);
        }
      }
      for (size_t j = 0; j < at.size(); ++j) {
        const int i = at[j];
        if (i < coreBegin || i >= coreEnd) continue;
        const float v = OnGrid(double(x[i]) + delta[j], scale.step);
        if (v != x[i]) changes.push_back({(origin + i) * channels + ch, v});
      }
      for (int e : events)
        if (e >= coreBegin && e < coreEnd) out.eventFrames.push_back(origin + e);
    }
  }
  std::sort(changes.begin(), changes.end(),
            [](const SampleChange& a, const SampleChange& b) { return a.sample < b.sample; });
  out.changes = std::move(changes);
  // An impulse on several channels is one event.
  std::sort(out.eventFrames.begin(), out.eventFrames.end());
  out.eventFrames.erase(std::unique(out.eventFrames.begin(), out.eventFrames.end()),
                        out.eventFrames.end());
}

}  // namespace sonarel
