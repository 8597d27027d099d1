// The one switch between the vector paths and the portable one. Every
// filter and Declick asks here, so one setting runs all of them on the
// same path, and each path gives the same bytes.
#pragma once

namespace sonarel {

enum class SimdPath { Portable, Sse2, Avx2 };

// The best path this processor has, found once: AVX2 where it has it, SSE2
// on any other x86-64, the portable path elsewhere. SONAREL_SIMD=portable
// (or sse2) in the environment caps it, so that a whole test suite can run
// on the plainer paths.
SimdPath DetectedSimdPath();

// "portable", "sse2" or "avx2".
const char* SimdPathName(SimdPath path);

}  // namespace sonarel
