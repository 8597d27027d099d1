// The filters' steps exactly as defined, and the passes made of them.
#include <cstdlib>

#include "FilterSteps.h"
#include "Filters.h"

namespace sonarel {

// The hold ends equal to the sample as left: with Hold 100 and Threshold 10, 110 passes and
// becomes the hold, 111 is overwritten with 100.
int16_t LevelStep(int16_t& Sample, int16_t& Hold, int32_t Threshold) {
  if (detail::AbsDiff(Sample, Hold) > Threshold) Sample = Hold;
  Hold = Sample;
  return Sample;
}

int16_t SmartStep(int16_t& Sample, int16_t FarBefore, int16_t NearBefore, int16_t NearAfter,
                  int16_t FarAfter, int32_t Threshold) {
  using detail::AbsDiff;
  const int32_t s = Sample;
  // The weights add up to 6, so equal neighbours predict their own value; near ones of 32767 and
  // far ones of -32768 give 54612, wrapped to -10924.
  const int32_t sum =
      4 * int32_t(NearBefore) + 4 * int32_t(NearAfter) - int32_t(FarBefore) - int32_t(FarAfter);
  // Division truncates toward zero; the conversion wraps to 16 bits.
  const int16_t p = static_cast<int16_t>(sum / 6);
  if (AbsDiff(p, s) > Threshold && AbsDiff(s, NearBefore) > Threshold &&
      AbsDiff(s, NearAfter) > Threshold)
    Sample = p;
  return Sample;
}

int16_t NeighbourSample(const SampleBuffer& Block, int32_t Index, int32_t Offset) {
  return detail::Neighbour(Block.data(), Index, Offset);
}

void LevelFilterReference(FilterState& state, SampleBuffer& Block, int32_t StartByte,
                          int32_t ByteCount) {
  int32_t i = StartByte / 2;
  int32_t j = i + 2;
  while (2 * i < ByteCount) {
    LevelStep(Block[i], state.HoldA, state.LevelThreshold);
    // B reaches a slot two iterations before A, so A later steps over what B left there.
    LevelStep(Block[j], state.HoldB, state.LevelThreshold);
    ++i;
    ++j;
  }
}

void SmartFilterReference(FilterState& state, SampleBuffer& Block, int32_t StartByte,
                          int32_t ByteCount) {
  int32_t i = StartByte / 2;
  int32_t k = i + 2;
  while (2 * i < ByteCount) {
    detail::SmartExamine(Block.data(), i, state.SmartThreshold);
    // Slot i has to go first, as it is the near-before neighbour of k.
    detail::SmartExamine(Block.data(), k, state.SmartThreshold);
    ++i;
    ++k;
    // Tested after the step, so a stop requested beforehand still lets two slots be examined.
    if (state.StopRequested.load(std::memory_order_relaxed)) return;
  }
}

namespace detail {

void SmartExamine(int16_t* b, int32_t i, int32_t threshold) {
  const int16_t fb = Neighbour(b, i, -4);
  const int16_t nb = Neighbour(b, i, -2);
  const int16_t na = Neighbour(b, i, 2);
  const int16_t fa = Neighbour(b, i, 4);
  SmartStep(b[i], fb, nb, na, fa, threshold);
}

}  // namespace detail

}  // namespace sonarel
