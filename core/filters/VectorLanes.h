// The dense passes in 16 vector lanes (AVX2): each lane a run of whole
// 16-slot tiles, the first started from the state given, the others from
// a guess and corrected in order.
#pragma once

#include <cstdint>

#include "DenseSteps.h"

namespace sonarel::detail {

#if defined(__x86_64__)
// Both hold chains over [from, to), B's values into afterB and A's into b.
// Returns where the lanes end; the holds are then those after that slot,
// exactly.
int32_t LevelLanes(int16_t* b, const int16_t* input, int16_t* afterB, int32_t from, int32_t to,
                   int32_t& hB, int32_t& hA, Over t, int32_t threshold);
// The smart decisions over [from, to) from the four values given, read
// from input and written to b. Returns where the lanes end.
int32_t SmartLanes(int16_t* b, const int16_t* input, int32_t from, int32_t to,
                   const int32_t (&before)[4], Over over, int32_t threshold);
#endif

}  // namespace sonarel::detail
