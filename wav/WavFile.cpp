#include "wav/WavFile.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "platform/ByteFile.h"

namespace sonarel {

static uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
static int32_t Le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                              (uint32_t(p[3]) << 24));
}

bool IsStereo16(const uint8_t (&header)[HeaderBytes]) {
  return Le16(header + 22) == 2 && Le16(header + 34) == 16;
}

static bool IsDataId(const uint8_t* id) {
  static const char kData[4] = {'D', 'A', 'T', 'A'};
  for (int k = 0; k < 4; ++k) {
    // The identifier ends at its first zero byte.
    if (id[k] == 0) return false;
    const uint8_t c = (id[k] >= 'a' && id[k] <= 'z') ? uint8_t(id[k] - 32) : id[k];
    if (c != kData[k]) return false;
  }
  return true;
}

static std::optional<int64_t> WalkChunks(ByteFile& source, int64_t fileSize, int64_t offset,
                                         bool skipPadByte) {
  uint8_t chunk[8];
  for (;;) {
    if (offset < 0 || fileSize - offset < 8) return std::nullopt;
    source.Seek(offset);
    if (source.Read(chunk, 8) < 8) return std::nullopt;
    if (IsDataId(chunk)) return offset + 8;
    const int32_t body = Le32(chunk + 4);
    const int64_t next = offset + 8 + body + (skipPadByte && (body & 1) ? 1 : 0);
    if (next <= offset) return std::nullopt;
    offset = next;
  }
}

std::optional<int64_t> FindDataStart(ByteFile& source, int64_t fileSize, int32_t formatSize) {
  const int64_t first = int64_t(formatSize) + 20;
  if (auto start = WalkChunks(source, fileSize, first, false)) return start;
  return WalkChunks(source, fileSize, first, true);
}

std::string TargetPathFor(const std::string& sourcePath, const std::string& directory) {
  const auto slash = sourcePath.rfind('/');
  const auto dot = sourcePath.rfind('.');
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string ext = hasExt ? sourcePath.substr(dot) : std::string();
  const std::string stem = sourcePath.substr(0, sourcePath.size() - ext.size());
  const std::string name = stem.substr(slash == std::string::npos ? 0 : slash + 1) + "I" + ext;
  std::string dir = directory;
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

static bool SameFile(const ByteFile& source, const std::string& targetPath) {
  struct stat s {}, t {};
  return ::fstat(source.Descriptor(), &s) == 0 && ::stat(targetPath.c_str(), &t) == 0 &&
         s.st_dev == t.st_dev && s.st_ino == t.st_ino;
}

namespace {

// Files are read and written in large page-aligned pieces: small reads and
// writes of a block each cost about twice as much. Every block still goes
// through NextBlock and CurrentBlock as the loop below shows.
constexpr int64_t kIoPiece = int64_t(1) << 20;
alignas(4096) char gReadBuffer[kIoPiece];
alignas(4096) char gWriteBuffer[kIoPiece];

class ReadAhead {
 public:
  explicit ReadAhead(ByteFile& file) : file_(file) {}
  // Reads from the file's start, as after Seek(0).
  int64_t Read(void* to, int64_t count) {
    auto* out = static_cast<char*>(to);
    int64_t done = 0;
    while (done < count) {
      if (at_ == filled_) {
        if (eof_) break;
        filled_ = file_.Read(gReadBuffer, kIoPiece);
        at_ = 0;
        eof_ = filled_ < kIoPiece;
        if (filled_ == 0) break;
      }
      const int64_t n = std::min(count - done, filled_ - at_);
      std::memcpy(out + done, gReadBuffer + at_, size_t(n));
      at_ += n;
      done += n;
    }
    return done;
  }

 private:
  ByteFile& file_;
  int64_t filled_ = 0, at_ = 0;
  bool eof_ = false;
};

class WriteBehind {
 public:
  explicit WriteBehind(ByteFile& file) : file_(file) {}
  void Write(const void* from, int64_t count) {
    const auto* in = static_cast<const char*>(from);
    while (count > 0) {
      const int64_t n = std::min(count, kIoPiece - pending_);
      std::memcpy(gWriteBuffer + pending_, in, size_t(n));
      pending_ += n;
      in += n;
      count -= n;
      if (pending_ == kIoPiece) Flush();
    }
  }
  void Flush() {
    const int64_t n = pending_;
    pending_ = 0;
    file_.Write(gWriteBuffer, n);
  }

 private:
  ByteFile& file_;
  int64_t pending_ = 0;
};

}  // namespace

WavOutcome ProcessWavFile(const std::string& sourcePath, const std::string& targetPath,
                          int32_t levelThreshold, int32_t smartThreshold, bool levelOn,
                          bool smartOn, WavHooks& hooks) {
  LevelThreshold = levelThreshold;
  SmartThreshold = smartThreshold;

  ByteFile source;
  source.OpenExisting(sourcePath);
  source.Seek(0);
  uint8_t header[HeaderBytes] = {};
  if (source.Read(header, HeaderBytes) < HeaderBytes || !IsStereo16(header)) {
    source.Close();
    hooks.Reject(kNotStereo16Message);
    return WavOutcome::Rejected;
  }
  const int64_t sourceSize = source.Size();
  const std::optional<int64_t> dataStart = FindDataStart(source, sourceSize, Le32(header + 16));
  if (!dataStart) {
    source.Close();
    hooks.Reject(kNoDataChunkMessage);
    return WavOutcome::Rejected;
  }
  // Replacing the target would empty the source before it is read.
  if (SameFile(source, targetPath)) {
    source.Close();
    hooks.Reject(kTargetIsSourceMessage);
    return WavOutcome::Rejected;
  }

  source.Seek(0);
  ByteFile target;
  target.CreateOrReplace(targetPath);
  BlockIndex = 0;
  hooks.ProgressMax(sourceSize);

  ReadAhead in(source);
  WriteBehind out(target);
  try {
    auto* current = reinterpret_cast<char*>(CurrentBlock.data());
    auto* next = reinterpret_cast<char*>(NextBlock.data());
    for (int64_t left = *dataStart; left > 0;) {
      const int64_t piece = std::min(left, HeaderPieceBytes);
      const int64_t got = in.Read(current, piece);
      out.Write(current, got);
      if (got < piece) break;
      left -= piece;
    }

    int32_t n = static_cast<int32_t>(in.Read(current, BlockBytes));
    for (;;) {
      const int32_t m = static_cast<int32_t>(in.Read(next, BlockBytes));
      if (smartOn) hooks.ApplyFilter(fkSmart, n);
      hooks.Pause();
      if (levelOn) hooks.ApplyFilter(fkLevel, n);
      out.Write(current, n);
      std::memcpy(current, next, static_cast<size_t>(m));
      hooks.ProgressPosition(int64_t(BlockIndex) * BlockBytes);
      ++BlockIndex;
      if (StopRequested.load(std::memory_order_relaxed)) {
        out.Flush();
        source.Close();
        target.Close();
        return WavOutcome::Stopped;
      }
      if (m == 0) break;
      n = m;
    }
    out.Flush();
  } catch (const EInOutError&) {
    // Keep every block finished before the error; a second error changes nothing.
    try {
      out.Flush();
    } catch (const EInOutError&) {
    }
    throw;
  }
  source.Close();
  target.Close();
  hooks.ProgressPosition(0);
  return WavOutcome::Finished;
}

}  // namespace sonarel
