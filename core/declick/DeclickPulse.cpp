#include "DeclickPulse.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>

namespace sonarel {

namespace {

constexpr double kPi = 3.14159265358979323846;

// A pulse's fit to the samples' prediction errors e, over the pulse's
// `length` rows and the model's order after them: the error filter applied
// to the sinusoid's two phases u and v, solved for their amplitudes.
struct Fitter {
  const std::vector<double>& h;    // the error filter: h[0] = 1, h[k] = -a[k-1]
  const std::vector<double>& cum;  // its prefix sums
  const std::vector<double>& e;    // the samples' prediction errors, from `begin`
  int length;

  struct Trial {
    double residual = HUGE_VAL, frequency = 0, decay = 1, re = 0, im = 0;
    int top = 0, lead = 0, stop = 0;
  };

  // Frequency in cycles a sample, decay in samples, a flat top of `top`,
  // all from `lead` samples into the span (which starts a margin early),
  // and the pulse cut off at `stop` (0: at the span's end).
  Trial Try(double frequency, double decay, int top, int lead, int stop = 0) const {
    if (stop <= 0) stop = length;
    Trial t{HUGE_VAL, frequency, decay, 0, 0, top, lead, stop};
    const int p = static_cast<int>(h.size()) - 1;
    const int start = lead + top;  // the sinusoid's first frame, from begin
    if (start >= stop) return t;
    const std::complex<double> z = std::polar(std::exp(-1 / decay), 2 * kPi * frequency);
    const std::complex<double> last = std::pow(z, stop - start);
    // F(r) = sum_k h[k] s(r - k), s(j) = z^(j - start) on [start, stop):
    // each row's from the last one's, exactly as the sum (|z| < 1 keeps it
    // stable). In plain doubles: std::complex's product checks for
    // infinities at every step.
    const double zr = z.real(), zi = z.imag(), lr = last.real(), li = last.imag();
    double fr = 0, fi = 0;
    double uu = 0, uv = 0, vv = 0, ue = 0, ve = 0, ee = 0;
    const int rows = length + p;
    for (int r = 0; r < rows; ++r) {
      if (r > start) {
        const double nr = fr * zr - fi * zi;
        fi = fr * zi + fi * zr;
        fr = nr;
      }
      if (r >= start && r - start <= p) fr += h[r - start];
      if (r >= stop && r - stop <= p) fr -= h[r - stop] * lr, fi -= h[r - stop] * li;
      double flat = 0;
      if (top > 0 && r >= lead) {
        const int q = r - lead, hi = std::min(p, q), lo = q - top;  // h over [q - top + 1, q]
        flat = cum[hi] - (lo >= 0 ? (lo > p ? cum[p] : cum[lo]) : 0.0);
        if (lo > p) flat = 0;
      }
      const double u = fr + flat, v = fi, ev = e[r];
      uu += u * u, uv += u * v, vv += v * v, ue += u * ev, ve += v * ev, ee += ev * ev;
    }
    Solve(uu, uv, vv, ue, ve, ee, t);
    return t;
  }

