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

constexpr int64_t kReadFrames = int64_t(1) << 16;

}  // namespace

DeclickSizes DeclickSizesFor(const DeclickFormat& format, int threads) {
  const DeclickScale scale = DeclickScaleFor(format.sampleRate, format.step);
  const int64_t channels = std::clamp(format.channels, 1, 8);
  const int64_t excerpt = scale.segment + 2 * int64_t(scale.context);
  DeclickSizes z;
  // The excerpt's copy and workspace per channel; one channel's saved
  // samples, joint offsets and fitting copies beside; the joint model's
  // normal equations and the widest repair's system and its factor.
  const int64_t joint = scale.repairOrder + 2 * int64_t(scale.jointReach) + 1;
  const int64_t widest = scale.maxRepair + int64_t(scale.tailReach);
  z.threadBytes =
      excerpt * (channels * (int64_t(sizeof(float)) + ExcerptWorkspace::kBytesPerSample) + 16) +
      int64_t(sizeof(double)) * (joint * joint + 2 * widest * widest);
  int n = threads > 0 ? threads : int(std::thread::hardware_concurrency());
  z.threads =
      int(std::clamp<int64_t>(n, 1, std::max<int64_t>(1, kDeclickThreadBytes / z.threadBytes)));
  // Enough segments ahead to keep every thread busy, within the bound: a
  // few threads need far less than many.
  const int64_t busy = (8 * int64_t(z.threads) + 64) * scale.segment;
  z.ringFrames = std::max<int64_t>(
      std::min<int64_t>(kDeclickRingBytes / (int64_t(sizeof(float)) * channels), busy),
      2 * excerpt + kReadFrames);
  z.ringBytes = z.ringFrames * int64_t(sizeof(float)) * channels;
  return z;
}

struct DeclickStream::Impl {
  DeclickTuning tuning;
  DeclickScale scale;
  int channels = 2;
  SimdPath simd = SimdPath::Portable;
  int64_t total = 0;
  int64_t segments = 0;
  int64_t ringFrames = 0;
  int64_t slots = 0;
  FloatReader read;

  std::vector<float> ring;  // frame f at (f % ringFrames) * channels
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
    return std::max<int64_t>(0, k * scale.segment - scale.context);
  }
  int64_t ExcerptEnd(int64_t k) const {
    return std::min(total, (k + 1) * scale.segment + scale.context);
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
          auto room = [&] { return ExcerptBegin(donePrefix) + ringFrames - readEnd; };
          wake.wait(lock, [&] { return stop || readEnd >= total || room() > 0; });
          if (stop || readEnd >= total) return;
          from = readEnd;
          count =
              std::min({kReadFrames, total - readEnd, room(), ringFrames - readEnd % ringFrames});
        }
        int64_t got = 0;
        while (got < count) {
          const int64_t r =
              read(from + got, ring.data() + ((from + got) % ringFrames) * channels, count - got);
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
        excerpt.resize((e - b) * channels);
        for (int64_t f = b; f < e;) {
          const int64_t run = std::min(e - f, ringFrames - f % ringFrames);
          std::copy_n(ring.data() + (f % ringFrames) * channels, run * channels,
                      excerpt.data() + (f - b) * channels);
          f += run;
        }
        const int64_t coreBegin = k * scale.segment;
        const int64_t coreEnd = std::min(total, coreBegin + scale.segment);
        RepairExcerpt(excerpt.data(), channels, int(e - b), int(coreBegin - b), int(coreEnd - b), b,
                      tuning, scale, simd, w, results[k % slots]);
        std::lock_guard lock(mutex);
        done[k % slots] = 1;
        while (donePrefix < segments && donePrefix < released + slots && done[donePrefix % slots])
          ++donePrefix;
        wake.notify_all();
      }
    } catch (...) {
      Fail(std::current_exception());
    }
  }
};

DeclickStream::DeclickStream(int strength, int threads, int64_t totalFrames, Reader read,
                             SimdPath simd, double sampleRate)
    : DeclickStream(
          DeclickFormat{2, sampleRate, 1}, strength, threads, totalFrames,
          [read = std::move(read), scratch = std::vector<int16_t>()](int64_t first, float* frames,
                                                                     int64_t count) mutable {
            scratch.resize(size_t(count) * 2);
            const int64_t got = read(first, scratch.data(), count);
            for (int64_t i = 0; i < std::max<int64_t>(0, got) * 2; ++i) frames[i] = scratch[i];
            return got;
          },
          simd) {}

DeclickStream::DeclickStream(const DeclickFormat& format, int strength, int threads,
                             int64_t totalFrames, FloatReader read, SimdPath simd)
    : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  if (format.channels < 1 || format.channels > 8)
    throw std::invalid_argument("declick: 1 to 8 channels");
  s.tuning = DeclickTuningFor(strength);
  s.scale = DeclickScaleFor(format.sampleRate, format.step);
  s.channels = format.channels;
  s.simd = simd;
  s.total = std::max<int64_t>(0, totalFrames);
  s.segments = (s.total + s.scale.segment - 1) / s.scale.segment;
  s.read = std::move(read);
  if (s.total == 0) return;
  const DeclickSizes sizes = DeclickSizesFor(format, threads);
  s.ringFrames = sizes.ringFrames;
  s.slots = s.ringFrames / s.scale.segment;
  s.ring.resize(s.ringFrames * s.channels);
  s.results.resize(s.slots);
  s.done.assign(s.slots, 0);
  const int n = int(std::clamp<int64_t>(sizes.threads, 1, s.segments));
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
  TakeInto(firstFrame, frames, count);
}

void DeclickStream::Take(int64_t firstFrame, float* frames, int64_t count) {
  TakeInto(firstFrame, frames, count);
}

template <typename Sample>
void DeclickStream::TakeInto(int64_t firstFrame, Sample* frames, int64_t count) {
  Impl& s = *impl_;
  const int64_t slots = s.slots, nc = s.channels;
  if (count <= 0) return;
  if (firstFrame != s.taken || count > s.total - firstFrame)
    throw std::logic_error("declick: frames taken out of order or past the end of the data");
  const int64_t end = firstFrame + count;
  int64_t f = firstFrame;
  while (f < end) {
    const int64_t k = f / s.scale.segment;
    const int64_t segEnd = std::min(s.total, (k + 1) * int64_t(s.scale.segment));
    {
      std::unique_lock lock(s.mutex);
      s.wake.wait(lock, [&] { return s.error || s.stop || s.donePrefix > k; });
      if (s.error) std::rethrow_exception(s.error);
      if (s.stop) throw std::logic_error("declick: stream stopped");
    }
    // The analysis threads no longer touch a finished segment's result.
    const SegmentRepairs& r = s.results[k % slots];
    const int64_t upTo = std::min(end, segEnd);
    int64_t samples = 0, clicks = 0;
    for (const SampleChange& c : r.changes)
      if (c.sample >= f * nc && c.sample < upTo * nc) {
        frames[c.sample - firstFrame * nc] = static_cast<Sample>(c.value);
        ++samples;
      }
    for (int64_t at : r.clickFrames)
      if (at >= f && at < upTo) ++clicks;
    std::lock_guard lock(s.mutex);
    s.counts.samples += samples;
    s.counts.clicks += clicks;
    s.taken = upTo;
    if (upTo == segEnd) {
      s.done[k % slots] = 0;
      s.released = k + 1;
      // Slots freed: the finished segments waiting behind them count again.
      while (s.donePrefix < s.segments && s.donePrefix < s.released + slots &&
             s.done[s.donePrefix % slots])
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
