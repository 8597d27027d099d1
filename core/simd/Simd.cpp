/*
 * Asks the processor for its features, lets the environment lower the answer, and keeps the result
 * in a function-local static, so later changes to the variable have no effect.
 */
#include "Simd.h"

#include <cstdlib>
#include <cstring>

namespace sonarel {

namespace {

SimdPath Detect() {
  SimdPath best = SimdPath::Portable;
#if defined(__x86_64__)
  __builtin_cpu_init();  // may run before the runtime's own start-up code
  best = __builtin_cpu_supports("avx2") ? SimdPath::Avx2 : SimdPath::Sse2;
#endif
  const char* cap = std::getenv("SONAREL_SIMD");
  if (cap && std::strcmp(cap, "portable") == 0) return SimdPath::Portable;
  // The cap can't raise the path: "sse2" leaves Portable as it is.
  if (cap && std::strcmp(cap, "sse2") == 0 && best == SimdPath::Avx2) return SimdPath::Sse2;
  return best;
}

}  // namespace

SimdPath DetectedSimdPath() {
  static const SimdPath path = Detect();
  return path;
}

const char* SimdPathName(SimdPath path) {
  switch (path) {
    case SimdPath::Portable:
      return "portable";
    case SimdPath::Sse2:
      return "sse2";
    case SimdPath::Avx2:
      return "avx2";
  }
  return "?";
}

}  // namespace sonarel
