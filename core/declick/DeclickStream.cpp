#include "DeclickStream.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include "DeclickDetector.h"
#include "DeclickInterpolator.h"

namespace sonarel {

namespace {

// The detector's model is small, for speed on every segment; the
// interpolator's is larger, fitted only where there are clicks, because a
// longer model carries the music's tones across a wide gap.
constexpr int kDetectOrder = 24;
constexpr int kRepairOrder = 100;
// A wide gap needs a longer model still: this many terms per sample of the
// gap, up to the most.
constexpr int kOrderPerGapSample = 5;
constexpr int kMaxRepairOrder = 250;
// The model of a channel that also predicts from the other channel: the
// other's frames within this reach of each sample, fitted over this many
// frames either side of the click.
constexpr int kJointReach = 8;
constexpr int kJointContext = 1024;
// Below this the error is rounding, not music.
constexpr float kScaleFloor = 2.0f;
// How far a repair may be lengthened past the detected end, in steps.
// Sample by sample for the first kTailFine, where most ends lie.
constexpr int kTailReach = 40;
constexpr int kTailFine = 16;
constexpr int kTailStep = 4;
constexpr int kMaxRepair = 96;
// How much further than its forward error a repair may move a sample.
constexpr float kMaxMove = 2.0f;

struct Change {
  int64_t sample;  // interleaved index: frame * 2 + channel
  int16_t value;
};

struct SegmentResult {
  std::vector<Change> changes;
  std::vector<int64_t> clickFrames;  // where each repaired click starts
};

// A click on one or both channels: the union of what each channel found.
struct Event {
  ClickRegion span;
  bool channel[2] = {false, false};
};

// Scratch space for one analysis thread, reused from segment to segment.
struct Workspace {
  std::vector<float> x[2], forward[2], backward[2], fscore[2], bscore[2], repaired;
  std::vector<uint8_t> skip;
  void Resize(int n) {
    for (int c = 0; c < 2; ++c)
      for (auto* v : {&x[c], &forward[c], &backward[c], &fscore[c], &bscore[c]}) v->resize(n);
    repaired.resize(n);
    skip.resize(n);
  }
};

struct ChannelErrors {
  ArModel model;
  float scale = 0;
};

// The model and the forward errors; the backward ones only on request,
// since most windows hold no click and the forward errors show that alone.
ChannelErrors Errors(Workspace& w, int c, int n, const uint8_t* skip, bool backward) {
  ChannelErrors e;
  e.model = FitAr(w.x[c].data(), n, kDetectOrder, skip);
  PredictionErrors(w.x[c].data(), n, e.model, w.forward[c].data(), backward ? w.backward[c].data() : nullptr);
  e.scale = std::max(kScaleFloor, RobustScale(w.forward[c].data(), kDetectOrder, n));
  return e;
}

// Whether any forward error in [from, to) could start a click: every click
// raises the forward score (below) over 1 at its first sample.
bool AnyOnset(const Workspace& w, int from, int to, const ChannelErrors (&e)[2], const DeclickTuning& t) {
  const float own0 = 1 / (t.threshold * e[0].scale), own1 = 1 / (t.threshold * e[1].scale);
  const float joint0 = 1 / (t.jointThreshold * e[0].scale), joint1 = 1 / (t.jointThreshold * e[1].scale);
  const float* f0 = w.forward[0].data();
  const float* f1 = w.forward[1].data();
  float most = 0;
  for (int i = from; i < to; ++i) {
    const float a = std::fabs(f0[i]), b = std::fabs(f1[i]);
    most = std::max(most, std::max(std::max(a * own0, b * own1), std::min(a * joint0, b * joint1)));
  }
  return most > 1;
}

// Scores: a sample's error over the threshold, on its own channel or, at a
// lower threshold, on both channels at once.
void Scores(Workspace& w, int n, const ChannelErrors (&e)[2], const DeclickTuning& t) {
  for (int c = 0; c < 2; ++c) {
    const int o = 1 - c;
    const float own = 1 / (t.threshold * e[c].scale);
    const float jointOwn = 1 / (t.jointThreshold * e[c].scale);
    const float jointOther = 1 / (t.jointThreshold * e[o].scale);
    for (int i = 0; i < n; ++i) {
      const float f = std::fabs(w.forward[c][i]), fo = std::fabs(w.forward[o][i]);
      const float b = std::fabs(w.backward[c][i]), bo = std::fabs(w.backward[o][i]);
      w.fscore[c][i] = std::max(f * own, std::min(f * jointOwn, fo * jointOther));
      w.bscore[c][i] = std::max(b * own, std::min(b * jointOwn, bo * jointOther));
    }
  }
}

// One sample of margin after the detected end: the repair's own search
// for the end of the tail lengthens it where the samples ask for it.
DetectSettings Detection() {
  DetectSettings d;
  d.marginAfter = 1;
  return d;
}

// Both channels' clicks as events in window order, overlapping ones joined.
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

// Interpolates the click found at `span` in x, and keeps the repair only
// when it explains the samples far better than they were: music the model
// merely predicted badly (a drum's attack) leaves nearly as much error
// after as before. A kept repair is then lengthened while that explains the
// samples after it markedly better still: a ringing tail fades below the
// threshold long before it ends. With `offset`, the model's errors are
// those less offset (the other channel's share). Returns whether x was changed.
bool RepairClick(std::vector<float>& x, int n, const ArModel& model, const float* forward,
                 ClickRegion span, const DeclickTuning& tuning, const float* offset = nullptr) {
  const int p = model.Order();
  if (span.begin < p || span.end + p > n) return false;
  // Clipped music breaks the model at every flat top; it is not a click.
  // And a click's own jump shows in the forward error: a repair that would
  // move the samples much further than that is replacing music.
  float evidence = 0;
  for (int i = span.begin - 2; i < span.end + 2; ++i) {
    if (std::fabs(x[i]) >= 32767) return false;
    evidence = std::max(evidence, std::fabs(forward[i]));
  }
  const int longest = std::max(span.end, std::min({span.end + kTailReach, span.begin + kMaxRepair, n - p}));
  const int rowsEnd = longest + p;
  const std::vector<float> original(x.begin() + span.begin, x.begin() + longest);
  auto restore = [&] { std::copy(original.begin(), original.end(), x.begin() + span.begin); };
  auto moved = [&](int end) {
    float most = 0;
    for (int i = span.begin; i < end; ++i) most = std::max(most, std::fabs(x[i] - original[i - span.begin]));
    return most;
  };
  const Interpolation fit = InterpolateAr(x.data(), n, model, {span}, offset);
  if (!fit.solved || fit.errorBefore <= tuning.accept * fit.errorAfter ||
      moved(span.end) > kMaxMove * evidence) {
    restore();
    return false;
  }
  double best = ResidualEnergy(x.data(), n, model, span.begin, rowsEnd, offset);
  int bestEnd = span.end;
  std::vector<float> bestValues(x.begin() + span.begin, x.begin() + span.end);
  for (int end = span.end + 1; end <= longest; end += end - span.end < kTailFine ? 1 : kTailStep) {
    restore();
    if (!InterpolateAr(x.data(), n, model, {{span.begin, end}}, offset).solved) break;
    if (moved(end) > kMaxMove * evidence) continue;
    const double e = ResidualEnergy(x.data(), n, model, span.begin, rowsEnd, offset);
    if (e * std::exp(tuning.tailPrice * (end - bestEnd)) < best) {
      best = e;
      bestEnd = end;
      bestValues.assign(x.begin() + span.begin, x.begin() + end);
    }
  }
  restore();
  std::copy(bestValues.begin(), bestValues.end(), x.begin() + span.begin);
  return true;
}

// The same test as RepairClick's first, with the small detection model:
// most suspects in busy music fail it, and this costs a fraction of fitting
// the repair model. Leaves x as it was.
bool Plausible(std::vector<float>& x, int n, const ArModel& model, const ClickRegion& span,
               const DeclickTuning& tuning) {
  if (span.begin < model.Order() || span.end + model.Order() > n) return false;
  const std::vector<float> original(x.begin() + span.begin, x.begin() + span.end);
  const Interpolation fit = InterpolateAr(x.data(), n, model, {span});
  std::copy(original.begin(), original.end(), x.begin() + span.begin);
  return fit.solved && fit.errorBefore > tuning.accept * fit.errorAfter;
}

// A model of channel c that predicts each sample from c's own last p
// samples and from the other channel's samples within kJointReach frames
// (known: the other channel is clean there), fitted by least squares over
// kJointContext frames either side of `span`, leaving out the rows that
// touch a skipped frame. Where the channels share the music, its prediction
// error is far smaller than that of c's own model, and so is the error of
// an interpolation with it. The other channel's share of each prediction
// goes to `offset`, the rest is an ordinary model of c.
bool FitJoint(const Workspace& w, int c, int n, const uint8_t* skip, ClickRegion span, int p,
              ArModel& model, std::vector<float>& offset) {
  const int taps = 2 * kJointReach + 1, cols = p + taps;
  const float* x = w.x[c].data();
  const float* o = w.x[1 - c].data();
  std::vector<int> skipped(n + 1, 0);
  for (int i = 0; i < n; ++i) skipped[i + 1] = skipped[i] + (skip[i] != 0);
  const int from = std::max(p, span.begin - kJointContext), to = std::min(n - kJointReach, span.end + kJointContext);
  std::vector<int> rows;
  for (int t = from; t < to; ++t)
    if (skipped[t + kJointReach + 1] == skipped[t - p]) rows.push_back(t);
  const int m = static_cast<int>(rows.size());
  if (m < 4 * cols) return false;
  // The normal equations, a block of rows at a time (little memory per thread).
  constexpr int kBlock = 64;
  Eigen::MatrixXd g = Eigen::MatrixXd::Zero(cols, cols), a(kBlock, cols);
  Eigen::VectorXd rhs = Eigen::VectorXd::Zero(cols), y(kBlock);
  double yy = 0;
  for (int r0 = 0; r0 < m; r0 += kBlock) {
    const int len = std::min(kBlock, m - r0);
    for (int r = 0; r < len; ++r) {
      const int t = rows[r0 + r];
      for (int k = 1; k <= p; ++k) a(r, k - 1) = x[t - k];
      for (int j = 0; j < taps; ++j) a(r, p + j) = o[t + j - kJointReach];
      y[r] = x[t];
    }
    g.selfadjointView<Eigen::Lower>().rankUpdate(a.topRows(len).transpose());
    rhs.noalias() += a.topRows(len).transpose() * y.head(len);
    yy += y.head(len).squaredNorm();
  }
  // The rounding noise of 16-bit samples keeps silence solvable.
  g.diagonal().array() += m / 12.0;
  const Eigen::VectorXd h = g.selfadjointView<Eigen::Lower>().ldlt().solve(rhs);
  if (!h.allFinite()) return false;
  model.a.resize(p);
  for (int k = 0; k < p; ++k) model.a[k] = static_cast<float>(h[k]);
  // The mean square error left: y'y - 2 h'rhs + h'G h, with G h = rhs.
  model.variance = std::max(0.0, yy - h.dot(rhs)) / m;
  offset.assign(n, 0.0f);
  for (int t = kJointReach; t < n - kJointReach; ++t) {
    double e = 0;
    for (int j = 0; j < taps; ++j) e += h[p + j] * o[t + j - kJointReach];
    offset[t] = static_cast<float>(e);
  }
  return true;
}

// Repairs the frames [coreBegin, coreEnd) of a window of n interleaved
// frames, whose first frame is frame `origin` of the data.
void RepairWindow(const int16_t* frames, int n, int coreBegin, int coreEnd, int64_t origin,
                  const DeclickTuning& tuning, Workspace& w, SegmentResult& out) {
  out.changes.clear();
  out.clickFrames.clear();
  if (n <= kRepairOrder * 2) return;
  w.Resize(n);
  for (int i = 0; i < n; ++i) {
    w.x[0][i] = frames[2 * i];
    w.x[1][i] = frames[2 * i + 1];
  }
  const DetectSettings detect = Detection();
  ChannelErrors errors[2] = {Errors(w, 0, n, nullptr, false), Errors(w, 1, n, nullptr, false)};
  // Only clicks within reach of the core matter to this segment.
  const int reach = detect.maxWidth + kRepairOrder;
  if (!AnyOnset(w, std::max(0, coreBegin - reach), std::min(n, coreEnd + reach), errors, tuning)) return;
  for (int c = 0; c < 2; ++c)
    PredictionErrors(w.x[c].data(), n, errors[c].model, nullptr, w.backward[c].data());
  Scores(w, n, errors, tuning);
  std::vector<ClickRegion> found[2];
  for (int c = 0; c < 2; ++c)
    found[c] = FindClicks(w.fscore[c].data(), w.bscore[c].data(), n, detect);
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
    for (const ClickRegion& r : found[c]) std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
    errors[c] = Errors(w, c, n, w.skip.data(), true);
  }
  Scores(w, n, errors, tuning);
  for (int c = 0; c < 2; ++c) found[c] = FindClicks(w.fscore[c].data(), w.bscore[c].data(), n, detect);

