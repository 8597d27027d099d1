// FLAC sources through sonarel-batch, as a user runs them: the copy with
// no filter, Declick on any format with the metadata kept, the level and
// smart filters giving what a WAV file of the same audio gives, and the
// files a run refuses. The flac and metaflac tools make and judge the files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "FlacFile.h"
#include "FlacRun.h"
#include "TestFiles.h"
#include "WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

// Both tools must run and end with status 0. The test goes by exit status alone, so any version
// counts.
bool HaveFlacTools() {
  ScratchDir dir;
  return RunProgram({"flac", "--version"}, dir).status == 0 &&
         RunProgram({"metaflac", "--version"}, dir).status == 0;
}

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body itself: from a helper function, only the helper would return and the test would go on
// without the tools.
#define NEED_FLAC_TOOLS() \
  if (!HaveFlacTools()) GTEST_SKIP() << "the flac and metaflac tools are not installed"

// The samples of a Shape are interleaved: sample c of frame i lies at i * channels + c. rate
// counts frames per second, not samples.
struct Shape {
  int bits, channels, rate;
};

// Tones per channel and a little noise, at about a third of full scale.
std::vector<int32_t> Music(const Shape& s, int64_t frames, uint32_t seed = 1) {
  std::vector<int32_t> out(size_t(frames * s.channels));
  // The largest positive value of the sample width: 32767 for 16 bits, 8388607 for 24.
  const double full = double((int64_t(1) << (s.bits - 1)) - 1);
  uint32_t noise = seed;
  for (int64_t i = 0; i < frames; ++i)
    for (int c = 0; c < s.channels; ++c) {
      const double t = double(i) / s.rate;
      // A linear congruential generator that wraps at 32 bits, so the same seed gives the same
      // samples on every run. It steps once per sample, not per frame, so the channels get
      // different noise.
      noise = noise * 1664525u + 1013904223u;
      // The parts add up to at most 0.25 + 0.08 + 0.005 = 0.335 of full scale, which leaves room
      // for the 0.45 a planted click adds. The seed also shifts the first tone by as many hertz.
      const double v = 0.25 * std::sin(2 * M_PI * (220.0 + 110 * c + seed) * t) +
                       0.08 * std::sin(2 * M_PI * (1375.0 + 40 * c) * t + c) +
                       0.01 * (double(noise >> 8) / double(1 << 24) - 0.5);
      out[size_t(i * s.channels + c)] = int32_t(std::lround(v * full));
    }
  return out;
}

// Decaying clicks on every channel, every `every` frames from `every`.
std::vector<int64_t> PlantClicks(std::vector<int32_t>& samples, const Shape& s, int64_t every) {
  const int64_t frames = int64_t(samples.size()) / s.channels;
  const double full = double((int64_t(1) << (s.bits - 1)) - 1);
  std::vector<int64_t> at;
  int width = 1;
  // The widths run from 1 to 12 frames and start again at 1. The 64 frames kept free at the end
  // hold the widest click, so the writes below stay inside the samples.
  for (int64_t f = every; f + 64 < frames; f += every, width = width % 12 + 1) {
    at.push_back(f);
    for (int k = 0; k < width; ++k)
      for (int c = 0; c < s.channels; ++c) {
        int32_t& v = samples[size_t((f + k) * s.channels + c)];
        // Successive frames swing to alternate sides while they decay: about +0.45, -0.30 and
        // +0.20 of full scale for k = 0, 1 and 2.
        const double add = 0.45 * full * std::exp(-0.4 * k) * (k % 2 ? -1 : 1);
        v = int32_t(std::clamp(std::lround(v + add), std::lround(-full - 1), std::lround(full)));
      }
  }
  // The first frame of each click, in ascending order, which the Declick test needs to step
  // through them once.
  return at;
}

