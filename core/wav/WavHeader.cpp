#include "WavHeader.h"

#include <cstring>

namespace sonarel {

static int32_t Le32(const uint8_t* p) { return static_cast<int32_t>(Le32u(p)); }

bool IsStereo16(const uint8_t (&header)[HeaderBytes]) {
  return Le16(header + 22) == 2 && Le16(header + 34) == 16;
}

// The identifier is taken up to its first zero byte and upper-cased; as
// "DATA" holds no zero byte, that is all four bytes compared without case.
static bool IsDataId(const uint8_t* id) {
  static const char kData[4] = {'D', 'A', 'T', 'A'};
  for (int k = 0; k < 4; ++k) {
    const uint8_t c = (id[k] >= 'a' && id[k] <= 'z') ? uint8_t(id[k] - 32) : id[k];
    if (c != kData[k]) return false;
  }
  return true;
}

// oddBody tells whether the walk met a chunk of odd size.
static std::optional<int64_t> WalkChunks(ByteReader& source, int64_t fileSize, int64_t offset,
                                         bool skipPadByte, bool& oddBody) {
  int32_t sizes = 0;  // those met, or-ed together
  std::optional<int64_t> start;
  for (;;) {
    if (offset < 0 || fileSize - offset < 8) break;
    const uint8_t* const chunk = source.View(offset, 8);
    if (!chunk) break;
    if (IsDataId(chunk)) {
      start = offset + 8;
      break;
    }
    const int32_t body = Le32(chunk + 4);
    if (body == 0) {  // a branch, as in NextChunk
      offset += 8;
      continue;
    }
    sizes |= body;
    const int64_t next = offset + 8 + body + (skipPadByte && (body & 1) ? 1 : 0);
    if (next <= offset) break;
    offset = next;
  }
  oddBody = sizes & 1;
  return start;
}

std::optional<int64_t> FindDataStart(ByteReader& source, int32_t formatSize) {
  const int64_t fileSize = source.Size();
  const int64_t first = int64_t(formatSize) + 20;
  bool oddBody = false;
  if (auto start = WalkChunks(source, fileSize, first, false, oddBody)) return start;
  // Until the first odd size the two walks take the same path.
  if (!oddBody) return std::nullopt;
  return WalkChunks(source, fileSize, first, true, oddBody);
}

// The standard walk; anyFormat takes the first "fmt " chunk whatever it says.
static std::optional<int64_t> StandardWalk(ByteReader& source, bool anyFormat) {
  const int64_t fileSize = source.Size();
  if (!IsRiffWave(source)) return std::nullopt;
  bool stereo16 = false;
  for (int64_t offset = 12; fileSize - offset >= 8;) {
    const uint8_t* const chunk = source.View(offset, 8);
    if (!chunk) return std::nullopt;
    const uint32_t body = Le32u(chunk + 4);
    if (!stereo16 && std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t format[16];
      if (body < 16 || source.ReadAt(offset + 8, format, 16) < 16) return std::nullopt;
      if (!anyFormat && (Le16(format + 2) != 2 || Le16(format + 14) != 16)) return std::nullopt;
      stereo16 = true;
    } else if (stereo16 && IsDataId(chunk)) {
      return offset + 8;
    }
    offset = NextChunk(offset, body);
  }
  return std::nullopt;
}

std::optional<int64_t> FindStandardDataStart(ByteReader& source) {
  return StandardWalk(source, false);
}

std::optional<int64_t> FindDataAfterFormat(ByteReader& source) {
  return StandardWalk(source, true);
}

std::optional<uint64_t> Ds64DataSize(ByteReader& source) {
  // "RF64" size "WAVE" "ds64" size, then the RIFF size and the data size,
  // each 64 bits.
  uint8_t head[36];
  if (source.ReadAt(0, head, sizeof head) < int64_t(sizeof head)) return std::nullopt;
  const bool rf64 = std::memcmp(head, "RF64", 4) == 0 || std::memcmp(head, "BW64", 4) == 0;
  if (!rf64 || std::memcmp(head + 8, "WAVE", 4) != 0 || std::memcmp(head + 12, "ds64", 4) != 0 ||
      Le32u(head + 16) < 16)
    return std::nullopt;
  return Le64u(head + 28);
}

// Whether a chunk's header could begin at `at`: four printable characters
// and a size that fits in the file.
static bool LooksLikeChunk(ByteReader& source, int64_t at, int64_t fileSize) {
  if (at < 0 || fileSize - at < 8) return false;
  const uint8_t* const chunk = source.View(at, 8);
  if (!chunk) return false;
  for (int k = 0; k < 4; ++k)
    if (chunk[k] < 0x20 || chunk[k] > 0x7E) return false;
  return int64_t(Le32u(chunk + 4)) <= fileSize - at - 8;
}

// A writer that let a RIFF file grow past 4 GiB leaves its data size
// wrapped around, the real size less a multiple of 4 GiB: the samples end
// at the furthest such size that reaches the file's end or a chunk after
// them, else where the size says.
static int64_t UnwrappedEnd(ByteReader& source, int64_t dataStart, int64_t declaredEnd) {
  constexpr int64_t kWrap = int64_t(1) << 32;
  const int64_t fileSize = source.Size();
  for (int64_t k = (fileSize - declaredEnd) / kWrap; k >= 1; --k) {
    const int64_t end = declaredEnd + k * kWrap;
    const int64_t next = end + ((end - dataStart) & 1);  // past the pad byte
    if (end == fileSize || next == fileSize || LooksLikeChunk(source, next, fileSize)) return end;
  }
  return declaredEnd;
}

int64_t SampleEnd(ByteReader& source, int64_t dataStart) {
  const int64_t fileSize = source.Size();
  uint8_t size[4];
  if (dataStart < 4 || source.ReadAt(dataStart - 4, size, 4) < 4) return kToEndOfFile;
  uint64_t declared = Le32u(size);
  bool wide = false;  // a 64-bit size, which cannot have wrapped
  // Without this, the tags after an RF64 file's samples would be filtered as samples.
  if (declared == 0xFFFFFFFFu)
    if (const std::optional<uint64_t> ds64 = Ds64DataSize(source)) {
      declared = *ds64;
      wide = true;
    }
  if (declared == 0 || declared > uint64_t(fileSize - dataStart)) return kToEndOfFile;
  const int64_t end = dataStart + int64_t(declared);
  return wide ? end : UnwrappedEnd(source, dataStart, end);
}

SampleSpan LocateSamples(ByteReader& source) {
  uint8_t header[HeaderBytes] = {};
  const bool stereo16 = source.ReadAt(0, header, HeaderBytes) == HeaderBytes && IsStereo16(header);
  std::optional<int64_t> dataStart;
  if (stereo16) dataStart = FindDataStart(source, Le32(header + 16));
  // Files from field recorders and editors put other chunks before "fmt ".
  if (!dataStart) dataStart = FindStandardDataStart(source);
  if (!dataStart) return {stereo16 ? kNoDataChunkMessage : kNotStereo16Message};
  return {nullptr, *dataStart, SampleEnd(source, *dataStart)};
}

}  // namespace sonarel
