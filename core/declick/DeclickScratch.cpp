#include "DeclickScratch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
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

// The frames of each block [ka, kb) that stand out of its detection model,
// |forward error| over kPopOnset robust scales, as offsets from the block's
// first frame (into found[k - ka]): every block's fit and frames lie in the
// excerpt, and what is found reads only them.
void StandingOut(const Channel& x, int64_t origin, int64_t ka, int64_t kb,
                 const DeclickScale& scale, SimdPath simd, std::vector<int>* found) {
  const int q = scale.detectOrder, block = scale.onsetBlock, fit = scale.onsetFit;
  // Buffers written before they are read, not cleared first.
  const std::unique_ptr<float[]> e(new float[fit + block]);
  std::vector<float> fourth, spread;
  // Every fourth error over the fit, its scale's sample.
  const int count = (fit - q + 3) / 4;
  // The blocks' frames, copied once: each block's fit and errors read its
  // own stretch of them, as they would a buffer of their own.
  const int lo = static_cast<int>(ka * block - origin) - fit;
  const int len = static_cast<int>(kb * block - origin) - lo;
  const std::unique_ptr<float[]> frames(new float[len]);
  x.Read(lo, lo + len, frames.get());
  FourPhases phases;
  phases.Set(frames.get(), len, simd);
  // Their fits' sums at once, as the fits share half their frames.
  std::vector<double> sums(size_t(kb - ka) * (q + 1));
  AutocorrelationRun(frames.get(), static_cast<int>(kb - ka), block, fit, q, sums.data(), simd);
  for (int64_t k = ka; k < kb; ++k) {
    const int s = static_cast<int>(k * block - origin);
    const float* w = frames.get() + (s - fit - lo);
    const double step = RoundingStep(w, fit + block, scale.step);
    const ArModel model = FitArFromSums(sums.data() + size_t(k - ka) * (q + 1), fit, q, simd, step);
    if (model.a.empty()) continue;
    // Each error reads only the model's order before it.
    PredictionErrors(w + fit - q, block + q, model, e.get() + fit - q, nullptr, simd);
    // Eight running maxima, which the compiler keeps in one register; the
    // largest is the same whatever the order.
    float lanes[8] = {};
    int u = 0;
    for (; u + 8 <= block; u += 8)
      for (int j = 0; j < 8; ++j) lanes[j] = std::max(lanes[j], std::fabs(e[fit + u + j]));
    float largest = 0;
    for (; u < block; ++u) largest = std::max(largest, std::fabs(e[fit + u]));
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
    for (int i = 0; i < block; ++i)
      if (std::fabs(e[fit + i]) > kPopOnset * robust) found[k - ka].push_back(i);
  }
}

