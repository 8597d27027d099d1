// The chunk that certifies a WAV file's samples: "MD5 " with the 16-byte
// MD5 of the data chunk's body, as archive tools write it. A target whose
// samples were repaired gets it recomputed, so that it stays true.
#pragma once

#include <cstdint>
#include <optional>

#include "ByteFile.h"
#include "ByteReader.h"

namespace sonarel {

// Where the 16 bytes of the first "MD5 " chunk lie, by the standard RIFF
// walk over the whole file (the data chunk skipped from dataStart to
// sampleEnd, so its declared size may be RF64's 0xFFFFFFFF), or nothing.
std::optional<int64_t> FindMd5Digest(ByteReader& source, int64_t dataStart, int64_t sampleEnd);

// Reads the target's samples [dataStart, sampleEnd) back and writes their
// MD5 at digestAt; the file's position is left at its end.
void RewriteMd5Digest(ByteFile& target, int64_t digestAt, int64_t dataStart, int64_t sampleEnd);

}  // namespace sonarel
