// Samples of every format to floats in 16-bit steps and back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "SampleCodec.h"

using namespace sonarel;

namespace {

using Bytes = std::vector<uint8_t>;

// The low bytes of each value, least significant first. The cast to unsigned keeps the two's
// complement pattern, so -1 in 3 bytes gives FF FF FF and 8388607 gives FF FF 7F.
Bytes Le(std::initializer_list<int64_t> values, int bytes) {
  Bytes b;
  for (int64_t v : values)
    for (int k = 0; k < bytes; ++k) b.push_back(uint8_t(uint64_t(v) >> (8 * k)));
  return b;
}
// Copies the values as they lie in memory, in the machine's own byte order.
template <class T>
Bytes Raw(std::initializer_list<T> values) {
  Bytes b(values.size() * sizeof(T));
  std::memcpy(b.data(), std::data(values), b.size());
  return b;
}

// The same samples twice, as stored bytes and as the floats they decode to; the test goes from one
// to the other and back.
struct Case {
  const char* name;
  SampleLayout layout;
  Bytes samples;
  std::vector<float> values;  // in 16-bit steps
};

TEST(SampleCodec, DecodesInSixteenBitStepsAndEncodesTheSameBytesBack) {
  // One 16-bit step is 256 steps of 24 bits or 65536 of 32 bits, and one 8-bit step is 256 of them
  // around a middle of 128: 129 gives 256. The 32-bit values are multiples of 256, so they fit the
  // 24-bit precision of a float and come back exactly. Floats count 1.0 as 32768 and are not
  // limited: 3.5 gives 114688 and returns as 3.5.
  const Case cases[] = {
      {"8-bit unsigned",
       {SampleEncoding::UnsignedInt, 1},
       {0, 127, 128, 129, 255},
       {-32768, -256, 0, 256, 32512}},
      {"16-bit",
       {SampleEncoding::SignedInt, 2},
       Le({-32768, -1, 0, 1, 32767}, 2),
       {-32768, -1, 0, 1, 32767}},
      {"24-bit",
       {SampleEncoding::SignedInt, 3},
       Le({-8388608, -1, 0, 1, 8388607}, 3),
       {-32768, -1.0f / 256, 0, 1.0f / 256, 8388607.0f / 256}},
      {"32-bit, 24 of them used",
       {SampleEncoding::SignedInt, 4},
       Le({-2147483648LL, -256, 0, 256, 2147483392LL}, 4),
       {-32768, -1.0f / 256, 0, 1.0f / 256, 2147483392.0f / 65536}},
      {"32-bit float",
       {SampleEncoding::Float, 4},
       Raw<float>({-1.0f, -0.5f, 0.0f, 1e-9f, 3.5f}),
       {-32768, -16384, 0, float(1e-9 * 32768), 3.5f * 32768}},
      {"64-bit float",
       {SampleEncoding::Float, 8},
       Raw<double>({-1.0, 0.25, 0.0, 2.0}),
       {-32768, 8192, 0, 65536}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t n = int64_t(c.values.size());
    std::vector<float> decoded(n);
    DecodeSamples(c.layout, c.samples.data(), n, decoded.data());
    // Exact equality is meant: each value in the table can be held by a float without rounding
    // away what the encoding needs.
    EXPECT_EQ(decoded, c.values);
    Bytes encoded(c.samples.size());
    for (int64_t i = 0; i < n; ++i)
      EncodeSample(c.layout, decoded[i], encoded.data() + i * c.layout.bytes);
    EXPECT_EQ(encoded, c.samples);
  }
}

TEST(SampleCodec, IntegersRoundToTheNearestStepWithinTheirRange) {
  struct Row {
    const char* name;
    SampleLayout layout;
    float value;
    int64_t expected;
  };
  // A third number in the layout is the count of unused low bits, and values then go to multiples
  // of that step. With 4 unused bits the step is 16: 25 / 16 is about 1.56, which rounds to 2 and
  // stores 32. The top is 8388607 - 15 = 8388592, the highest multiple in range. With 8 unused
  // bits 1.7 steps of 256 round to 2, stored as 512.
  const Row rows[] = {
      {"16-bit, a repair between steps", {SampleEncoding::SignedInt, 2}, 10.6f, 11},
      {"16-bit, above the top", {SampleEncoding::SignedInt, 2}, 40000, 32767},
      {"16-bit, below the bottom", {SampleEncoding::SignedInt, 2}, -40000, -32768},
      {"24-bit, a fraction of a 16-bit step", {SampleEncoding::SignedInt, 3}, 1.5f / 256, 2},
      {"24-bit, above the top", {SampleEncoding::SignedInt, 3}, 32768, 8388607},
      {"8-bit, below the bottom", {SampleEncoding::UnsignedInt, 1}, -40000, 0},
      {"8-bit, above the top", {SampleEncoding::UnsignedInt, 1}, 40000, 255},
      {"20 of 24 bits, to the nearest valid step",
       {SampleEncoding::SignedInt, 3, 4},
       25.0f / 256,
       32},
      {"20 of 24 bits, above the top", {SampleEncoding::SignedInt, 3, 4}, 32768, 8388592},
      {"20 of 24 bits, below the bottom", {SampleEncoding::SignedInt, 3, 4}, -40000, -8388608},
      {"24 of 32 bits, to the nearest valid step",
       {SampleEncoding::SignedInt, 4, 8},
       1.7f / 256,
       512},
      {"24 of 32 bits, above the top", {SampleEncoding::SignedInt, 4, 8}, 32768, 2147483392LL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Bytes out(size_t(r.layout.bytes));
    EncodeSample(r.layout, r.value, out.data());
    EXPECT_EQ(out, Le({r.expected}, r.layout.bytes));
  }
}

TEST(SampleCodec, FindsTheFirstSampleThatIsNotFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  // The infinity at index 2 comes before the NaN, so 2 is the answer; a count of 2 ends the search
  // ahead of both and finds nothing.
  const Bytes floats = Raw<float>({0.5f, 2.0f, -inf, nan});
  EXPECT_EQ(FirstNonFinite({SampleEncoding::Float, 4}, floats.data(), 4), 2);
  EXPECT_EQ(FirstNonFinite({SampleEncoding::Float, 4}, floats.data(), 2), std::nullopt);
  const Bytes doubles = Raw<double>({1.0, std::nan("")});
  EXPECT_EQ(FirstNonFinite({SampleEncoding::Float, 8}, doubles.data(), 2), 1);
  const Bytes ints = Le({-1, 0x7FFFFF}, 3);  // every bit pattern is a number
  EXPECT_EQ(FirstNonFinite({SampleEncoding::SignedInt, 3}, ints.data(), 2), std::nullopt);
}

TEST(SampleCodec, LayoutOfWhatTheRunsTake) {
  struct Row {
    SampleEncoding encoding;
    uint16_t bits, channels, blockAlign;
    bool taken;
  };
  // A format is taken when its encoding comes in that width and blockAlign is channels times bytes
  // per sample, as 6 * 3 = 18 for 24 bits. Two 16-bit channels with a block of 6 fail on that, and
  // zero channels fail although a block of 0 would match.
  const Row rows[] = {
      {SampleEncoding::UnsignedInt, 8, 1, 1, true},
      {SampleEncoding::SignedInt, 16, 2, 4, true},
      {SampleEncoding::SignedInt, 24, 6, 18, true},
      {SampleEncoding::SignedInt, 32, 8, 32, true},
      {SampleEncoding::Float, 32, 2, 8, true},
      {SampleEncoding::Float, 64, 1, 8, true},
      {SampleEncoding::SignedInt, 8, 2, 2, false},
      {SampleEncoding::SignedInt, 20, 2, 6, false},
      {SampleEncoding::Float, 16, 2, 4, false},
      {SampleEncoding::SignedInt, 16, 2, 6, false},
      {SampleEncoding::Other, 16, 2, 4, false},
      {SampleEncoding::SignedInt, 16, 0, 0, false},
      {SampleEncoding::SignedInt, 48896, 48896, 0, false},  // its product overflows an int
  };
  // The result is only checked for being there; the next test looks at what the layout holds.
  for (const Row& r : rows) {
    WavFormat f;
    f.encoding = r.encoding;
    f.bitsPerSample = r.bits;
    f.channels = r.channels;
    f.blockAlign = r.blockAlign;
    EXPECT_EQ(LayoutOf(f).has_value(), r.taken) << r.bits << " bits, " << r.channels << " channels";
  }
}

// An extensible format may carry its signal in fewer bits than it stores;
// the bits below those are zero, and so they stay in a repair.
TEST(SampleCodec, TheLayoutKnowsTheBitsBelowTheValidOnes) {
  struct Row {
    uint16_t bits, validBits;
    int unused;
  };
  // The unused bits are the stored bits less the valid ones, 24 - 20 = 4. A valid count of 0, or
  // one above the stored bits such as 32 of 24, counts as no unused bits instead of a refusal.
  const Row rows[] = {{24, 20, 4}, {32, 24, 8}, {16, 12, 4}, {24, 24, 0}, {24, 0, 0}, {24, 32, 0}};
  for (const Row& r : rows) {
    WavFormat f;
    f.encoding = SampleEncoding::SignedInt;
    f.bitsPerSample = r.bits;
    f.validBits = r.validBits;
    f.channels = 1;
    // Whole bytes for one channel, so that the format is one LayoutOf takes.
    f.blockAlign = uint16_t(r.bits / 8);
    const std::optional<SampleLayout> layout = LayoutOf(f);
    // Must end the test here, since the next line reads through the optional.
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->unusedBits, r.unused) << r.validBits << " of " << r.bits << " bits";
  }
}

}  // namespace
