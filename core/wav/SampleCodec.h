// Samples of any format the runs take, as floats in 16-bit steps and back:
// a 16-bit sample is its own value, a 24-bit one a 256th of its value, a
// float one 32768 times its value. Declick's numbers are then the same for
// every format, and a sample it leaves alone is never converted back, so it
// keeps its bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "WavFormat.h"

namespace sonarel {

struct SampleLayout {
  SampleEncoding encoding = SampleEncoding::SignedInt;
  int bytes = 2;  // per sample: 1 to 4 for integers, 4 or 8 for floats
  // Of a signed integer, the low bits below the format's valid bits (an
  // extensible format's 20 of 24, say), which are zero.
  int unusedBits = 0;
};

// The layout of a WAV format the runs take, or nothing.
std::optional<SampleLayout> LayoutOf(const WavFormat& format);

// count samples from `in` into out[0, count).
void DecodeSamples(const SampleLayout& layout, const uint8_t* in, int64_t count, float* out);

// One sample into its bytes: integers rounded to the nearest step and
// held within their range, floats as they are.
void EncodeSample(const SampleLayout& layout, float value, uint8_t* out);

// The first of count float samples that is not finite (a damaged file), or
// nothing; integers are always finite.
std::optional<int64_t> FirstNonFinite(const SampleLayout& layout, const uint8_t* in, int64_t count);

}  // namespace sonarel
