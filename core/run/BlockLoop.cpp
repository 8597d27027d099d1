#include "BlockLoop.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "DeclickBudget.h"
#include "DeclickPass.h"
#include "DecracklePass.h"
#include "FileStreamer.h"
#include "RepairLog.h"
#include "Filters.h"

namespace sonarel {

namespace {

// The block loop keeps the sample data in a ring over the source and
// filters each full block where it lies, through PassSlots. An I/O thread
// reads ahead and writes behind in large page-aligned pieces (small ones
// cost more) while the calling thread filters, and no block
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
constexpr int64_t kRingAllocBytes = kRingBytes + kPage;
// The loop holds the last block, the next one and the one after; with a
// piece being read and one being written, they must fit in the ring.
static_assert(3 * BlockBytes + 2 * kPieceBytes <= kRingBytes - BlockBytes);
static_assert(kRefillBytes <= kRingAllocBytes);

class BlockRing {
 public:
  BlockRing(int16_t* ring, ByteFile& source, ByteFile& target, int64_t dataStart, int64_t sampleEnd)
      : ring_(source, target, dataStart, sampleEnd, reinterpret_cast<char*>(ring), kRingBytes,
              BlockBytes, kPieceBytes) {}

  // The byte of the source at this offset; blocks start on even addresses.
  char* At(int64_t offset) { return ring_.At(offset); }

  // Makes need bytes from offset available, or as many as the samples
  // have; returns how many are. Bytes from keepFrom on stay in the ring.
  int64_t Ensure(int64_t offset, int64_t need, int64_t finished, int64_t keepFrom) {
    return ring_.Ensure(offset, need, std::min(finished, keepFrom));
  }

  // Writes the finished bytes and waits for them.
  void WriteFinished(int64_t finished) { ring_.Flush(finished); }

 private:
  FileStreamer ring_;
};

// Points the filter passes at a block in the ring for as long as it lives.
class PassOn {
 public:
  PassOn(FilterState& f, int16_t* slots) : f_(f) { f_.PassSlots = slots; }
  ~PassOn() { f_.PassSlots = f_.CurrentBlock.data(); }

