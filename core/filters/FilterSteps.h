// Small pieces that the reference steps and the fast passes share.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace sonarel::detail {

inline int32_t AbsDiff(int32_t a, int32_t b) { return std::abs(a - b); }

// A slot's neighbour; before the first slot, 0.
inline int16_t Neighbour(const int16_t* b, int32_t index, int32_t offset) {
  if (offset < 0 && index + offset < 0) return 0;
  return b[index + offset];
}

// The smart step on slot i with its neighbours as they stand.
void SmartExamine(int16_t* b, int32_t i, int32_t threshold);

inline int32_t SlotsOf(int32_t byteCount) { return byteCount <= 0 ? 0 : (byteCount + 1) / 2; }

// Below this many slots a pass is never dense, and a dense one is not split.
constexpr int32_t kMinStretch = 1024;

}  // namespace sonarel::detail