  // Try for four sinusoids at once, of the same top, lead and stop: the
  // lanes' sums are independent, which the compiler vectorises.
  static constexpr int kLanes = 4;
  void TryLanes(const double* frequency, const double* decay, int top, int lead, int stop,
                Trial* out) const {
    if (stop <= 0) stop = length;
    const int p = static_cast<int>(h.size()) - 1;
    const int start = lead + top;
    double zr[kLanes], zi[kLanes], lr[kLanes], li[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      out[l] = Trial{HUGE_VAL, frequency[l], decay[l], 0, 0, top, lead, stop};
      const std::complex<double> z = std::polar(std::exp(-1 / decay[l]), 2 * kPi * frequency[l]);
      const std::complex<double> last = std::pow(z, stop - start);
      zr[l] = z.real(), zi[l] = z.imag(), lr[l] = last.real(), li[l] = last.imag();
    }
    if (start >= stop) return;
    double fr[kLanes] = {}, fi[kLanes] = {}, uu[kLanes] = {}, uv[kLanes] = {}, vv[kLanes] = {},
           ue[kLanes] = {}, ve[kLanes] = {};
    double ee = 0;
    const int rows = length + p;
    for (int r = 0; r < rows; ++r) {
      if (r > start)
        for (int l = 0; l < kLanes; ++l) {
          const double nr = fr[l] * zr[l] - fi[l] * zi[l];
          fi[l] = fr[l] * zi[l] + fi[l] * zr[l];
          fr[l] = nr;
        }
      if (r >= start && r - start <= p)
        for (int l = 0; l < kLanes; ++l) fr[l] += h[r - start];
      if (r >= stop && r - stop <= p)
        for (int l = 0; l < kLanes; ++l) fr[l] -= h[r - stop] * lr[l], fi[l] -= h[r - stop] * li[l];
      double flat = 0;
      if (top > 0 && r >= lead) {
        const int q = r - lead, hi = std::min(p, q), lo = q - top;
        flat = cum[hi] - (lo >= 0 ? (lo > p ? cum[p] : cum[lo]) : 0.0);
        if (lo > p) flat = 0;
      }
      const double ev = e[r];
      ee += ev * ev;
      for (int l = 0; l < kLanes; ++l) {
        const double u = fr[l] + flat, v = fi[l];
        uu[l] += u * u, uv[l] += u * v, vv[l] += v * v, ue[l] += u * ev, ve[l] += v * ev;
      }
    }
    for (int l = 0; l < kLanes; ++l) Solve(uu[l], uv[l], vv[l], ue[l], ve[l], ee, out[l]);
  }

  static void Solve(double uu, double uv, double vv, double ue, double ve, double ee, Trial& t) {
    const double det = uu * vv - uv * uv;
    if (det > 1e-12 * uu * vv && vv > 0) {
      t.re = (ue * vv - ve * uv) / det;
      t.im = (ve * uu - ue * uv) / det;
      t.residual = ee - (t.re * ue + t.im * ve);
    } else if (uu > 0) {
      t.re = ue / uu;
      t.residual = ee - t.re * ue;
    }
  }

