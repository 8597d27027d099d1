#include "DecrackleStream.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace sonarel {

namespace {

constexpr int64_t kReadFrames = int64_t(1) << 14;
// The read-ahead: enough segments to keep the threads busy.
constexpr int64_t kRingBytes = int64_t(4) << 20;

}  // namespace

struct DecrackleStream::Impl {
  DecrackleScale scale;
  double threshold = 0;
  int channels = 2;
  SimdPath simd = SimdPath::Portable;
  int64_t total = 0, segments = 0, ringFrames = 0, slots = 0;
  FloatReader read;

  std::vector<float> ring;  // frame f at (f % ringFrames) * channels, kept until taken
  std::vector<CrackleRepairs> results;
  std::vector<uint8_t> done;

  mutable std::mutex mutex;
  std::condition_variable wake;  // any progress: each waiter checks its own condition
  int64_t readEnd = 0, claimed = 0, donePrefix = 0, taken = 0, released = 0;
  DecrackleCounts counts;
  bool stop = false;
  std::exception_ptr error;
  std::vector<std::thread> threads;

  int64_t ExcerptBegin(int64_t k) const {
    return std::max<int64_t>(0, k * scale.segment - scale.context);
  }
  int64_t ExcerptEnd(int64_t k) const {
    return std::min(total, (k + 1) * scale.segment + scale.context);
  }
  // Frames before this are no longer needed: neither analysed nor taken.
  int64_t Needed() const { return std::min(ExcerptBegin(donePrefix), taken); }

  void Fail(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (!error) error = e;
    stop = true;
    wake.notify_all();
  }

  void Advance() {
    while (donePrefix < segments && donePrefix < released + slots && done[donePrefix % slots])
      ++donePrefix;
  }

  void ReadLoop() {
    try {
      for (;;) {
        int64_t from, count;
        {
          std::unique_lock lock(mutex);
          auto room = [&] { return Needed() + ringFrames - readEnd; };
          wake.wait(lock, [&] { return stop || readEnd >= total || room() > 0; });
          if (stop || readEnd >= total) return;
          from = readEnd;
          count =
              std::min({kReadFrames, total - readEnd, room(), ringFrames - readEnd % ringFrames});
        }
        for (int64_t got = 0; got < count;) {
          const int64_t r =
              read(from + got, ring.data() + ((from + got) % ringFrames) * channels, count - got);
          if (r <= 0) throw std::runtime_error("the sample data ended before its stated length");
          got += r;
        }
        std::lock_guard lock(mutex);
        readEnd += count;
        wake.notify_all();
      }
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void AnalyseLoop() {
    try {
      CrackleWorkspace w;
      std::vector<float> excerpt;
      for (;;) {
        int64_t k;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] {
            return stop || claimed >= segments ||
                   (readEnd >= ExcerptEnd(claimed) && claimed < released + slots);
          });
          if (stop || claimed >= segments) return;
          k = claimed++;
        }
        const int64_t b = ExcerptBegin(k), e = ExcerptEnd(k);
        excerpt.resize(size_t((e - b) * channels));
        for (int64_t f = b; f < e;) {
          const int64_t run = std::min(e - f, ringFrames - f % ringFrames);
          std::copy_n(ring.data() + (f % ringFrames) * channels, run * channels,
                      excerpt.data() + (f - b) * channels);
          f += run;
        }
        const int64_t coreBegin = k * scale.segment;
        const int64_t coreEnd = std::min(total, coreBegin + scale.segment);
        RepairCrackleExcerpt(excerpt.data(), channels, int(e - b), int(coreBegin - b),
                             int(coreEnd - b), b, threshold, scale, simd, w, results[k % slots]);
        std::lock_guard lock(mutex);
        done[k % slots] = 1;
        Advance();
        wake.notify_all();
      }
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void Stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      wake.notify_all();
    }
    for (auto& t : threads) t.join();
  }
};

