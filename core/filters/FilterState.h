// What the level and smart filters keep between passes: the block buffers,
// the thresholds, the holds and the slots just past a block's data, which
// carry from block to block and from file to file, so that one run of the
// window and one run of sonarel-batch over the same files give the same
// bytes; and the scratch and threads a pass works with. A run creates one
// and hands it to every pass.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <memory>

#include "FilterThreads.h"
#include "Simd.h"

namespace sonarel {

// Blocks are read from and written to files as raw bytes.
static_assert(std::endian::native == std::endian::little, "samples are little-endian");

constexpr int32_t BlockBytes = 60000;
// The slots of one buffer (CurrentBlock, NextBlock): 30000 of block data,
// two that the filters step past it, and room for the neighbours they read
// further on.
constexpr int32_t BufferSlots = 60002;

using SampleBuffer = std::array<int16_t, BufferSlots>;

// A slot that the B hold changed: what it held before and after.
struct HoldChange {
  int32_t slot;
  int16_t before;
  int16_t after;
};

// What a pass works in, so that it allocates nothing.
struct FilterScratch {
  // The dense passes read the block as it came in from input, so that a
  // stretch run ahead never sees what another one wrote, and a correction
  // can start again from the true state.
  int16_t input[BufferSlots];
  // What the B hold made of the block, the A hold's input.
  int16_t afterB[BufferSlots];
  // What the B hold changed in the block's own slots, and the slots where
  // the A hold may not follow.
  HoldChange holdBChanges[BufferSlots];
  int32_t aStops[BufferSlots];
};

class FilterState {
  std::unique_ptr<SampleBuffer[]> blocks_{new SampleBuffer[2]()};

 public:
  FilterState() = default;
  FilterState(const FilterState&) = delete;
  FilterState& operator=(const FilterState&) = delete;

  // Back to the state a new run starts with, the vector path and the
  // threads aside.
  void Reset();

  SampleBuffer& CurrentBlock = blocks_[0];
  SampleBuffer& NextBlock = blocks_[1];
  int32_t LevelThreshold = 0;
  int32_t SmartThreshold = 0;
  int16_t HoldA = 0;
  int16_t HoldB = 0;
  int32_t BlockIndex = 0;
  // Where a filter pass works. It exists so that a full block is filtered
  // where it lies in the block loop's ring over the file, with no copy in
  // and out of CurrentBlock: CurrentBlock's slots past the data are laid
  // after the block for the pass and taken back afterwards, so every pass
  // reads and writes what it would in CurrentBlock. A short block is
  // filtered in CurrentBlock itself, and between passes PassSlots points
  // there. Only the block loop moves it.
  int16_t* PassSlots = CurrentBlock.data();
  // Set by Stop and Close, and by SIGINT in sonarel-batch, hence atomic.
  std::atomic<bool> StopRequested{false};
  // The vector path every pass takes; each gives the same bytes.
  SimdPath simd = DetectedSimdPath();
  std::unique_ptr<FilterScratch> scratch = std::make_unique<FilterScratch>();
  FilterThreads threads;
};

}  // namespace sonarel
