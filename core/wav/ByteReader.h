// What the chunk walks read from: a source file, or bytes in memory, so
// that tests and the fuzzer can feed the walks bytes without a file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ByteFile.h"

namespace sonarel {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to count bytes from offset; fewer only at the end.
  int64_t ReadAt(int64_t offset, void* buffer, int64_t count) {
    if (!Holds(offset, count)) return ReadOutside(offset, buffer, count);
    std::memcpy(buffer, window_ + (offset - start_), size_t(count));
    return count;
  }
  // The count bytes from offset where the reader keeps them, valid until the
  // next read; nullptr when the source ends before them. The walks read
  // their chunk headers so: a copy per chunk would cost them half their time.
  const uint8_t* View(int64_t offset, int64_t count) {
    return Holds(offset, count) ? window_ + (offset - start_) : ViewOutside(offset, count);
  }
  virtual int64_t Size() = 0;

 protected:
  // The source's bytes from start to end are at window.
  void SetWindow(const uint8_t* window, int64_t start, int64_t end) {
    window_ = window;
    start_ = start;
    end_ = end;
  }
  int64_t WindowStart() const { return start_; }
  int64_t WindowEnd() const { return end_; }
  virtual int64_t ReadOutside(int64_t offset, void* buffer, int64_t count) = 0;
  virtual const uint8_t* ViewOutside(int64_t offset, int64_t count) = 0;

 private:
  bool Holds(int64_t offset, int64_t count) const {
    return offset >= start_ && count > 0 && count <= end_ - offset;
  }
  const uint8_t* window_ = nullptr;
  int64_t start_ = 0;
  int64_t end_ = 0;
};

// Reads the file through a window, so that a walk over a file of millions
// of empty chunks takes a system call per window, not per chunk. A window
// opens at one page where the walk lands and doubles while it reads on past
// its end, up to a size that stays in the processor's cache: a walk over
// large chunks still reads little beyond their headers.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(ByteFile& file) : file_(file) {}
  int64_t Size() override { return file_.Size(); }

 private:
  static constexpr int64_t kFirstFill = 4096;
  static constexpr int64_t kLargestFill = int64_t(128) << 10;

  static bool Windowed(int64_t offset, int64_t count) {
    return offset >= 0 && count > 0 && count <= kLargestFill;
  }
  int64_t ReadOutside(int64_t offset, void* buffer, int64_t count) override {
    if (!Windowed(offset, count)) return file_.ReadAt(offset, buffer, count);
    Fill(offset, count);
    const int64_t n = std::min(count, WindowEnd() - offset);
    std::memcpy(buffer, window_.data(), size_t(n));
    return n;
  }
  const uint8_t* ViewOutside(int64_t offset, int64_t count) override {
    if (!Windowed(offset, count)) return nullptr;
    Fill(offset, count);
    return WindowEnd() - offset >= count ? window_.data() : nullptr;
  }
  // Reads the window from offset: at least count bytes where the file has them.
  void Fill(int64_t offset, int64_t count) {
    const bool onward = offset >= WindowStart() && offset < WindowEnd() + fill_;
    fill_ = onward ? std::min(2 * fill_, kLargestFill) : kFirstFill;
    const int64_t want = std::max(fill_, count);
    if (int64_t(window_.size()) < want) window_.resize(size_t(want));
    SetWindow(nullptr, 0, 0);  // until the read has succeeded
    const int64_t got = file_.ReadAt(offset, window_.data(), want);
    SetWindow(window_.data(), offset, offset + got);
  }

  ByteFile& file_;
  std::vector<uint8_t> window_;
  int64_t fill_ = 0;
};

// Little-endian fields of a header.
inline uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t Le32u(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t Le64u(const uint8_t* p) {
  return uint64_t(Le32u(p)) | (uint64_t(Le32u(p + 4)) << 32);
}

// Where the standard chunk after the one at offset begins: a pad byte
// follows an odd body. Empty chunks take a branch, not arithmetic: along a
// run of them the next header is read before this one's size has arrived.
inline int64_t NextChunk(int64_t offset, uint32_t body) {
  if (body == 0) return offset + 8;
  return offset + 8 + int64_t(body) + (body & 1);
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
  MemoryReader(const uint8_t* data, int64_t size) : data_(data), size_(size) {
    SetWindow(data, 0, size);
  }
  int64_t Size() override { return size_; }

 private:
  int64_t ReadOutside(int64_t offset, void* buffer, int64_t count) override {
    if (offset < 0 || offset >= size_ || count <= 0) return 0;
    const int64_t n = std::min(count, size_ - offset);
    std::memcpy(buffer, data_ + offset, size_t(n));
    return n;
  }
  const uint8_t* ViewOutside(int64_t, int64_t) override { return nullptr; }

  const uint8_t* data_;
  int64_t size_;
};

}  // namespace sonarel
