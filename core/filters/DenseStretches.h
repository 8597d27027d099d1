// The level and smart passes over dense blocks: every slot stepped without
// branches, the slots split into stretches that are run ahead from a
// guessed state, on the state's threads, and corrected in order.
#pragma once

#include <cstdint>

#include "FilterState.h"

namespace sonarel::detail {

// Both take the block's slots [i0, n) with the slots past them, as the
// fast filters do, and return how many of [i0, n) changed.
int32_t LevelDense(FilterState& state, int16_t* b, int32_t i0, int32_t n);
int32_t SmartDense(FilterState& state, int16_t* b, int32_t i0, int32_t n);

}  // namespace sonarel::detail
