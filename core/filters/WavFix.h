// The click filters and the state they share with the block loop.
//
// The state lives for the whole program and is never reset by processing:
// the holds and the slots just past a block's data carry from block to block
// and from file to file, so that one run of the window and one run of
// sonarel-batch over the same files give the same bytes.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

namespace sonarel {

// Blocks are read from and written to files as raw bytes.
static_assert(std::endian::native == std::endian::little, "samples are little-endian");

constexpr int32_t BlockBytes = 60000;
// The slots of one buffer (CurrentBlock, NextBlock): 30000 of block data,
// two that the filters step past it, and room for the neighbours they read
// further on.
constexpr int32_t BufferSlots = 60002;

using SampleBuffer = std::array<int16_t, BufferSlots>;

extern SampleBuffer CurrentBlock;
extern SampleBuffer NextBlock;
extern int32_t LevelThreshold;
extern int32_t SmartThreshold;
// Set by Stop and Close (and by SIGINT in sonarel-batch, hence atomic).
extern std::atomic<bool> StopRequested;
extern int16_t HoldA;
extern int16_t HoldB;
extern int32_t BlockIndex;

// Where a filter pass works. It exists so that a full block is filtered
// where it lies in the block loop's window over the file, with no copy in
// and out of CurrentBlock: CurrentBlock's slots past the data are laid after
// the block for the pass and taken back afterwards, so every pass reads and
// writes what it would in CurrentBlock. A short block is filtered in
// CurrentBlock itself, and between passes PassSlots points there. Only the
// block loop moves it.
extern int16_t* PassSlots;

// Back to the state at program start. Tests only: processing never calls it.
void ResetFilterState();

int16_t LevelStep(int16_t& Sample, int16_t& Hold);
int16_t SmartStep(int16_t& Sample, int16_t FarBefore, int16_t NearBefore,
                  int16_t NearAfter, int16_t FarAfter);
int16_t NeighbourSample(const SampleBuffer& Block, int32_t Index, int32_t Offset);

// The filters return how many of the block's own samples (the first
// (ByteCount + 1) / 2 slots) hold a different value afterwards.
int32_t LevelFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount);
int32_t SmartFilter(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount);
// The same over slots that stand anywhere (a block where it lies in the
// block loop's ring), with the slots past the block as SampleBuffer has them.
int32_t LevelFilterAt(int16_t* Slots, int32_t StartByte, int32_t ByteCount);
int32_t SmartFilterAt(int16_t* Slots, int32_t StartByte, int32_t ByteCount);

// The filters step by step, exactly as defined; the fast versions above
// must match them on every input.
void LevelFilterReference(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount);
void SmartFilterReference(SampleBuffer& Block, int32_t StartByte, int32_t ByteCount);

// How many threads a filter pass may use, the calling one included; 0 means
// one per processor, and 1 (the default) keeps every pass on the calling
// thread. The bytes and the state a pass leaves are the same for every count.
void SetFilterThreads(int n);

}  // namespace sonarel
