// The fast smart filter where few samples change, and where it hands a
// dense block to the stretches.
//
// Why it is exact: the neighbours at -2/-4 are of the same channel, so the
// two channels are independent and each is examined in ascending order. A
// slot can only change if it lies further than the threshold from its near-
// after neighbour, which has not been examined yet: a test on the original
// data. The repeated examination of each slot never changes it.
#include "DenseStretches.h"
#include "FilterSteps.h"
#include "Filters.h"
#include "VectorScans.h"

namespace sonarel {

int32_t SmartFilterAt(FilterState& state, int16_t* b, int32_t StartByte, int32_t ByteCount) {
  using namespace detail;
  const int32_t i0 = StartByte / 2;
  const int32_t n = SlotsOf(ByteCount);
  const int32_t count = n > i0 ? n - i0 : 0;
  if (count == 0) return 0;
  // A pass asked for after a Stop, or over a single slot, examines only the
  // first iteration's two slots.
  if (count == 1 || state.StopRequested.load(std::memory_order_relaxed)) {
    const int16_t first = b[i0], second = b[i0 + 2];
    SmartExamine(b, i0, state.SmartThreshold);
    SmartExamine(b, i0 + 2, state.SmartThreshold);
    return (b[i0] != first) + (i0 + 2 < n && b[i0 + 2] != second);
  }
  const int32_t t = state.SmartThreshold;
  const int32_t end = n + 2;
  if (count >= kMinStretch && Dense(state.simd, b, i0, end, 0, 2, t))
    return SmartDense(state, b, i0, n);
  int32_t changed = 0;
  for (int32_t m = NextOver(state.simd, b, i0, end, 0, 2, t); m < end;
       m = NextOver(state.simd, b, m + 1, end, 0, 2, t)) {
    const int16_t before = b[m];
    SmartExamine(b, m, t);
    changed += (m < n && b[m] != before);
  }
  return changed;
}

int32_t SmartFilter(FilterState& state, SampleBuffer& Block, int32_t StartByte, int32_t ByteCount) {
  return SmartFilterAt(state, Block.data(), StartByte, ByteCount);
}

}  // namespace sonarel
