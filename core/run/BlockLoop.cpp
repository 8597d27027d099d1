#include "BlockLoop.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "DeclickPass.h"
#include "FileStreamer.h"

namespace sonarel {

namespace {

// The block loop keeps the sample data in a ring over the source and
// filters each full block where it lies, through PassSlots. An I/O thread
// reads ahead and writes behind in large page-aligned pieces (small ones
// cost about twice as much) while the calling thread filters, and no block
// is copied on its way. When the file ends or stops, CurrentBlock and
// NextBlock are set to what reading, filtering and shifting one block at a
// time would have left in them.
constexpr int64_t kPage = 4096;
constexpr int64_t kPieceBytes = int64_t(512) << 10;
constexpr int64_t kRefillBytes = int64_t(4) << 20;
// The slots a pass reads or writes past a full block.
constexpr int64_t kPastBytes = 12;
// Whole blocks, so that none is cut by the ring's end; the slack past it
// takes the slots past the last one.
constexpr int64_t kRingBytes = 70 * BlockBytes;
constexpr int64_t kWindowBytes = kRingBytes + kPage;
alignas(kPage) int16_t gWindow[kWindowBytes / 2];
// The loop holds the last block, the next one and the one after; with a
// piece being read and one being written, they must fit in the ring.
static_assert(3 * BlockBytes + 2 * kPieceBytes <= kRingBytes - BlockBytes);
static_assert(kRefillBytes <= kWindowBytes);

class BlockWindow {
 public:
  BlockWindow(ByteFile& source, ByteFile& target, int64_t dataStart, int64_t sampleEnd)
      : ring_(source, target, dataStart, sampleEnd, reinterpret_cast<char*>(gWindow), kRingBytes,
              BlockBytes, kPieceBytes) {}

  // The byte of the source at this offset; blocks start on even addresses.
  char* At(int64_t offset) { return ring_.At(offset); }

  // Makes need bytes from offset available, or as many as the samples
  // have; returns how many are. Bytes from keepFrom on stay in the window.
  int64_t Ensure(int64_t offset, int64_t need, int64_t finished, int64_t keepFrom) {
    return ring_.Ensure(offset, need, std::min(finished, keepFrom));
  }

  // Writes the finished bytes and waits for them.
  void WriteFinished(int64_t finished) { ring_.Flush(finished); }

