// What a WAV file's format chunk says, and where an RF64 file's samples end.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <unistd.h>

#include "TestFiles.h"
#include "FileSamples.h"
#include "WavFormat.h"
#include "WavHeader.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (8 * k));
}
void Put64(Bytes& b, size_t at, uint64_t v) {
  Put32(b, at, uint32_t(v));
  Put32(b, at + 4, uint32_t(v >> 32));
}

// The body of WAVE_FORMAT_EXTENSIBLE after the plain 16 bytes: cbSize,
// valid bits, channel mask, then the sub-format GUID of the given tag.
void MakeExtensible(Bytes& wav, size_t formatBody, uint16_t validBits, uint32_t mask,
                    uint16_t subTag, bool knownGuid = true) {
  Put16(wav, formatBody, 0xFFFE);
  Put16(wav, formatBody + 16, 22);
  Put16(wav, formatBody + 18, validBits);
  Put32(wav, formatBody + 20, mask);
  Put16(wav, formatBody + 24, subTag);
  const uint8_t tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                            0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  std::copy(tail, tail + 14, wav.begin() + formatBody + 26);
  if (!knownGuid) wav[formatBody + 30] ^= 0xFF;
}

std::optional<WavFormat> FormatOf(const Bytes& b) {
  MemoryReader r(b.data(), int64_t(b.size()));
  return ReadWavFormat(r);
}

TEST(WavFormat, DescribesWhatTheFormatChunkSays) {
  struct Row {
    const char* name;
    uint16_t tag, channels, bits;
    uint32_t rate;
    const char* description;
    SampleEncoding encoding;
  };
  const Row rows[] = {
      {"cd", 1, 2, 16, 44100, "16-bit, 2 channels, 44100 Hz", SampleEncoding::SignedInt},
      {"hi-res", 1, 2, 24, 96000, "24-bit, 2 channels, 96000 Hz", SampleEncoding::SignedInt},
      {"78 rpm", 1, 1, 8, 22050, "8-bit, 1 channel, 22050 Hz", SampleEncoding::UnsignedInt},
      {"editor", 3, 2, 32, 48000, "32-bit float, 2 channels, 48000 Hz", SampleEncoding::Float},
      {"double", 3, 1, 64, 384000, "64-bit float, 1 channel, 384000 Hz", SampleEncoding::Float},
      {"adpcm", 0x11, 2, 4, 8000, "format 0x0011, 2 channels, 8000 Hz", SampleEncoding::Other},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WavLayout l;
    l.formatTag = r.tag;
    l.channels = r.channels;
    l.bitsPerSample = r.bits;
    l.sampleRate = r.rate;
    const std::optional<WavFormat> f = FormatOf(MakeWav(l));
    ASSERT_TRUE(f);
    EXPECT_EQ(DescribeFormat(*f), r.description);
    EXPECT_EQ(f->encoding, r.encoding);
    EXPECT_FALSE(f->extensible);
  }
}

TEST(WavFormat, ExtensibleTakesItsSubFormat) {
  WavLayout l;
  l.beforeFormat = Chunk("bext", Pattern(602, 1));  // the standard walk finds it
  l.formatSize = 40;
  l.channels = 6;
  l.bitsPerSample = 32;
  Bytes wav = MakeWav(l);
  const size_t body = 20 + l.beforeFormat.size();
  MakeExtensible(wav, body, 24, 0x3F, 1);
  std::optional<WavFormat> f = FormatOf(wav);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->extensible);
  EXPECT_EQ(f->formatTag, 1);
  EXPECT_EQ(f->channelMask, 0x3Fu);
  EXPECT_EQ(f->validBits, 24);
  EXPECT_EQ(DescribeFormat(*f), "24-bit, 6 channels, 44100 Hz");

  MakeExtensible(wav, body, 32, 0x3, 3);
  ASSERT_TRUE(f = FormatOf(wav));
  EXPECT_EQ(DescribeFormat(*f), "32-bit float, 6 channels, 44100 Hz");

  MakeExtensible(wav, body, 32, 0x3, 1, false);  // a sub-format of its own
  ASSERT_TRUE(f = FormatOf(wav));
  EXPECT_EQ(f->encoding, SampleEncoding::Other);
  EXPECT_EQ(DescribeFormat(*f), "format 0xFFFE, 6 channels, 44100 Hz");
}

