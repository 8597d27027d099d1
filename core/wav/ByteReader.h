// What the chunk walks read from: a source file, or bytes in memory, so
// that tests and the fuzzer can feed the walks bytes without a file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ByteFile.h"

namespace sonarel {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to count bytes from offset; fewer only at the end.
  virtual int64_t ReadAt(int64_t offset, void* buffer, int64_t count) = 0;
  virtual int64_t Size() = 0;
};

class FileReader final : public ByteReader {
 public:
  explicit FileReader(ByteFile& file) : file_(file) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    return file_.ReadAt(offset, buffer, count);
  }
  int64_t Size() override { return file_.Size(); }

 private:
  ByteFile& file_;
};

// Little-endian fields of a header.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32u(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Le64u(const uint8_t* p) {
  return uint64_t(Le32u(p)) | (uint64_t(Le32u(p + 4)) << 32);
}

// Whether the source begins as standard RIFF does: "RIFF", "RF64" or "BW64",
// a size, "WAVE"; its chunks then start at offset 12.
inline bool IsRiffWave(ByteReader& source) {
  uint8_t head[12];
  if (source.Size() < 12 || source.ReadAt(0, head, 12) < 12) return false;
  const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                    std::memcmp(head, "BW64", 4) == 0;
  return riff && std::memcmp(head + 8, "WAVE", 4) == 0;
}

class MemoryReader final : public ByteReader {
 public:
  MemoryReader(const uint8_t* data, int64_t size) : data_(data), size_(size) {}
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) override {
    if (offset < 0 || offset >= size_ || count <= 0) return 0;
    const int64_t n = std::min(count, size_ - offset);
    std::memcpy(buffer, data_ + offset, size_t(n));
    return n;
  }
  int64_t Size() override { return size_; }

 private:
  const uint8_t* data_;
  int64_t size_;
};

}  // namespace sonarel