// A FLAC file of the samples with tags, a picture and a cue sheet.
std::string MakeFlac(const ScratchDir& dir, const std::string& name, const Shape& s,
                     const std::vector<int32_t>& samples) {
  const std::string raw = dir.File(name + ".raw"), flac = dir.File(name);
  WriteFile(raw, RawPcm(samples, s.bits));
  WriteFile(dir.File("cover.png"), kPng);
  // Cue sheet times end in frames of 1/75 second, so the second track starts at 20/75 s, which is
  // sample 11760 at 44100 Hz.
  const std::string cue =
      "FILE \"in.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
      "  TRACK 02 AUDIO\n    INDEX 01 00:00:20\n";
  WriteFile(dir.File("in.cue"), Bytes(cue.begin(), cue.end()));
  // Raw samples carry no header, so the options must tell flac the byte order, sign, channels,
  // width and rate. With -f it overwrites a file of the same name, as happens when a test makes
  // its sources again for the next list of filters.
  const ProgramResult r =
      RunProgram({"flac", "-s", "-f", "--force-raw-format", "--endian=little", "--sign=signed",
                  "--channels=" + std::to_string(s.channels), "--bps=" + std::to_string(s.bits),
                  "--sample-rate=" + std::to_string(s.rate), "-T", "ARTIST=Ensemble Sonarel", "-T",
                  "TITLE=Étude en ré", "--picture=" + dir.File("cover.png"),
                  "--cuesheet=" + dir.File("in.cue"), "-o", flac, raw},
                 dir);
  // An ASSERT cannot be used in a function that returns a value. The exception ends the test that
  // called, and GoogleTest reports it as a failure.
  if (r.status != 0) throw std::runtime_error("flac failed: " + r.err);
  return flac;
}

// Reads with the program's own FlacReader, while the tests let flac -t judge the same target
// separately. The buffer takes its size from the frame count the reader reports, so a caller that
// compares sizes checks that count too.
std::vector<int32_t> Decode(const std::string& path) {
  ByteFile file;
  file.OpenForReading(path);
  FlacReader reader(file);
  std::vector<int32_t> out(size_t(reader.Format().totalFrames * reader.Format().channels));
  EXPECT_EQ(reader.Read(out.data(), int64_t(reader.Format().totalFrames)),
            int64_t(reader.Format().totalFrames));
  return out;
}