TEST(WavFormat, NothingForWhatIsNoWaveFile) {
  const std::string text = "Just some notes, renamed to notes.wav by mistake.\n";
  EXPECT_FALSE(FormatOf(Bytes(text.begin(), text.end())));
  WavLayout l;
  Bytes wav = MakeWav(l);
  EXPECT_FALSE(FormatOf(Bytes(wav.begin(), wav.begin() + 30)));  // cut inside the format chunk
  wav[12] = 'F';                                                 // no "fmt " chunk
  EXPECT_FALSE(FormatOf(wav));
}

// RF64 keeps the sizes that do not fit 32 bits in its ds64 chunk; a data
// chunk that declares 0xFFFFFFFF takes its size from there.
struct Rf64 {
  WavLayout layout;
  size_t dataStart;
};
Rf64 MakeRf64(size_t sampleBytes, const Bytes& tags) {
  Rf64 r;
  r.layout.riffId = "RF64";
  r.layout.beforeFormat = Chunk("ds64", Bytes(28));
  r.layout.samples = Pattern(sampleBytes, 9);
  r.layout.dataSize = 0xFFFFFFFFu;
  r.layout.afterData = tags;
  r.dataStart = 12 + 36 + 24 + 8;
  return r;
}

TEST(WavHeader, Rf64SamplesEndWhereTheDs64ChunkSays) {
  const Bytes tags = Chunk("LIST", Pattern(200, 4));
  struct Row {
    const char* name;
    std::string riffId;
    uint64_t ds64Size;  // the ds64 chunk's data size
    bool toEnd;         // the samples run to the end of the file
  };
  const size_t sampleBytes = 4000;
  const Row rows[] = {
      {"RF64 with its size", "RF64", sampleBytes, false},
      {"BW64 with its size", "BW64", sampleBytes, false},
      {"size 0: a stream writer's", "RF64", 0, true},
      {"past the end: a cut file", "RF64", sampleBytes + tags.size() + 1, true},
      {"RIFF has no ds64 to ask", "RIFF", sampleBytes, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Rf64 f = MakeRf64(sampleBytes, tags);
    f.layout.riffId = r.riffId;
    Bytes wav = MakeWav(f.layout);
    Put64(wav, 12 + 8 + 8, r.ds64Size);
    MemoryReader reader(wav.data(), int64_t(wav.size()));
    const SampleSpan span = LocateSamples(reader);
    ASSERT_EQ(span.rejection, nullptr);
    EXPECT_EQ(span.dataStart, int64_t(f.dataStart));
    EXPECT_EQ(span.sampleEnd, r.toEnd ? kToEndOfFile : int64_t(f.dataStart + sampleBytes));
  }
}

// A writer that let a RIFF file grow past 4 GiB leaves its data chunk's
// size wrapped around (the real size less 4 GiB). The samples end where the
// wrapped size ends nearest the file's end, at the end or at a chunk after
// them; a size that is no wrapped one stands. The files are sparse.
TEST(WavHeader, ARiffDataSizeThatWrappedPast4GiBEndsWhereTheSamplesDo) {
  constexpr int64_t kWrap = int64_t(1) << 32;
  const Bytes tags = Chunk("LIST", Pattern(200, 4));
  struct Row {
    const char* name;
    uint16_t bits;
    int64_t samples;  // bytes, of which the data chunk declares the low 32 bits
    Bytes after;      // what follows them
    int64_t end;      // of the samples, from the data chunk's body
  };
  const Row rows[] = {
      {"wrapped, to the end of the file", 16, kWrap + 4000, {}, kWrap + 4000},
      {"wrapped, with tags after", 16, kWrap + 4000, tags, kWrap + 4000},
      {"wrapped, 24-bit", 24, kWrap + 6000, tags, kWrap + 6000},
      {"wrapped twice", 16, 2 * kWrap + 40, {}, 2 * kWrap + 40},
      {"a true size, then a chunk past 4 GiB", 16, 4000,
       [] {
         Bytes junk = {'J', 'U', 'N', 'K', 0x9C, 0xFF, 0xFF, 0xFF};  // 4 GiB less 100
         return junk;
       }(),
       4000},
  };
  ScratchDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    WavLayout l;
    l.bitsPerSample = r.bits;
    l.dataSize = uint32_t(uint64_t(r.samples));
    const Bytes head = MakeWav(l);  // 44 bytes: no samples in it
    const std::string path = dir.File("long.wav");
    WriteFile(path, head);
    int64_t size = int64_t(head.size()) + r.samples;
    if (r.after.size() == 8) size += 8 + 0xFFFFFF9C;  // the JUNK chunk's header and body
    ASSERT_EQ(::truncate(path.c_str(), size - int64_t(r.after.size() == 8 ? 0 : r.after.size())),
              0);
    if (!r.after.empty()) {
      std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
      f.seekp(std::streamoff(int64_t(head.size()) + r.samples));
      f.write(reinterpret_cast<const char*>(r.after.data()), std::streamsize(r.after.size()));
    }
    ByteFile file;
    file.OpenForReading(path);
    FileReader reader(file);
    const std::optional<int64_t> start = FindDataAfterFormat(reader);
    ASSERT_EQ(start, std::optional<int64_t>(head.size()));
    EXPECT_EQ(SampleEnd(reader, *start), *start + r.end);
    FileSamples samples(file);
    EXPECT_EQ(samples.Frames(), r.end / (2 * r.bits / 8));
  }
}

