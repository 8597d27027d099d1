#include "wav/WavFile.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>

#include "platform/ByteFile.h"

namespace sonarel {

static uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
static uint32_t Le32u(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
static int32_t Le32(const uint8_t* p) { return static_cast<int32_t>(Le32u(p)); }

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

std::optional<int64_t> FindStandardDataStart(ByteFile& source, int64_t fileSize) {
  uint8_t head[12];
  if (fileSize < 12 || source.ReadAt(0, head, 12) < 12) return std::nullopt;
  const bool riff = std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0 ||
                    std::memcmp(head, "BW64", 4) == 0;
  if (!riff || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
  bool stereo16 = false;
  uint8_t chunk[8];
  for (int64_t offset = 12; fileSize - offset >= 8; ) {
    if (source.ReadAt(offset, chunk, 8) < 8) return std::nullopt;
    const uint32_t body = Le32u(chunk + 4);
    if (!stereo16 && std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t format[16];
      if (body < 16 || source.ReadAt(offset + 8, format, 16) < 16) return std::nullopt;
      if (Le16(format + 2) != 2 || Le16(format + 14) != 16) return std::nullopt;
      stereo16 = true;
    } else if (stereo16 && IsDataId(chunk)) {
      return offset + 8;
    }
    offset += 8 + int64_t(body) + (body & 1);
  }
  return std::nullopt;
}

int64_t SampleEnd(ByteFile& source, int64_t fileSize, int64_t dataStart) {
  uint8_t size[4];
  if (dataStart < 4 || source.ReadAt(dataStart - 4, size, 4) < 4) return kToEndOfFile;
  const uint32_t declared = Le32u(size);
  if (declared == 0 || int64_t(declared) > fileSize - dataStart) return kToEndOfFile;
  return dataStart + declared;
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

// A new target is as private as its source, and always the owner's to read
// and write; never executable. open() takes the umask off.
static unsigned TargetMode(const ByteFile& source) {
  struct stat st {};
  const unsigned sourceMode = ::fstat(source.Descriptor(), &st) == 0 ? unsigned(st.st_mode) : 0644u;
  return (sourceMode & 0666u) | 0600u;
}

// The path with its directory part made absolute and free of links, "."
// and "..": what names a file that does not exist (yet).
static std::string ResolvedPath(const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(dir, error);
  if (error) resolved = std::filesystem::absolute(dir, error).lexically_normal();
  return (resolved / name).string();
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return ResolvedPath(a) == ResolvedPath(b);
}

namespace {

// The block loop keeps the sample data in one large window over the source
// and filters each full block where it lies: reads and writes then go in
// large page-aligned pieces (small ones cost about twice as much), and no
// block is copied on its way. What a pass sees is still exactly what it would
// see in CurrentBlock: CurrentBlock's slots past the data are laid after the
// block for the pass and taken back afterwards, and a short last block is
// filtered in CurrentBlock itself. When the file ends or stops, CurrentBlock
// and NextBlock are set to what reading, filtering and shifting one block
// at a time would have left in them.
constexpr int64_t kPage = 4096;
constexpr int64_t kRefillBytes = int64_t(4) << 20;
// The slots a pass reads or writes past a full block.
constexpr int64_t kPastBytes = 12;
// A refill, plus what stays across one: the last filtered block, a page not
// yet written, the next block, and room for the slots past a block.
constexpr int64_t kWindowBytes = kRefillBytes + 3 * BlockBytes + 2 * kPage;
alignas(kPage) int16_t gWindow[kWindowBytes / 2];

class BlockWindow {
 public:
  BlockWindow(ByteFile& source, ByteFile& target, int64_t dataStart, int64_t sampleEnd)
      : source_(source), target_(target), dataStart_(dataStart), sampleEnd_(sampleEnd),
        start_(dataStart), end_(dataStart), written_(dataStart) {}

  // The byte of the source at this offset; blocks start on even addresses.
  char* At(int64_t offset) { return Bytes() + base_ + (offset - start_); }

  // Makes need bytes from offset available, or as many as the samples
  // have; returns how many are. Bytes from keepFrom on stay in the window.
  int64_t Ensure(int64_t offset, int64_t need, int64_t finished, int64_t keepFrom) {
    while (end_ - offset < need && !eof_) {
      WriteFinished(finished, false);
      const int64_t keep = std::min(written_, keepFrom);
      if (keep > start_) {
        const int64_t newBase = (dataStart_ - keep) & 1;
        std::memmove(Bytes() + newBase, At(keep), size_t(end_ - keep));
        start_ = keep;
        base_ = newBase;
      }
      const int64_t room = kWindowBytes - kPastBytes - base_ - (end_ - start_);
      int64_t stop = (end_ + room) / kPage * kPage;
      if (stop <= end_) stop = end_ + room;
      stop = std::min(stop, sampleEnd_);
      const int64_t got = source_.Read(At(end_), stop - end_);
      eof_ = got < stop - end_ || end_ + got == sampleEnd_;
      end_ += got;
    }
    return std::max<int64_t>(0, std::min(need, end_ - offset));
  }

  // Writes the finished bytes up to a page boundary, or all of them.
  void WriteFinished(int64_t finished, bool all) {
    const int64_t upTo = all ? finished : finished / kPage * kPage;
    if (upTo <= written_) return;
    target_.Write(At(written_), upTo - written_);
    written_ = upTo;
  }

 private:
  char* Bytes() { return reinterpret_cast<char*>(gWindow); }
  ByteFile& source_;
  ByteFile& target_;
  const int64_t dataStart_, sampleEnd_;
  int64_t start_, end_, written_;
  int64_t base_ = 0;
  bool eof_ = false;
};

// Points the filter passes at a block in the window for as long as it lives.
class PassOn {
 public:
  explicit PassOn(int16_t* slots) { PassSlots = slots; }
  ~PassOn() { PassSlots = CurrentBlock.data(); }
};

char* Bytes(SampleBuffer& b) { return reinterpret_cast<char*>(b.data()); }

bool Stopping() { return StopRequested.load(std::memory_order_relaxed); }

// The one place where a pass asked for after a Stop is skipped; the pause
// comes all the same.
void RunPasses(WavHooks& hooks, bool smartOn, bool levelOn, int32_t n) {
  if (smartOn && !Stopping()) hooks.ApplyFilter(fkSmart, n);
  hooks.Pause();
  if (levelOn && !Stopping()) hooks.ApplyFilter(fkLevel, n);
}

// Sets NextBlock, and CurrentBlock past its first block, to what one block
// at a time leaves after the pass over [blockStart, blockEnd), the
// blockIndex-th block of the file.
void SettleBuffers(ByteFile& source, int64_t blockStart, int64_t blockEnd, int64_t sampleEnd,
                   int32_t blockIndex) {
  // The block read ahead during that pass lands in NextBlock, then in CurrentBlock.
  const int64_t ahead =
      source.ReadAt(blockEnd, Bytes(NextBlock), std::min<int64_t>(BlockBytes, sampleEnd - blockEnd));
  std::memcpy(Bytes(CurrentBlock), Bytes(NextBlock), size_t(ahead));
  // NextBlock shows the last block read into it and, past a short one, the
  // block before. The first block of a file is never read into NextBlock.
  int64_t lastStart = blockEnd, lastBytes = ahead;
  int32_t lastIndex = blockIndex + 1;
  if (ahead == 0) {
    lastStart = blockStart;
    lastBytes = blockEnd - blockStart;
    lastIndex = blockIndex;
  }
  if (lastIndex < 2) return;
  if (lastBytes < BlockBytes && lastIndex >= 3)
    source.ReadAt(lastStart - BlockBytes + lastBytes, Bytes(NextBlock) + lastBytes,
                  BlockBytes - lastBytes);
  if (ahead == 0) source.ReadAt(lastStart, Bytes(NextBlock), lastBytes);
}

WavOutcome BlocksInWindow(ByteFile& source, ByteFile& target, int64_t dataStart, int64_t sampleEnd,
                          bool smartOn, bool levelOn, WavHooks& hooks) {
  BlockWindow window(source, target, dataStart, sampleEnd);
  int64_t block = dataStart;   // the next block to filter
  bool filteredInWindow = false;  // CurrentBlock's first block is the one before `block`, in the window
  auto keepFrom = [&] { return filteredInWindow ? block - BlockBytes : block; };
  try {
    for (;;) {
      // One byte more than a block tells whether another block follows.
      const int64_t avail = window.Ensure(block, BlockBytes + 1, block, keepFrom());
      const int32_t n = int32_t(std::min<int64_t>(avail, BlockBytes));
      if (n == BlockBytes) {
        char* past = window.At(block) + BlockBytes;
        char saved[kPastBytes];
        std::memcpy(saved, past, kPastBytes);
        std::memcpy(past, Bytes(CurrentBlock) + BlockBytes, kPastBytes);
        {
          PassOn pass(reinterpret_cast<int16_t*>(window.At(block)));
          RunPasses(hooks, smartOn, levelOn, n);
        }
        std::memcpy(Bytes(CurrentBlock) + BlockBytes, past, kPastBytes);
        std::memcpy(past, saved, kPastBytes);
        filteredInWindow = true;
      } else {
        if (filteredInWindow)
          std::memcpy(Bytes(CurrentBlock), window.At(block - BlockBytes), BlockBytes);
        filteredInWindow = false;
        std::memcpy(Bytes(CurrentBlock), window.At(block), size_t(n));
        RunPasses(hooks, smartOn, levelOn, n);
        std::memcpy(window.At(block), Bytes(CurrentBlock), size_t(n));
      }
      block += n;
      hooks.ProgressPosition(int64_t(BlockIndex) * BlockBytes);
      ++BlockIndex;
      const bool stop = Stopping();
      if (stop || avail <= n) {
        window.WriteFinished(block, true);
        if (filteredInWindow)
          std::memcpy(Bytes(CurrentBlock), window.At(block - BlockBytes), BlockBytes);
        SettleBuffers(source, block - n, block, sampleEnd, BlockIndex);
        return stop ? WavOutcome::Stopped : WavOutcome::Finished;
      }
    }
  } catch (const EInOutError&) {
    // Keep every block finished before the error; a second error changes nothing.
    try {
      window.WriteFinished(block, true);
    } catch (const EInOutError&) {
    }
    throw;
  }
}

// The same, one block at a time through CurrentBlock and NextBlock, as
// plain as it can be: the reference the window is checked against.
WavOutcome BlocksOneByOne(ByteFile& source, ByteFile& target, int64_t dataStart, int64_t sampleEnd,
                          bool smartOn, bool levelOn, WavHooks& hooks) {
  int64_t left = sampleEnd - dataStart;
  auto read = [&](SampleBuffer& buffer) {
    const int64_t got = source.Read(Bytes(buffer), std::min<int64_t>(left, BlockBytes));
    left -= got;
    return int32_t(got);
  };
  int32_t n = read(CurrentBlock);
  for (;;) {
    const int32_t m = read(NextBlock);
    RunPasses(hooks, smartOn, levelOn, n);
    target.Write(Bytes(CurrentBlock), n);
    std::memcpy(Bytes(CurrentBlock), Bytes(NextBlock), size_t(m));
    hooks.ProgressPosition(int64_t(BlockIndex) * BlockBytes);
    ++BlockIndex;
    if (Stopping()) return WavOutcome::Stopped;
    if (m == 0) return WavOutcome::Finished;
    n = m;
  }
}

// The bytes after the samples, unchanged, through the file window: the
// buffers stay as the samples left them.
void CopyTail(ByteFile& source, ByteFile& target, int64_t from, int64_t sampleBytes,
              WavHooks& hooks) {
  char* piece = reinterpret_cast<char*>(gWindow);
  for (int64_t copied = 0;;) {
    const int64_t got = source.ReadAt(from + copied, piece, kRefillBytes);
    if (got == 0) return;
    target.Write(piece, got);
    copied += got;
    hooks.ProgressPosition(sampleBytes + copied);
    if (got < kRefillBytes) return;
  }
}

}  // namespace

WavOutcome ProcessWavFile(const std::string& sourcePath, const std::string& targetPath,
                          const RepairSettings& settings, WavHooks& hooks,
                          const std::vector<std::string>& runSources, BlockLoop loop) {
  LevelThreshold = settings.levelThreshold;
  SmartThreshold = settings.smartThreshold;
  const bool levelOn = settings.levelOn, smartOn = settings.smartOn;

  ByteFile source;
  source.OpenForReading(sourcePath);
  source.Seek(0);
  uint8_t header[HeaderBytes] = {};
  const int64_t got = source.Read(header, HeaderBytes);
  const int64_t sourceSize = source.Size();
  const bool stereo16 = got == HeaderBytes && IsStereo16(header);
  std::optional<int64_t> dataStart;
  if (stereo16) dataStart = FindDataStart(source, sourceSize, Le32(header + 16));
  // Files from field recorders and editors put other chunks before "fmt ".
  if (!dataStart) dataStart = FindStandardDataStart(source, sourceSize);
  if (!dataStart) {
    source.Close();
    hooks.Reject(stereo16 ? kNoDataChunkMessage : kNotStereo16Message);
    return WavOutcome::Rejected;
  }
  const int64_t sampleEnd = SampleEnd(source, sourceSize, *dataStart);
  // Replacing the target would empty the source before it is read.
  if (SameFile(source, targetPath)) {
    source.Close();
    hooks.Reject(kTargetIsSourceMessage);
    return WavOutcome::Rejected;
  }
  // ... and so would replacing another source of the run, read or not.
  for (const std::string& other : runSources) {
    if (IsSameFile(targetPath, other)) {
      source.Close();
      hooks.Reject(kTargetIsRunSourceMessage);
      return WavOutcome::Rejected;
    }
  }

  source.Seek(0);
  ByteFile target;
  target.CreateOrReplace(targetPath, TargetMode(source));
  BlockIndex = 0;
  hooks.ProgressMax(sourceSize);

  // The bytes before the samples pass through CurrentBlock unchanged.
  for (int64_t left = *dataStart; left > 0;) {
    const int64_t piece = std::min(left, HeaderPieceBytes);
    const int64_t got = source.Read(Bytes(CurrentBlock), piece);
    target.Write(Bytes(CurrentBlock), got);
    if (got < piece) break;
    left -= piece;
  }

  const WavOutcome outcome =
      loop == BlockLoop::InWindow
          ? BlocksInWindow(source, target, *dataStart, sampleEnd, smartOn, levelOn, hooks)
          : BlocksOneByOne(source, target, *dataStart, sampleEnd, smartOn, levelOn, hooks);
  if (outcome == WavOutcome::Finished && sampleEnd != kToEndOfFile)
    CopyTail(source, target, sampleEnd, sampleEnd - *dataStart, hooks);
  source.Close();
  target.Close();
  if (outcome == WavOutcome::Finished) hooks.ProgressPosition(0);
  return outcome;
}

}  // namespace sonarel
