#include "SegmentStream.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace sonarel {

struct SegmentStream::Impl {
  SegmentLayout layout;
  int64_t channels = 2, total = 0, segments = 0, ringFrames = 0, slots = 0;
  FloatReader read;

  std::vector<float> ring;             // frame f at (f % ringFrames) * channels
  std::vector<SegmentResult> results;  // segment k's in k % slots
  std::vector<uint8_t> done;

  mutable std::mutex mutex;
  // Each waiter has its own: the reader waits for room in the ring, the
  // analysis threads for an excerpt read and a slot free, Take for a
  // segment analysed. One for all woke every thread at every step.
  std::condition_variable roomy, work, finished;
  int64_t readEnd = 0;     // frames read
  int64_t claimed = 0;     // segments handed to analysis threads
  int64_t donePrefix = 0;  // segments [0, donePrefix) analysed
  int64_t taken = 0;       // frames taken
  int64_t released = 0;    // segments whose results Take has used up
  SegmentCounts counts;
  bool stop = false;
  std::exception_ptr error;

  std::vector<std::thread> threads;

  int64_t ExcerptBegin(int64_t k) const {
    return std::max<int64_t>(0, k * layout.segment - layout.context);
  }
  int64_t ExcerptEnd(int64_t k) const {
    return std::min(total, (k + 1) * layout.segment + layout.context);
  }
  // Frames before this are no longer needed: the first unfinished
  // segment's excerpt starts there, and with keepUntilTaken nothing before
  // it is left to take.
  int64_t Needed() const {
    const int64_t analysed = ExcerptBegin(donePrefix);
    return layout.keepUntilTaken ? std::min(analysed, taken) : analysed;
  }

  // Whether the analysed prefix grew.
  bool Advance() {
    const int64_t before = donePrefix;
    while (donePrefix < segments && donePrefix < released + slots &&
           done[size_t(donePrefix % slots)])
      ++donePrefix;
    return donePrefix > before;
  }

  void WakeAll() {
    roomy.notify_all();
    work.notify_all();
    finished.notify_all();
  }

  void Fail(std::exception_ptr e) {
    std::lock_guard lock(mutex);
    if (!error) error = e;
    stop = true;
    WakeAll();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex);
      stop = true;
      WakeAll();
    }
    for (auto& t : threads) t.join();
    threads.clear();
  }

  void ReadLoop() {
    try {
      for (;;) {
        int64_t from, count;
        {
          std::unique_lock lock(mutex);
          auto room = [&] { return Needed() + ringFrames - readEnd; };
          roomy.wait(lock, [&] { return stop || readEnd >= total || room() > 0; });
          if (stop || readEnd >= total) return;
          from = readEnd;
          count = std::min(
              {layout.readFrames, total - readEnd, room(), ringFrames - readEnd % ringFrames});
        }
        for (int64_t got = 0; got < count;) {
          const int64_t r =
              read(from + got, ring.data() + ((from + got) % ringFrames) * channels, count - got);
          if (r <= 0) throw std::runtime_error("the sample data ended before its stated length");
          got += r;
        }
        std::lock_guard lock(mutex);
        readEnd += count;
        work.notify_all();
      }
    } catch (...) {
      Fail(std::current_exception());
    }
  }

  void AnalyseLoop(const NewAnalyse& newAnalyse) {
    try {
      const Analyse analyse = newAnalyse();
      std::vector<float> excerpt;
      for (;;) {
        int64_t k;
        {
          std::unique_lock lock(mutex);
          work.wait(lock, [&] {
            return stop || claimed >= segments ||
                   (readEnd >= ExcerptEnd(claimed) && claimed < released + slots);
          });
          if (stop || claimed >= segments) return;
          k = claimed++;
        }
        const int64_t b = ExcerptBegin(k), e = ExcerptEnd(k);
        // The excerpt is read where the ring holds it, unless it wraps
        // there: the reader overwrites no frame of an unfinished segment's
        // excerpt (Needed).
        const float* frames = ring.data() + (b % ringFrames) * channels;
        if (b % ringFrames + (e - b) > ringFrames) {
          excerpt.resize(size_t((e - b) * channels));
          for (int64_t f = b; f < e;) {
            const int64_t run = std::min(e - f, ringFrames - f % ringFrames);
            std::copy_n(ring.data() + (f % ringFrames) * channels, run * channels,
                        excerpt.data() + (f - b) * channels);
            f += run;
          }
          frames = excerpt.data();
        }
        const int64_t coreBegin = k * layout.segment;
        const int64_t coreEnd = std::min(total, coreBegin + layout.segment);
        analyse(SegmentExcerpt{frames, int(channels), int(e - b), int(coreBegin - b),
                               int(coreEnd - b), b},
                results[size_t(k % slots)]);
        std::lock_guard lock(mutex);
        done[size_t(k % slots)] = 1;
        if (Advance()) {
          finished.notify_all();
          roomy.notify_one();
        }
      }
    } catch (...) {
      Fail(std::current_exception());
    }
  }
};