TEST(WavHeader, Rf64TagsAfterTheSamplesComeOutUnchangedWithEveryFilter) {
  ScratchDir dir;
  const Bytes tags = Chunk("LIST", Pattern(300, 5));
  Rf64 f = MakeRf64(130000, tags);
  Bytes source = MakeWav(f.layout);
  Put64(source, 12 + 8 + 8, f.layout.samples.size());
  WriteFile(dir.File("take.wav"), source);
  const size_t samplesEnd = f.dataStart + f.layout.samples.size();
  for (const char* filter : {"--level=-1", "--smart=-1", "--declick"}) {
    SCOPED_TRACE(filter);
    const ProgramResult r =
        RunProgram({SONAREL_BATCH, "-q", filter, "-o", dir.Path(), dir.File("take.wav")}, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes target = ReadFile(dir.File("takeI.wav"));
    ASSERT_EQ(target.size(), source.size());
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + f.dataStart, target.begin()));
    EXPECT_TRUE(std::equal(source.begin() + samplesEnd, source.end(), target.begin() + samplesEnd));
  }
}

}  // namespace

// --removed writes floats, four bytes a sample: past 4 GiB of them RF64,
// which Sonarel and the editors read, and below it the plain 44 bytes.
TEST(WavHeader, TheRemovedSamplesFileIsRf64PastWhatARiffSizeHolds) {
  struct Row {
    int channels;
    uint32_t rate;
    int64_t frames;
    std::string riffId;
  };
  const int64_t most = (int64_t(0xFFFFFFFFu) - 36) / 4;  // mono frames a RIFF size holds
  const Row rows[] = {
      {2, 44100, 1000, "RIFF"},
      {1, 8000, most, "RIFF"},
      {1, 8000, most + 1, "RF64"},
      {8, 96000, int64_t(3) << 30, "RF64"},
  };
  ScratchDir dir;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.frames);
    Bytes wav = RemovedSamplesHeader(r.channels, r.rate, r.frames);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), r.riffId);
    const uint64_t dataBytes = uint64_t(r.frames) * uint64_t(r.channels) * 4;
    MemoryReader header(wav.data(), int64_t(wav.size()));
    EXPECT_EQ(Ds64DataSize(header),
              r.riffId == "RF64" ? std::optional<uint64_t>(dataBytes) : std::nullopt);
    // The file holds three frames: its declared size runs past its end.
    wav.resize(wav.size() + size_t(3 * r.channels * 4));
    WriteFile(dir.File("removed.wav"), wav);
    ByteFile file;
    file.OpenForReading(dir.File("removed.wav"));
    FileSamples samples(file);
    EXPECT_EQ(samples.Channels(), r.channels);
    EXPECT_EQ(samples.SampleRate(), r.rate);
    EXPECT_EQ(samples.Frames(), 3);
    EXPECT_EQ(samples.Description(), "32-bit float, " + std::to_string(r.channels) +
                                         (r.channels == 1 ? " channel, " : " channels, ") +
                                         std::to_string(r.rate) + " Hz");
  }
}
