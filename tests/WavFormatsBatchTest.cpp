// Every WAV sample format the runs take, through sonarel-batch: the bytes
// around the samples kept, the MD5 chunk true afterwards, the plain copy
// byte for byte; and the files each run refuses, with what it says.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <nettle/md5.h>
#include <regex>

#include "TestFiles.h"

using namespace sonarel::test;

namespace {

// Appends the low bytes of v, least significant first, as WAV stores its numbers: Put(b, 40, 4)
// adds 28 00 00 00 in hex. Higher bytes are dropped, so a negative sample cast to uint64_t comes
// out as two's complement of the asked width.
void Put(Bytes& b, uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
// Copies exactly four characters without the terminating zero, so shorter ids must carry their
// space, as "fmt " and "MD5 " do.
void PutId(Bytes& b, const char* id) { b.insert(b.end(), id, id + 4); }

Bytes Md5(const uint8_t* p, size_t n) {
  md5_ctx c;
  md5_init(&c);
  md5_update(&c, n, p);
  Bytes d(MD5_DIGEST_SIZE);
  md5_digest(&c, MD5_DIGEST_SIZE, d.data());
  return d;
}

enum class Kind { U8, Int, Float };

// Rows fill this by position, so the order of the flags matters: extensible, rf64, bext, then
// validBits. A validBits of 0 means that the full width carries signal.
struct Format {
  const char* name;
  Kind kind;
  int bits, channels;
  uint32_t rate;
  bool extensible = false, rf64 = false, bext = false;
  int validBits = 0;  // of an extensible format's bits, when fewer carry the signal
};

// Music with clicks, every channel its own mix of Tones' two, in 16-bit
// steps, with some detail below the 16-bit step for the wider formats.
std::vector<double> Music(int channels, size_t frames) {
  std::vector<int16_t> stereo = Tones(frames, 7);
  // With 12000 frames this places four clicks, at 1500, 4501, 7502 and 10503; the next, 13504,
  // fails the bound. With 500 frames it places none.
  for (size_t at = 1500, k = 0; at + 50 < frames; at += 3001, ++k)
    AddClick(stereo, at, int(2 + k * 7 % 30), 5000 + 1000 * double(k % 4));
  std::vector<double> out(frames * size_t(channels));
  // Interleaves the channels: even ones follow the left tone and odd ones the right, each 5%
  // quieter than the one before. The sine stays under half a 16-bit step, and its phase differs
  // per channel.
  for (size_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c)
      out[i * size_t(channels) + size_t(c)] =
          (c % 2 ? stereo[2 * i + 1] : stereo[2 * i]) * (1.0 - 0.05 * c) +
          std::sin(0.37 * double(i) + c) * 0.4;
  return out;
}

// Takes v in 16-bit steps whatever the target format, and appends one sample.
void Encode(const Format& f, double v, Bytes& b) {
  switch (f.kind) {
    case Kind::U8:
      // Unsigned 8-bit centres on 128: a v of 0 gives 128, and -32768 becomes -128 and then 0.
      // Clamping before the offset keeps the result within a byte.
      b.push_back(uint8_t(std::lrint(std::fmax(-128, std::fmin(127, v / 256))) + 128));
      return;
    case Kind::Int: {
      // For 24 bits top is 8388608 and v is scaled by 256, so a v of 100 becomes 25600. The upper
      // clamp is top - 1 because two's complement has one step less above zero.
      const double top = std::ldexp(1.0, f.bits - 1);
      int64_t s = std::llrint(std::fmax(-top, std::fmin(top - 1, std::ldexp(v, f.bits - 16))));
      // The bits below the valid ones stay zero.
      if (f.validBits) s &= ~((int64_t(1) << (f.bits - f.validBits)) - 1);
      Put(b, uint64_t(s), f.bits / 8);
      return;
    }
    case Kind::Float:
      // Floats are scaled to full scale 1.0 and not clamped, so NaN and infinity pass through to
      // the file. The refusal test relies on that.
      if (f.bits == 32) {
        const float x = float(v / 32768);
        uint32_t u;
        std::memcpy(&u, &x, 4);
        Put(b, u, 4);
      } else {
        const double x = v / 32768;
        uint64_t u;
        std::memcpy(&u, &x, 8);
        Put(b, u, 8);
      }
      return;
  }
}

// Offsets into file: md5At is the first digest byte, after the chunk's header, and dataEnd is one
// past the last sample byte, before any pad byte.
struct Built {
  Bytes file;
  size_t dataStart, dataEnd, md5At;
};

// [bext] fmt MD5 data LIST: the MD5 chunk true for the samples.
Built BuildWav(const Format& f, const std::vector<double>& music) {
  // The samples are encoded first because the MD5 chunk, which needs their digest, stands before
  // the data chunk.
  Bytes samples;
  for (double v : music) Encode(f, v, samples);
  const int bytes = f.bits / 8;
  Bytes b;
  PutId(b, f.rf64 ? "RF64" : "RIFF");
  // The RIFF size is unknown yet, so 0 holds its place until the end. In RF64 the field stays
  // 0xFFFFFFFF, and the real size goes into ds64.
  Put(b, f.rf64 ? 0xFFFFFFFFu : 0, 4);
  PutId(b, "WAVE");
  size_t ds64 = 0;
  if (f.rf64) {
    PutId(b, "ds64");
    // The 28 bytes are the RIFF size, the data size and the frame count at 8 bytes each, then a
    // 4-byte table length of 0. ds64 remembers where the RIFF size goes, to be filled in last.
    Put(b, 28, 4);
    ds64 = b.size();
    Put(b, 0, 8);
    Put(b, samples.size(), 8);
    Put(b, music.size() / size_t(f.channels), 8);
    Put(b, 0, 4);
  }
  if (f.bext) {
    PutId(b, "bext");
    Put(b, 602, 4);
    for (int k = 0; k < 602; ++k) b.push_back(uint8_t(k * 13));
  }
  PutId(b, "fmt ");
  Put(b, f.extensible ? 40 : 16, 4);
  const uint16_t tag = f.kind == Kind::Float ? 3 : 1;
  // An extensible header puts 0xFFFE here and moves the real tag to the first two bytes of the
  // sub-format GUID below.
  Put(b, f.extensible ? 0xFFFE : tag, 2);
  Put(b, uint64_t(f.channels), 2);
  Put(b, f.rate, 4);
  Put(b, uint64_t(f.rate) * uint64_t(f.channels * bytes), 4);
  Put(b, uint64_t(f.channels * bytes), 2);
  Put(b, uint64_t(f.bits), 2);
  if (f.extensible) {
    // The 22 extra bytes are 2 for the valid bits, 4 for the channel mask and 16 for the GUID;
    // with the plain 16 and this 2-byte count they make the 40 declared above.
    Put(b, 22, 2);
    Put(b, uint64_t(f.validBits ? f.validBits : f.bits), 2);
    // Sets one speaker bit per channel: 2 channels give 0x3, 8 give 0xFF.
    Put(b, (1u << f.channels) - 1, 4);
    Put(b, tag, 2);
    for (uint8_t g :
         {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71})
      b.push_back(g);
  }
  PutId(b, "MD5 ");
  Put(b, 16, 4);
  const size_t md5At = b.size();
  const Bytes digest = Md5(samples.data(), samples.size());
  b.insert(b.end(), digest.begin(), digest.end());
  PutId(b, "data");
  Put(b, f.rf64 ? 0xFFFFFFFFu : samples.size(), 4);
  const size_t dataStart = b.size();
  b.insert(b.end(), samples.begin(), samples.end());
  const size_t dataEnd = b.size();
  // Chunks start on even offsets, so an odd run of samples gets a pad byte, which neither the
  // declared size, the digest nor dataEnd counts.
  if (samples.size() & 1) b.push_back(0);
  b.insert(b.end(), {'L', 'I', 'S', 'T', 12,  0, 0, 0, 'I', 'N', 'F',
                     'O', 'I', 'C', 'M', 'T', 2, 0, 0, 0,   'h', 'i'});
  // The total is known only now. It leaves out the first 8 bytes, the id and the size field
  // itself.
  if (f.rf64) {
    for (int k = 0; k < 8; ++k) b[ds64 + size_t(k)] = uint8_t((b.size() - 8) >> (8 * k));
  } else {
    const uint32_t riff = uint32_t(b.size() - 8);
    for (int k = 0; k < 4; ++k) b[4 + size_t(k)] = uint8_t(riff >> (8 * k));
  }
  return {b, dataStart, dataEnd, md5At};
}

const Format kFormats[] = {
    {"u8 mono 8k", Kind::U8, 8, 1, 8000},
    {"s16 mono 22k", Kind::Int, 16, 1, 22050},
    {"s16 three channels 48k", Kind::Int, 16, 3, 48000},
    {"s24 stereo 96k", Kind::Int, 24, 2, 96000},
    {"s24 8 channels extensible 44k", Kind::Int, 24, 8, 44100, true},
    {"s32 six channels 48k", Kind::Int, 32, 6, 48000},
    {"f32 stereo extensible 44k", Kind::Float, 32, 2, 44100, true},
    {"f64 mono 384k", Kind::Float, 64, 1, 384000},
    {"s24 RF64 after bext 192k", Kind::Int, 24, 2, 192000, false, true, true},
    {"s16 stereo extensible 48k", Kind::Int, 16, 2, 48000, true},
    {"s24 in 32 bits stereo extensible 48k", Kind::Int, 32, 2, 48000, true, false, false, 24},
    {"s20 in 24 bits mono extensible 96k", Kind::Int, 24, 1, 96000, true, false, false, 20},
};

// GoogleTest builds a new fixture for each test, so the scratch directory is shared by the runs
// within one test but not between tests.
class WavFormatsBatch : public ::testing::Test {
 protected:
  ProgramResult Batch(std::vector<std::string> args) {
    args.insert(args.begin(), SONAREL_BATCH);
    return RunProgram(args, dir);
  }
  // create_directory leaves an existing directory alone without an error, so asking for the same
  // name again is fine.
  std::string Out(const std::string& name) {
    std::filesystem::create_directory(dir.File(name));
    return dir.File(name);
  }
  std::string Source(const std::string& name, const Bytes& bytes) {
    WriteFile(dir.File(name), bytes);
    return dir.File(name);
  }
  ScratchDir dir;
};

TEST_F(WavFormatsBatch, EveryFormatIsRepairedAroundItsSamplesAndCopiedWithoutFilters) {
  for (const Format& f : kFormats) {
    SCOPED_TRACE(f.name);
    const Built w = BuildWav(f, Music(f.channels, 12000));
    const std::string src = Source("take.wav", w.file), dst = dir.File("out/takeI.wav");

    // Both runs write to the same dst, so the copy has to be compared before the declick run below
    // replaces it.
    ProgramResult copy = Batch({"-o", Out("out"), src});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(ReadFile(dst), w.file);

    ProgramResult repaired = Batch({"--declick", "-o", Out("out"), src});
    ASSERT_EQ(repaired.status, 0) << repaired.err;
    std::smatch m;
    // The run's own report supplies the counts: m[1] the clicks, m[2] the samples repaired, which
    // bounds the changes counted further down. An ASSERT, since m is read afterwards.
    ASSERT_TRUE(
        std::regex_search(repaired.out, m, std::regex("declick (\\d+) clicks \\((\\d+) samples")))
        << repaired.out;
    EXPECT_GE(std::stoi(m[1]), 2);
    const Bytes t = ReadFile(dst);
    // The comparisons below index t with the source's offsets, so a different length must end the
    // test here.
    ASSERT_EQ(t.size(), w.file.size());
    // Only the MD5 digest and the samples may differ.
    EXPECT_TRUE(std::equal(t.begin(), t.begin() + long(w.md5At), w.file.begin()));
    EXPECT_TRUE(std::equal(t.begin() + long(w.md5At + 16), t.begin() + long(w.dataStart),
                           w.file.begin() + long(w.md5At + 16)));
    EXPECT_TRUE(std::equal(t.begin() + long(w.dataEnd), t.end(), w.file.begin() + long(w.dataEnd)));
    // Without a real change in the samples, the digest check that follows would pass on the
    // source's old digest.
    EXPECT_NE(Bytes(t.begin() + long(w.dataStart), t.begin() + long(w.dataEnd)),
              Bytes(w.file.begin() + long(w.dataStart), w.file.begin() + long(w.dataEnd)));
    EXPECT_EQ(Bytes(t.begin() + long(w.md5At), t.begin() + long(w.md5At + 16)),
              Md5(t.data() + w.dataStart, w.dataEnd - w.dataStart));
    // Samples that changed are few: the clicks' and their neighbours'.
    size_t changed = 0;
    const int bytes = f.bits / 8;
    // Steps by single samples, not frames, so a click repaired in two channels counts in each.
    for (size_t i = w.dataStart; i < w.dataEnd; i += size_t(bytes))
      changed += std::memcmp(&t[i], &w.file[i], size_t(bytes)) != 0;
    EXPECT_LE(changed, size_t(std::stoi(m[2])));
    EXPECT_GT(changed, 0u);
    // A repair keeps to the valid bits: the ones below stay zero.
    size_t stray = 0;
    if (f.validBits)
      for (size_t i = w.dataStart; i < w.dataEnd; i += size_t(bytes)) {
        uint64_t v = 0;
        // Reassembles the little-endian sample without sign extension, as only its low bits
        // matter: the mask is 0xFF for 24 valid bits in 32, and 0xF for 20 in 24.
        for (int k = 0; k < bytes; ++k) v |= uint64_t(t[i + size_t(k)]) << (8 * k);
        stray += (v & ((uint64_t(1) << (f.bits - f.validBits)) - 1)) != 0;
      }
    EXPECT_EQ(stray, 0u);
  }
}

TEST_F(WavFormatsBatch, TheSixteenBitStereoLoopKeepsTheMd5ChunkTrueToo) {
  const Format f{"s16 stereo", Kind::Int, 16, 2, 44100};
  const Built w = BuildWav(f, Music(2, 12000));
  const std::string src = Source("take.wav", w.file);
  // Each filter overwrites the same output and starts again from the untouched source.
  for (const char* filter : {"--declick", "--smart=3000", "--level=1000"}) {
    SCOPED_TRACE(filter);
    ASSERT_EQ(Batch({filter, "-o", Out("out"), src}).status, 0);
    const Bytes t = ReadFile(dir.File("out/takeI.wav"));
    ASSERT_EQ(t.size(), w.file.size());
    EXPECT_NE(Bytes(t.begin() + long(w.dataStart), t.begin() + long(w.dataEnd)),
              Bytes(w.file.begin() + long(w.dataStart), w.file.begin() + long(w.dataEnd)));
    EXPECT_EQ(Bytes(t.begin() + long(w.md5At), t.begin() + long(w.md5At + 16)),
              Md5(t.data() + w.dataStart, w.dataEnd - w.dataStart));
  }
}

TEST_F(WavFormatsBatch, TheSixteenBitStereoLoopTunesDeclickToTheFilesRate) {
  const std::vector<double> music = Music(2, 30000);
  // The same music goes in at each rate, so a difference in the returned samples comes from the
  // rate alone. The header is left out of the result because it holds the rate and would differ
  // anyway. A lambda that returns a value cannot use ASSERT, hence the EXPECTs.
  auto repaired = [&](uint32_t rate) {
    const Built w = BuildWav({"s16 stereo", Kind::Int, 16, 2, rate}, music);
    const std::string src = Source("take.wav", w.file);
    EXPECT_EQ(Batch({"--declick", "-o", Out("out"), src}).status, 0);
    const Bytes t = ReadFile(dir.File("out/takeI.wav"));
    EXPECT_NE(t, w.file);
    return Bytes(t.begin() + long(w.dataStart), t.begin() + long(w.dataEnd));
  };
  const Bytes at44k = repaired(44100);
  EXPECT_NE(repaired(96000), at44k);
  EXPECT_EQ(repaired(7), at44k);  // a rate no run takes: Declick keeps to 44.1 kHz
}

TEST_F(WavFormatsBatch, EachRunRefusesWhatItCannotTakeAndGoesOn) {
  const Format s24{"s24", Kind::Int, 24, 2, 96000};
  const std::string good =
      Source("good.wav", BuildWav({"s16", Kind::Int, 16, 2, 44100}, Music(2, 500)).file);
  const std::string wide = Source("wide.wav", BuildWav(s24, Music(2, 500)).file);
  const std::string text = Source("notes.wav", Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
  Built adpcm = BuildWav({"adpcm", Kind::Int, 16, 2, 8000}, Music(2, 500));
  // With neither ds64 nor bext before it, the format chunk's body starts at byte 20, and the bits
  // per sample are 14 bytes further on, at 34.
  adpcm.file[20] = 0x11;  // IMA ADPCM's format tag, and its 4 bits a sample
  adpcm.file[34] = 4;
  const std::string ima = Source("ima.wav", adpcm.file);
  Format f32{"f32", Kind::Float, 32, 2, 48000};
  std::vector<double> music = Music(2, 20000);
  // Frame 17000 from zero, right channel; the message expected below counts from one and says
  // 17001.
  music[2 * 17000 + 1] = std::nan("");
  const std::string nan = Source("nan.wav", BuildWav(f32, music).file);
  // Takes the NaN out again, so that the second file is refused for its infinity at frame 18000
  // and not for the earlier sample.
  music[2 * 17000 + 1] = 0;
  music[2 * 18000] = INFINITY;
  const std::string inf = Source("inf.wav", BuildWav(f32, music).file);
  const std::string prefix = "sonarel-batch: ";
  const std::string notStereo16 = ": This program works only with 16 bit stereo samples!";
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string err;
  };
  // Each err is the whole of stderr, in the order the files are passed, so an extra or missing
  // message fails too. The wide file appears only under level, which takes nothing but 16-bit
  // stereo.
  const Row rows[] = {
      {"level",
       {"--level=15000"},
       prefix + wide + notStereo16 + " (24-bit, 2 channels, 96000 Hz)\n" + prefix + text +
           notStereo16 + "\n" + prefix + ima + notStereo16 +
           " (format 0x0011, 2 channels, 8000 Hz)\n" + prefix + nan + notStereo16 +
           " (32-bit float, 2 channels, 48000 Hz)\n" + prefix + inf + notStereo16 +
           " (32-bit float, 2 channels, 48000 Hz)\n"},
      {"declick",
       {"--declick"},
       prefix + text + ": not a WAV or FLAC file\n" + prefix + ima +
           ": Sonarel does not take these samples (format 0x0011, 2 channels, 8000 Hz)\n" + prefix +
           nan +
           ": This file is damaged: frame 17001 holds a sample that is not a number (NaN or "
           "infinity)\n" +
           prefix + inf +
           ": This file is damaged: frame 18001 holds a sample that is not a number (NaN or "
           "infinity)\n"},
      {"no filter", {}, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = r.options;
    // Each row gets its own directory, out-level, out-decli or out-none, so files left by one run
    // cannot satisfy or spoil the next one's checks.
    const std::string out =
        Out(std::string("out-") + (r.options.empty() ? "none" : r.options[0].substr(2, 5)));
    for (const std::string& a :
         {std::string("-q"), std::string("-o"), out, good, wide, text, ima, nan, inf})
      args.push_back(a);
    ProgramResult p = Batch(args);
    // One refused file is enough for status 1, even though the good ones are still written.
    EXPECT_EQ(p.status, 1);
    // The run without filters is expected to refuse the same files in the same words as declick,
    // so its own empty err is not used.
    const std::string err = r.options.empty() ? Row(rows[1]).err : r.err;
    EXPECT_EQ(p.err, err);
    EXPECT_TRUE(Exists(out + "/goodI.wav"));
    EXPECT_EQ(Exists(out + "/wideI.wav"), r.options != std::vector<std::string>{"--level=15000"});
    for (const char* refused : {"notesI.wav", "imaI.wav", "nanI.wav", "infI.wav"})
      EXPECT_FALSE(Exists(out + "/" + refused)) << refused;
  }
}

}  // namespace