 private:
  FilterState& f_;
};

char* Bytes(SampleBuffer& b) { return reinterpret_cast<char*>(b.data()); }

bool Stopping(const FilterState& f) { return f.StopRequested.load(std::memory_order_relaxed); }

bool IsOn(const RepairSettings& settings, TFilterKind kind) {
  switch (kind) {
    case fkLevel:
      return settings.levelOn;
    case fkSmart:
      return settings.smartOn;
    case fkDeclick:
      return settings.declickOn;
    case fkDecrackle:
      return settings.decrackleOn;
  }
  return false;
}

// The one place where a pass asked for after a Stop is skipped. Declick
// comes first and Decrackle second, so that the filters see their repairs
// (and Decrackle Declick's); the pause comes
// between the smart and the level pass all the same. blockOffset: where
// the block starts in the samples.
void RunPasses(RunState& run, WavHooks& hooks, const RepairSettings& settings, int64_t blockOffset,
               int32_t n) {
  if (run.declickPass) run.declickPass->AtBlock(blockOffset);
  if (run.decracklePass) run.decracklePass->AtBlock(blockOffset);
  const auto pass = [&](TFilterKind kind) {
    if (!IsOn(settings, kind) || Stopping(run.filters)) return;
    if (!run.repairLog) return hooks.ApplyFilter(run, kind, n);
    // What the pass changed, by comparing the block before and after it.
    std::vector<int16_t>& before = run.repairLog->before;
    const int16_t* slots = run.filters.PassSlots;
    before.assign(slots, slots + n / 2);
    hooks.ApplyFilter(run, kind, n);
    // With both on, Decrackle's pass reads through Declick: the changes are both's.
    const TFilterKind by = kind == fkDecrackle && settings.declickOn ? fkDeclick : kind;
    run.repairLog->Of(by).Compare(blockOffset / 4, before.data(), run.filters.PassSlots, n / 4);
  };
  pass(fkDeclick);
  pass(fkDecrackle);
  pass(fkSmart);
  hooks.Pause();
  pass(fkLevel);
}

// Sets NextBlock, and CurrentBlock past its first block, to what one block
// at a time leaves after the pass over [blockStart, blockEnd), the
// blockIndex-th block of the file.
void SettleBuffers(FilterState& f, ByteFile& source, int64_t blockStart, int64_t blockEnd,
                   int64_t sampleEnd, int32_t blockIndex) {
  // The block read ahead during that pass lands in NextBlock, then in CurrentBlock.
  const int64_t ahead = source.ReadAt(blockEnd, Bytes(f.NextBlock),
                                      std::min<int64_t>(BlockBytes, sampleEnd - blockEnd));
  std::memcpy(Bytes(f.CurrentBlock), Bytes(f.NextBlock), size_t(ahead));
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
    source.ReadAt(lastStart - BlockBytes + lastBytes, Bytes(f.NextBlock) + lastBytes,
                  BlockBytes - lastBytes);
  if (ahead == 0) source.ReadAt(lastStart, Bytes(f.NextBlock), lastBytes);
}

WavOutcome BlocksInRing(RunState& run, ByteFile& source, ByteFile& target, int64_t dataStart,
                        int64_t sampleEnd, const RepairSettings& settings, WavHooks& hooks) {
  FilterState& f = run.filters;
  BlockRing ring(run.Ring(), source, target, dataStart, sampleEnd);
  int64_t block = dataStart;    // the next block to filter
  bool filteredInRing = false;  // CurrentBlock's first block is the one before `block`, in the ring
  auto keepFrom = [&] { return filteredInRing ? block - BlockBytes : block; };
  try {
    for (;;) {
      // The block and the one after it, which one block at a time reads
      // ahead before this pass: a read error there leaves the loop here, and
      // one further on does not. A byte past the block tells whether
      // another follows.
      const int64_t avail = ring.Ensure(block, 2 * BlockBytes, block, keepFrom());
      const int32_t n = int32_t(std::min<int64_t>(avail, BlockBytes));
      if (n == BlockBytes) {
        char* past = ring.At(block) + BlockBytes;
        char saved[kPastBytes];
        std::memcpy(saved, past, kPastBytes);
        std::memcpy(past, Bytes(f.CurrentBlock) + BlockBytes, kPastBytes);
        {
          PassOn pass(f, reinterpret_cast<int16_t*>(ring.At(block)));
          RunPasses(run, hooks, settings, block - dataStart, n);
        }
        std::memcpy(Bytes(f.CurrentBlock) + BlockBytes, past, kPastBytes);
        std::memcpy(past, saved, kPastBytes);
        filteredInRing = true;
      } else {
        if (filteredInRing)
          std::memcpy(Bytes(f.CurrentBlock), ring.At(block - BlockBytes), BlockBytes);
        filteredInRing = false;
        std::memcpy(Bytes(f.CurrentBlock), ring.At(block), size_t(n));
        RunPasses(run, hooks, settings, block - dataStart, n);
        std::memcpy(ring.At(block), Bytes(f.CurrentBlock), size_t(n));
      }
      block += n;
      hooks.ProgressPosition(int64_t(f.BlockIndex) * BlockBytes);
      ++f.BlockIndex;
      const bool stop = Stopping(f);
      if (stop || avail <= n) {
        ring.WriteFinished(block);
        if (filteredInRing)
          std::memcpy(Bytes(f.CurrentBlock), ring.At(block - BlockBytes), BlockBytes);
        SettleBuffers(f, source, block - n, block, sampleEnd, f.BlockIndex);
        return stop ? WavOutcome::Stopped : WavOutcome::Finished;
      }
    }
  } catch (const EInOutError&) {
    // Keep every block finished before the error; a second error changes nothing.
    try {
      ring.WriteFinished(block);
    } catch (const EInOutError&) {
    }
    throw;
  }
}

// The same, one block at a time through CurrentBlock and NextBlock, as
// plain as it can be: the reference the ring is checked against.
WavOutcome BlocksOneByOne(RunState& run, ByteFile& source, ByteFile& target, int64_t dataStart,
                          int64_t sampleEnd, const RepairSettings& settings, WavHooks& hooks) {
  FilterState& f = run.filters;
  int64_t left = sampleEnd - dataStart, offset = 0;
  auto read = [&](SampleBuffer& buffer) {
    const int64_t got = source.Read(Bytes(buffer), std::min<int64_t>(left, BlockBytes));
    left -= got;
    return int32_t(got);
  };
  int32_t n = read(f.CurrentBlock);
  for (;;) {
    const int32_t m = read(f.NextBlock);
    RunPasses(run, hooks, settings, offset, n);
    offset += n;
    target.Write(Bytes(f.CurrentBlock), n);
    std::memcpy(Bytes(f.CurrentBlock), Bytes(f.NextBlock), size_t(m));
    hooks.ProgressPosition(int64_t(f.BlockIndex) * BlockBytes);
    ++f.BlockIndex;
    if (Stopping(f)) return WavOutcome::Stopped;
    if (m == 0) return WavOutcome::Finished;
    n = m;
  }
}

// The bytes after the samples, unchanged, through the ring: the buffers
// stay as the samples left them.
void CopyTail(int16_t* ring, ByteFile& source, ByteFile& target, int64_t from, int64_t sampleBytes,
              WavHooks& hooks) {
  char* piece = reinterpret_cast<char*>(ring);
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

WavOutcome RunBlockLoop(RunState& run, BlockLoop loop, ByteFile& source, ByteFile& target,
                        int64_t dataStart, int64_t sampleEnd, const RepairSettings& settings,
                        WavHooks& hooks, double sampleRate) {
  // Declick reads the samples through the source as opened, up to where
  // they end now.
  const int64_t sampleBytes = std::min(sampleEnd, source.Size()) - dataStart;
  std::optional<DeclickLease> lease;
  std::optional<DeclickPass> declick;
  if (settings.declickOn || settings.decrackleOn)
    lease.emplace(settings, DeclickFormat{2, sampleRate, 1});
  if (settings.declickOn) {
    declick.emplace(source, dataStart, sampleBytes, settings.declickStrength, lease->threads,
                    sampleRate, run.filters.simd);
    run.declickCounts = {};
  }
  // Decrackle reads through Declick's pass when both are on; Declick's
  // own pass in the loop then has nothing to do.
  std::optional<DecracklePass> decrackle;
  if (settings.decrackleOn) {
    decrackle.emplace(source, dataStart, sampleBytes, settings.decrackleStrength, lease->threads,
                      sampleRate, run.filters.simd, declick ? &*declick : nullptr);
    run.decrackleCounts = {};
  }
  std::optional<RepairLog> log;
  if (hooks.KeepsRepairs()) log.emplace([&hooks](const RepairRecord& r) { hooks.Repaired(r); });
  struct Active {
    RunState& run;
    ~Active() {
      run.declickPass = nullptr;
      run.repairLog = nullptr;
      run.decracklePass = nullptr;
    }
  } active{run};
  run.declickPass = declick && !decrackle ? &*declick : nullptr;
  run.decracklePass = decrackle ? &*decrackle : nullptr;
  run.repairLog = log ? &*log : nullptr;
  const WavOutcome outcome =
      loop == BlockLoop::InRing
          ? BlocksInRing(run, source, target, dataStart, sampleEnd, settings, hooks)
          : BlocksOneByOne(run, source, target, dataStart, sampleEnd, settings, hooks);
  run.declickPass = nullptr;
  run.repairLog = nullptr;
  log.reset();
  run.decracklePass = nullptr;
  decrackle.reset();
  declick.reset();
  if (outcome == WavOutcome::Finished && sampleEnd != kToEndOfFile)
    CopyTail(run.Ring(), source, target, sampleEnd, sampleEnd - dataStart, hooks);
  return outcome;
}

void RunState::FreeRing::operator()(int16_t* p) const {
  ::operator delete[](p, std::align_val_t(kPage));
}

int16_t* RunState::Ring() {
  if (!ring_)
    ring_.reset(
        static_cast<int16_t*>(::operator new[](size_t(kRingAllocBytes), std::align_val_t(kPage))));
  return ring_.get();
}

}  // namespace sonarel