DecrackleStream::DecrackleStream(const DeclickFormat& format, int strength, int threads,
                                 int64_t totalFrames, FloatReader read, SimdPath simd)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (format.channels < 1 || format.channels > 8)
    throw std::invalid_argument("decrackle: 1 to 8 channels");
  s.scale = DecrackleScaleFor(format.sampleRate, format.step);
  s.threshold = DecrackleThreshold(strength);
  s.channels = format.channels;
  s.simd = simd;
  s.total = std::max<int64_t>(0, totalFrames);
  s.segments = (s.total + s.scale.segment - 1) / s.scale.segment;
  s.read = std::move(read);
  if (s.total == 0) return;
  const int64_t excerpt = s.scale.segment + 2 * int64_t(s.scale.context);
  s.ringFrames = std::max<int64_t>(kRingBytes / (int64_t(sizeof(float)) * s.channels),
                                   2 * excerpt + kReadFrames);
  s.slots = s.ringFrames / s.scale.segment;
  s.ring.resize(size_t(s.ringFrames * s.channels));
  s.results.resize(size_t(s.slots));
  s.done.assign(size_t(s.slots), 0);
  const int wanted = threads > 0 ? threads : int(std::thread::hardware_concurrency());
  const int n = int(std::clamp<int64_t>(wanted, 1, s.segments));
  try {
    s.threads.emplace_back([&s] { s.ReadLoop(); });
    for (int i = 0; i < n; ++i) s.threads.emplace_back([&s] { s.AnalyseLoop(); });
  } catch (...) {
    s.Stop();
    throw;
  }
}

DecrackleStream::~DecrackleStream() { impl_->Stop(); }

void DecrackleStream::Take(int64_t firstFrame, float* frames, int64_t count) {
  TakeInto(firstFrame, frames, count);
}

void DecrackleStream::Take(int64_t firstFrame, int16_t* frames, int64_t count) {
  TakeInto(firstFrame, frames, count);
}

template <typename Sample>
void DecrackleStream::TakeInto(int64_t firstFrame, Sample* frames, int64_t count) {
  Impl& s = *impl_;
  const int64_t nc = s.channels;
  if (count <= 0) return;
  if (firstFrame != s.taken || count > s.total - firstFrame)
    throw std::logic_error("decrackle: frames taken out of order or past the end of the data");
  const int64_t end = firstFrame + count;
  for (int64_t f = firstFrame; f < end;) {
    const int64_t k = f / s.scale.segment;
    const int64_t segEnd = std::min(s.total, (k + 1) * int64_t(s.scale.segment));
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.error || s.stop || s.donePrefix > k; });
      if (s.error) std::rethrow_exception(s.error);
      if (s.stop) throw std::logic_error("decrackle: stream stopped");
    }
    // The reader keeps frames not yet taken, and the analysis threads no
    // longer touch a finished segment's result.
    const int64_t upTo = std::min(end, segEnd);
    Sample* out = frames + (f - firstFrame) * nc;
    for (int64_t g = f; g < upTo;) {
      const int64_t run = std::min(upTo - g, s.ringFrames - g % s.ringFrames);
      const float* in = s.ring.data() + (g % s.ringFrames) * nc;
      for (int64_t i = 0; i < run * nc; ++i) out[i] = static_cast<Sample>(in[i]);
      out += run * nc;
      g += run;
    }
    const CrackleRepairs& r = s.results[k % s.slots];
    int64_t samples = 0, events = 0;
    for (const SampleChange& c : r.changes)
      if (c.sample >= f * nc && c.sample < upTo * nc) {
        frames[c.sample - firstFrame * nc] = static_cast<Sample>(c.value);
        ++samples;
      }
    for (int64_t at : r.eventFrames)
      if (at >= f && at < upTo) ++events;
    std::lock_guard lock(s.mutex);
    s.counts.samples += samples;
    s.counts.events += events;
    s.taken = upTo;
    if (upTo == segEnd) {
      s.done[k % s.slots] = 0;
      s.released = k + 1;
      s.Advance();
    }
    s.wake.notify_all();
    f = upTo;
  }
}

DecrackleCounts DecrackleStream::Counts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

}  // namespace sonarel
