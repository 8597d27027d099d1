// A WAV or FLAC file's samples as floats at the source's full scale 1.0,
// frame by frame: what the repair view draws and plays, and what the
// removed-samples file is made of. Any WAV format the runs take and any
// FLAC file libFLAC decodes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ByteFile.h"
#include "FlacFile.h"
#include "SampleCodec.h"

namespace sonarel {

class FileSamples {
 public:
  // The file stays open by the caller. Raises EBadFile when it holds no
  // samples this can read.
  explicit FileSamples(ByteFile& file);
  ~FileSamples();

  int Channels() const { return channels_; }
  uint32_t SampleRate() const { return rate_; }
  int64_t Frames() const { return frames_; }
  // "16-bit, 2 channels, 44100 Hz", "24-bit FLAC, 2 channels, 96000 Hz".
  const std::string& Description() const { return description_; }

  // The next frames, interleaved; fewer only at the end.
  int64_t Read(float* out, int64_t frames);
  // Moves to a frame at once where the container allows it (WAV); false
  // where only reading on gets there (FLAC).
  bool Seek(int64_t frame);

 private:
  ByteFile& file_;
  int channels_ = 0;
  uint32_t rate_ = 0;
  int64_t frames_ = 0, at_ = 0;
  std::string description_;
  // WAV
  SampleLayout layout_;
  int64_t dataStart_ = 0;
  std::vector<uint8_t> raw_;
  std::vector<float> steps_;
  // FLAC
  std::unique_ptr<FlacReader> flac_;
  std::vector<int32_t> wide_;
  float flacScale_ = 1;
};

// The header of WriteRemovedSamples's file: the 44 bytes of a plain WAV
// file, or for more than 4 GiB of samples an RF64 one whose ds64 chunk
// holds the sizes.
std::vector<uint8_t> RemovedSamplesHeader(int channels, uint32_t rate, int64_t frames);

// Source minus target, as a 32-bit float WAV (RF64 beyond 4 GiB) of the
// source's rate and channels at its full scale 1.0 (every difference of a
// source of up to 24 bits is exact), written to out from its start. Both files hold the same
// format, as a target does its source's.
void WriteRemovedSamples(ByteFile& source, ByteFile& target, ByteFile& out);

}  // namespace sonarel
