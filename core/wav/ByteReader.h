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
