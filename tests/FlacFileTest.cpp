// FLAC files made by the flac tool, read back and written again through
// FlacReader and FlacWriter; flac and metaflac judge the targets.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>

#include "FlacFile.h"
#include "TestFiles.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

// Both tools are tried, since the tests make sources with flac and inspect targets with metaflac;
// one that fails to run makes the answer false.
bool HaveFlacTools() {
  ScratchDir dir;
  return RunProgram({"flac", "--version"}, dir).status == 0 &&
         RunProgram({"metaflac", "--version"}, dir).status == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be used directly in a test body.
#define NEED_FLAC_TOOLS() \
  if (!HaveFlacTools()) GTEST_SKIP() << "the flac and metaflac tools are not installed"

// Tones per channel and a little noise, at about half scale.
std::vector<int32_t> Music(int bits, int channels, int rate, int64_t frames) {
  std::vector<int32_t> out(size_t(frames * channels));
  // The shift is done in 64 bits, as 1 << 31 would not fit an int at 32 bits. For 8 bits full is
  // 127, and the three parts add up to at most 0.46 of it, so a sample stays within about 58 and
  // nothing clips.
  const double full = double((int64_t(1) << (bits - 1)) - 1);
  // The fixed seed makes the samples repeatable: equal arguments give equal music. The unsigned
  // arithmetic below wraps by definition.
  uint32_t noise = 12345;
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < channels; ++c) {
      const double t = double(i) / rate;
      noise = noise * 1664525u + 1013904223u;
      // The pitches depend on the channel, 220 Hz for the first and 330 Hz for the second, so
      // swapped or mixed channels would show up in a comparison.
      const double v = 0.3 * std::sin(2 * M_PI * (220.0 + 110 * c) * t) +
                       0.15 * std::sin(2 * M_PI * (1375.0 + 40 * c) * t + c) +
                       0.02 * (double(noise >> 8) / double(1 << 24) - 0.5);
      out[size_t(i * channels + c)] = int32_t(std::lround(v * full));
    }
  return out;
}

// One metadata block as it stands in a file. Blocks fills in all the fields; for the blocks
// Retouch adds, at and last are mere fillers, since it works out the flag from the position when
// writing.
struct Block {
  uint8_t type;
  bool last;
  size_t at;  // of the header
  Bytes body;
};

// Walks the metadata from offset 4, just behind "fLaC", so a file with a tag in front of that must
// not be passed in. Each step goes over a 4-byte header and the body; after the block flagged as
// last, at is the offset of the first audio frame.
std::vector<Block> Blocks(const Bytes& file, size_t* audioAt = nullptr) {
  std::vector<Block> out;
  size_t at = 4;
  for (bool last = false; !last;) {
    last = file.at(at) & 0x80;
    // The length is 24 bits, high byte first: the bytes 0, 1, 2 mean 258.
    const size_t length =
        size_t(file.at(at + 1)) << 16 | size_t(file.at(at + 2)) << 8 | file.at(at + 3);
    out.push_back(
        {uint8_t(file[at] & 0x7F), last, at,
         Bytes(file.begin() + ptrdiff_t(at + 4), file.begin() + ptrdiff_t(at + 4 + length))});
    at += 4 + length;
  }
  if (audioAt) *audioAt = at;
  return out;
}