// What metaflac lists of the blocks a target keeps, without their places.
std::string KeptListing(const ScratchDir& dir, const std::string& path) {
  // The three block types left out describe the encoded stream or its layout, which may differ in
  // a target. The block numbers and the "is last" flags go as well, since they shift when such a
  // block comes or goes.
  const ProgramResult r = RunProgram(
      {"metaflac", "--list", "--except-block-type=STREAMINFO,SEEKTABLE,PADDING", path}, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::string out, line;
  while (std::getline(in, line))
    if (line.rfind("METADATA block #", 0) != 0 && line.find("is last:") == std::string::npos)
      out += line + "\n";
  return out;
}

// GoogleTest makes a new fixture for each test, so every test has a scratch directory of its own
// and may reuse names such as take.flac.
class FlacRun : public ::testing::Test {
 protected:
  ProgramResult Batch(std::vector<std::string> args) {
    args.insert(args.begin(), SONAREL_BATCH);
    return RunProgram(args, dir);
  }
  ScratchDir dir;
};

TEST_F(FlacRun, WithNoFilterTheTargetIsTheSourceByteForByte) {
  NEED_FLAC_TOOLS();
  const Shape s{24, 2, 96000};
  const std::string source = MakeFlac(dir, "take.flac", s, Music(s, 30000));
  const ProgramResult r = Batch({"-q", "-o", dir.Path(), source});
  EXPECT_EQ(r.status, 0) << r.err;
  // Comparing whole files covers the metadata and the encoded frames too; equal samples in a new
  // encoding would not be enough.
  EXPECT_EQ(ReadFile(dir.File("takeI.flac")), ReadFile(source));
}

// One row of the Declick test: the audio to make and whether its length is struck from the header.
// The name becomes part of the test's name.
struct DeclickCase {
  const char* name;
  Shape shape;
  double seconds;
  bool unknownLength;  // STREAMINFO gives no frame count
};

class FlacDeclick : public FlacRun, public testing::WithParamInterface<DeclickCase> {};

TEST_P(FlacDeclick, RepairsTheClicksAndKeepsTheRestAndTheMetadata) {
  NEED_FLAC_TOOLS();
  const DeclickCase& c = GetParam();
  const Shape& s = c.shape;
  const int64_t frames = int64_t(c.seconds * s.rate);
  const std::vector<int32_t> clean = Music(s, frames);
  std::vector<int32_t> clicky = clean;
  // A click every fifth of a second: 3 s at 44100 Hz are 132300 frames with clicks at 8820, 17640
  // and so on to 123480, which makes 14, of widths 1 to 12 and then 1 and 2.
  const std::vector<int64_t> clicks = PlantClicks(clicky, s, s.rate / 5);
  const std::string source = MakeFlac(dir, "take.flac", s, clicky);
  if (c.unknownLength) {
    Bytes bytes = ReadFile(source);
    // Four bytes of stream marker, four of block header, then 13 bytes into STREAMINFO. A count of
    // zero there means that the length is unknown.
    const size_t total = 4 + 4 + 13;  // 36 bits, from the low half of this byte
    // The high half of this byte still belongs to the bits per sample and must stay. The low half
    // and the four bytes after it make 4 + 32 = 36 bits.
    bytes[total] &= 0xF0;
    std::fill_n(bytes.begin() + total + 1, 4, 0);
    WriteFile(source, bytes);
  }

  const ProgramResult r = Batch({"-q", "--declick", "--removed", "-o", dir.Path(), source});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string target = dir.File("takeI.flac");
  // flac -t decodes the whole target and checks it against the checksums it carries.
  const ProgramResult t = RunProgram({"flac", "-t", "-s", target}, dir);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(KeptListing(dir, target), KeptListing(dir, source));

  const std::vector<int32_t> out = Decode(target);
  // An ASSERT, since the loops below index out by the positions of clean.
  ASSERT_EQ(out.size(), clean.size());
  // Each click's error falls; nothing changes away from the clicks.
  const int64_t reach = s.rate / 500;  // 2 ms around each click
  // The first click whose surroundings do not yet lie behind frame f. It only moves forward, as
  // both the frames and the clicks ascend.
  size_t next = 0;
  double before = 0, after = 0;
  int64_t strayChanges = 0;
  for (int64_t f = 0; f < frames; ++f) {
    while (next < clicks.size() && clicks[next] + 12 + reach < f) ++next;
    // The window runs from reach before the click to 12 + reach after its start, 12 being the
    // widest click. At 44100 Hz reach is 88, so the click at 8820 covers frames 8732 to 8920.
    const bool nearClick = next < clicks.size() && f >= clicks[next] - reach;
    for (int ch = 0; ch < s.channels; ++ch) {
      const size_t i = size_t(f * s.channels + ch);
      if (nearClick) {
        before += std::abs(double(clicky[i]) - clean[i]);
        // Both sums measure the distance from the music before the clicks were planted, whereas a
        // stray change is judged against the source the filter was given.
        after += std::abs(double(out[i]) - clean[i]);
      } else if (out[i] != clicky[i]) {
        ++strayChanges;
      }
    }
  }
  // The sums run over all clicks together: less than a fifth of the planted error may remain.
  EXPECT_LT(after, 0.2 * before);
  EXPECT_EQ(strayChanges, 0);

  // The removed samples: source minus target at full scale 1.0, every frame
  // of it, also where the stream does not give its length.
  const Bytes removed = ReadFile(dir.File("takeI-removed.wav"));
  // A header of 44 bytes, then one 4-byte float per sample.
  ASSERT_EQ(removed.size(), 44 + clean.size() * 4);
  const double scale = std::ldexp(1.0, -(s.bits - 1));
  int64_t wrong = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    float v;
    std::memcpy(&v, &removed[44 + 4 * i], 4);
    // The comparison is exact. The difference is scaled in double and rounded to float once: at 16
    // bits a difference of 16384 becomes 0.5. Counting the mismatches gives one failure instead of
    // thousands.
    wrong += v != float((double(clicky[i]) - out[i]) * scale);
  }
  EXPECT_EQ(wrong, 0);
}

const DeclickCase kDeclickCases[] = {
    {"16bit_stereo_44k", {16, 2, 44100}, 3.0, false},
    {"24bit_stereo_96k", {24, 2, 96000}, 2.0, false},
    {"16bit_mono_44k", {16, 1, 44100}, 3.0, false},
    {"16bit_stereo_unknown_length", {16, 2, 44100}, 2.0, true},
};

INSTANTIATE_TEST_SUITE_P(Flac, FlacDeclick, testing::ValuesIn(kDeclickCases),
                         [](const testing::TestParamInfo<DeclickCase>& i) {
                           // GoogleTest takes only letters, digits and underscores here, and each
                           // name must be unique.
                           return std::string(i.param.name);
                         });