  // The repair model, fitted without the clicks, only for a channel that
  // has one; a longer one for a wide click.
  // One model per channel and order, the orders in steps of kRepairOrder / 2.
  constexpr int kOrders = (kMaxRepairOrder - kRepairOrder) / (kRepairOrder / 2) + 1;
  ArModel repairModel[2][kOrders];
  auto skipClicks = [&](bool both, int c) {
    std::fill(w.skip.begin(), w.skip.end(), 0);
    for (int d = 0; d < 2; ++d)
      if (both || d == c)
        for (const ClickRegion& r : found[d]) std::fill(w.skip.begin() + r.begin, w.skip.begin() + r.end, 1);
  };
  auto orderFor = [](const ClickRegion& span) {
    const int step = kRepairOrder / 2;
    const int wanted = std::min(kMaxRepairOrder, kOrderPerGapSample * (span.end - span.begin));
    return std::max(0, (wanted - kRepairOrder + step - 1) / step);
  };
  auto modelFor = [&](int c, int k) -> const ArModel& {
    ArModel& m = repairModel[c][k];
    if (m.a.empty()) {
      skipClicks(false, c);
      m = FitAr(w.x[c].data(), n, kRepairOrder + k * kRepairOrder / 2, w.skip.data());
    }
    return m;
  };
  // Frames [from, to) a repair may have changed, in order.
  std::vector<ClickRegion> touched;
  std::vector<float> original, offset;
  for (const Event& e : Events(found)) {
    if (!nearCore(e.span)) continue;
    bool repaired = false;
    for (int c = 0; c < 2; ++c) {
      if (!e.channel[c] || !Plausible(w.x[c], n, errors[c].model, e.span, tuning)) continue;
      const ArModel& own = modelFor(c, 0);
      const int k = orderFor(e.span);
      const bool alone = !e.channel[1 - c];
      if (alone || k > 0) original = w.x[c];
      if (!RepairClick(w.x[c], n, own, w.forward[c].data(), e.span, tuning)) continue;
      // A wide click, once the usual model has found it a click, is
      // repaired with the longer model instead, which must find it one too
      // (fitted only for these, not for every suspect).
      if (k > 0) {
        std::copy(original.begin(), original.end(), w.x[c].begin());
        if (!RepairClick(w.x[c], n, modelFor(c, k), w.forward[c].data(), e.span, tuning)) continue;
      }
      repaired = true;
      // A click on this channel only: the other one, clean there, helps.
      // Its repair with the model that predicts from both is averaged with
      // this one: where they err apart, the mean errs less than either.
      ArModel joint;
      skipClicks(true, c);
      if (alone && FitJoint(w, c, n, w.skip.data(), e.span, kRepairOrder, joint, offset) &&
          joint.variance < modelFor(c, k).variance &&
          RepairClick(original, n, joint, w.forward[c].data(), e.span, tuning, offset.data()))
        for (int i = e.span.begin; i < e.span.end + kTailReach && i < n; ++i)
          w.x[c][i] = 0.5f * (w.x[c][i] + original[i]);
    }
    if (!repaired) continue;
    if (e.span.begin >= coreBegin && e.span.begin < coreEnd) out.clickFrames.push_back(origin + e.span.begin);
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

constexpr int64_t kRingFrames = int64_t(1) << 20;
constexpr int64_t kReadFrames = int64_t(1) << 16;
constexpr int64_t kSlots = kRingFrames / kDeclickSegmentFrames;

}  // namespace

DeclickTuning DeclickTuningFor(int strength) {
  const double s = std::clamp(strength, kDeclickMinStrength, kDeclickMaxStrength);
  // From 1 to 100 the threshold falls geometrically from 40 to 4.
  const double u = (s - 1) / 99.0;
  DeclickTuning t;
  t.threshold = static_cast<float>(40.0 * std::pow(0.1, u));
  t.jointThreshold = 0.7f * t.threshold;
  t.accept = 4.0f;
  t.tailPrice = 0.06f;
  return t;
}

struct DeclickStream::Impl {
  DeclickTuning tuning;
  SimdPath simd = SimdPath::Portable;
  int64_t total = 0;
  int64_t segments = 0;
  Reader read;