// What the flac tool cannot make: an APPLICATION block, a block of a type
// FLAC has not defined yet, and a Vorbis comment from another encoder.
void Retouch(const std::string& path) {
  const Bytes file = ReadFile(path);
  size_t audioAt = 0;
  std::vector<Block> blocks = Blocks(file, &audioAt);
  for (Block& b : blocks)
    if (b.type == 4) {
      const std::string vendor = "Sonarel test vendor";
      // Unlike the block header, the lengths inside a Vorbis comment are little-endian. The low
      // two bytes are enough for a vendor string shorter than 65536 bytes.
      const uint32_t oldLength = uint32_t(b.body[0]) | uint32_t(b.body[1]) << 8;
      // Built by appending, not by inserting a range: GCC 12 warns falsely
      // (array-bounds) on that insert at -O2.
      Bytes body = {uint8_t(vendor.size()), 0, 0, 0};
      for (char c : vendor) body.push_back(uint8_t(c));
      // Everything behind the old vendor string, which is the count and the comments themselves,
      // is carried over unchanged.
      for (size_t k = 4 + oldLength; k < b.body.size(); ++k) body.push_back(b.body[k]);
      b.body = body;
    }
  // STREAMINFO has to remain the first block, so the new one goes in second. Its first four bytes
  // are the application's ID, the other eight its data.
  blocks.insert(blocks.begin() + 1, {2, false, 0, {'S', 'n', 'r', 'l', 1, 2, 3, 4, 5, 6, 7, 8}});
  // Goes in before the final block, so the block that ended the metadata still does.
  blocks.insert(blocks.end() - 1, {9, false, 0, {0xDE, 0xAD, 0xBE, 0xEF}});
  Bytes out = {'f', 'L', 'a', 'C'};
  for (size_t i = 0; i < blocks.size(); ++i) {
    const size_t n = blocks[i].body.size();
    // The last flag is set anew from the position, because the insertions have moved the blocks;
    // two flags, or none, would mislead a reader about where the audio begins.
    out.push_back(uint8_t((i + 1 == blocks.size() ? 0x80 : 0) | blocks[i].type));
    out.push_back(uint8_t(n >> 16)), out.push_back(uint8_t(n >> 8)), out.push_back(uint8_t(n));
    out.insert(out.end(), blocks[i].body.begin(), blocks[i].body.end());
  }
  // The frames are copied as they are. Seek points count from the first frame, not from the start
  // of the file, so they hold although the metadata has changed size.
  out.insert(out.end(), file.begin() + ptrdiff_t(audioAt), file.end());
  WriteFile(path, out);
}

struct Format {
  const char* name;
  int bits, channels, rate;
  double seconds;
  bool tagged;  // tags, picture, cue sheet, application block, padding
};

// The first row is the only one longer than ten seconds, so it alone needs more than one seek
// point.
const Format kFormats[] = {
    {"8bit_mono_44k_long", 8, 1, 44100, 21.5, false},
    {"16bit_stereo_44k_tagged", 16, 2, 44100, 0.7, true},
    {"24bit_stereo_96k_tagged", 24, 2, 96000, 0.4, true},
    {"24bit_6ch_96k", 24, 6, 96000, 0.3, false},
    {"16bit_6ch_44k_tagged", 16, 6, 44100, 0.5, true},
    {"32bit_stereo_48k_tagged", 32, 2, 48000, 0.3, true},
    {"24bit_stereo_100001Hz", 24, 2, 100001, 0.3, false},  // outside the streamable subset
};

// Makes the source with the flac tool from the samples; returns its path.
std::string MakeFlac(const ScratchDir& dir, const Format& f, const std::vector<int32_t>& samples) {
  const std::string raw = dir.File("in.raw"), flac = dir.File("source.flac");
  WriteFile(raw, RawPcm(samples, f.bits));
  std::vector<std::string> argv = {"flac",
                                   "-s",
                                   "-f",
                                   "--force-raw-format",
                                   "--endian=little",
                                   "--sign=signed",
                                   "--channels=" + std::to_string(f.channels),
                                   "--bps=" + std::to_string(f.bits),
                                   "--sample-rate=" + std::to_string(f.rate),
                                   "-o",
                                   flac};
  // A frame header can hold a rate in Hz up to 65535, or a larger one in tens of Hz. 96000 fits
  // the second way, 100001 fits neither, and flac refuses such a stream without --lax.
  if (f.rate > 65535 && f.rate % 10) argv.push_back("--lax");
  if (f.tagged) {
    WriteFile(dir.File("cover.png"), kPng);
    const std::string cue =
        "FILE \"in.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
        "  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n";
    WriteFile(dir.File("in.cue"), Bytes(cue.begin(), cue.end()));
    for (const std::string& a :
         std::vector<std::string>{"-T", "ARTIST=Ensemble Sonarel", "-T", "TITLE=Étude en ré", "-T",
                                  "COMMENT=two\nlines", "--picture=" + dir.File("cover.png"),
                                  "--cuesheet=" + dir.File("in.cue"), "--padding=3000"})
      argv.push_back(a);
  }
  argv.push_back(raw);
  const ProgramResult r = RunProgram(argv, dir);
  // The function returns a value, so googletest's ASSERT macros cannot be used in it; the
  // exception ends the test instead.
  if (r.status != 0) throw std::runtime_error("flac failed: " + r.err);
  if (f.tagged) Retouch(flac);
  return flac;
}

