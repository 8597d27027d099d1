// What the repair view reads from its two files, off the GUI thread: the
// whole file's lowest and highest sample per stretch of frames (the
// overview is drawn from these, never from the samples), and runs of frames
// around one repair (the zoom and the second that is played).
#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ByteFile.h"
#include "FileSamples.h"

namespace sonarel {

struct WaveSummary {
  int channels = 0;
  uint32_t rate = 0;
  int64_t frames = 0;
  int buckets = 0;  // at most the frames: one bucket holds at least one frame
  // Channel c's bucket b at c * buckets + b, at full scale 1.0.
  std::vector<float> low, high;

  // The bucket that holds the frame.
  int BucketOf(int64_t frame) const {
    return frames > 0 ? int(std::clamp<int64_t>(frame, 0, frames - 1) * buckets / frames) : 0;
  }
};

// Reads every frame once. progress is called with the share read so far
// (0 to 1) every so often; when it returns false the reading stops and the
// answer is empty. Raises what FileSamples raises.
std::optional<WaveSummary> Summarize(const std::string& path, int buckets,
                                     const std::function<bool(double)>& progress);

// Runs of frames from one file, in any order; a run after the last one
// read goes on from there, one before it reads the file again from its
// start (FileSamples reads forwards only).
class FrameReader {
 public:
  explicit FrameReader(std::string path) : path_(std::move(path)) {}

  // count frames from first, interleaved, into out: fewer at the end of the
  // file. stopped is asked between pieces; when it answers true, Read
  // returns false. Raises what FileSamples raises.
  bool Read(int64_t first, int64_t count, std::vector<float>& out,
            const std::function<bool()>& stopped);
  int Channels();

 private:
  void Reopen();
  std::string path_;
  ByteFile file_;
  std::unique_ptr<FileSamples> samples_;
  int64_t at_ = 0;
};

// "path: what is wrong" for what the readers raise.
std::string ReadError(std::exception_ptr error);

}  // namespace sonarel
