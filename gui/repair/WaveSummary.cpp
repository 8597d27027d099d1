/*
 * Reads audio in pieces of bounded size. Summarize makes one pass and keeps only a low and a high
 * per channel and bucket, so its result grows with the buckets and not with the file. FrameReader
 * keeps its file open between calls and holds in at_ the frame its next read starts from, so
 * whatever moves samples_ must move at_ too.
 */
#include "WaveSummary.h"

#include <algorithm>
#include <limits>

#include "FlacFile.h"

namespace sonarel {

namespace {

constexpr int64_t kPieceFrames = 65536;

}  // namespace

std::optional<WaveSummary> Summarize(const std::string& path, int buckets,
                                     const std::function<bool(double)>& progress) {
  ByteFile file;
  file.OpenForReading(path);
  FileSamples samples(file);
  WaveSummary s;
  s.channels = samples.Channels();
  s.rate = samples.SampleRate();
  s.frames = samples.Frames();
  s.buckets = int(std::min<int64_t>(buckets, s.frames));
  const size_t n = size_t(s.buckets) * size_t(s.channels);
  // An inverted range: the first sample replaces both ends, and a bucket that got none still has
  // low above high after the loop.
  s.low.assign(n, std::numeric_limits<float>::max());
  s.high.assign(n, std::numeric_limits<float>::lowest());
  std::vector<float> piece(size_t(kPieceFrames) * size_t(s.channels));
  int64_t at = 0;
  // The bucket in hand and the first frame past it (BucketOf, without a
  // division per frame).
  int64_t b = 0;
  // Rounds up, to agree with BucketOf: 10 frames in 4 buckets end at 3, 5, 8 and 10, and frame 3
  // is the first in bucket 1.
  auto endOf = [&](int64_t bucket) {
    return ((bucket + 1) * s.frames + s.buckets - 1) / s.buckets;
  };
  int64_t end = s.buckets > 0 ? endOf(0) : 0;
  while (at < s.frames) {
    if (!progress(double(at) / double(s.frames))) return std::nullopt;
    const int64_t got = samples.Read(piece.data(), std::min(kPieceFrames, s.frames - at));
    if (got <= 0) break;
    for (int64_t i = 0; i < got; ++i) {
      // One step is enough, since no bucket is empty when there are at most as many buckets as
      // frames.
      if (at + i == end) end = endOf(++b);
      for (int c = 0; c < s.channels; ++c) {
        const float v = piece[size_t(i) * size_t(s.channels) + size_t(c)];
        const size_t k = size_t(c) * size_t(s.buckets) + size_t(b);
        s.low[k] = std::min(s.low[k], v);
        s.high[k] = std::max(s.high[k], v);
      }
    }
    at += got;
  }
  // A file shorter than its header says leaves its last buckets empty.
  for (size_t k = 0; k < n; ++k)
    if (s.low[k] > s.high[k]) s.low[k] = s.high[k] = 0;
  progress(1);
  return s;
}

void FrameReader::Reopen() {
  // samples_ was built on file_, so it goes before the file is closed.
  samples_.reset();
  if (file_.IsOpen()) file_.Close();
  file_.OpenForReading(path_);
  samples_ = std::make_unique<FileSamples>(file_);
  at_ = 0;
}

int FrameReader::Channels() {
  if (!samples_) Reopen();
  return samples_->Channels();
}

bool FrameReader::Read(int64_t first, int64_t count, std::vector<float>& out,
                       const std::function<bool()>& stopped) {
  if (!samples_) Reopen();
  first = std::clamp<int64_t>(first, 0, samples_->Frames());
  // A WAV file goes straight there; a FLAC file is read on to it, from its
  // start when it lies behind.
  if (samples_->Seek(first))
    at_ = first;
  else if (first < at_)
    Reopen();
  const size_t channels = size_t(samples_->Channels());
  count = std::clamp<int64_t>(count, 0, samples_->Frames() - first);
  std::vector<float> skip;
  // Frames before the run are read and dropped; at_ follows each piece, so after a stop the next
  // call knows where it stands.
  while (at_ < first) {
    if (stopped()) return false;
    const int64_t n = std::min(kPieceFrames, first - at_);
    skip.resize(size_t(n) * channels);
    const int64_t got = samples_->Read(skip.data(), n);
    if (got <= 0) break;
    at_ += got;
  }
  out.assign(size_t(count) * channels, 0.0f);
  int64_t done = 0;
  while (done < count) {
    if (stopped()) return false;
    const int64_t got =
        samples_->Read(out.data() + size_t(done) * channels, std::min(kPieceFrames, count - done));
    if (got <= 0) break;
    done += got;
    at_ += got;
  }
  // Cuts off the zeros that no frame replaced when the file ended early.
  out.resize(size_t(done) * channels);
  return true;
}

std::string ReadError(std::exception_ptr error) {
  // Rethrowing lets the catch clauses choose the text by type; error must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const EInOutError& e) {
    return e.Path + ": " + e.what();
  } catch (const std::exception& e) {
    return e.what();  // EBadFile names its file
  } catch (...) {
    return "the file cannot be read";
  }
}

}  // namespace sonarel