 private:
  FileStreamer ring_;
};

// Points the filter passes at a block in the window for as long as it lives.
class PassOn {
 public:
  explicit PassOn(int16_t* slots) { PassSlots = slots; }
  ~PassOn() { PassSlots = CurrentBlock.data(); }
};

char* Bytes(SampleBuffer& b) { return reinterpret_cast<char*>(b.data()); }

bool Stopping() { return StopRequested.load(std::memory_order_relaxed); }

bool IsOn(const RepairSettings& settings, TFilterKind kind) {
  switch (kind) {
    case fkLevel:
      return settings.levelOn;
    case fkSmart:
      return settings.smartOn;
    case fkDeclick:
      return settings.declickOn;
  }
  return false;
}

// The one place where a pass asked for after a Stop is skipped. Declick
// comes first, so that the other two see its repairs; the pause comes
// between the smart and the level pass all the same. blockOffset: where
// the block starts in the samples.
void RunPasses(WavHooks& hooks, const RepairSettings& settings, DeclickPass* declick,
               int64_t blockOffset, int32_t n) {
  if (declick) declick->AtBlock(blockOffset);
  const auto pass = [&](TFilterKind kind) {
    if (IsOn(settings, kind) && !Stopping()) hooks.ApplyFilter(kind, n);
  };
  pass(fkDeclick);
  pass(fkSmart);
  hooks.Pause();
  pass(fkLevel);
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
                          const RepairSettings& settings, DeclickPass* declick, WavHooks& hooks) {
  BlockWindow window(source, target, dataStart, sampleEnd);
  int64_t block = dataStart;   // the next block to filter
  bool filteredInWindow = false;  // CurrentBlock's first block is the one before `block`, in the window
  auto keepFrom = [&] { return filteredInWindow ? block - BlockBytes : block; };
  try {
    for (;;) {
      // The block and the one after it, which one block at a time reads
      // ahead before this pass: a read error there leaves the loop here, and
      // one further on does not. A byte past the block tells whether
      // another follows.
      const int64_t avail = window.Ensure(block, 2 * BlockBytes, block, keepFrom());
      const int32_t n = int32_t(std::min<int64_t>(avail, BlockBytes));
      if (n == BlockBytes) {
        char* past = window.At(block) + BlockBytes;
        char saved[kPastBytes];
        std::memcpy(saved, past, kPastBytes);
        std::memcpy(past, Bytes(CurrentBlock) + BlockBytes, kPastBytes);
        {
          PassOn pass(reinterpret_cast<int16_t*>(window.At(block)));
          RunPasses(hooks, settings, declick, block - dataStart, n);
        }
        std::memcpy(Bytes(CurrentBlock) + BlockBytes, past, kPastBytes);
        std::memcpy(past, saved, kPastBytes);
        filteredInWindow = true;
      } else {
        if (filteredInWindow)
          std::memcpy(Bytes(CurrentBlock), window.At(block - BlockBytes), BlockBytes);
        filteredInWindow = false;
        std::memcpy(Bytes(CurrentBlock), window.At(block), size_t(n));
        RunPasses(hooks, settings, declick, block - dataStart, n);
        std::memcpy(window.At(block), Bytes(CurrentBlock), size_t(n));
      }
      block += n;
      hooks.ProgressPosition(int64_t(BlockIndex) * BlockBytes);
      ++BlockIndex;
      const bool stop = Stopping();
      if (stop || avail <= n) {
        window.WriteFinished(block);
        if (filteredInWindow)
          std::memcpy(Bytes(CurrentBlock), window.At(block - BlockBytes), BlockBytes);
        SettleBuffers(source, block - n, block, sampleEnd, BlockIndex);
        return stop ? WavOutcome::Stopped : WavOutcome::Finished;
      }
    }
  } catch (const EInOutError&) {
    // Keep every block finished before the error; a second error changes nothing.
    try {
      window.WriteFinished(block);
    } catch (const EInOutError&) {
    }
    throw;
  }
}

// The same, one block at a time through CurrentBlock and NextBlock, as
// plain as it can be: the reference the window is checked against.
WavOutcome BlocksOneByOne(ByteFile& source, ByteFile& target, int64_t dataStart, int64_t sampleEnd,
                          const RepairSettings& settings, DeclickPass* declick, WavHooks& hooks) {
  int64_t left = sampleEnd - dataStart, offset = 0;
  auto read = [&](SampleBuffer& buffer) {
    const int64_t got = source.Read(Bytes(buffer), std::min<int64_t>(left, BlockBytes));
    left -= got;
    return int32_t(got);
  };
  int32_t n = read(CurrentBlock);
  for (;;) {
    const int32_t m = read(NextBlock);
    RunPasses(hooks, settings, declick, offset, n);
    offset += n;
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

WavOutcome RunBlockLoop(BlockLoop loop, ByteFile& source, ByteFile& target, int64_t dataStart,
                        int64_t sampleEnd, const RepairSettings& settings, WavHooks& hooks) {
  // Declick reads the samples itself, up to where they end now.
  std::optional<DeclickPass> declick;
  if (settings.declickOn)
    declick.emplace(source.Path(), dataStart, std::min(sampleEnd, source.Size()) - dataStart,
                    settings.declickStrength, settings.threads);
  DeclickPass* const d = declick ? &*declick : nullptr;
  const WavOutcome outcome =
      loop == BlockLoop::InWindow ? BlocksInWindow(source, target, dataStart, sampleEnd, settings, d, hooks)
                                  : BlocksOneByOne(source, target, dataStart, sampleEnd, settings, d, hooks);
  declick.reset();
  if (outcome == WavOutcome::Finished && sampleEnd != kToEndOfFile)
    CopyTail(source, target, sampleEnd, sampleEnd - dataStart, hooks);
  return outcome;
}

}  // namespace sonarel
