// Repairs one WAV file with Declick the way the block loop will: the header
// is copied, the data goes through the stream in blocks of 15000 frames.
// 16-bit stereo goes through the 16-bit interface; any other format the
// runs take (or any with --float) through the float one, only the changed
// samples encoded again.
//
//   sonarel-declick-wav [--strength S] [--threads N] [--float] SOURCE TARGET
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeclickStream.h"
#include "SampleCodec.h"
#include "TargetPath.h"
#include "WavFile.h"

namespace {

// What Parse learns from the header: where the samples start, how many whole frames there are, and
// how each one is encoded. Both branches of main take their byte offsets from it.
struct Layout {
  int64_t dataOffset = 0;
  int64_t frames = 0;
  int channels = 0;
  int bits = 0;
  bool isFloat = false;
  double rate = 44100;
  // Bytes of one sample across the channels: 24-bit stereo gives 2 * 24 / 8 = 6.
  int FrameBytes() const { return channels * bits / 8; }
  bool Stereo16() const { return channels == 2 && bits == 16 && !isFloat; }
};

// Built byte by byte, so it needs no alignment. The top byte is cast before its shift because a
// value of 128 or more would not fit a signed int.
uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

// Fills the whole count or throws; the end of the file counts as a failure like an error does.
// pread leaves the descriptor's offset alone, so the stream's callbacks and the block loop can
// read the same one without disturbing each other.
void ReadAll(int fd, void* to, int64_t count, int64_t at) {
  auto* p = static_cast<char*>(to);
  while (count > 0) {
    const ssize_t r = pread(fd, p, size_t(count), at);
    if (r <= 0) throw std::runtime_error("short read");
    p += r, at += r, count -= r;
  }
}

// Writes at the descriptor's own offset, so the calls must come in file order: header, windows,
// then the rest. A partial write is continued from where it stopped.
void WriteAll(int fd, const void* from, int64_t count) {
  auto* p = static_cast<const char*>(from);
  while (count > 0) {
    const ssize_t r = write(fd, p, size_t(count));
    if (r <= 0) throw std::runtime_error("write failed");
    p += r, count -= r;
  }
}

// Walks the chunks until "data" and returns there, so the format has to come before it; other
// chunks are stepped over.
Layout Parse(int fd, int64_t size) {
  unsigned char head[12];
  ReadAll(fd, head, 12, 0);
  if (std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4))
    throw std::runtime_error("not a WAV file");
  Layout l;
  for (int64_t at = 12; at + 8 <= size;) {
    unsigned char c[8];
    ReadAll(fd, c, 8, at);
    const int64_t len = Le32(c + 4);
    // A format chunk under 16 bytes is passed over, which leaves channels at 0 and has the data
    // chunk refused.
    if (!std::memcmp(c, "fmt ", 4) && len >= 16) {
      // Zeroed because a plain chunk fills only 16 of the 26 bytes. An extensible tag in so short
      // a chunk then reads a sub-format of 0 and is refused.
      unsigned char f[26] = {};
      ReadAll(fd, f, std::min<int64_t>(len, 26), at + 8);
      int tag = f[0] | f[1] << 8;
      if (tag == 0xFFFE) tag = f[24] | f[25] << 8;  // the sub-format's
      if (tag != 1 && tag != 3) throw std::runtime_error("neither PCM nor float");
      l.isFloat = tag == 3;
      l.channels = f[2] | f[3] << 8;
      l.rate = Le32(f + 4);
      l.bits = f[14] | f[15] << 8;
    } else if (!std::memcmp(c, "data", 4)) {
      if (l.channels < 1 || l.channels > 8 || l.bits % 8) throw std::runtime_error("bad format");
      l.dataOffset = at + 8;
      // The stated length can exceed what the file holds, so the smaller counts. The division
      // drops a partial last frame: 1003 bytes of 16-bit stereo are 250 frames, and main copies
      // the 3 bytes left over with the rest.
      l.frames = std::min(len, size - at - 8) / l.FrameBytes();
      return l;
    }
    // Chunks are padded to an even length that the size field leaves out: a 5-byte one moves on by
    // 8 + 5 + 1 = 14.
    at += 8 + len + (len & 1);
  }
  throw std::runtime_error("no data chunk");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Repairs a WAV file with Declick, block by block");
  int strength = sonarel::kDeclickDefaultStrength, threads = 0;
  bool viaFloat = false;
  std::string source, target;
  app.add_option("--strength", strength)->check(CLI::Range(1, 100));
  app.add_option("--threads", threads);
  app.add_flag("--float", viaFloat, "through the float interface even for 16-bit stereo");
  app.add_option("SOURCE", source)->required();
  app.add_option("TARGET", target)->required();
  CLI11_PARSE(app, argc, argv);
  try {
    // Creating the target would empty the source before it is read.
    if (sonarel::IsSameFile(source, target))
      throw std::runtime_error(target + ": " + sonarel::kTargetIsSourceMessage);
    const int in = open(source.c_str(), O_RDONLY);
    if (in < 0) throw std::runtime_error("cannot open " + source);
    const int64_t size = lseek(in, 0, SEEK_END);
    // Parsed before the target is opened, so a source that is refused leaves an existing target as
    // it was.
    const Layout layout = Parse(in, size);
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) throw std::runtime_error("cannot create " + target);
    std::vector<char> head(layout.dataOffset);
    ReadAll(in, head.data(), layout.dataOffset, 0);
    WriteAll(out, head.data(), layout.dataOffset);

