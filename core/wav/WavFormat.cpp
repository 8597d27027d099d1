/*
 * Reads a WAV file's format chunk and puts it into words. ReadWavFormat walks the chunks to the
 * first "fmt ", decodes its little-endian fields and, for the extensible form, puts a known
 * sub-format's tag in place of the outer one before EncodingOf picks the encoding. DescribeFormat
 * builds its text from that result alone, without the file.
 */
#include "WavFormat.h"

#include <cstdio>
#include <cstring>

namespace sonarel {

namespace {

constexpr uint16_t kPcm = 0x0001;
constexpr uint16_t kIeeeFloat = 0x0003;
constexpr uint16_t kExtensible = 0xFFFE;
// Of the extensible format's 16-byte sub-format GUID, everything after its
// first two bytes (the plain format tag) is the same for PCM and float.
constexpr uint8_t kGuidTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The width matters only for PCM, where 8-bit samples are unsigned; unsupported widths pass here
// and are refused by LayoutOf.
SampleEncoding EncodingOf(uint16_t tag, uint16_t bits) {
  if (tag == kPcm) return bits == 8 ? SampleEncoding::UnsignedInt : SampleEncoding::SignedInt;
  if (tag == kIeeeFloat) return SampleEncoding::Float;
  return SampleEncoding::Other;
}

}  // namespace

std::optional<WavFormat> ReadWavFormat(ByteReader& source) {
  const int64_t fileSize = source.Size();
  if (!IsRiffWave(source)) return std::nullopt;
  // Starts past the 12 bytes of the RIFF header; fewer than 8 bytes left cannot hold a chunk
  // header.
  for (int64_t offset = 12; fileSize - offset >= 8;) {
    const uint8_t* const chunk = source.View(offset, 8);
    if (!chunk) return std::nullopt;
    const uint32_t body = Le32u(chunk + 4);
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      uint8_t f[40] = {};
      // A body of 16 or 18 bytes is read as far as it goes and the rest of f stays zero; past 40
      // bytes nothing is needed.
      const int64_t want = body < sizeof f ? body : sizeof f;
      if (body < 16 || source.ReadAt(offset + 8, f, want) < want) return std::nullopt;
      WavFormat w;
      w.formatTag = Le16(f);
      w.channels = Le16(f + 2);
      w.sampleRate = Le32u(f + 4);
      w.blockAlign = Le16(f + 12);
      w.bitsPerSample = Le16(f + 14);
      w.validBits = w.bitsPerSample;
      if (w.formatTag == kExtensible) {
        w.extensible = true;
        // cbSize 22: valid bits, channel mask, sub-format GUID.
        if (body < 40 || Le16(f + 16) < 22 ||
            std::memcmp(f + 26, kGuidTail, sizeof kGuidTail) != 0) {
          w.formatTag = kExtensible;
          return w;  // encoding Other: a sub-format of its own
        }
        // Taken as it stands, even 0 or more than the container; DescribeFormat then names the
        // container size.
        w.validBits = Le16(f + 18);
        w.channelMask = Le32u(f + 20);
        w.formatTag = Le16(f + 24);
      }
      w.encoding = EncodingOf(w.formatTag, w.bitsPerSample);
      return w;
    }
    offset = NextChunk(offset, body);
  }
  return std::nullopt;
}

std::string DescribeFormat(const WavFormat& f) {
  std::string kind;
  if (f.encoding == SampleEncoding::Other) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "format 0x%04X", unsigned(f.formatTag));
    kind = tag;
  } else {
    // 20 valid bits in a 24-bit container read as "20-bit".
    kind = std::to_string(f.validBits && f.validBits < f.bitsPerSample ? f.validBits
                                                                       : f.bitsPerSample) +
           "-bit" + (f.encoding == SampleEncoding::Float ? " float" : "");
  }
  return kind + ", " + std::to_string(f.channels) +
         (f.channels == 1 ? " channel, " : " channels, ") + std::to_string(f.sampleRate) + " Hz";
}

}  // namespace sonarel
