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

#include "DeclickExcerpt.h"

namespace sonarel {

namespace {

constexpr int64_t kRingFrames = int64_t(1) << 20;
constexpr int64_t kReadFrames = int64_t(1) << 16;
constexpr int64_t kSlots = kRingFrames / kDeclickSegmentFrames;

}  // namespace

struct DeclickStream::Impl {
  DeclickTuning tuning;
  SimdPath simd = SimdPath::Portable;
  int64_t total = 0;
  int64_t segments = 0;
  Reader read;

  std::vector<int16_t> ring;  // frame f at (f % kRingFrames) * 2
  std::vector<SegmentRepairs> results;
  std::vector<uint8_t> done;

  mutable std::mutex mutex;
  std::condition_variable wake;  // any progress: every waiter checks its own condition
  int64_t readEnd = 0;           // frames read
  int64_t claimed = 0;           // segments handed to analysis threads
  int64_t donePrefix = 0;        // segments [0, donePrefix) analysed
  int64_t taken = 0;             // frames taken
  int64_t released = 0;          // segments whose results Take has used up
  DeclickCounts counts;
  bool stop = false;
  std::exception_ptr error;

  std::vector<std::thread> threads;

  int64_t ExcerptBegin(int64_t k) const {
    return std::max<int64_t>(0, k * kDeclickSegmentFrames - kDeclickContextFrames);
  }
  int64_t ExcerptEnd(int64_t k) const {
    return std::min(total, (k + 1) * kDeclickSegmentFrames + kDeclickContextFrames);
  }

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
          // Frames before the first unfinished segment's excerpt are no longer needed.
          auto room = [&] { return ExcerptBegin(donePrefix) + kRingFrames - readEnd; };
          wake.wait(lock, [&] { return stop || readEnd >= total || room() > 0; });
          if (stop || readEnd >= total) return;
          from = readEnd;
          count =
              std::min({kReadFrames, total - readEnd, room(), kRingFrames - readEnd % kRingFrames});
        }
        int64_t got = 0;
        while (got < count) {
          const int64_t r =
              read(from + got, ring.data() + ((from + got) % kRingFrames) * 2, count - got);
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
      ExcerptWorkspace w;
      std::vector<int16_t> excerpt;
      for (;;) {
        int64_t k;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] {
            return stop || claimed >= segments ||
                   (readEnd >= ExcerptEnd(claimed) && claimed < released + kSlots);
          });
          if (stop || claimed >= segments) return;
          k = claimed++;
        }
        const int64_t b = ExcerptBegin(k), e = ExcerptEnd(k);
        excerpt.resize((e - b) * 2);
        for (int64_t f = b; f < e;) {
          const int64_t run = std::min(e - f, kRingFrames - f % kRingFrames);
          std::copy_n(ring.data() + (f % kRingFrames) * 2, run * 2, excerpt.data() + (f - b) * 2);
          f += run;
        }
        const int64_t coreBegin = k * kDeclickSegmentFrames;
        const int64_t coreEnd = std::min(total, coreBegin + kDeclickSegmentFrames);
        RepairExcerpt(excerpt.data(), int(e - b), int(coreBegin - b), int(coreEnd - b), b, tuning,
                      simd, w, results[k % kSlots]);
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

DeclickStream::DeclickStream(int strength, int threads, int64_t totalFrames, Reader read,
                             SimdPath simd)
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
    const SegmentRepairs& r = s.results[k % kSlots];
    const int64_t upTo = std::min(end, segEnd);
    int64_t samples = 0, clicks = 0;
    for (const SampleChange& c : r.changes)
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
