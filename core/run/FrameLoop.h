// The loop for WAV files of any sample format the runs take, beside the
// 16-bit stereo block loop: the samples read in blocks of whole frames,
// decoded to floats, repaired by Declick when it is on, the samples that
// changed encoded again and the block written (an I/O thread reads ahead
// and writes behind, FileStreamer); then the bytes after the samples copied
// as they are. Memory stays the same for any length.
#pragma once

#include <cstdint>

#include "ByteFile.h"
#include "RepairSettings.h"
#include "RunState.h"
#include "SampleCodec.h"
#include "WavHooks.h"

namespace sonarel {

struct FrameFormat {
  SampleLayout layout;
  int channels = 2;
  double sampleRate = 44100;
};

// The frames the loop moves at once: about 1 MiB of them, so that the
// window's pause after each block costs little beside the work.
constexpr int64_t FrameBlockFrames(int64_t frameBytes) {
  return frameBytes >= (int64_t(1) << 20) ? 1 : (int64_t(1) << 20) / frameBytes;
}

// The samples [dataStart, sampleEnd) of the source into the target, which
// stands at dataStart; a partial frame at their end is copied as it is.
// A finished file then gets the bytes after sampleEnd. Stop (the run's
// StopRequested) ends the file after the block in progress is written.
WavOutcome RunFrameLoop(RunState& run, ByteFile& source, ByteFile& target, int64_t dataStart,
                        int64_t sampleEnd, const FrameFormat& format,
                        const RepairSettings& settings, WavHooks& hooks);

// The first frame of the samples that holds a sample that is not finite,
// or -1: read through before the target is made.
int64_t FirstNonFiniteFrame(ByteFile& source, int64_t dataStart, int64_t sampleEnd,
                            const FrameFormat& format);

}  // namespace sonarel