// The frames of [from, to) that stand out of their block's detection
// model, in order. The blocks found already (in `known`, by any excerpt)
// are read from it, the others found and kept there. Kept out of line:
// inlined into FindScratches, it made the whole search some 3 % slower.
[[gnu::noinline]] std::vector<int> Exceeds(const Channel& x, int n, int64_t origin, int from,
                                           int to, const DeclickScale& scale, SimdPath simd,
                                           ScratchFinds* known) {
  std::vector<int> out;
  const int block = scale.onsetBlock, fit = scale.onsetFit;
  const int64_t k0 = (origin + from) / block, k1 = (origin + to + block - 1) / block;
  // The blocks whose fit and frames lie in the excerpt.
  int64_t ka = k0, kb = k1;
  while (ka < k1 && static_cast<int>(ka * block - origin) - fit < 0) ++ka;
  while (kb > ka && static_cast<int>((kb - 1) * block - origin) + block > n) --kb;
  if (kb <= ka) return out;
  std::vector<std::vector<int>> found(size_t(kb - ka));
  std::vector<uint8_t> have(size_t(kb - ka), 0);
  if (known)
    for (int64_t k = ka; k < kb; ++k) have[k - ka] = known->FindBlock(x.c, k, found[k - ka]);
  // The blocks not found yet, a run at a time.
  for (int64_t k = ka; k < kb;) {
    if (have[k - ka]) {
      ++k;
      continue;
    }
    int64_t j = k;
    while (j < kb && !have[j - ka]) ++j;
    StandingOut(x, origin, k, j, scale, simd, found.data() + (k - ka));
    if (known)
      for (int64_t i = k; i < j; ++i) known->KeepBlock(x.c, i, found[i - ka]);
    k = j;
  }
  for (int64_t k = ka; k < kb; ++k) {
    const int s = static_cast<int>(k * block - origin);
    for (int i : found[k - ka])
      if (s + i >= from && s + i < to) out.push_back(s + i);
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

// The frames the pops at an onset at `a` are searched and fitted on,
// [a - before, a + after): PopFrames' and MayStartPop's. Where they lie in
// the excerpt, the pops are the data's own, whichever excerpt found them.
struct PopReach {
  int before = 0, after = 0;
};
PopReach PopReachOf(const DeclickScale& scale) {
  const int p = scale.maxRepairOrder, q = scale.detectOrder + scale.detectOrder / 3;
  const int longest = scale.maxPop + scale.maxPop / 4;
  return {std::max({scale.popFit, 4 * p, scale.onsetFit}),
          std::max({longest + p, longest + q, scale.popQuiet + scale.onsetFit})};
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

// Whether what a repair takes out of `x` (from its first sample) is a
// pop's shape: the stylus thrown one way, nearly all its energy on one side
// (kPopOneWay the other), at its height within `peak` frames, and most of
// it early (kPopEarly in the first half): it dies out. A drum's hit or a
// swell in electronic music, which the interpolation also lowers, swings
// both ways, rises for longer or grows.
bool PopShaped(const float* x, const std::vector<float>& repaired, int peak) {
  if (!OneWayFrom(x, repaired, 0)) return false;
  const int width = static_cast<int>(repaired.size());
  double all = 0, early = 0, height = 0;
  int highest = 0;
  for (int t = 0; t < width; ++t) {
    const double d = double(x[t]) - repaired[t];
    all += d * d;
    if (t < width / 2) early += d * d;
    if (std::fabs(d) > height) height = std::fabs(d), highest = t;
  }
  return early >= kPopEarly * all && highest <= peak;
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

// The pops at the onset at `a`, in channel order: each channel's own, and
// on the channels without one the pop with the most evidence there
// repaired over its frames, unless it is no wider than a click, which the
// click search repairs better on each channel, or no strength would keep
// it.
std::vector<ScratchRepair> OnsetPops(const float* frames, int nc, int n, int a,
                                     const DeclickScale& scale, SimdPath simd) {
  std::vector<ScratchRepair> own, pops;
  for (int c = 0; c < nc; ++c) {
    ScratchRepair r = OneScratch(Channel{frames, nc, c}, n, a, scale, simd);
    if (r.popEvidence > 0) own.push_back(std::move(r));
  }
  if (own.empty()) return pops;
  const float least = PopNeed(DeclickTuningFor(kDeclickMaxStrength));
  size_t lead = 0;
  for (size_t k = 0; k < own.size(); ++k)
    if (own[k].popEvidence > own[lead].popEvidence) lead = k;
  const ClickRegion pop = own[lead].pop;
  const float leader = own[lead].popEvidence;
  for (int c = 0; c < nc; ++c) {
    size_t mine = own.size();
    for (size_t k = 0; k < own.size(); ++k)
      if (own[k].channel == c) mine = k;
    // A channel's own pop, if the lead's frames do not serve it better.
    ScratchRepair best;
    if (mine < own.size()) best = std::move(own[mine]);
    if (mine != lead && pop.end - pop.begin > scale.partnerWidth && leader > least) {
      ScratchRepair r = PartnerScratch(Channel{frames, nc, c}, n, pop.begin, pop.end - pop.begin,
                                       leader, scale, simd);
      if (r.popEvidence > best.popEvidence) best = std::move(r);
    }
    if (best.popEvidence > 0) pops.push_back(std::move(best));
  }
  return pops;
}

}  // namespace

ScratchFinds::ScratchFinds(int blocks)
    : slots_(std::max(1, blocks)), blocks_(size_t(8) * slots_), onsets_(slots_) {}

bool ScratchFinds::FindBlock(int channel, int64_t block, std::vector<int>& frames) const {
  std::lock_guard lock(mutex_);
  const Block& e = blocks_[size_t(channel) * slots_ + size_t(block % slots_)];
  if (e.block != block) return false;
  frames = e.frames;
  return true;
}

void ScratchFinds::KeepBlock(int channel, int64_t block, const std::vector<int>& frames) {
  std::lock_guard lock(mutex_);
  Block& e = blocks_[size_t(channel) * slots_ + size_t(block % slots_)];
  e.block = block;
  e.frames = frames;
}

bool ScratchFinds::FindOnset(int64_t onset, std::vector<ScratchRepair>& pops) const {
  std::lock_guard lock(mutex_);
  const Onset& e = onsets_[size_t(onset % slots_)];
  if (e.onset != onset) return false;
  pops = e.pops;
  return true;
}

void ScratchFinds::KeepOnset(int64_t onset, const std::vector<ScratchRepair>& pops) {
  std::lock_guard lock(mutex_);
  Onset& e = onsets_[size_t(onset % slots_)];
  e.onset = onset;
  e.pops = pops;
}

std::vector<ScratchRepair> FindScratches(const float* frames, int channels, int n, int64_t origin,
                                         int from, int to, const DeclickScale& scale, SimdPath simd,
                                         ScratchFinds* known) {
  std::vector<ScratchRepair> out;
  const int nc = channels;
  // An onset is the first frame standing out after a quiet stretch as
  // long as a scratch: the last one's own frames never start another.
  const int quiet = scale.popQuiet;
  const int scanFrom = std::max(0, from - quiet);
  to = std::min(to, n);
  if (to <= from) return out;
  const PopReach reach = PopReachOf(scale);
  // The frames of [first, last) standing out on any channel, in order.
  auto standOut = [&](int first, int last) {
    std::vector<int> any, both;
    for (int c = 0; c < nc; ++c) {
      const std::vector<int> ex =
          Exceeds(Channel{frames, nc, c}, n, origin, first, last, scale, simd, known);
      both.clear();
      std::set_union(any.begin(), any.end(), ex.begin(), ex.end(), std::back_inserter(both));
      any.swap(both);
    }
    return any;
  };
  // The frames before `from` are searched only for a first onset in range,
  // which must have none standing out over the quiet stretch before it.
  std::vector<int> earlier;
  bool searched = false;
  int last = -1;  // the last frame standing out in range, or -1
  for (const int t : standOut(from, to)) {
    bool onset = last >= 0 ? t - last > quiet : t - scanFrom >= quiet;
    if (last < 0 && onset) {
      if (!searched) earlier = standOut(scanFrom, from), searched = true;
      onset = earlier.empty() || earlier.back() < t - quiet;
    }
    last = t;
    if (!onset) continue;
    const int a = t - scale.marginBefore;
    // Found once, by whichever excerpt holds all it reads.
    const bool whole = a - reach.before >= 0 && a + reach.after <= n;
    std::vector<ScratchRepair> pops;
    if (whole && known && known->FindOnset(origin + a, pops)) {
      for (ScratchRepair& r : pops) r.pop.begin += a, r.pop.end += a;
    } else {
      pops = OnsetPops(frames, nc, n, a, scale, simd);
      if (whole && known) {
        std::vector<ScratchRepair> kept = pops;
        for (ScratchRepair& r : kept) r.pop.begin -= a, r.pop.end -= a;
        known->KeepOnset(origin + a, kept);
      }
    }
    for (ScratchRepair& r : pops) out.push_back(std::move(r));
  }
  return out;
}

void RepairScratches(const float* frames, int channels, int n, int coreBegin, int coreEnd,
                     int64_t origin, const DeclickTuning& tuning, const DeclickScale& scale,
                     SimdPath simd, SegmentRepairs& out, ScratchFinds* known) {
  const int nc = channels;
  // A pop before the core may still reach it with its thump.
  const int reach = scale.maxPop + scale.thumpLength;
  std::vector<ScratchRepair> found = FindScratches(
      frames, nc, n, origin, std::max(0, coreBegin - reach), coreEnd, scale, simd, known);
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
