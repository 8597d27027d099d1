#include "DeclickScratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "DeclickInterpolator.h"
#include "DeclickThump.h"

namespace sonarel {

using namespace declick;

namespace {

// One channel of an excerpt's interleaved frames.
struct Channel {
  const float* frames;
  int channels, c;
  // Frames [from, to), as a buffer of their own: every fit and solve then
  // reads the same values at the same positions whatever excerpt they came
  // in.
  std::vector<float> Window(int from, int to) const {
    std::vector<float> w(std::max(0, to - from));
    Read(from, to, w.data());
    return w;
  }
  void Read(int from, int to, float* w) const {
    const float* at = frames + size_t(channels) * from + c;
    // A stereo channel at a stride the compiler knows, which it vectorises.
    if (channels == 2)
      for (int i = 0; i < to - from; ++i) w[i] = at[2 * i];
    else
      for (int i = 0; i < to - from; ++i) w[i] = at[size_t(channels) * i];
  }
};

// Whether each frame of [from, to) stands out of its block's detection
// model: |forward error| over kPopOnset robust scales.
std::vector<uint8_t> Exceeds(const Channel& x, int n, int64_t origin, int from, int to,
                             const DeclickScale& scale, SimdPath simd) {
  std::vector<uint8_t> out(std::max(0, to - from), 0);
  const int q = scale.detectOrder, block = scale.onsetBlock, fit = scale.onsetFit;
  // Buffers written before they are read, not cleared first.
  const std::unique_ptr<float[]> e(new float[fit + block]);
  std::vector<float> fourth, spread;
  // Every fourth error over the fit, its scale's sample.
  const int count = (fit - q + 3) / 4;
  // The blocks' frames, copied once: each block's fit and errors read its
  // own stretch of them, as they would a buffer of their own.
  const int64_t k0 = (origin + from) / block, k1 = (origin + to + block - 1) / block;
  const int lo = std::max(0, static_cast<int>(k0 * block - origin) - fit);
  const int hi = std::min(n, static_cast<int>(k1 * block - origin));
  const int len = std::max(0, hi - lo);
  const std::unique_ptr<float[]> frames(new float[len]);
  x.Read(lo, lo + len, frames.get());
  FourPhases phases;
  phases.Set(frames.get(), len, simd);
  // The blocks whose fit and frames lie in the excerpt, one after another:
  // their fits' sums at once, as the fits share half their frames.
  int64_t ka = k0, kb = k1;
  while (ka < k1 && static_cast<int>(ka * block - origin) - fit < 0) ++ka;
  while (kb > ka && static_cast<int>((kb - 1) * block - origin) + block > n) --kb;
  std::vector<double> sums(size_t(std::max<int64_t>(0, kb - ka)) * (q + 1));
  if (kb > ka)
    AutocorrelationRun(frames.get() + (static_cast<int>(ka * block - origin) - fit - lo),
                       static_cast<int>(kb - ka), block, fit, q, sums.data(), simd);
  for (int64_t k = ka; k < kb; ++k) {
    const int s = static_cast<int>(k * block - origin);
    const float* w = frames.get() + (s - fit - lo);
    const double step = RoundingStep(w, fit + block, scale.step);
    const ArModel model = FitArFromSums(sums.data() + size_t(k - ka) * (q + 1), fit, q, simd, step);
    if (model.a.empty()) continue;
    const int first = std::max(0, from - s), last = std::min(block, to - s);
    // The errors of the block's frames in range, the same as of all the
    // frames: each error reads only the model's order before it.
    PredictionErrors(w + fit + first - q, last - first + q, model, e.get() + fit + first - q,
                     nullptr, simd);
    // Eight running maxima, which the compiler keeps in one register; the
    // largest is the same whatever the order.
    float lanes[8] = {};
    int u = first;
    for (; u + 8 <= last; u += 8)
      for (int j = 0; j < 8; ++j) lanes[j] = std::max(lanes[j], std::fabs(e[fit + u + j]));
    float largest = 0;
    for (; u < last; ++u) largest = std::max(largest, std::fabs(e[fit + u]));
    for (float v : lanes) largest = std::max(largest, v);
    const double floor = kScaleFloor * step;
    auto stands = [&](float v) { return kPopOnset * std::max(1.4826 * v, floor) < largest; };
    if (!stands(0)) continue;
    // The block's largest error stands out of the scale of the median of
    // every fourth error exactly when more than half of them would let it,
    // which are the errors below the least that would not (found over the
    // floats' bits, as they order as their values): most blocks are decided
    // by that count, without finding the median.
    uint32_t yes = 0, no;
    std::memcpy(&no, &largest, sizeof no);
    while (no - yes > 1) {
      const uint32_t mid = yes + (no - yes) / 2;
      float v;
      std::memcpy(&v, &mid, sizeof v);
      (stands(v) ? yes : no) = mid;
    }
    float bound;
    std::memcpy(&bound, &no, sizeof bound);
    // Only every fourth error is found, and a stretch at a time: the count
    // is decided as soon as more than half are at or over the bound.
    fourth.resize(count);
    int below = 0, over = 0, done = 0;
    while (done < count && over < count - count / 2) {
      const int chunk = std::min(64, count - done);
      EveryFourthError(phases, s - fit - lo + q + 4 * done, chunk, model, fourth.data() + done,
                       simd);
      for (int j = done; j < done + chunk; ++j) ++(std::fabs(fourth[j]) < bound ? below : over);
      done += chunk;
    }
    if (below <= count / 2) continue;
    // The median of every fourth error: as robust, for a quarter of the
    // work.
    spread.clear();
    for (int j = 0; j < count; ++j) spread.push_back(std::fabs(fourth[j]));
    std::nth_element(spread.begin(), spread.begin() + spread.size() / 2, spread.end());
    const double robust = std::max(1.4826 * spread[spread.size() / 2], floor);
    for (int i = first; i < last; ++i)
      if (std::fabs(e[fit + i]) > kPopOnset * robust) out[s + i - from] = 1;
  }
  return out;
}

// The evidence a pop's repair needs at the strength's thresholds, in
// multiples of the default strength's: less at higher strengths, but never
// below kPopLeast, where the music's own attacks and cut-off notes would
// start to pass.
float PopNeed(const DeclickTuning& tuning) {
  return std::max(kPopLeast,
                  tuning.threshold / DeclickTuningFor(kDeclickDefaultStrength).threshold);
}

// Whether the onset at `a` may start a pop: a short model's search of its
// end, cheap next to the long model's fit, reaches kPopScreenWidth of the
// narrowest pop. An ordinary click's repair stops far short of it; a pop's
// rough tail, which the short model predicts worse than the long one, is
// searched at a lower price so that the short search too runs into it.
bool MayStartPop(const Channel& x, int n, int a, const DeclickScale& scale, SimdPath simd) {
  const int q = scale.detectOrder + scale.detectOrder / 3, fit = scale.onsetFit;
  const int longest = scale.maxPop + scale.maxPop / 4;
  const int from = a - fit, to = a + longest + q;
  if (from < 0 || to > n) return true;
  const std::vector<float> w = x.Window(from, to);
  const int m = static_cast<int>(w.size()), b = fit;
  const ArModel model =
      FitAr(w.data(), fit, q, nullptr, simd, RoundingStep(w.data(), m, scale.step));
  if (model.a.empty() || !(model.variance > 0)) return true;
  GapSearch search(w.data(), m, model, b, b + longest, nullptr, simd);
  const int wide = static_cast<int>(std::ceil(kPopScreenWidth * scale.minPop));
  const double price = kPopScreenPrice * model.variance;
  // Decided as soon as a wide enough repair beats every narrower one, or
  // none still can: a repair to e explains at most the errors of the rows
  // it touches, so it costs at least the other rows' errors and its price
  // (least[e]: the lowest such bound from e on). The answer is that of the
  // whole search, for a fraction of its steps.
  const double all = search.Before(b + longest + q);
  std::vector<double> least(longest + 2, HUGE_VAL);
  for (int e = longest; e >= 1; --e)
    least[e] = std::min(least[e + 1], all - search.Before(b + e + q) + price * e);
  double best = all;  // the best cost of a repair narrower than `wide`
  for (int e = 1; e <= longest; ++e) {
    if (!(price * e < best)) return false;
    if (e >= wide && least[e] > best * (1 + 1e-9)) return false;
    if (!search.Grow(b + e)) return false;
    const double cost = search.Energy() + price * e;
    if (e >= wide && cost < best) return true;
    best = std::min(best, cost);
  }
  return false;
}

// The frames a pop at `a` is searched and repaired in, from the long
// model's fit before it to the last scratch's reach after it, and that
// model once fitted.
struct PopFrames {
  std::vector<float> w;
  int b = 0;  // the pop's first frame in w
  ArModel model;