// Two files in one run, so that the filters' state carries from the first
// into the second as for WAV.
TEST_F(FlacRun, LevelAndSmartGiveTheSamplesOfTheSameAudioInAWavFile) {
  NEED_FLAC_TOOLS();
  const Shape s{16, 2, 44100};
  const std::vector<std::vector<int32_t>> music = {Music(s, 150001, 1), Music(s, 70000, 2)};
  for (const std::vector<std::string>& filters :
       {std::vector<std::string>{"--level=3000"},
        std::vector<std::string>{"--smart=400", "--level=5000", "--declick"}}) {
    // Both lists start with the same options. The targets can share a directory because they keep
    // their extensions, take0I.flac beside take0I.wav.
    std::vector<std::string> flacs = {"-q", "-o", dir.Path()}, wavs = flacs;
    for (size_t k = 0; k < music.size(); ++k) {
      // Nothing is lost in the narrowing: 16-bit Music stays within the range of int16_t.
      std::vector<int16_t> slots(music[k].begin(), music[k].end());
      WavLayout l;
      l.samples = Samples(slots);
      const std::string name = "take" + std::to_string(k);
      WriteFile(dir.File(name + ".wav"), MakeWav(l));
      wavs.push_back(dir.File(name + ".wav"));
      flacs.push_back(MakeFlac(dir, name + ".flac", s, music[k]));
    }
    flacs.insert(flacs.end(), filters.begin(), filters.end());
    wavs.insert(wavs.end(), filters.begin(), filters.end());
    // One process takes both FLAC files and another both WAV files, in the same order, so whatever
    // state carries over has the same past in each.
    ProgramResult r = Batch(flacs);
    ASSERT_EQ(r.status, 0) << r.err;
    r = Batch(wavs);
    ASSERT_EQ(r.status, 0) << r.err;
    for (size_t k = 0; k < music.size(); ++k) {
      const std::string name = "take" + std::to_string(k) + "I";
      const Bytes wav = ReadFile(dir.File(name + ".wav"));
      const std::vector<int32_t> out = Decode(dir.File(name + ".flac"));
      std::vector<int16_t> slots(out.begin(), out.end());
      EXPECT_EQ(Samples(slots), Bytes(wav.begin() + 44, wav.end())) << filters[0] << " " << name;
      // Guards the comparison above, which would also hold if neither run had changed a sample.
      EXPECT_NE(out, music[k]);
      const ProgramResult t = RunProgram({"flac", "-t", "-s", dir.File(name + ".flac")}, dir);
      EXPECT_EQ(t.status, 0) << t.err;
    }
  }
}

