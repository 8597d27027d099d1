// The vector scans of the filters: where the next slot lies that a
// threshold test stops at, whether a block is dense with them, and how many
// slots a pass changed. Each takes the vector path it is given.
#pragma once

#include <cstdint>

#include "Simd.h"

namespace sonarel::detail {

// The first m in [from, to) with |b[m + a] - b[m + c]| > t, or `to`.
int32_t NextOver(SimdPath simd, const int16_t* b, int32_t from, int32_t to, int a, int c,
                 int32_t t);

// Whether the scan would stop at more than one slot in 64 of [from, to).
bool Dense(SimdPath simd, const int16_t* b, int32_t from, int32_t to, int a, int c, int32_t t);

// How many of slots [from, to) of b differ from input, what came in.
int32_t ChangedSince(SimdPath simd, const int16_t* b, const int16_t* input, int32_t from,
                     int32_t to);

}  // namespace sonarel::detail
