// What a WAV file's format chunk says the samples are: for the messages
// that tell a user what a refused file is, and for the runs that take more
// than 16-bit stereo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ByteReader.h"

namespace sonarel {

enum class SampleEncoding { UnsignedInt, SignedInt, Float, Other };

struct WavFormat {
  uint16_t formatTag = 0;  // WAVE_FORMAT_EXTENSIBLE gives way to its sub-format's tag
  bool extensible = false;
  SampleEncoding encoding = SampleEncoding::Other;
  uint16_t channels = 0;
  uint32_t sampleRate = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;  // the container size of one sample
  uint16_t validBits = 0;      // of those, how many carry the signal
  uint32_t channelMask = 0;
};

// The first "fmt " chunk of a RIFF, RF64 or BW64 WAVE file, by the standard
// walk (sizes unsigned, a pad byte after odd bodies); nothing when the file
// is not one or has no usable format chunk.
std::optional<WavFormat> ReadWavFormat(ByteReader& source);

// "24-bit, 2 channels, 96000 Hz", "32-bit float, 1 channel, 48000 Hz",
// "8-bit, 6 channels, 22050 Hz", or for a tag it does not know
// "format 0x0055, 2 channels, 44100 Hz".
std::string DescribeFormat(const WavFormat& format);

}  // namespace sonarel