  std::vector<int16_t> ring;  // frame f at (f % kRingFrames) * 2
  std::vector<SegmentResult> results;
  std::vector<uint8_t> done;

  mutable std::mutex mutex;
  std::condition_variable wake;  // any progress: every waiter checks its own condition
  int64_t readEnd = 0;    // frames read
  int64_t claimed = 0;    // segments handed to analysis threads
  int64_t donePrefix = 0; // segments [0, donePrefix) analysed
  int64_t taken = 0;      // frames taken
  int64_t released = 0;   // segments whose results Take has used up
  DeclickCounts counts;
  bool stop = false;
  std::exception_ptr error;

  std::vector<std::thread> threads;

  int64_t WindowBegin(int64_t k) const { return std::max<int64_t>(0, k * kDeclickSegmentFrames - kDeclickContextFrames); }
  int64_t WindowEnd(int64_t k) const { return std::min(total, (k + 1) * kDeclickSegmentFrames + kDeclickContextFrames); }

  void Fail(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (!error) error = e;
    stop = true;
    wake.notify_all();
  }

  void ReadLoop() {
    try {
      for (;;) {
        int64_t from, count;
        {
          std::unique_lock lock(mutex);
          // Frames before the first unfinished segment's window are no longer needed.
          auto room = [&] { return WindowBegin(donePrefix) + kRingFrames - readEnd; };
          wake.wait(lock, [&] { return stop || readEnd >= total || room() > 0; });
          if (stop || readEnd >= total) return;
          from = readEnd;
          count = std::min({kReadFrames, total - readEnd, room(), kRingFrames - readEnd % kRingFrames});
        }
        int64_t got = 0;
        while (got < count) {
          const int64_t r = read(from + got, ring.data() + ((from + got) % kRingFrames) * 2, count - got);
          if (r <= 0) throw std::runtime_error("the sample data ended before its stated length");
          got += r;
        }
        std::lock_guard lock(mutex);
        readEnd += got;
        wake.notify_all();
      }
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void AnalyseLoop() {
    try {
      Workspace w;
      std::vector<int16_t> window;
      for (;;) {
        int64_t k;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] {
            return stop || claimed >= segments ||
                   (readEnd >= WindowEnd(claimed) && claimed < released + kSlots);
          });
          if (stop || claimed >= segments) return;
          k = claimed++;
        }
        const int64_t b = WindowBegin(k), e = WindowEnd(k);
        window.resize((e - b) * 2);
        for (int64_t f = b; f < e;) {
          const int64_t run = std::min(e - f, kRingFrames - f % kRingFrames);
          std::copy_n(ring.data() + (f % kRingFrames) * 2, run * 2, window.data() + (f - b) * 2);
          f += run;
        }
        const int64_t coreBegin = k * kDeclickSegmentFrames;
        const int64_t coreEnd = std::min(total, coreBegin + kDeclickSegmentFrames);
        SegmentResult& result = results[k % kSlots];
        RepairWindow(window.data(), int(e - b), int(coreBegin - b), int(coreEnd - b), b, tuning, w,
                     result);
        std::lock_guard lock(mutex);
        done[k % kSlots] = 1;
        while (donePrefix < segments && donePrefix < released + kSlots && done[donePrefix % kSlots])
          ++donePrefix;
        wake.notify_all();
      }
    } catch (...) {
      Fail(std::current_exception());
    }
  }
};

DeclickStream::DeclickStream(int strength, int threads, int64_t totalFrames, Reader read, SimdPath simd)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.tuning = DeclickTuningFor(strength);
  s.simd = simd;
  s.total = std::max<int64_t>(0, totalFrames);
  s.segments = (s.total + kDeclickSegmentFrames - 1) / kDeclickSegmentFrames;
  s.read = std::move(read);
  if (s.total == 0) return;
  s.ring.resize(kRingFrames * 2);
  s.results.resize(kSlots);
  s.done.assign(kSlots, 0);
  int n = threads > 0 ? threads : int(std::thread::hardware_concurrency());
  n = int(std::clamp<int64_t>(n, 1, s.segments));
  try {
    s.threads.emplace_back([&s] { s.ReadLoop(); });
    for (int i = 0; i < n; ++i) s.threads.emplace_back([&s] { s.AnalyseLoop(); });
  } catch (...) {
    {
      std::lock_guard lock(s.mutex);
      s.stop = true;
      s.wake.notify_all();
    }
    for (auto& t : s.threads) t.join();
    throw;
  }
}

