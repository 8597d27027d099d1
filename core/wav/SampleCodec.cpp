/*
 * Converts raw WAV samples to floats on a 16-bit scale and back. LayoutOf turns a parsed format
 * into the layout that the other functions rely on without checking, so it has to accept the
 * format first. DecodeSamples takes a whole run of samples, EncodeSample writes a single one back
 * with the inverse scale, and FirstNonFinite scans float input for infinities and NaN. No state is
 * kept between calls.
 */
#include "SampleCodec.h"

#include <cmath>
#include <cstring>

namespace sonarel {

namespace {

// Gathers 1 to 4 bytes, moves the top byte up to bit 31 and shifts back arithmetically to copy the
// sign down: the bytes FE FF give 0xFFFE, then 0xFFFE0000, then -2.
int32_t ReadInt(const uint8_t* p, int bytes) {
  // Little-endian, sign-extended from the top byte.
  uint32_t v = 0;
  for (int k = 0; k < bytes; ++k) v |= uint32_t(p[k]) << (8 * k);
  const int shift = 32 - 8 * bytes;
  return int32_t(v << shift) >> shift;
}

// Float sample i of 4 or 8 bytes.
double ReadFloat(const uint8_t* in, int bytes, int64_t i) {
  if (bytes == 4) {
    float f;
    // memcpy, because a sample in a byte buffer need not be aligned for a float.
    std::memcpy(&f, in + 4 * i, 4);
    return f;
  }
  double d;
  std::memcpy(&d, in + 8 * i, 8);
  return d;
}

// From 16-bit steps to the format's steps: 2^(8 * bytes - 16).
double StepsPer16Bit(int bytes) { return std::ldexp(1.0, 8 * bytes - 16); }

template <int Bytes>
void DecodeWide(const uint8_t* in, int64_t count, double scale, float* out) {
  for (int64_t i = 0; i < count; ++i) out[i] = float(ReadInt(in + Bytes * i, Bytes) * scale);
}

}  // namespace

std::optional<SampleLayout> LayoutOf(const WavFormat& f) {
  const int bits = f.bitsPerSample;
  // A block must be exactly one packed sample per channel, 6 bytes for 24-bit stereo; padded
  // frames are refused, since decoding steps by the sample's size alone.
  if (bits % 8 != 0 || f.channels == 0 || f.blockAlign != int64_t(f.channels) * bits / 8)
    return std::nullopt;
  switch (f.encoding) {
    case SampleEncoding::UnsignedInt:
      if (bits == 8) return SampleLayout{f.encoding, 1};
      return std::nullopt;
    case SampleEncoding::SignedInt:
      if (bits >= 16 && bits <= 32)
        return SampleLayout{f.encoding, bits / 8,
                            f.validBits > 0 && f.validBits < bits ? bits - f.validBits : 0};
      return std::nullopt;
    case SampleEncoding::Float:
      if (bits == 32 || bits == 64) return SampleLayout{f.encoding, bits / 8};
      return std::nullopt;
    case SampleEncoding::Other:
      return std::nullopt;
  }
  return std::nullopt;
}

void DecodeSamples(const SampleLayout& l, const uint8_t* in, int64_t count, float* out) {
  switch (l.encoding) {
    case SampleEncoding::UnsignedInt:
      // 128 is silence: byte 0 gives -32768, 128 gives 0 and 255 gives 32512.
      for (int64_t i = 0; i < count; ++i) out[i] = float((int(in[i]) - 128) * 256);
      return;
    case SampleEncoding::SignedInt: {
      if (l.bytes == 2) {
        for (int64_t i = 0; i < count; ++i) out[i] = float(ReadInt(in + 2 * i, 2));
        return;
      }
      const double scale = 1.0 / StepsPer16Bit(l.bytes);
      // The usual widths with the width fixed, so that the loop is unrolled.
      if (l.bytes == 3) return DecodeWide<3>(in, count, scale, out);
      if (l.bytes == 4) return DecodeWide<4>(in, count, scale, out);
      for (int64_t i = 0; i < count; ++i)
        out[i] = float(ReadInt(in + l.bytes * i, l.bytes) * scale);
      return;
    }
    case SampleEncoding::Float:
      for (int64_t i = 0; i < count; ++i) out[i] = float(ReadFloat(in, l.bytes, i) * 32768.0);
      return;
    case SampleEncoding::Other:
      return;
  }
}

void EncodeSample(const SampleLayout& l, float value, uint8_t* out) {
  switch (l.encoding) {
    case SampleEncoding::UnsignedInt: {
      const long v = std::lrint(std::fmax(-128.0, std::fmin(127.0, value / 256.0)));
      out[0] = uint8_t(v + 128);
      return;
    }
    case SampleEncoding::SignedInt: {
      // In steps of the valid bits, so that the bits below them stay zero.
      const double steps = std::ldexp(StepsPer16Bit(l.bytes), -l.unusedBits);
      // With 20 valid bits in 24, steps is 256 / 16 = 16 and top is 2^19, so 1.0 becomes 16 and,
      // moved up 4 bits, 256.
      const double top = std::ldexp(1.0, 8 * l.bytes - 1 - l.unusedBits);
      // Clamped before rounding, so that llrint gets a value in range; a multiplication moves it
      // up because the rounded value may be negative.
      const int64_t v = std::llrint(std::fmax(-top, std::fmin(top - 1, double(value) * steps))) *
                        (int64_t(1) << l.unusedBits);
      for (int k = 0; k < l.bytes; ++k) out[k] = uint8_t(uint64_t(v) >> (8 * k));
      return;
    }
    case SampleEncoding::Float:
      if (l.bytes == 4) {
        const float f = float(double(value) / 32768.0);
        std::memcpy(out, &f, 4);
      } else {
        const double d = double(value) / 32768.0;
        std::memcpy(out, &d, 8);
      }
      return;
    case SampleEncoding::Other:
      return;
  }
}

// The index counts single samples across the channels, not frames.
std::optional<int64_t> FirstNonFinite(const SampleLayout& l, const uint8_t* in, int64_t count) {
  if (l.encoding != SampleEncoding::Float) return std::nullopt;
  for (int64_t i = 0; i < count; ++i)
    if (!std::isfinite(ReadFloat(in, l.bytes, i))) return i;
  return std::nullopt;
}

}  // namespace sonarel
