// What Declick's and Decrackle's passes of the block loop share: one
// stream over a file's whole 16-bit stereo frames, which it reads through
// the file the run opened (its reads name their offset, so they go beside
// the block loop's) and which the blocks take in order.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "ByteFile.h"
#include "SegmentStream.h"

namespace sonarel {

inline constexpr const char* kSourceShrankMessage = "The file became shorter while it was read";
inline constexpr const char* kSourceGrewMessage = "The file became longer while it was read";

// The source was cut, or grew (a copy still arriving), while it was read: an
// I/O error of its own kind, since what was written of its target would
// pass for a whole one.
class ESourceChanged : public EInOutError {
 public:
  ESourceChanged(const char* message, std::string path)
      : EInOutError(EIO, message, std::move(path)) {}
};

class ESourceShrank : public ESourceChanged {
 public:
  explicit ESourceShrank(std::string path)
      : ESourceChanged(kSourceShrankMessage, std::move(path)) {}
};

class ESourceGrew : public ESourceChanged {
 public:
  explicit ESourceGrew(std::string path) : ESourceChanged(kSourceGrewMessage, std::move(path)) {}
};

class StreamPass {
 public:
  StreamPass(const StreamPass&) = delete;
  StreamPass& operator=(const StreamPass&) = delete;

  // The next pass is over the block that starts this many bytes into the samples.
  void AtBlock(int64_t sampleOffset) { blockFrame_ = sampleOffset / 4; }

 protected:
  // The samples are sampleBytes bytes from dataStart of source, which must
  // stay open while the pass lives; a partial frame at their end is left
  // as it is.
  StreamPass(ByteFile& source, int64_t dataStart, int64_t sampleBytes);
  ~StreamPass() = default;

  // The stream's reads: `count` frames from `first`. Throws EInOutError
  // when the file became shorter than when it was opened.
  void ReadFrames(int64_t first, int16_t* to, int64_t count) const;
  // Takes the frames of the blocks before this one whose pass did not run
  // (their worker could not start) and throws them away, since the stream
  // delivers the frames in order; returns how many of this block's frames
  // the stream has. Then the pass takes them and calls Took.
  int64_t SkipToBlock(SegmentStream& stream, int32_t byteCount);
  void Took(const SegmentStream& stream, int64_t frames);
  int64_t Taken() const { return taken_; }
  // What the stream repaired in the blocks whose pass ran.
  template <typename Counts>
  Counts RanAs() const {
    return {ran_.repairs, ran_.samples};
  }

  int64_t frames_;
  std::vector<int16_t> scratch_;

 private:
  ByteFile& source_;
  int64_t dataStart_;
  int64_t blockFrame_ = 0;
  int64_t taken_ = 0;
  SegmentCounts skipped_;  // repairs in blocks whose pass did not run
  SegmentCounts ran_;
};

}  // namespace sonarel
