// The block loop: the samples read, filtered and written block by block,
// then what follows them copied as it is.
#pragma once

#include <cstdint>

#include "ByteFile.h"
#include "RepairSettings.h"
#include "RunState.h"
#include "WavHeader.h"
#include "WavHooks.h"

namespace sonarel {

// How the samples move: in a large ring over the file (what the program
// uses), or one block at a time through CurrentBlock and NextBlock (the
// plain form the ring is checked against). Both give the same target and
// leave the same state behind.
enum class BlockLoop { InRing, OneByOne };

// The samples [dataStart, sampleEnd) of the source, which stands at
// dataStart, into the target, which stands at the same offset; a finished
// file then gets the bytes after sampleEnd unchanged. The run's
// CurrentBlock, NextBlock, holds and BlockIndex end as for the file cut at
// sampleEnd. sampleRate: the samples' rate in Hz, for Declick.
WavOutcome RunBlockLoop(RunState& run, BlockLoop loop, ByteFile& source, ByteFile& target,
                        int64_t dataStart, int64_t sampleEnd, const RepairSettings& settings,
                        WavHooks& hooks, double sampleRate = 44100);

}  // namespace sonarel
