// Declick: finds clicks in music of 1 to 8 channels at any sample rate and
// repairs them, streaming through a file on several threads.
//
// The data is cut into segments (kDeclickSegmentFrames frames at 44.1 kHz,
// as many milliseconds at other rates: DeclickScaleFor) counted from its
// first frame; each segment is analysed with its context on either side
// (fewer at the ends of the data) and nothing else, so the output is a pure
// function of the samples, the format and the strength: the same bytes for
// any number of threads and any sizes of Take, and nothing carries from one
// file to the next.
//
// What happens in each segment: DeclickExcerpt.h.
#pragma once

#include <cstdint>
#include <functional>

#include "DeclickTuning.h"
#include "SegmentStream.h"
#include "Simd.h"

namespace sonarel {

struct DeclickCounts {
  int64_t clicks = 0;   // repaired clicks that start in the frames taken
  int64_t samples = 0;  // samples whose value changed
};

// What Declick needs to know of the source's samples.
struct DeclickFormat {
  int channels = 2;  // 1 to 8
  double sampleRate = 44100;
  // The source's quantisation step in 16-bit steps: 1 for 16-bit, 1.0f/256
  // for 24-bit, 1.0f/65536 for 32-bit, 256 for 8-bit, 0 for float.
  float step = 1;
};

// The memory a stream holds: its ring of frames ahead of Take, and each
// analysis thread's excerpt and workspace; the threads are as many as asked
// for, fewer when their workspaces would not fit in kDeclickThreadBytes.
struct DeclickSizes {
  int64_t ringFrames = 0;
  int64_t ringBytes = 0;
  int64_t threadBytes = 0;  // per analysis thread
  int threads = 0;
  int64_t TotalBytes() const { return ringBytes + threadBytes * threads; }
};
constexpr int64_t kDeclickRingBytes = int64_t(8) << 20;
constexpr int64_t kDeclickThreadBytes = int64_t(48) << 20;
// threads: 0 for one per processor.
DeclickSizes DeclickSizesFor(const DeclickFormat& format, int threads);

// Take (SegmentStream.h) writes only the samples that change: `frames`
// must hold the frames as the reader delivers them (the source's samples),
// and every other float is left bit for bit.
class DeclickStream : public SegmentStream {
 public:
  // Reads the data's interleaved 16-bit stereo frames: frame index from the
  // start of the data, destination, count -> frames read (fewer than asked
  // only at the end of the data). It may throw; the exception comes back out
  // of Take.
  using Reader = std::function<int64_t(int64_t firstFrame, int16_t* frames, int64_t count)>;

  // Starts reading and analysing ahead of Take at once, on `threads`
  // analysis threads (0: one per processor; fewer where DeclickSizesFor
  // says so) and one reading thread. The strength is clamped to
  // [kDeclickMinStrength, kDeclickMaxStrength]. The read-ahead is bounded
  // (kDeclickRingBytes), whatever the length of the data. simd: the vector
  // path the analysis runs on, one the processor has; every path gives the
  // same bytes. sampleRate: the frames' rate in Hz.
  DeclickStream(int strength, int threads, int64_t totalFrames, Reader read,
                SimdPath simd = DetectedSimdPath(), double sampleRate = 44100);

  // Reads interleaved frames of any format as floats in 16-bit steps (see
  // SampleCodec.h), as FloatReader says. Throws std::invalid_argument for
  // fewer than 1 or more than 8 channels.
  DeclickStream(const DeclickFormat& format, int strength, int threads, int64_t totalFrames,
                FloatReader read, SimdPath simd = DetectedSimdPath());

  // Clicks and changed samples in the frames taken so far.
  DeclickCounts Counts() const;
};

}  // namespace sonarel
