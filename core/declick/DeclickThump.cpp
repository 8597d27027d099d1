#include "DeclickThump.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <utility>

#include <Eigen/Cholesky>

namespace sonarel {

using namespace declick;

namespace {

constexpr double kPi = 3.14159265358979323846;
// The pulses tried: their frequencies in Hz and decay times in ms.
constexpr double kLowest = 30.0, kHighest = 150.0, kFrequencyStep = 5.0;
constexpr double kDecays[] = {2, 3, 4, 5, 6, 8, 10, 12, 16};

// A windowed sinc: the low band without shifting it in time.
std::vector<double> LowPass(int half, double rate) {
  std::vector<double> h(2 * half + 1);
  const double fc = kThumpCutoff / rate;
  double sum = 0;
  for (int i = -half; i <= half; ++i) {
    const double s = i == 0 ? 2 * fc : std::sin(2 * kPi * fc * i) / (kPi * i);
    const double window = 0.5 * (1 + std::cos(kPi * i / (half + 1)));
    h[i + half] = s * window;
    sum += s * window;
  }
  for (double& v : h) v /= sum;
  return h;
}

// A model predicting y[j] from y[j-1] ... y[j-order], fitted by least
// squares forwards and backwards on the samples before `from` and from `to`
// on: the few samples either side of a pulse hold too short a record for
// the autocorrelation's estimate, whose end effects would leave even the
// music's steady notes unpredicted. Empty when the fit cannot be solved.
std::vector<double> FitPredictor(const std::vector<float>& y, int order, int from, int to) {
  Eigen::MatrixXd r = Eigen::MatrixXd::Zero(order, order);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(order);
  const int m = static_cast<int>(y.size());
  Eigen::VectorXd row(order);
  for (const auto& [lo, hi] : {std::pair{0, from}, std::pair{to, m}})
    for (int j = lo + order; j < hi; ++j) {
      for (int k = 0; k < order; ++k) row[k] = y[j - 1 - k];
      r += row * row.transpose(), b += row * double(y[j]);
      for (int k = 0; k < order; ++k) row[k] = y[j - order + 1 + k];
      r += row * row.transpose(), b += row * double(y[j - order]);
    }
  // A little on the diagonal: only so that silence can be solved.
  r.diagonal().array() += 1e-6 * r.trace() / order + 1e-9;
  const Eigen::LLT<Eigen::MatrixXd> llt(r);
  if (llt.info() != Eigen::Success) return {};
  const Eigen::VectorXd a = llt.solve(b);
  return std::vector<double>(a.data(), a.data() + order);
}

}  // namespace

int ThumpReachBefore(const DeclickScale& scale) { return scale.thumpBefore + scale.thumpFilter; }

int ThumpReachAfter(const DeclickScale& scale) {
  return scale.thumpLength + scale.thumpAfter + scale.thumpFilter;
}

std::vector<std::vector<float>> FitThump(const std::vector<ThumpChannel>& channels, int n,
                                         int begin, int end, float sign, float height,
                                         const DeclickScale& scale) {
  if (end - ThumpReachBefore(scale) < 0 || end + ThumpReachAfter(scale) > n) return {};
  const int d = scale.thumpStep, half = scale.thumpFilter;
  const int first = scale.thumpBefore / d, widest = scale.thumpLength / d;
  const int m = first + widest + scale.thumpAfter / d;
  const double rate = 44100.0 * scale.timeScale;
  const std::vector<double> h = LowPass(half, rate);
  const int nc = static_cast<int>(channels.size());
  // The low band at every d-th frame, the pop's end at `first`.
  std::vector<std::vector<float>> low(nc, std::vector<float>(m, 0.0f));
  double weights = 0;
  for (int c = 0; c < nc; ++c) {
    if (!(channels[c].weight > 0)) continue;
    weights += double(channels[c].weight) * channels[c].weight;
    const std::vector<float>& x = *channels[c].x;
    for (int j = 0; j < m; ++j) {
      const int t = end + (j - first) * d;
      double s = 0;
      for (int i = -half; i <= half; ++i) s += h[i + half] * x[t + i];
      low[c][j] = static_cast<float>(s);
    }
  }
  if (!(weights > 0)) return {};
  // Each channel's model of the low band, fitted around the pop and the
  // pulse (which the filter spreads `lead` samples either side), and its
  // prediction errors over the rows whose predictions reach them: every
  // pulse tried is judged on the same rows. The pop's repair is no music
  // to trust in the low band: its samples there are left free, their share
  // of the errors projected out.
  const int order = kThumpOrder, lead = (half + d - 1) / d;
  const int from = std::max(order, first - (end - begin + half + d - 1) / d);
  const int to = first + widest + lead, rows = to + order - from, free = first - from;
  if (to + order > m) return {};
  std::vector<std::vector<double>> models(nc);
  std::vector<std::vector<double>> errors(nc), basis(nc);
  double total = 0;
  // The pop may run on past its found end: the low band of each of `runs`
  // half steps after `end` is left free too (a pulse of the pop's sign
  // would otherwise be fitted to what is left of the pop).
  const int runs = kThumpRuns, runWidth = std::max(1, d / 2);
  const int columns = free + runs;
  // The pulse's low band is nothing before `start`; `span` samples of it
  // are fitted.
  const int start = first - lead, span = to - start, offset = start - from;
  if (offset < 0) return {};
  std::vector<double> meet(span, 0.0), energy(size_t(span) * span, 0.0);
  auto project = [&](const std::vector<double>& q, std::vector<double>& v) {
    for (int g = 0; g < columns; ++g) {
      double dot = 0;
      for (int r = 0; r < rows; ++r) dot += q[size_t(g) * rows + r] * v[r];
      for (int r = 0; r < rows; ++r) v[r] -= dot * q[size_t(g) * rows + r];
    }
  };
  // The running sums of the filter's taps: the low band of a run of ones.
  std::vector<double> taps(2 * half + 2, 0.0);
  for (int i = 0; i <= 2 * half; ++i) taps[i + 1] = taps[i] + h[i];
  std::vector<std::vector<double>> runLow(runs, std::vector<double>(rows, 0.0));
  for (int k = 0; k < runs; ++k)
    for (int r = 0; r < to - from; ++r) {
      const int t0 = (from + r - first) * d;
      const int lo = std::max(-half, k * runWidth - t0),
                hi = std::min(half, (k + 1) * runWidth - 1 - t0);
      runLow[k][r] = lo > hi ? 0.0 : taps[hi + half + 1] - taps[lo + half];
    }
  for (int c = 0; c < nc; ++c) {
    if (!(channels[c].weight > 0)) continue;
    models[c] = FitPredictor(low[c], order, from, to);
    if (models[c].empty()) return {};
    const std::vector<double>& a = models[c];
    // What each free sample adds to the errors, made orthonormal.
    std::vector<double>& q = basis[c];
    q.assign(size_t(columns) * rows, 0.0);
    for (int g = 0; g < columns; ++g) {
      double* col = &q[size_t(g) * rows];
      if (g < free) {
        col[g] = 1;
        for (int k = 0; k < order && g + 1 + k < rows; ++k) col[g + 1 + k] = -double(a[k]);
      } else {
        const std::vector<double>& v = runLow[g - free];
        for (int r = 0; r < rows; ++r) {
          double e = v[r];
          for (int k = 0; k < std::min(order, r); ++k) e -= a[k] * v[r - 1 - k];
          col[r] = e;
        }
      }
      double own = 0;
      for (int r = 0; r < rows; ++r) own += col[r] * col[r];
      for (int p = 0; p < g; ++p) {
        double dot = 0;
        for (int r = 0; r < rows; ++r) dot += q[size_t(p) * rows + r] * col[r];
        for (int r = 0; r < rows; ++r) col[r] -= dot * q[size_t(p) * rows + r];
      }
      // A column the others already hold adds nothing.
      double norm = 0;
      for (int r = 0; r < rows; ++r) norm += col[r] * col[r];
      const double scaleBy = norm > 1e-10 * own ? 1 / std::sqrt(norm) : 0.0;
      for (int r = 0; r < rows; ++r) col[r] *= scaleBy;
    }
    errors[c].assign(rows, 0.0);
    for (int r = 0; r < rows; ++r) {
      double e = low[c][from + r];
      for (int k = 0; k < order; ++k) e -= double(a[k]) * low[c][from + r - 1 - k];
      errors[c][r] = e;
    }
    project(q, errors[c]);
    for (int r = 0; r < rows; ++r) total += errors[c][r] * errors[c][r];
    // A pulse p (nothing before `start`) has prediction errors W p, and
    // what is left of them once the free samples' share is projected out,
    // P W p, meets the errors (already projected) in p . W'e and has the
    // energy p' W'PW p, W'W being the error filter's autocorrelation.
    std::vector<double> filter(order + 1, 1.0);
    for (int k = 0; k < order; ++k) filter[k + 1] = -a[k];
    auto back = [&](const double* v, double* out) {
      for (int i = 0; i < span; ++i) {
        double sum = 0;
        for (int k = 0; k <= order; ++k) sum += filter[k] * v[offset + i + k];
        out[i] = sum;
      }
    };
    const double wc = channels[c].weight, w2 = wc * wc;
    std::vector<double> mapped(span);
    back(errors[c].data(), mapped.data());
    for (int i = 0; i < span; ++i) meet[i] += wc * mapped[i];
    for (int lag = 0; lag <= order; ++lag) {
      double sum = 0;
      for (int k = 0; k + lag <= order; ++k) sum += filter[k] * filter[k + lag];
      for (int i = 0; i + lag < span; ++i) {
        energy[size_t(i) * span + i + lag] += w2 * sum;
        if (lag > 0) energy[size_t(i + lag) * span + i] += w2 * sum;
      }
    }
    for (int g = 0; g < columns; ++g) {
      back(&q[size_t(g) * rows], mapped.data());
      for (int i = 0; i < span; ++i)
        for (int j = 0; j < span; ++j) energy[size_t(i) * span + j] -= w2 * mapped[i] * mapped[j];
    }
  }
  if (!(total > 0)) return {};
  const int length = scale.thumpLength;
  double bestExplained = 0, bestAmp = 0, bestFrequency = 0, bestDecay = 0;
  std::vector<std::complex<double>> sums(2 * half + 2);
  std::vector<double> pulse(span, 0.0);
  for (double ms : kDecays) {
    const double decay = ms * 1e-3 * rate;
    for (double f = kLowest; f <= kHighest + 1e-9; f += kFrequencyStep) {
      // The pulse is the imaginary part of exp(z t) over [0, length): its
      // low band at t0 is exp(z t0) times the sum of the filter's taps
      // that reach the pulse, each times exp(z i), from running sums.
      const std::complex<double> z(-1 / decay, 2 * kPi * f / rate), w = std::exp(z);
      std::complex<double> e = std::exp(-z * double(half));
      sums[0] = 0;
      for (int i = -half; i <= half; ++i, e *= w)
        sums[i + half + 1] = sums[i + half] + h[i + half] * e;
      const std::complex<double> next = std::exp(z * double(d));
      std::complex<double> at = std::exp(z * double((start - first) * d));
      for (int i = 0; i < span; ++i, at *= next) {
        const int t0 = (start + i - first) * d;
        const int lo = std::max(-half, -t0), hi = std::min(half, length - 1 - t0);
        pulse[i] = lo > hi ? 0.0 : (at * (sums[hi + half + 1] - sums[lo + half])).imag();
      }
      // One amplitude for all channels, each in the pop's proportion: the
      // least squares fit of the pulse's prediction errors to the low
      // band's.
      double num = 0, den = 0;
      for (int i = 0; i < span; ++i) {
        num += pulse[i] * meet[i];
        const double* row = &energy[size_t(i) * span];
        double sum = 0.5 * row[i] * pulse[i];
        for (int j = i + 1; j < span; ++j) sum += row[j] * pulse[j];
        den += 2 * pulse[i] * sum;
      }
      if (!(den > 0)) continue;
      const double amp = num / den;
      if (!(amp * sign > 0)) continue;
      if (num * num / den > bestExplained)
        bestExplained = num * num / den, bestAmp = amp, bestFrequency = f, bestDecay = decay;
    }
  }
  // Kept when it leaves the low band far more predictable (the music's own
  // bass, unpredictable at a note's start, is seldom explained so well by
  // a pulse of the pop's sign), and is more than a trace beside the pop.
  if (!(bestExplained > kThumpShare * total) || !(std::fabs(bestAmp) < height) ||
      !(std::fabs(bestAmp) >= kThumpLeast * height))
    return {};
  std::vector<std::vector<float>> out(nc, std::vector<float>(length, 0.0f));
  const int taper = std::min(length, 2 * d);
  for (int t = 0; t < length; ++t) {
    double v = bestAmp * std::sin(2 * kPi * bestFrequency * t / rate) * std::exp(-t / bestDecay);
    // Tapered to nothing at the end: no step where the pulse is cut off.
    const int left = length - t;
    if (left <= taper) v *= 0.5 * (1 - std::cos(kPi * left / (taper + 1)));
    for (int c = 0; c < nc; ++c) out[c][t] = static_cast<float>(v * channels[c].weight);
  }
  return out;
}

}  // namespace sonarel