    constexpr int64_t kBlock = 15000, kPerWindow = 64;
    const int fb = layout.FrameBytes();
    std::unique_ptr<sonarel::DeclickStream> stream;
    if (layout.Stereo16() && !viaFloat) {
      stream = std::make_unique<sonarel::DeclickStream>(
          strength, threads, layout.frames,
          [&](int64_t first, int16_t* frames, int64_t count) {
            // From the source file, not from the window, whose blocks Take may already have
            // changed. A frame here is two 16-bit samples, 4 bytes.
            ReadAll(in, frames, count * 4, layout.dataOffset + first * 4);
            return count;
          },
          sonarel::DetectedSimdPath(), layout.rate);
      // Blocks of 15000 frames, read and written 64 at a time as the block
      // loop's large window over the file does.
      std::vector<int16_t> window(kBlock * kPerWindow * 2);
      // A window is 960000 frames. With 1000000 frames the second holds 40000, taken as blocks of
      // 15000, 15000 and 10000.
      for (int64_t w = 0; w < layout.frames; w += kBlock * kPerWindow) {
        const int64_t frames = std::min(kBlock * kPerWindow, layout.frames - w);
        ReadAll(in, window.data(), frames * 4, layout.dataOffset + w * 4);
        for (int64_t f = 0; f < frames; f += kBlock)
          stream->Take(w + f, window.data() + f * 2, std::min(kBlock, frames - f));
        WriteAll(out, window.data(), frames * 4);
      }
    } else {
      // WAV keeps 8-bit samples unsigned and wider integers signed.
      const sonarel::SampleLayout codec{layout.isFloat     ? sonarel::SampleEncoding::Float
                                        : layout.bits == 8 ? sonarel::SampleEncoding::UnsignedInt
                                                           : sonarel::SampleEncoding::SignedInt,
                                        layout.bits / 8};
      // The last value is the spacing of the sample grid on the 16-bit scale: 1 for 16 bits, 1/256
      // for 24, 256 for 8, and 0 for floats, which have no fixed grid.
      const sonarel::DeclickFormat format{
          layout.channels, layout.rate, layout.isFloat ? 0.0f : std::ldexp(1.0f, 16 - layout.bits)};
      std::vector<uint8_t> bytes;
      stream = std::make_unique<sonarel::DeclickStream>(
          format, strength, threads, layout.frames,
          [&](int64_t first, float* frames, int64_t count) {
            bytes.resize(count * fb);
            ReadAll(in, bytes.data(), count * fb, layout.dataOffset + first * fb);
            sonarel::DecodeSamples(codec, bytes.data(), count * layout.channels, frames);
            return count;
          });
      const int64_t nc = layout.channels;
      std::vector<uint8_t> window(kBlock * kPerWindow * fb);
      std::vector<float> samples(kBlock * nc), before(kBlock * nc);
      for (int64_t w = 0; w < layout.frames; w += kBlock * kPerWindow) {
        const int64_t frames = std::min(kBlock * kPerWindow, layout.frames - w);
        ReadAll(in, window.data(), frames * fb, layout.dataOffset + w * fb);
        for (int64_t f = 0; f < frames; f += kBlock) {
          const int64_t count = std::min(kBlock, frames - f);
          uint8_t* block = window.data() + f * fb;
          sonarel::DecodeSamples(codec, block, count * nc, samples.data());
          // Kept because Take repairs the samples in place.
          before = samples;
          stream->Take(w + f, samples.data(), count);
          // Compared by bits, so a NaN that was left alone does not count as changed. Samples that
          // Take did not touch keep their source bytes, with no rounding from a trip through
          // float.
          for (int64_t i = 0; i < count * nc; ++i)
            if (std::memcmp(&samples[i], &before[i], sizeof(float)))
              sonarel::EncodeSample(codec, samples[i], block + i * codec.bytes);
        }
        WriteAll(out, window.data(), frames * fb);
      }
    }
    // Whatever follows the data is copied too.
    const int64_t tail = size - layout.dataOffset - layout.frames * fb;
    std::vector<char> rest(tail);
    ReadAll(in, rest.data(), tail, layout.dataOffset + layout.frames * fb);
    WriteAll(out, rest.data(), tail);
    close(out);
    close(in);
    // Read after the last Take, when the whole file has gone through the stream.
    const sonarel::DeclickCounts c = stream->Counts();
    std::fprintf(stderr, "%s: %lld clicks (%lld samples)\n", target.c_str(), (long long)c.clicks,
                 (long long)c.samples);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sonarel-declick-wav: %s\n", e.what());
    return 2;
  }
  return 0;
}