  std::vector<double> Values(const Trial& t) const {
    std::vector<double> out(length, 0.0);
    const std::complex<double> z = std::polar(std::exp(-1 / t.decay), 2 * kPi * t.frequency);
    std::complex<double> s = 1;
    for (int j = t.lead; j < t.stop; ++j) {
      if (j < t.lead + t.top) {
        out[j] = t.re;
        continue;
      }
      out[j] = t.re * s.real() + t.im * s.imag();
      s *= z;
    }
    return out;
  }
};

// The prediction errors' energy of x[0, n) over [from, to).
double ErrorEnergy(const float* x, int n, const ArModel& model, int from, int to) {
  const int p = model.Order();
  double sum = 0;
  for (int t = std::max(from, p); t < std::min(to, n); ++t) {
    double e = x[t];
    for (int k = 0; k < p; ++k) e -= double(model.a[k]) * x[t - 1 - k];
    sum += e * e;
  }
  return sum;
}

}  // namespace

ClickPulse FitPulse(const float* y, int n, const ArModel& model, int begin, int length,
                    const DeclickScale& scale) {
  ClickPulse out;
  const int p = model.Order();
  if (begin - p < 0 || begin + length + p > n || length < 2) return out;
  std::vector<double> h(p + 1), cum(p + 1);
  h[0] = 1;
  for (int k = 1; k <= p; ++k) h[k] = -double(model.a[k - 1]);
  std::partial_sum(h.begin(), h.end(), cum.begin());
  std::vector<double> e(length + p);
  for (int r = 0; r < length + p; ++r) {
    const int t = begin + r;
    double v = y[t];
    for (int k = 0; k < p; ++k) v -= double(model.a[k]) * y[t - 1 - k];
    e[r] = v;
    out.unfitted += v * v;
  }
  const Fitter fit{h, cum, e, length};
  const double s = scale.timeScale;
  // A coarse grid of frequencies and decays, then each refined in turn,
  // the flat top searched at the best sinusoid.
  Fitter::Trial best;
  constexpr int kLanes = Fitter::kLanes;
  Fitter::Trial trials[kLanes];
  // The coarse grid: 4 decays by 12 frequencies (the last lane's beyond
  // the others, up to 0.495 cycles a sample), four at a time.
  for (int lead = 0; lead <= std::min(2, length - 2); ++lead)
    for (double decay : {2.0, 5.0, 12.0, 24.0})
      for (int k = 0; k < 12; k += kLanes) {
        double f[kLanes], d[kLanes];
        for (int l = 0; l < kLanes; ++l) f[l] = 0.045 * (k + l) / s, d[l] = decay * s;
        fit.TryLanes(f, d, 0, lead, 0, trials);
        for (const Fitter::Trial& t : trials)
          if (t.residual < best.residual) best = t;
      }
  // Each refinement tries the four steps from the best at once and moves to
  // the best of them while one is better.
  auto refine = [&](double df, double dl, int rounds) {
    for (int round = 0; round < rounds; ++round, df /= 2, dl /= 2) {
      for (bool moved = true; moved;) {
        moved = false;
        const double steps[kLanes][2] = {{df, 0}, {-df, 0}, {0, dl}, {0, -dl}};
        double f[kLanes], d[kLanes];
        for (int l = 0; l < kLanes; ++l) {
          f[l] = std::clamp(best.frequency + steps[l][0], 0.0, 0.5);
          d[l] = std::clamp(best.decay * std::exp(steps[l][1]), 0.5 * s,
                            std::max(0.5 * s, 0.5 * length));
        }
        fit.TryLanes(f, d, best.top, best.lead, best.stop, trials);
        const Fitter::Trial before = best;
        for (const Fitter::Trial& t : trials)
          if (t.residual < best.residual) best = t;
        moved = best.residual < before.residual;
      }
    }
  };
  refine(0.02 / s, 0.4, 4);
  // The flat top at the sinusoid found, and the sinusoid again at the top
  // found: the first sinusoid, fitted without a top, may be far off.
  for (int pass = 0; pass < 2; ++pass) {
    const Fitter::Trial flat = best;
    for (int top = 0; top <= std::min(length / 3, static_cast<int>(16 * s)); ++top) {
      const Fitter::Trial t = fit.Try(flat.frequency, flat.decay, top, flat.lead);
      if (t.residual < best.residual) best = t;
    }
    if (best.top == 0) break;
    refine(0.01 / s, 0.2, 4);
  }
  // Where the pulse ends: a click dies out, and a pulse fitted past it
  // would carry its decay into the music.
  const Fitter::Trial whole = best;
  auto end = [&](int from, int to, int step) {
    for (int stop = std::max(from, whole.lead + whole.top + 2); stop < std::min(to, length);
         stop += step) {
      const Fitter::Trial t = fit.Try(whole.frequency, whole.decay, whole.top, whole.lead, stop);
      if (t.residual < best.residual) best = t;
    }
  };
  end(0, length, 2);
  if (best.stop < length) end(best.stop - 1, best.stop + 2, 2);
  // The sinusoid refitted to the top and the end found: a loud click's
  // pulse must be close to leave little.
  refine(0.004 / s, 0.1, 6);
  if (!std::isfinite(best.residual)) return out;
  out.values = fit.Values(best);
  out.residual = std::max(0.0, best.residual);
  return out;
}

bool PulseRepair(std::vector<float>& x, int n, const ArModel& model,
                 const std::vector<float>& unrepaired, int begin, int end,
                 const DeclickScale& scale) {
  const int p = model.Order();
  if (begin - p < 0 || end + p > n) return false;
  // A narrow repair is as good as any pulse's.
  int last = begin;
  for (int t = begin; t < end; ++t)
    if (x[t] != unrepaired[t - begin]) last = t + 1;
  if (last - begin < declick::kPulseLeast * scale.timeScale) return false;
  std::vector<float> y(x.begin() + begin - p, x.begin() + end + p);
  std::copy(unrepaired.begin(), unrepaired.begin() + (end - begin), y.begin() + p);
  const int m = static_cast<int>(y.size());
  const double repaired = ErrorEnergy(x.data() + begin - p, m, model, p, m);
  // The fit's own errors of the unrepaired samples, over the same rows.
  const ClickPulse pulse = FitPulse(y.data(), m, model, p, end - begin, scale);
  const double damaged = pulse.unfitted;
  if (pulse.values.empty() || !(damaged > repaired) ||
      !(pulse.residual - repaired < declick::kPulseShare * (damaged - repaired)))
    return false;
  for (int t = begin; t < end; ++t)
    x[t] = static_cast<float>(y[t - begin + p] - pulse.values[t - begin]);
  return true;
}

}  // namespace sonarel