// Reads the whole stream in pieces of the given sizes, in turn.
std::vector<int32_t> Decode(const std::string& path, FlacFormat* format = nullptr,
                            FlacMetadata* metadata = nullptr,
                            std::vector<int64_t> pieces = {65536}) {
  // The file is declared before the reader, so it is destroyed after it.
  ByteFile file;
  file.OpenForReading(path);
  FlacReader reader(file);
  if (format) *format = reader.Format();
  // Copied before the first Read, so all of the metadata, a tag behind the last frame included,
  // has to be known once the reader is built.
  if (metadata) *metadata = reader.Metadata();
  const int channels = int(reader.Format().channels);
  std::vector<int32_t> out, piece;
  // The sizes are used in rotation until a read comes back short. When the length is an exact
  // multiple of the pieces, one more read returns 0 and ends the loop. Counts are in frames, the
  // buffers in samples, hence the factor channels.
  for (size_t i = 0;; ++i) {
    const int64_t want = pieces[i % pieces.size()];
    piece.assign(size_t(want * channels), 0);
    const int64_t got = reader.Read(piece.data(), want);
    out.insert(out.end(), piece.begin(), piece.begin() + got * channels);
    if (got < want) break;
  }
  // Once at the end, it stays there.
  EXPECT_EQ(reader.Read(piece.data(), 1), 0);
  return out;
}

void Encode(const std::string& path, const FlacFormat& format, const FlacMetadata& metadata,
            const std::vector<int32_t>& samples, int64_t piece) {
  ByteFile file;
  file.CreateOrReplace(path);
  FlacWriter writer(file, format, metadata);
  const int64_t frames = int64_t(samples.size()) / format.channels;
  for (int64_t at = 0; at < frames; at += piece)
    writer.Write(samples.data() + at * format.channels, std::min(piece, frames - at));
  // Finish comes after the last Write, since the MD5 covers all the samples, and before Close,
  // while the file can still be written.
  writer.Finish();
  file.Close();
}

