// Decrackle streamed through a file on several threads, as Declick is: the
// data is cut into segments counted from its first frame, each analysed
// with its context on either side and nothing else (Decrackle.h), so the
// output is a pure function of the samples, the format and the strength,
// the same bytes for any number of threads and any sizes of Take.
//
// Unlike Declick's, its Take writes every sample of the frames taken, the
// reader's value or its repair: the reader may itself be a stage before
// this one (Declick's stream), whose output only this stream has seen.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Decrackle.h"
#include "DeclickStream.h"
#include "Simd.h"

namespace sonarel {

struct DecrackleCounts {
  int64_t events = 0;   // repaired events that start in the frames taken
  int64_t samples = 0;  // samples whose value changed
};

class DecrackleStream {
 public:
  // Reads interleaved frames as floats in 16-bit steps, frames in
  // ascending contiguous order from 0: first frame, destination, count ->
  // frames read (fewer only at the end). It may throw; the exception comes
  // back out of Take. Throws std::invalid_argument for fewer than 1 or more
  // than 8 channels. threads: 0 for one per processor. The strength is
  // clamped to [kDecrackleMinStrength, kDecrackleMaxStrength].
  using FloatReader = DeclickStream::FloatReader;
  DecrackleStream(const DeclickFormat& format, int strength, int threads, int64_t totalFrames,
                  FloatReader read, SimdPath simd = DetectedSimdPath());
  ~DecrackleStream();
  DecrackleStream(const DecrackleStream&) = delete;
  DecrackleStream& operator=(const DecrackleStream&) = delete;

  // Writes `count` frames from `firstFrame`, every sample: the reader's
  // value or its repair. Calls come in ascending, contiguous order from
  // frame 0; each blocks until its frames are ready. Throws what the reader
  // or an analysis thread threw, and std::logic_error for frames out of
  // order or past the end. The 16-bit form is for 16-bit sources, whose
  // floats are whole numbers.
  void Take(int64_t firstFrame, float* frames, int64_t count);
  void Take(int64_t firstFrame, int16_t* frames, int64_t count);

  // Events and changed samples in the frames taken so far.
  DecrackleCounts Counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  template <typename Sample>
  void TakeInto(int64_t firstFrame, Sample* frames, int64_t count);
};

}  // namespace sonarel
