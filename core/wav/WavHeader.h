// Where the samples of a source lie: the format check at fixed offsets and
// the chunk walks of the program's own rules, the standard RIFF walk for
// files those rules refuse, and the end of the samples. Everything reads
// through a ByteReader.
#pragma once

#include <cstdint>
#include <optional>

#include "ByteReader.h"

namespace sonarel {

inline constexpr const char* kNotStereo16Message =
    "This program works only with 16 bit stereo samples!";
inline constexpr const char* kNoDataChunkMessage = "This file has no data chunk!";

constexpr int32_t HeaderBytes = 36;

// The samples run to the end of the file.
constexpr int64_t kToEndOfFile = INT64_MAX;

bool IsStereo16(const uint8_t (&header)[HeaderBytes]);

// Where the sample data begins: 8 bytes past the header of the first chunk
// named "data" in any case, walking from 20 + formatSize. A walk that would
// not move forward or runs off the end finds nothing. When the plain walk
// finds nothing, one that skips the pad byte after odd-sized bodies is tried.
std::optional<int64_t> FindDataStart(ByteReader& source, int32_t formatSize);

// The walk of standard RIFF (RIFF, RF64 or BW64 with WAVE): from offset 12,
// sizes unsigned, a pad byte after odd bodies. The first "fmt " chunk must
// say 2 channels of 16 bits; the first chunk after it named "data" in any
// case gives the data start.
std::optional<int64_t> FindStandardDataStart(ByteReader& source);

// The same walk for a file of any sample format: the first chunk named
// "data" in any case after the first "fmt " chunk gives the data start.
std::optional<int64_t> FindDataAfterFormat(ByteReader& source);

// The data size an RF64 or BW64 file keeps in its ds64 chunk (the first
// chunk after "WAVE"), for a data chunk that declares 0xFFFFFFFF.
std::optional<uint64_t> Ds64DataSize(ByteReader& source);

// Where the samples end: the data chunk's declared size (unsigned) when it
// is not 0 and fits in the file; otherwise they run to the end of the file
// (stream writers, cut files). In RF64 and BW64 a declared 0xFFFFFFFF
// stands for the ds64 chunk's data size, under the same rule. Past 4 GiB a
// 32-bit size that wrapped around ends where it reaches the file's end or a
// chunk after the samples. The bytes after them are copied as they are.
int64_t SampleEnd(ByteReader& source, int64_t dataStart);

struct SampleSpan {
  const char* rejection = nullptr;  // set when the file is not processed
  int64_t dataStart = 0;
  int64_t sampleEnd = kToEndOfFile;
};

// The fixed-offset check and its walks; when they refuse the file, the
// standard walk; when that finds nothing too, their rejection stands.
SampleSpan LocateSamples(ByteReader& source);

}  // namespace sonarel