// The check does not stop the test: a failed call is reported with the tool's error text, and
// whatever it printed is still returned.
std::string Metaflac(const ScratchDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "metaflac");
  const ProgramResult r = RunProgram(args, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// What metaflac lists of the blocks a target keeps, without their places.
std::string KeptListing(const ScratchDir& dir, const std::string& path) {
  std::istringstream in(Metaflac(dir, {"--list", "--except-block-type=STREAMINFO,SEEKTABLE,PADDING",
                                       "--application-data-format=hexdump", path}));
  std::string out, line;
  // The block number and the last flag depend on the place of a block, and the target may order
  // its padding and seek table differently, so those lines are dropped and the rest must match
  // exactly.
  while (std::getline(in, line))
    if (line.rfind("METADATA block #", 0) != 0 && line.find("is last:") == std::string::npos)
      out += line + "\n";
  return out;
}

// Every seek point of the target must lead to a frame's sync code.
void ExpectSeekPointsOnFrames(const ScratchDir& dir, const std::string& path, size_t wantPoints) {
  const Bytes file = ReadFile(path);
  size_t audioAt = 0;
  Blocks(file, &audioAt);
  std::istringstream in(Metaflac(dir, {"--list", "--block-type=SEEKTABLE", path}));
  std::string line;
  size_t points = 0;
  while (std::getline(in, line)) {
    const auto at = line.find("stream_offset=");
    if (at == std::string::npos) continue;
    // 14 is the length of "stream_offset=", and stoull stops at the first character that is not a
    // digit. The offset counts from the first frame, so audioAt is added before looking into the
    // file.
    const size_t offset = std::stoull(line.substr(at + 14));
    ASSERT_LT(audioAt + offset + 1, file.size()) << line;
    EXPECT_EQ(file[audioAt + offset], 0xFF) << line;
    // A frame starts with 0xFF and then 0xF8 or 0xF9; the lowest bit only tells fixed from
    // variable block sizes, so it is masked out.
    EXPECT_EQ(file[audioAt + offset + 1] & 0xFE, 0xF8) << line;
    ++points;
  }
  EXPECT_EQ(points, wantPoints);
}

class FlacFormats : public testing::TestWithParam<Format> {};

TEST_P(FlacFormats, ReadsAndWritesBackWhatTheFlacToolMade) {
  NEED_FLAC_TOOLS();
  const Format& f = GetParam();
  ScratchDir dir;
  const int64_t frames = int64_t(f.seconds * f.rate);
  const std::vector<int32_t> samples = Music(f.bits, f.channels, f.rate, frames);
  const std::string source = MakeFlac(dir, f, samples);

  FlacFormat format;
  FlacMetadata metadata;
  EXPECT_EQ(Decode(source, &format, &metadata), samples);
  EXPECT_EQ(format, (FlacFormat{uint32_t(f.channels), uint32_t(f.bits), uint32_t(f.rate),
                                uint64_t(frames)}));
  // The reader keeps every block but STREAMINFO, SEEKTABLE and PADDING, as they are.
  std::vector<FlacBlock> want;
  // The expected blocks come from the test's own walk over the file, so the reader is checked
  // against something that shares no code with it.
  for (const Block& b : Blocks(ReadFile(source)))
    if (b.type != 0 && b.type != 1 && b.type != 3) want.push_back({b.type, b.body});
  EXPECT_EQ(metadata.blocks, want);
  // The five are the application block, the Vorbis comment, the picture, the cue sheet and the
  // block of type 9.
  EXPECT_EQ(metadata.blocks.size(), f.tagged ? 5u : 1u);  // and the Vorbis comment
  // 3000 is what MakeFlac asks for; 8192 is what the flac tool adds when not told otherwise.
  EXPECT_EQ(metadata.paddingLength, f.tagged ? 3000u : 8192u);
  // Pieces across the decoder's blocks.
  EXPECT_EQ(Decode(source, nullptr, nullptr, {1, 4095, 7, 4097, 10000, 3}), samples);

  // Unchanged samples: the same MD5, the same blocks.
  const std::string same = dir.File("same.flac");
  Encode(same, format, metadata, samples, 1000);
  ProgramResult t = RunProgram({"flac", "-t", "-s", same}, dir);
  EXPECT_EQ(t.status, 0) << t.err;
  FlacMetadata sameMetadata;
  EXPECT_EQ(Decode(same, nullptr, &sameMetadata), samples);
  EXPECT_EQ(sameMetadata.blocks, metadata.blocks);
  EXPECT_EQ(KeptListing(dir, same), KeptListing(dir, source));
  // The MD5 is taken over the unencoded samples, so it has to agree even where the two encoders
  // compress differently.
  EXPECT_EQ(Metaflac(dir, {"--show-md5sum", same}), Metaflac(dir, {"--show-md5sum", source}));
  const std::vector<Block> blocks = Blocks(ReadFile(same));
  EXPECT_EQ(blocks.back().type, 1);
  EXPECT_EQ(blocks.back().body.size(), metadata.paddingLength);
  // One point for each ten seconds begun: 21.5 seconds give 3, 0.7 seconds give 1.
  ExpectSeekPointsOnFrames(dir, same, size_t(std::ceil(f.seconds / 10)));

  // Changed samples: flac -t checks the new MD5 against them.
  std::vector<int32_t> changed = samples;
  for (size_t i = 0; i < changed.size(); i += 3) changed[i] /= 2;
  const std::string other = dir.File("changed.flac");
  // 12289 frames, one more than three blocks of 4096, so the pieces drift against blocks of that
  // size.
  Encode(other, format, metadata, changed, 4096 * 3 + 1);
  t = RunProgram({"flac", "-t", "-s", other}, dir);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(Decode(other), changed);
  EXPECT_NE(Metaflac(dir, {"--show-md5sum", other}), Metaflac(dir, {"--show-md5sum", source}));
  EXPECT_EQ(Metaflac(dir, {"--show-total-samples", other}), std::to_string(frames) + "\n");
  EXPECT_EQ(KeptListing(dir, other), KeptListing(dir, source));
}

INSTANTIATE_TEST_SUITE_P(Flac, FlacFormats, testing::ValuesIn(kFormats),
                         [](const testing::TestParamInfo<Format>& i) {
                           return std::string(i.param.name);
                         });

// A stream written without seeking back has no length in its STREAMINFO:
// the target gets the count of the frames written, and no seek table.
TEST(FlacWriter, CountsTheFramesOfAStreamOfUnknownLength) {
  NEED_FLAC_TOOLS();
  ScratchDir dir;
  const std::vector<int32_t> samples = Music(16, 2, 44100, 20000);
  // The 0 for the seconds has no effect, as MakeFlac takes the length from the samples.
  const std::string source = MakeFlac(dir, {"", 16, 2, 44100, 0, false}, samples);
  Bytes bytes = ReadFile(source);
  // Skips "fLaC", the block header and 13 bytes of STREAMINFO: block sizes and frame sizes take 10
  // bytes, then rate, channels and bits per sample take 28 bits, so the count starts in the middle
  // of a byte.
  const size_t total = 4 + 4 + 13;  // 36 bits, from the low half of this byte
  // Keeps the high half, which belongs to the bits per sample; with the four bytes below, 4 + 32 =
  // 36 bits become 0, which means an unknown length.
  bytes[total] &= 0xF0;
  std::fill_n(bytes.begin() + total + 1, 4, 0);
  WriteFile(source, bytes);

  FlacFormat format;
  FlacMetadata metadata;
  EXPECT_EQ(Decode(source, &format, &metadata), samples);
  EXPECT_EQ(format.totalFrames, 0u);
  const std::string target = dir.File("target.flac");
  Encode(target, format, metadata, samples, 3000);
  const ProgramResult t = RunProgram({"flac", "-t", "-s", target}, dir);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(Metaflac(dir, {"--show-total-samples", target}), "20000\n");
  EXPECT_EQ(Metaflac(dir, {"--list", "--block-type=SEEKTABLE", target}), "");
}

// Some taggers put an ID3v2 tag before "fLaC", others an ID3v1 tag (128
// bytes from "TAG") after the last frame; libFLAC skips the first and takes
// the second for a frame that lost its sync, and so the walk over the
// blocks steps over the one and the reader ends before the other. The
// writer puts each back where it was, so the target keeps the tags.
TEST(FlacReader, ReadsPastId3TagsAndTheWriterKeepsThem) {
  NEED_FLAC_TOOLS();
  // The size in an ID3v2 header uses 7 bits of each byte: 1 * 128 + 3 = 131, not counting the 10
  // bytes of the header.
  const uint8_t v2[] = {'I', 'D', '3', 4, 0, 0, 0, 0, 1, 3};  // 131 bytes follow
  Bytes id3v2(sizeof v2 + 131, 0);
  std::copy(std::begin(v2), std::end(v2), id3v2.begin());
  Bytes id3v1(128, ' ');
  const std::string v1 = "TAGTake one";
  std::copy(v1.begin(), v1.end(), id3v1.begin());
  id3v1.back() = 12;  // the genre
  struct Row {
    const char* name;
    Bytes leading, trailing;
  };
  const Row rows[] = {
      {"ID3v2 in front", id3v2, {}},
      {"ID3v1 after", {}, id3v1},
      {"both", id3v2, id3v1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScratchDir dir;
    const std::vector<int32_t> samples = Music(16, 2, 44100, 5000);
    const std::string source = MakeFlac(dir, {"", 16, 2, 44100, 0, true}, samples);
    // Kept without the tags, because Blocks expects "fLaC" at the very start.
    const Bytes plain = ReadFile(source);
    Bytes tagged = r.leading;
    tagged.insert(tagged.end(), plain.begin(), plain.end());
    tagged.insert(tagged.end(), r.trailing.begin(), r.trailing.end());
    WriteFile(source, tagged);
    FlacMetadata metadata;
    FlacFormat format;
    EXPECT_EQ(Decode(source, &format, &metadata), samples);
    std::vector<FlacBlock> want;
    for (const Block& b : Blocks(plain))
      if (b.type != 0 && b.type != 1 && b.type != 3) want.push_back({b.type, b.body});
    EXPECT_EQ(metadata.blocks, want);
    EXPECT_EQ(metadata.leadingTag, r.leading);
    EXPECT_EQ(metadata.trailingTag, r.trailing);

    const std::string target = dir.File("target.flac");
    Encode(target, format, metadata, samples, 3000);
    const Bytes written = ReadFile(target);
    // Keeps the two ranges below inside the file and apart from each other, with something left
    // between them for the stream.
    ASSERT_GT(written.size(), r.leading.size() + r.trailing.size());
    EXPECT_EQ(Bytes(written.begin(), written.begin() + ptrdiff_t(r.leading.size())), r.leading);
    EXPECT_EQ(Bytes(written.end() - ptrdiff_t(r.trailing.size()), written.end()), r.trailing);
    EXPECT_EQ(Decode(target), samples);
    // The flac tool takes the stream without the tag after it, its MD5 included.
    const std::string stream = dir.File("stream.flac");
    WriteFile(stream, Bytes(written.begin(), written.end() - ptrdiff_t(r.trailing.size())));
    const ProgramResult t = RunProgram({"flac", "-t", "-s", stream}, dir);
    EXPECT_EQ(t.status, 0) << t.err;
  }
}

TEST(FlacReader, DamagedFilesRaiseAnErrorNamingTheFile) {
  NEED_FLAC_TOOLS();
  ScratchDir dir;
  const Format f{"", 16, 2, 44100, 1.0, true};
  // Made once; each row damages its own copy. The lambdas hold good, blocks and audioAt by
  // reference, so they must be run before this test returns.
  const Bytes good = ReadFile(MakeFlac(dir, f, Music(16, 2, 44100, 44100)));
  size_t audioAt = 0;
  const std::vector<Block> blocks = Blocks(good, &audioAt);
  struct Row {
    const char* name;
    std::function<Bytes()> make;
    const char* reason;
  };
  const Row rows[] = {
      {"text.flac",
       [] {
         const std::string s = "fLaX is not a FLAC file\n";
         return Bytes(s.begin(), s.end());
       },
       "not a FLAC file"},
      {"empty.flac", [] { return Bytes(); }, "not a FLAC file"},
      {"cut-in-metadata.flac",
       [&] { return Bytes(good.begin(), good.begin() + ptrdiff_t(audioAt - 100)); },
       "the file ends early"},
      {"cut-after-metadata.flac",
       [&] { return Bytes(good.begin(), good.begin() + ptrdiff_t(audioAt)); },
       "the file ends early: 0 of 44100 frames"},
      {"cut-in-frames.flac",
       [&] { return Bytes(good.begin(), good.begin() + ptrdiff_t(good.size() * 3 / 5)); },
       "the file ends early"},
      {"junk-after-frames.flac",
       [&] {
         Bytes b = good;
         const std::string ape = "APETAGEX, a tag of a kind FLAC readers do not know";
         b.insert(b.end(), ape.begin(), ape.end());
         return b;
       },
       "bytes after its last frame that are not FLAC"},
      {"bad-picture.flac",
       [&] {
         Bytes b = good;
         // A picture's body starts with 4 bytes for its type, then the MIME type's length with the
         // high byte first. 0x7F in that byte claims some two billion characters, far more than
         // the block holds.
         for (const Block& k : blocks)
           if (k.type == 6) b[k.at + 4 + 4] = 0x7F;  // the MIME type's length
         return b;
       },
       "a metadata block is damaged"},
      {"corrupt-frame.flac",
       [&] {
         Bytes b = good;
         // Changes one byte in the middle of the audio; the exclusive or with a value other than 0
         // makes sure it differs. The checksum each frame carries can then no longer match.
         b[audioAt + (b.size() - audioAt) / 2] ^= 0x5A;
         return b;
       },
       "a frame is damaged"},
      {"wrong-md5.flac",
       [&] {
         Bytes b = good;
         // The MD5 is the last 16 of STREAMINFO's 34 bytes, so it begins at 18. The frames stay
         // intact, and the mismatch shows only once all the samples have been decoded.
         b[blocks[0].at + 4 + 18 + 3] ^= 1;
         return b;
       },
       "the samples fail the MD5 check"},
  };
  for (const Row& r : rows) {
    const std::string path = dir.File(r.name);
    WriteFile(path, r.make());
    try {
      Decode(path);
      ADD_FAILURE() << r.name << ": no error";
    } catch (const EBadFile& e) {
      EXPECT_EQ(e.Path, path);
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
      // Only the start of the reason is compared, so a row can leave out a tail that varies, such
      // as how many frames were read before a cut.
      EXPECT_EQ(e.Reason.rfind(r.reason, 0), 0u) << r.name << ": " << e.what();
    }
  }
}

}  // namespace