DeclickStream::~DeclickStream() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    s.stop = true;
    s.wake.notify_all();
  }
  for (auto& t : s.threads) t.join();
}

void DeclickStream::Take(int64_t firstFrame, int16_t* frames, int64_t count) {
  Impl& s = *impl_;
  if (count <= 0) return;
  if (firstFrame != s.taken || count > s.total - firstFrame)
    throw std::logic_error("declick: frames taken out of order or past the end of the data");
  const int64_t end = firstFrame + count;
  int64_t f = firstFrame;
  while (f < end) {
    const int64_t k = f / kDeclickSegmentFrames;
    const int64_t segEnd = std::min(s.total, (k + 1) * kDeclickSegmentFrames);
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.error || s.stop || s.donePrefix > k; });
      if (s.error) std::rethrow_exception(s.error);
      if (s.stop) throw std::logic_error("declick: stream stopped");
    }
    // The analysis threads no longer touch a finished segment's result.
    const SegmentResult& r = s.results[k % kSlots];
    const int64_t upTo = std::min(end, segEnd);
    int64_t samples = 0, clicks = 0;
    for (const Change& c : r.changes)
      if (c.sample >= f * 2 && c.sample < upTo * 2) {
        frames[c.sample - firstFrame * 2] = c.value;
        ++samples;
      }
    for (int64_t at : r.clickFrames)
      if (at >= f && at < upTo) ++clicks;
    std::lock_guard lock(s.mutex);
    s.counts.samples += samples;
    s.counts.clicks += clicks;
    s.taken = upTo;
    if (upTo == segEnd) {
      s.done[k % kSlots] = 0;
      s.released = k + 1;
      // Slots freed: the finished segments waiting behind them count again.
      while (s.donePrefix < s.segments && s.donePrefix < s.released + kSlots &&
             s.done[s.donePrefix % kSlots])
        ++s.donePrefix;
      s.wake.notify_all();
    }
    f = upTo;
  }
}

DeclickCounts DeclickStream::Counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

}  // namespace sonarel