  // False where the frames run past the data.
  bool Read(const Channel& x, int n, int a, const DeclickScale& scale) {
    const int p = scale.maxRepairOrder, fit = std::max(scale.popFit, 4 * p);
    // Searched a quarter further than a pop may reach: a search that ends
    // there found no end, and the samples are music it cannot predict.
    const int longest = scale.maxPop + scale.maxPop / 4;
    const int from = a - fit, to = std::max(a + longest + p, a + scale.popQuiet + scale.onsetFit);
    if (from < 0 || to > n) return false;
    w = x.Window(from, to);
    b = fit;
    return true;
  }
  bool Fit(const DeclickScale& scale, SimdPath simd) {
    model = FitAr(w.data(), b, scale.maxRepairOrder, nullptr, simd,
                  RoundingStep(w.data(), static_cast<int>(w.size()), scale.step));
    return !model.a.empty() && model.variance > 0;
  }
  // The pop [b, end) interpolated, its values into `r` and its evidence:
  // the lesser of what the repair moves over what it may err and of
  // `lowered`, each over what the default strength asks. 0 where the
  // interpolation fails.
  double Repair(int end, double lowered, SimdPath simd, ScratchRepair& r) {
    const std::vector<float> original = w;
    const int m = static_cast<int>(w.size());
    if (!InterpolateAr(w.data(), m, model, {ClickRegion{b, end}}, nullptr, simd).solved) return 0;
    double moved = 0;
    for (int t = b; t < end; ++t) moved += double(original[t] - w[t]) * (original[t] - w[t]);
    const double spread = InterpolationSpread(model, end - b);
    if (!(spread > 0)) return 0;
    r.popValues.assign(w.begin() + b, w.begin() + end);
    return std::min(moved / (spread * model.variance) / kPopBenefit, lowered / kPopLowered);
  }
};

// Whether what a repair takes out of `x` (from its first sample) is a
// pop's shape: the stylus thrown one way, nearly all its energy on one side
// (kPopOneWay the other), at its height within `peak` frames, and most of
// it early (kPopEarly in the first half): it dies out. A drum's hit or a
// swell in electronic music, which the interpolation also lowers, swings
// both ways, rises for longer or grows.
bool PopShaped(const float* x, const std::vector<float>& repaired, int peak) {
  const int width = static_cast<int>(repaired.size());
  double sum = 0, all = 0, against = 0, early = 0, height = 0;
  int highest = 0;
  for (int t = 0; t < width; ++t) sum += double(x[t]) - repaired[t];
  for (int t = 0; t < width; ++t) {
    const double d = double(x[t]) - repaired[t];
    all += d * d;
    if (d * sum < 0) against += d * d;
    if (t < width / 2) early += d * d;
    if (std::fabs(d) > height) height = std::fabs(d), highest = t;
  }
  return all > 0 && against <= kPopOneWay * all && early >= kPopEarly * all && highest <= peak;
}

// Whether what a repair takes out of `x` from its sample `from` on lies on
// the side of all it takes out: the pop's decay, not the music's swing.
bool OneWayFrom(const float* x, const std::vector<float>& repaired, int from) {
  const int width = static_cast<int>(repaired.size());
  double sum = 0, all = 0, against = 0;
  for (int t = 0; t < width; ++t) sum += double(x[t]) - repaired[t];
  for (int t = from; t < width; ++t) {
    const double d = double(x[t]) - repaired[t];
    all += d * d;
    if (d * sum < 0) against += d * d;
  }
  return all > 0 && against <= kPopOneWay * all;
}

// One channel's scratch from the onset at `a`, or none (popEvidence 0).
ScratchRepair OneScratch(const Channel& x, int n, int a, const DeclickScale& scale, SimdPath simd) {
  ScratchRepair r;
  r.channel = x.c;
  PopFrames f;
  if (!f.Read(x, n, a, scale)) return r;
  const std::vector<float>& w = f.w;
  const int p = scale.maxRepairOrder, b = f.b, longest = scale.maxPop + scale.maxPop / 4;
  // The music's level before the pop and once the pop and its thump are
  // over (at the last scratch's reach), over as many frames as an onset's
  // model is fitted on.
  const int level = scale.onsetFit, after = scale.popQuiet;
  // A note's attack stands out of the model as a pop does, but the music
  // after it is far louder than before it; at a note's abrupt end, far
  // softer. A pop leaves the music as it was. Tested before the fit: it
  // reads none.
  auto energy = [&](int at) {
    double e = 0;
    for (int t = at; t < at + level; ++t) e += double(w[t]) * w[t];
    return e;
  };
  const double before = energy(b - level), later = energy(b + after);
  const double change = kPopLevelChange * kPopLevelChange;
  if (later > change * before || before > change * later) return r;
  if (!MayStartPop(x, n, a, scale, simd)) return r;
  if (!f.Fit(scale, simd)) return r;
  const ArModel& model = f.model;
  // The pop's end: where interpolating it stops paying for its samples.
  GapSearch search(w.data(), static_cast<int>(w.size()), model, b, b + longest, nullptr, simd);
  int end = b;
  const double unrepaired = search.Before(b + longest + p);
  const double price = kPopPrice * model.variance, tailPrice = kPopTailPrice * model.variance;
  double bestCost = unrepaired;
  // Each repair's errors, from the narrowest on, as far as the search grew.
  std::vector<double> errors;
  bool grows = true;
  for (int e = b + 1; e <= b + longest; ++e) {
    // The price alone of a longer repair is past the best cost: no longer
    // one can be cheaper (the energy is never negative).
    if (!(price * (e - b) < bestCost)) break;
    if (!(grows = search.Grow(e))) break;
    errors.push_back(search.Energy());
    const double cost = errors.back() + price * (e - b);
    if (cost < bestCost) bestCost = cost, end = e;
  }
  if (end - b < scale.minPop || end - b > scale.maxPop) return r;
  const double lowered = unrepaired / std::max(errors[end - b - 1], 1e-9);
  // Whatever no strength would keep is not fitted further.
  const double least = PopNeed(DeclickTuningFor(kDeclickMaxStrength));
  if (!(lowered / kPopLowered > least)) return r;
  const std::vector<float> frames = f.w;
  const float* damaged = frames.data() + b;
  r.popEvidence = float(f.Repair(end, lowered, simd, r));
  if (!(r.popEvidence > 0 && PopShaped(damaged, r.popValues, scale.popPeak))) {
    r.popEvidence = 0;
    r.popValues.clear();
    return r;
  }
  r.pop = {a, a + end - b};
  // The pop's decay: the search grows on (over the samples as they were)
  // to where a longer repair stops paying the tail's lower price, which
  // is never short of where it stopped at the full price.
  f.w = frames;
  double tailCost = unrepaired;
  for (size_t k = 0; k < errors.size(); ++k)
    tailCost = std::min(tailCost, errors[k] + tailPrice * double(k + 1));
  for (int e = b + 1 + static_cast<int>(errors.size()); grows && e <= b + longest; ++e) {
    if (!(tailPrice * (e - b) < tailCost)) break;
    if (!(grows = search.Grow(e))) break;
    errors.push_back(search.Energy());
    tailCost = std::min(tailCost, errors.back() + tailPrice * (e - b));
  }
  int tail = end;
  for (int e = end + 1; e <= b + static_cast<int>(errors.size()); ++e)
    if (errors[e - b - 1] + tailPrice * (e - b) < errors[tail - b - 1] + tailPrice * (tail - b))
      tail = e;
  if (tail > end && tail - b <= scale.maxPop) {
    ScratchRepair longer;
    if (f.Repair(tail, lowered, simd, longer) > 0 &&
        PopShaped(damaged, longer.popValues, scale.popPeak) &&
        OneWayFrom(damaged, longer.popValues, end - b)) {
      r.popValues = std::move(longer.popValues);
      r.pop.end = a + tail - b;
    }
  }
  return r;
}

// The other channel of a pop found on one, over the same frames [a, a +
// width): its own end search may stop short or its evidence fall below the
// need where the music is louder on it, but a scratch moves both sides of
// the groove. Its evidence is what that repair moves and lowers over the
// pop's frames, against kPopPartner of the need, and never more than the
// pop's own (`leader`): it is kept only with the pop.
ScratchRepair PartnerScratch(const Channel& x, int n, int a, int width, float leader,
                             const DeclickScale& scale, SimdPath simd) {
  ScratchRepair r;
  r.channel = x.c;
  // The frames and the model OneScratch reads at the same onset.
  PopFrames f;
  if (!f.Read(x, n, a, scale) || !f.Fit(scale, simd)) return r;
  const int p = scale.maxRepairOrder, b = f.b, end = b + width;
  GapSearch search(f.w.data(), static_cast<int>(f.w.size()), f.model, b, end, nullptr, simd);
  for (int e = b + 1; e <= end; ++e)
    if (!search.Grow(e)) return r;
  const double lowered = search.Before(end + p) / std::max(search.Energy(), 1e-9);
  const double own = f.Repair(end, lowered, simd, r);
  if (!(own > 0)) return r;
  r.popEvidence = float(std::min(double(leader), own / kPopPartner));
  r.pop = {a, a + width};
  return r;
}

// Subtracts from `v` (the core's samples, interleaved) the thump after each
// scratch in `found`: the pops at one onset, on whichever channels, are one
// scratch, whose thump is fitted on the frames with its pops repaired.
void TakeOutThumps(const float* frames, int nc, int n, int coreBegin, int coreEnd,
                   const std::vector<ScratchRepair>& found, const DeclickScale& scale,
                   std::vector<float>& v) {
  std::vector<std::vector<float>> x;
  for (size_t i = 0; i < found.size();) {
    size_t j = i;
    while (j < found.size() && found[j].pop.begin == found[i].pop.begin) ++j;
    if (x.empty()) {
      x.assign(nc, std::vector<float>(n));
      for (int t = 0; t < n; ++t)
        for (int c = 0; c < nc; ++c) x[c][t] = frames[size_t(nc) * t + c];
    }
    int end = 0;
    double sum = 0, height = 0;
    std::vector<double> size(nc, 0.0);
    for (size_t k = i; k < j; ++k) {
      const ScratchRepair& r = found[k];
      end = std::max(end, r.pop.end);
      for (int t = r.pop.begin; t < r.pop.end; ++t) {
        const double moved = x[r.channel][t] - r.popValues[t - r.pop.begin];
        sum += moved, size[r.channel] += moved * moved;
        height = std::max(height, std::fabs(moved));
      }
    }
    const double largest = *std::max_element(size.begin(), size.end());
    std::vector<ThumpChannel> channels(nc);
    std::vector<std::vector<float>> saved;
    for (size_t k = i; k < j; ++k) {
      const ScratchRepair& r = found[k];
      saved.push_back(x[r.channel]);
      std::copy(r.popValues.begin(), r.popValues.end(), x[r.channel].begin() + r.pop.begin);
    }
    for (int c = 0; c < nc; ++c)
      channels[c] = {&x[c], largest > 0 ? float(std::sqrt(size[c] / largest)) : 0.0f};
    const std::vector<std::vector<float>> thump = FitThump(
        channels, n, found[i].pop.begin, end, sum >= 0 ? 1.0f : -1.0f, float(height), scale);
    for (size_t k = i; k < j; ++k) x[found[k].channel] = std::move(saved[k - i]);
    for (int c = 0; c < nc && !thump.empty(); ++c)
      for (int t = std::max(end, coreBegin); t < std::min(end + scale.thumpLength, coreEnd); ++t)
        v[size_t(t - coreBegin) * nc + c] =
            OnSourceGrid(v[size_t(t - coreBegin) * nc + c] - thump[c][t - end], scale.step);
    i = j;
  }
}

}  // namespace

std::vector<ScratchRepair> FindScratches(const float* frames, int channels, int n, int64_t origin,
                                         int from, int to, const DeclickScale& scale,
                                         SimdPath simd) {
  std::vector<ScratchRepair> out;
  const int nc = channels;
  // An onset is the first frame standing out after a quiet stretch as
  // long as a scratch: the last one's own frames never start another.
  const int quiet = scale.popQuiet;
  const int scanFrom = std::max(0, from - quiet);
  to = std::min(to, n);
  if (to <= from) return out;
  auto standOut = [&](int first, int last) {
    std::vector<uint8_t> any(std::max(0, last - first), 0);
    for (int c = 0; c < nc; ++c) {
      const std::vector<uint8_t> ex =
          Exceeds(Channel{frames, nc, c}, n, origin, first, last, scale, simd);
      for (size_t i = 0; i < ex.size(); ++i) any[i] |= ex[i];
    }
    return any;
  };
  const std::vector<uint8_t> any = standOut(from, to);
  // The frames before `from` are searched only for a first onset in range,
  // which must have none standing out over the quiet stretch before it.
  std::vector<uint8_t> earlier;
  bool searched = false;
  int last = -1;  // the last frame standing out in range, or -1
  for (int t = from; t < to; ++t) {
    if (!any[t - from]) continue;
    bool onset = last >= 0 ? t - last > quiet : t - scanFrom >= quiet;
    if (last < 0 && onset) {
      if (!searched) earlier = standOut(scanFrom, from), searched = true;
      for (int u = std::max(scanFrom, t - quiet); u < from && onset; ++u)
        onset = !earlier[u - scanFrom];
    }
    last = t;
    if (!onset) continue;
    const int a = t - scale.marginBefore;
    for (int c = 0; c < nc; ++c) {
      ScratchRepair r = OneScratch(Channel{frames, nc, c}, n, a, scale, simd);
      if (r.popEvidence > 0) out.push_back(std::move(r));
    }
  }
  // The channels without a pop of their own at an onset are repaired over
  // the frames of the pop with the most evidence there, unless it is no
  // wider than a click, which the click search repairs better on each
  // channel, or no strength would keep it.
  const float least = PopNeed(DeclickTuningFor(kDeclickMaxStrength));
  std::vector<ScratchRepair> joined;
  for (size_t i = 0; i < out.size();) {
    size_t j = i;
    while (j < out.size() && out[j].pop.begin == out[i].pop.begin) ++j;
    size_t lead = i;
    for (size_t k = i; k < j; ++k)
      if (out[k].popEvidence > out[lead].popEvidence) lead = k;
    const ClickRegion pop = out[lead].pop;
    for (int c = 0; c < nc; ++c) {
      size_t own = j;
      for (size_t k = i; k < j; ++k)
        if (out[k].channel == c) own = k;
      // A channel's own pop, if the lead's frames do not serve it better.
      ScratchRepair best;
      if (own < j) best = std::move(out[own]);
      if (own != lead && pop.end - pop.begin > scale.partnerWidth &&
          out[lead].popEvidence > least) {
        ScratchRepair r = PartnerScratch(Channel{frames, nc, c}, n, pop.begin, pop.end - pop.begin,
                                         out[lead].popEvidence, scale, simd);
        if (r.popEvidence > best.popEvidence) best = std::move(r);
      }
      if (best.popEvidence > 0) joined.push_back(std::move(best));
    }
    i = j;
  }
  return joined;
}

void RepairScratches(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                     int64_t origin, const DeclickTuning& tuning, const DeclickScale& scale,
                     SimdPath simd, SegmentRepairs& out) {
  const int nc = channels;
  // A pop before the core may still reach it with its thump.
  const int reach = scale.maxPop + scale.thumpLength;
  std::vector<ScratchRepair> found =
      FindScratches(frames, nc, n, origin, std::max(0, coreBegin - reach), coreEnd, scale, simd);
  const float strictness = PopNeed(tuning);
  found.erase(std::remove_if(found.begin(), found.end(),
                             [&](const ScratchRepair& r) {
                               return !(r.popEvidence > strictness) ||
                                      r.pop.end + scale.thumpLength <= coreBegin ||
                                      r.pop.begin >= coreEnd;
                             }),
              found.end());
  if (found.empty()) return;
  // The core's samples as the clicks' repairs left them.
  const int len = coreEnd - coreBegin;
  std::vector<float> v(frames + size_t(nc) * coreBegin, frames + size_t(nc) * coreEnd);
  const int64_t first = (origin + coreBegin) * nc;
  for (const SampleChange& s : out.changes) v[s.sample - first] = s.value;
  std::vector<int64_t> starts;
  for (const ScratchRepair& r : found) {
    const int c = r.channel;
    for (int t = r.pop.begin; t < r.pop.end; ++t)
      if (t >= coreBegin && t < coreEnd)
        v[size_t(t - coreBegin) * nc + c] = OnSourceGrid(r.popValues[t - r.pop.begin], scale.step);
    if (r.pop.begin >= coreBegin && r.pop.begin < coreEnd) starts.push_back(origin + r.pop.begin);
  }
  TakeOutThumps(frames, nc, n, coreBegin, coreEnd, found, scale, v);
  out.changes.clear();
  for (int i = 0; i < len * nc; ++i)
    if (v[i] != frames[size_t(nc) * coreBegin + i]) out.changes.push_back({first + i, v[i]});
  // A scratch on both channels is one repair; the clicks found at its pop
  // are the pop.
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  for (int64_t s : starts) {
    const int64_t until = s + scale.maxPop;
    out.clickFrames.erase(std::remove_if(out.clickFrames.begin(), out.clickFrames.end(),
                                         [&](int64_t f) { return f >= s && f < until; }),
                          out.clickFrames.end());
    out.clickFrames.push_back(s);
  }
  std::sort(out.clickFrames.begin(), out.clickFrames.end());
}

}  // namespace sonarel
