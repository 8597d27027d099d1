// The level and smart filters, twice: step by step as defined (the
// reference), and fast versions that must give the same bytes and state.
// Where few samples can change (most music), a vectorised scan finds them
// and the exact steps run only there (LevelFilter.cpp, SmartFilter.cpp,
// VectorScans.cpp). Where many can (loud or noisy material, more than one
// slot in 64 by a sample of the block), every slot is stepped without
// branches, in 16 lanes at once, each lane a stretch of the block run ahead
// from a guessed state and corrected in order; the stretches may also go to
// other threads (DenseStretches.cpp, VectorLanes.cpp).
#pragma once

#include <cstdint>

#include "FilterState.h"

namespace sonarel {

int16_t LevelStep(int16_t& Sample, int16_t& Hold, int32_t Threshold);
int16_t SmartStep(int16_t& Sample, int16_t FarBefore, int16_t NearBefore, int16_t NearAfter,
                  int16_t FarAfter, int32_t Threshold);
int16_t NeighbourSample(const SampleBuffer& Block, int32_t Index, int32_t Offset);

// The filters return how many of the block's own samples (the first
// (ByteCount + 1) / 2 slots) hold a different value afterwards. They read
// the thresholds and the stop request from the state and carry its holds.
int32_t LevelFilter(FilterState& state, SampleBuffer& Block, int32_t StartByte, int32_t ByteCount);
int32_t SmartFilter(FilterState& state, SampleBuffer& Block, int32_t StartByte, int32_t ByteCount);
// The same over slots that stand anywhere (a block where it lies in the
// block loop's ring), with the slots past the block as SampleBuffer has them.
int32_t LevelFilterAt(FilterState& state, int16_t* Slots, int32_t StartByte, int32_t ByteCount);
int32_t SmartFilterAt(FilterState& state, int16_t* Slots, int32_t StartByte, int32_t ByteCount);

// The filters step by step, exactly as defined; the fast versions above
// must match them on every input.
void LevelFilterReference(FilterState& state, SampleBuffer& Block, int32_t StartByte,
                          int32_t ByteCount);
void SmartFilterReference(FilterState& state, SampleBuffer& Block, int32_t StartByte,
                          int32_t ByteCount);

}  // namespace sonarel
