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

#include "Decrackle.h"
#include "DeclickStream.h"
#include "SegmentStream.h"
#include "Simd.h"

namespace sonarel {

struct DecrackleCounts {
  int64_t events = 0;   // repaired events that start in the frames taken
  int64_t samples = 0;  // samples whose value changed
};

// Take (SegmentStream.h) writes every sample of the frames taken.
class DecrackleStream : public SegmentStream {
 public:
  // Reads interleaved frames as floats in 16-bit steps, as FloatReader
  // says. Throws std::invalid_argument for fewer than 1 or more than 8
  // channels. threads: 0 for one per processor. The strength is clamped to
  // [kDecrackleMinStrength, kDecrackleMaxStrength].
  DecrackleStream(const DeclickFormat& format, int strength, int threads, int64_t totalFrames,
                  FloatReader read, SimdPath simd = DetectedSimdPath());

  // Events and changed samples in the frames taken so far.
  DecrackleCounts Counts() const;
};

}  // namespace sonarel