// Declick and Decrackle read a FLAC source ahead each on a thread of its
// own, as they read a WAV file: the same audio gives the same samples.
TEST_F(FlacRun, DeclickAndDecrackleGiveTheSamplesOfTheSameAudioInAWavFile) {
  NEED_FLAC_TOOLS();
  const Shape s{16, 2, 44100};
  std::vector<int32_t> music = Music(s, 120000, 3);
  PlantClicks(music, s, s.rate / 7);
  std::vector<int16_t> slots(music.begin(), music.end());
  WavLayout l;
  l.samples = Samples(slots);
  WriteFile(dir.File("take.wav"), MakeWav(l));
  const std::string flac = MakeFlac(dir, "take.flac", s, music);
  for (const std::vector<std::string>& filters :
       {std::vector<std::string>{"--declick"}, std::vector<std::string>{"--decrackle=100"},
        std::vector<std::string>{"--declick", "--decrackle=100"}}) {
    SCOPED_TRACE(filters.back());
    // Here the WAV file and the FLAC file go through one run, one after the other, so equal
    // samples also show that the first leaves nothing behind that alters the second.
    std::vector<std::string> args = {"-q", "-o", dir.Path(), dir.File("take.wav"), flac};
    args.insert(args.end(), filters.begin(), filters.end());
    const ProgramResult r = Batch(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Bytes wav = ReadFile(dir.File("takeI.wav"));
    const std::vector<int32_t> out = Decode(dir.File("takeI.flac"));
    std::vector<int16_t> outSlots(out.begin(), out.end());
    EXPECT_EQ(Samples(outSlots), Bytes(wav.begin() + 44, wav.end()));
    EXPECT_NE(out, music);
  }
}

TEST_F(FlacRun, FilesTheRunRefusesAreNamedAndGetNoTarget) {
  NEED_FLAC_TOOLS();
  const Shape hi{24, 2, 96000}, mono{16, 1, 44100}, cd{16, 2, 44100};
  const std::string deep = MakeFlac(dir, "deep.flac", hi, Music(hi, 20000));
  const std::string single = MakeFlac(dir, "single.flac", mono, Music(mono, 20000));
  Bytes bytes = ReadFile(MakeFlac(dir, "damaged.flac", cd, Music(cd, 100000)));
  // An XOR with a nonzero value is sure to change the byte. Two thirds into the file it lies among
  // the audio frames, past the metadata, so the run meets the damage after it has read good
  // frames.
  bytes[bytes.size() * 2 / 3] ^= 0x5A;
  WriteFile(dir.File("damaged.flac"), bytes);
  const std::string good = MakeFlac(dir, "good.flac", cd, Music(cd, 20000));
  struct Row {
    std::string filter, source, message;
  };
  const std::string stereo16 = kNotStereo16Message;
  const Row rows[] = {
      {"--level=100", deep, stereo16 + " (24-bit FLAC, 2 channels, 96000 Hz)"},
      {"--smart=100", single, stereo16 + " (16-bit FLAC, 1 channel, 44100 Hz)"},
      {"--level=100", dir.File("damaged.flac"), "a frame is damaged"},
      {"--declick", dir.File("damaged.flac"), "a frame is damaged"},
  };
  for (const Row& row : rows) {
    const std::string target = TargetPathFor(row.source, dir.Path());
    // The refused file comes first, so that goodI.flac can only appear if the run went on after
    // it. The status is 1 all the same.
    const ProgramResult r = Batch({"-q", row.filter, "-o", dir.Path(), row.source, good});
    EXPECT_EQ(r.status, 1) << row.source;
    // Only the start of the error output is compared: program, source path as given, then the
    // message.
    EXPECT_EQ(r.err.rfind("sonarel-batch: " + row.source + ": " + row.message, 0), 0u) << r.err;
    EXPECT_FALSE(Exists(target)) << target;
    // The run goes on with the next file.
    EXPECT_TRUE(Exists(dir.File("goodI.flac")));
    // Otherwise the next row would find this row's target and pass without having made its own.
    std::remove(dir.File("goodI.flac").c_str());
    // Nor any temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
      EXPECT_NE(entry.path().filename().string().rfind(".sonarel-", 0), 0u) << entry.path();
  }
}

// A stop ends the target as a whole FLAC file of the frames done so far,
// with no seek point past its end.
TEST_F(FlacRun, AStoppedTargetIsAValidShorterFile) {
  NEED_FLAC_TOOLS();
  const Shape s{16, 2, 44100};
  const std::vector<int32_t> music = Music(s, 25 * 44100);
  const std::string source = MakeFlac(dir, "take.flac", s, music);
  for (bool level : {true, false}) {
    // Asks for the stop at the first progress report above zero, so some audio has been done by
    // then. It needs the RunState itself, which is why this test calls ProcessWavFile directly
    // instead of starting the batch program.
    class StopAtOnce : public WavHooks {
     public:
      explicit StopAtOnce(RunState& r) : run(r) {}
      void ApplyFilter(RunState& r, TFilterKind kind, int32_t byteCount) override {
        RunFilterPass(r, kind, byteCount);
      }
      void ProgressPosition(int64_t bytes) override {
        if (bytes > 0) run.filters.StopRequested = true;
      }
      void Reject(const std::string& message) override { ADD_FAILURE() << message; }
      RunState& run;
    };
    RunState run;
    StopAtOnce hooks(run);
    RepairSettings settings;
    // One round with the level filter alone and one with Declick alone.
    settings.levelOn = level;
    settings.levelThreshold = 32767;  // changes nothing
    settings.declickOn = !level;
    const std::string target = dir.File("takeI.flac");
    EXPECT_EQ(ProcessWavFile(run, source, target, settings, hooks), WavOutcome::Stopped);
    const ProgramResult t = RunProgram({"flac", "-t", "-s", target}, dir);
    EXPECT_EQ(t.status, 0) << t.err;
    const std::vector<int32_t> out = Decode(target);
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), music.size());
    // Neither round should alter a sample, as the music has no planted clicks, so the target must
    // equal the beginning of the source.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), music.begin())) << "level " << level;
    const ProgramResult m =
        RunProgram({"metaflac", "--list", "--block-type=SEEKTABLE", target}, dir);
    std::istringstream in(m.out);
    int points = 0;
    for (std::string line; std::getline(in, line);)
      if (const auto at = line.find("sample_number="); at != std::string::npos) {
        // 14 is the length of "sample_number=". Seek points count frames, and out holds two
        // samples per frame.
        EXPECT_LT(std::stoull(line.substr(at + 14)), out.size() / 2) << line;
        ++points;
      }
    // Without this a target that lost its seek table would pass the loop unnoticed.
    EXPECT_GT(points, 0);
  }
}

}  // namespace
