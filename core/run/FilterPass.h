// One pass of one filter over the block at the run's PassSlots: what the
// block loop asks its caller for, and what the window's worker hands to the
// GUI thread.
#pragma once

#include <cstdint>

#include "RunState.h"

namespace sonarel {

// Every filter there is. Code that treats the kinds switches over them
// without a default, so the compiler names each place a new kind must reach.
enum TFilterKind : uint8_t { fkLevel = 0, fkSmart = 1, fkDeclick = 2, fkDecrackle = 3 };

// One pass of the given filter over the current block's first ByteCount
// bytes (at the run's PassSlots); returns how many samples changed.
int32_t RunFilterPass(RunState& run, TFilterKind Kind, int32_t ByteCount);

}  // namespace sonarel