SegmentStream::SegmentStream(const SegmentLayout& layout, FloatReader read, NewAnalyse analyse)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.layout = layout;
  s.channels = layout.channels;
  s.total = std::max<int64_t>(0, layout.totalFrames);
  s.segments = (s.total + layout.segment - 1) / layout.segment;
  s.read = std::move(read);
  if (s.total == 0) return;
  s.ringFrames = layout.ringFrames;
  s.slots = s.ringFrames / layout.segment;
  s.ring.resize(size_t(s.ringFrames * s.channels));
  s.results.resize(size_t(s.slots));
  s.done.assign(size_t(s.slots), 0);
  const int wanted = layout.threads > 0 ? layout.threads : int(std::thread::hardware_concurrency());
  const int n = int(std::clamp<int64_t>(wanted, 1, s.segments));
  try {
    s.threads.emplace_back([&s] { s.ReadLoop(); });
    for (int i = 0; i < n; ++i) s.threads.emplace_back([&s, analyse] { s.AnalyseLoop(analyse); });
  } catch (...) {
    s.Stop();
    throw;
  }
}

SegmentStream::~SegmentStream() { impl_->Stop(); }

void SegmentStream::Take(int64_t firstFrame, int16_t* frames, int64_t count) {
  TakeInto(firstFrame, frames, count);
}

void SegmentStream::Take(int64_t firstFrame, float* frames, int64_t count) {
  TakeInto(firstFrame, frames, count);
}

template <typename Sample>
void SegmentStream::TakeInto(int64_t firstFrame, Sample* frames, int64_t count) {
  Impl& s = *impl_;
  const int64_t nc = s.channels;
  if (count <= 0) return;
  if (firstFrame != s.taken || count > s.total - firstFrame)
    throw std::logic_error(std::string(s.layout.name) +
                           ": frames taken out of order or past the end of the data");
  const int64_t end = firstFrame + count;
  for (int64_t f = firstFrame; f < end;) {
    const int64_t k = f / s.layout.segment;
    const int64_t segEnd = std::min(s.total, (k + 1) * s.layout.segment);
    {
      std::unique_lock lock(s.mutex);
      s.finished.wait(lock, [&] { return s.error || s.stop || s.donePrefix > k; });
      if (s.error) std::rethrow_exception(s.error);
      if (s.stop) throw std::logic_error(std::string(s.layout.name) + ": stream stopped");
    }
    // The analysis threads no longer touch a finished segment's result, and
    // with keepUntilTaken the reader keeps the frames not yet taken.
    const int64_t upTo = std::min(end, segEnd);
    if (s.layout.keepUntilTaken) {
      Sample* out = frames + (f - firstFrame) * nc;
      for (int64_t g = f; g < upTo;) {
        const int64_t run = std::min(upTo - g, s.ringFrames - g % s.ringFrames);
        const float* in = s.ring.data() + (g % s.ringFrames) * nc;
        for (int64_t i = 0; i < run * nc; ++i) out[i] = static_cast<Sample>(in[i]);
        out += run * nc;
        g += run;
      }
    }
    const SegmentResult& r = s.results[size_t(k % s.slots)];
    SegmentCounts n;
    for (const SampleChange& c : r.changes)
      if (c.sample >= f * nc && c.sample < upTo * nc) {
        frames[c.sample - firstFrame * nc] = static_cast<Sample>(c.value);
        ++n.samples;
      }
    for (int64_t at : r.starts)
      if (at >= f && at < upTo) ++n.repairs;
    std::lock_guard lock(s.mutex);
    s.counts.repairs += n.repairs;
    s.counts.samples += n.samples;
    s.taken = upTo;
    bool grew = false;
    if (upTo == segEnd) {
      s.done[size_t(k % s.slots)] = 0;
      s.released = k + 1;
      // Slots freed: the finished segments waiting behind them count again.
      grew = s.Advance();
      s.work.notify_all();
    }
    // The reader waits for frames to be taken only when the ring keeps them.
    if (grew || s.layout.keepUntilTaken) s.roomy.notify_one();
    f = upTo;
  }
}

SegmentCounts SegmentStream::Totals() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

}  // namespace sonarel
