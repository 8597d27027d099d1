// The WAV routine: format check, the walk to the data chunk, the header
// copy, the block loop with its progress and stop, and failed file calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteFile.h"
#include "TestFiles.h"
#include "FrameLoop.h"
#include "WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

// Records what the routine asks of its caller, and runs the filters for real.
class Recorder : public WavHooks {
 public:
  // The call is recorded before onFilter runs, so onFilter sees a count that starts at 1. If it
  // requests a stop, this very pass is left out, though the call stays in the list.
  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    calls.push_back({kind, byteCount});
    if (onFilter) onFilter(int(calls.size()));
    if (!run.filters.StopRequested) RunFilterPass(run, kind, byteCount);
  }
  void Pause() override { ++pauses; }
  void ProgressMax(int64_t bytes) override { max = bytes; }
  void ProgressPosition(int64_t bytes) override { positions.push_back(bytes); }
  void Reject(const std::string& message) override { rejections.push_back(message); }

  std::vector<std::pair<TFilterKind, int32_t>> calls;
  std::function<void(int)> onFilter;
  int pauses = 0;
  // Stays -1 until the routine reports a maximum, which tells a missing call from a maximum of 0.
  int64_t max = -1;
  std::vector<int64_t> positions;
  std::vector<std::string> rejections;
};

class WavFile : public ::testing::Test {
 protected:
  // Writes the source anew and processes it. The recorder is not reset, so calls, positions and
  // rejections of several runs in one test add up unless the test clears them.
  WavOutcome Run(const Bytes& source, bool level = false, bool smart = false,
                 int32_t levelT = 15000, int32_t smartT = 10000) {
    WriteFile(src, source);
    return ProcessWavFile(run, src, dst, {level, levelT, smart, smartT}, hooks);
  }
  // Shared by the runs of a test. A stop request survives into the next run, so a test that goes
  // on must clear it.
  RunState run;
  // Must stand before src and dst, whose initializers use it.
  ScratchDir dir;
  std::string src = dir.File("take1.wav");
  std::string dst = dir.File("take1I.wav");
  Recorder hooks;
};

// The length is also the seed: equal lengths give equal samples, and different lengths do not
// merely extend one another.
WavLayout Stereo(size_t sampleBytes) {
  WavLayout l;
  l.samples = Pattern(sampleBytes, uint32_t(sampleBytes));
  return l;
}

TEST_F(WavFile, TheFiltersRejectWhatIsNotSixteenBitStereoAndSayWhatItIs) {
  struct Row {
    const char* name;
    uint16_t channels, bits;
    const char* what;
  };
  for (Row r : {Row{"mono", 1, 16, " (16-bit, 1 channel, 44100 Hz)"},
                Row{"8 bit", 2, 8, " (8-bit, 2 channels, 44100 Hz)"},
                Row{"24 bit", 2, 24, " (24-bit, 2 channels, 44100 Hz)"},
                Row{"6 channels", 6, 16, " (16-bit, 6 channels, 44100 Hz)"}}) {
    SCOPED_TRACE(r.name);
    // Either filter alone must be enough to bring the 16-bit stereo rule into force.
    for (bool level : {true, false}) {
      hooks.rejections.clear();
      WavLayout l = Stereo(400);
      l.channels = r.channels;
      l.bitsPerSample = r.bits;
      EXPECT_EQ(Run(MakeWav(l), level, !level), WavOutcome::Rejected);
      EXPECT_EQ(hooks.rejections,
                std::vector<std::string>{kNotStereo16Message + std::string(r.what)});
      // The refusal has to come before the target is created.
      EXPECT_FALSE(Exists(dst));
    }
  }
}

TEST_F(WavFile, RejectsASourceShorterThanTheHeader) {
  Bytes b = MakeWav(Stereo(0));
  // A 16-byte format chunk ends at 12 + 8 + 16 = 36, so 35 bytes lack the last byte of the bits
  // per sample.
  b.resize(35);
  EXPECT_EQ(Run(b), WavOutcome::Rejected);
  // The same bytes are refused in other words once a filter is on; the list below holds both
  // messages in the order of the runs.
  EXPECT_EQ(Run(b, true), WavOutcome::Rejected);
  EXPECT_EQ(hooks.rejections,
            (std::vector<std::string>{kNotWavOrFlacMessage, kNotStereo16Message}));
  EXPECT_FALSE(Exists(dst));
}

TEST_F(WavFile, AcceptsAnyFormatTagAndRate) {
  WavLayout l = Stereo(1000);
  l.formatTag = 0xFFFE;
  l.sampleRate = 7;
  EXPECT_EQ(Run(MakeWav(l)), WavOutcome::Finished);
  EXPECT_EQ(ReadFile(dst), ReadFile(src));
  // The identifiers are not read: a file the rules take is a WAV file even
  // when it begins as a FLAC file does.
  l.riffId = "fLaC";
  EXPECT_EQ(Run(MakeWav(l), true, true), WavOutcome::Finished);
  EXPECT_EQ(hooks.rejections, std::vector<std::string>{});
  // Only the lengths are compared, because the filters may change samples of a random pattern.
  EXPECT_EQ(ReadFile(dst).size(), ReadFile(src).size());
}

// This route takes layouts the two level filters refuse, here 24-bit with 3 channels. It runs once
// as a plain copy and once with Declick, and both must give the same blocks, pauses and progress.
TEST_F(WavFile, TheFrameLoopStopsAfterTheBlockInProgressAndReportsItsProgress) {
  WavLayout l;
  l.bitsPerSample = 24;
  l.channels = 3;
  // A frame is 3 channels of 3 bytes. Taking the block size from FrameBlockFrames keeps the
  // expected numbers right if the block length is changed.
  const int64_t frameBytes = 9, blockBytes = FrameBlockFrames(frameBytes) * frameBytes;
  l.samples = Pattern(size_t(2 * blockBytes + 40), 3);  // 4 frames, 4 bytes of a fifth
  l.afterData = Chunk("LIST", Pattern(10, 4));
  const Bytes source = MakeWav(l);
  for (bool declick : {false, true}) {
    SCOPED_TRACE(declick);
    hooks = Recorder();
    WriteFile(src, source);
    RepairSettings settings;
    settings.declickOn = declick;
    EXPECT_EQ(ProcessWavFile(run, src, dst, settings, hooks), WavOutcome::Finished);
    EXPECT_EQ(ReadFile(dst), source);  // no click in the pattern's noise
    // The maximum is the size of the whole file, while the positions below count sample bytes from
    // the start of the data.
    EXPECT_EQ(hooks.max, int64_t(source.size()));
    ASSERT_GE(hooks.positions.size(), 3u);
    // Here a position is reported with its own block included; the 60000-byte block loop starts
    // with 0 instead.
    EXPECT_EQ(hooks.positions[0], blockBytes);
    EXPECT_EQ(hooks.positions[1], 2 * blockBytes);
    EXPECT_EQ(hooks.positions.back(), 0);
    // Two whole blocks and the 40 bytes left over make three.
    EXPECT_EQ(hooks.pauses, 3);

    // The request is there before the run begins, and one block is still written: the target ends
    // after the 44 header bytes and that block, with no tail.
    run.filters.StopRequested = true;
    EXPECT_EQ(ProcessWavFile(run, src, dst, settings, hooks), WavOutcome::Stopped);
    run.filters.StopRequested = false;
    const Bytes stopped = ReadFile(dst);
    EXPECT_EQ(stopped, Bytes(source.begin(), source.begin() + 44 + blockBytes));
  }
}

struct WalkCase {
  const char* name;
  WavLayout layout;
  // Offset of the first sample byte, that is, just past the 8-byte header of the data chunk.
  int64_t wantDataStart;  // -1: no data chunk
};

std::vector<WalkCase> WalkCases() {
  // Builds a fresh layout for each row, so a change made in one does not reach the next.
  auto with = [](auto change) {
    WavLayout l = Stereo(64);
    change(l);
    return l;
  };
  // Offsets are the 44 of a plain file plus what the row adds: 24 for a format chunk of 40, 8 + 26
  // = 34 for the LIST chunk, 8 + 3 = 11 for an odd chunk and 12 with its pad byte. The walk has to
  // find the data both with and without the pad, and in upper or lower case.
  return {
      {"FormatSize16", with([](WavLayout&) {}), 44},
      {"FormatSize18", with([](WavLayout& l) { l.formatSize = 18; }), 46},
      {"FormatSize40", with([](WavLayout& l) { l.formatSize = 40; }), 68},
      {"ListChunkSkipped", with([](WavLayout& l) { l.beforeData = Chunk("LIST", Pattern(26, 2)); }),
       44 + 34},
      {"OddChunkWithoutPad",
       with([](WavLayout& l) { l.beforeData = Chunk("junk", Pattern(3, 3)); }), 44 + 11},
      {"OddChunkWithPadByte",
       with([](WavLayout& l) { l.beforeData = Chunk("junk", Pattern(3, 3), true); }), 44 + 12},
      {"UpperCaseId", with([](WavLayout& l) { l.dataId = "DATA"; }), 44},
      {"MixedCaseId", with([](WavLayout& l) { l.dataId = "Data"; }), 44},
      {"NoDataChunk", with([](WavLayout& l) { l.dataId = "daty"; }), -1},
      // A comparison of the identifier's text up to its zero byte as a
      // prefix of "DATA" would take this one.
      {"IdCutShortByAZeroByte", with([](WavLayout& l) { l.dataId = std::string("DAT\0", 4); }), -1},
  };
}

TEST_F(WavFile, WalksToTheDataChunk) {
  for (const WalkCase& c : WalkCases()) {
    SCOPED_TRACE(c.name);
    const Bytes b = MakeWav(c.layout);
    MemoryReader bytes(b.data(), int64_t(b.size()));
    // The walk is told the format chunk's size and starts behind that chunk, so it relies on a
    // format chunk at offset 12. Files with other chunks first need FindStandardDataStart.
    const auto start = FindDataStart(bytes, int32_t(c.layout.formatSize));
    EXPECT_EQ(start.value_or(-1), c.wantDataStart);
  }
}

// Files that the fixed-offset check refuses: other chunks before "fmt ".
TEST_F(WavFile, ChunksBeforeTheFormatChunkTakeTheStandardWalk) {
  auto with = [](auto change) {
    WavLayout l = Stereo(3000);
    change(l);
    return l;
  };
  struct Row {
    const char* name;
    WavLayout layout;
    int64_t wantDataStart;  // -1: rejected
    std::string rejection;
  };
  // The offset is 44 plus the chunks before the format plus the format bytes beyond 16. For the
  // first row that is 44 + 8 + 602 = 654, and for a 28-byte JUNK chunk 44 + 36 = 80.
  const Row rows[] = {
      {"BextFirst", with([](WavLayout& l) { l.beforeFormat = Chunk("bext", Pattern(602, 1)); }),
       654, ""},
      {"JunkFirst", with([](WavLayout& l) { l.beforeFormat = Chunk("JUNK", Bytes(28)); }), 80, ""},
      {"Rf64Ds64First", with([](WavLayout& l) {
         l.riffId = "RF64";
         l.beforeFormat = Chunk("ds64", Bytes(28));
         // The largest 32-bit value exceeds what the file holds, so it cannot serve as the length
         // of the samples; the data must still be found and copied whole.
         l.dataSize = 0xFFFFFFFFu;
       }),
       80, ""},
      {"Bw64", with([](WavLayout& l) {
         l.riffId = "BW64";
         l.beforeFormat = Chunk("JUNK", Bytes(28));
       }),
       80, ""},
      {"OddChunkFirstPadded",
       with([](WavLayout& l) { l.beforeFormat = Chunk("junk", Pattern(3, 3), true); }), 56, ""},
      {"DataBeforeTheFormatIsPassedOver", with([](WavLayout& l) {
         // Taking this first data chunk would give 12 + 8 = 20. The expected 60 belongs to the one
         // after the format chunk, whose identifier is in capitals.
         l.beforeFormat = Chunk("data", Bytes(8));
         l.dataId = "DATA";
       }),
       60, ""},
      {"FormatSize18", with([](WavLayout& l) {
         l.beforeFormat = Chunk("JUNK", Bytes(28));
         l.formatSize = 18;
       }),
       82, ""},
      {"MonoAfterBext", with([](WavLayout& l) {
         // The message must describe the format found behind the bext chunk, which shows that the
         // walk reads the fields there and not at the fixed offsets.
         l.beforeFormat = Chunk("bext", Bytes(602));
         l.channels = 1;
       }),
       -1, kNotStereo16Message + std::string(" (16-bit, 1 channel, 44100 Hz)")},
      {"FormatBodyTooShort", with([](WavLayout& l) {
         l.beforeFormat = Chunk("JUNK", Bytes(28));
         // Without the two bytes for the bits per sample there is no format to describe, so the
         // message comes without details.
         l.formatSize = 14;
       }),
       -1, kNotStereo16Message},
      {"NotRiff", with([](WavLayout& l) {
         l.riffId = "RIFX";
         l.beforeFormat = Chunk("JUNK", Bytes(28));
       }),
       -1, kNotStereo16Message},
      {"NoDataAfterTheFormat", with([](WavLayout& l) {
         l.beforeFormat = Chunk("JUNK", Bytes(28));
         // The format is accepted here, so the complaint is about the missing data chunk and not
         // about the format.
         l.dataId = "daty";
       }),
       -1, kNoDataChunkMessage},
      {"NoDataAfterAFixedFormat", with([](WavLayout& l) { l.dataId = "daty"; }), -1,
       kNoDataChunkMessage},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hooks = Recorder();
    ::unlink(dst.c_str());
    const Bytes source = MakeWav(r.layout);
    // The level filter on, with a threshold that changes nothing, keeps to 16-bit stereo.
    const WavOutcome outcome = Run(source, true, false, INT32_MAX);
    if (r.wantDataStart < 0) {
      EXPECT_EQ(outcome, WavOutcome::Rejected);
      EXPECT_EQ(hooks.rejections, std::vector<std::string>{r.rejection});
      EXPECT_FALSE(Exists(dst));
      continue;
    }
    EXPECT_EQ(outcome, WavOutcome::Finished);
    EXPECT_EQ(ReadFile(dst), source);
    // The threshold leaves the samples alone, so an equal copy does not show where they were taken
    // to begin. The offset is therefore checked on its own.
    MemoryReader bytes(source.data(), int64_t(source.size()));
    EXPECT_EQ(FindStandardDataStart(bytes).value_or(-1), r.wantDataStart);
  }
}

// The next header is sought at the current one + 8 + the size read as signed. From offset 36, -8
// leads to 36 again and -30 to 14. The walk must end with a refusal in these cases, not loop or
// read outside the file.
TEST_F(WavFile, WalkStopsWhereItCannotMoveForward) {
  struct Row {
    const char* name;
    int32_t bodySize;
  };
  // A chunk after the format chunk whose size sends the walk back onto
  // itself, before the file or past its end.
  for (Row r : {Row{"SelfLoop", -8}, Row{"Backwards", -30}, Row{"BeforeTheFile", INT32_MIN},
                Row{"PastTheEnd", INT32_MAX}}) {
    SCOPED_TRACE(r.name);
    hooks.rejections.clear();
    Bytes b = MakeWav(Stereo(0));
    // Drops the empty data chunk's header and keeps the 36 bytes up to the end of the format
    // chunk.
    b.resize(36);
    for (char c : std::string("junk")) b.push_back(uint8_t(c));
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(uint32_t(r.bodySize) >> (8 * k)));
    // Leaves bytes behind the chunk, so that the walk is ended by the bad size and not just by a
    // file that stops there.
    b.resize(b.size() + 100, 0);
    EXPECT_EQ(Run(b), WavOutcome::Rejected);
    EXPECT_EQ(hooks.rejections, std::vector<std::string>{kNoDataChunkMessage});
    EXPECT_FALSE(Exists(dst));
  }
}

TEST_F(WavFile, NegativeFormatSizeFindsNoData) {
  WavLayout l = Stereo(64);
  l.formatSize = 16;
  Bytes b = MakeWav(l);
  // A format size that puts the first chunk header before the file.
  b[16] = b[17] = b[18] = 0xFF;
  // The top byte sets the sign bit: FF FF FF 80, lowest byte first, reads as -2130706433, and 20
  // plus that is far below 0.
  b[19] = 0x80;
  EXPECT_EQ(Run(b), WavOutcome::Rejected);
  EXPECT_EQ(hooks.rejections, std::vector<std::string>{kNoDataChunkMessage});
}

// A threshold below zero replaces every sample by the hold, 0 from the
// start: what was filtered reads 0, what was copied reads as the source.
TEST_F(WavFile, OnlyTheDeclaredSamplesAreFilteredAndWhatFollowsIsCopied) {
  const Bytes list = Chunk("LIST", Pattern(40, 9));
  // The samples of its row have an odd length, so a pad byte stands between them and the id3
  // chunk. It belongs to the tail and must be copied, not filtered.
  Bytes padThenId3 = {0};
  const Bytes id3 = Chunk("id3 ", Pattern(9, 2), true);
  padThenId3.insert(padThenId3.end(), id3.begin(), id3.end());
  struct Row {
    const char* name;
    size_t sampleBytes;
    std::optional<uint32_t> dataSize;
    Bytes after;
    // False where the declared size is unusable: the filter then runs to the end of the file and
    // takes the following chunk along as samples.
    bool tailCopied;
  };
  // A declared size counts only if it is above 0 and fits in the file. The LIST chunk has 48
  // bytes, so 4000 + 49 is one more than the file holds. The bext tail of 70008 bytes is longer
  // than one block of 60000, so it cannot be copied in a single block.
  const Row rows[] = {
      {"ListAfterTheSamples", 4000, {}, list, true},
      {"OddBodyThenPadByteAndId3", 4001, {}, padThenId3, true},
      {"TailPastOneBlock", 130001, {}, Chunk("bext", Pattern(70000, 4)), true},
      {"DeclaredZero", 4000, 0u, list, false},
      {"DeclaredOneTooMany", 4000, 4000 + uint32_t(list.size()) + 1, list, false},
      {"DeclaredAsRf64Does", 4000, 0xFFFFFFFFu, list, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hooks = Recorder();
    WavLayout l = Stereo(r.sampleBytes);
    l.beforeData = Chunk("LIST", Pattern(26, 2));
    l.dataSize = r.dataSize;
    l.afterData = r.after;
    const Bytes source = MakeWav(l);
    EXPECT_EQ(Run(source, true, false, -1), WavOutcome::Finished);
    const Bytes target = ReadFile(dst);
    ASSERT_EQ(target.size(), source.size());
    // The LIST chunk before the data adds 8 + 26 bytes to the usual 44.
    const size_t dataStart = 44 + 34;
    const size_t filteredEnd = r.tailCopied ? dataStart + r.sampleBytes : source.size();
    EXPECT_TRUE(std::equal(source.begin(), source.begin() + dataStart, target.begin()));
    EXPECT_TRUE(std::all_of(target.begin() + dataStart, target.begin() + filteredEnd,
                            [](uint8_t x) { return x == 0; }));
    EXPECT_TRUE(
        std::equal(source.begin() + filteredEnd, source.end(), target.begin() + filteredEnd));
    // The blocks and their progress stop at the samples' end; the tail
    // reports its own progress before the bar returns to 0.
    EXPECT_EQ(hooks.calls.back().second, int32_t((filteredEnd - dataStart - 1) % BlockBytes + 1));
    EXPECT_EQ(hooks.max, int64_t(source.size()));
    if (r.tailCopied) {
      // The last position is the 0 that resets the bar; the one before it counts the samples and
      // the tail, without the header.
      EXPECT_EQ(hooks.positions.end()[-2], int64_t(source.size() - dataStart));
    }
  }
}

TEST_F(WavFile, AStoppedFileCopiesNoTail) {
  WavLayout l = Stereo(200000);
  l.afterData = Chunk("LIST", Pattern(40, 9));
  hooks.onFilter = [this](int call) {
    // Call 2 is the level pass of block 1, as the smart pass comes first. That block is still
    // written, which gives 44 + 60000 bytes; neither the other blocks nor the LIST chunk follow.
    if (call == 2) run.filters.StopRequested = true;
  };
  EXPECT_EQ(Run(MakeWav(l), true, true), WavOutcome::Stopped);
  run.filters.StopRequested = false;
  EXPECT_EQ(ReadFile(dst).size(), 44u + 60000);
}

TEST_F(WavFile, BlocksByDataLength) {
  struct Row {
    const char* name;
    size_t dataBytes;
    std::vector<int32_t> blocks;
  };
  // An empty data chunk still goes through the loop once, with a block of 0 bytes. A length that
  // is an exact multiple gets no empty block after it.
  const Row rows[] = {
      {"NoSampleData", 0, {0}},
      {"OneByte", 1, {1}},
      {"ExactlyOneBlock", 60000, {60000}},
      {"OneByteMore", 60001, {60000, 1}},
      {"TwoAndAHalf", 150000, {60000, 60000, 30000}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hooks = Recorder();
    const Bytes source = MakeWav(Stereo(r.dataBytes));
    EXPECT_EQ(Run(source, true, true), WavOutcome::Finished);
    std::vector<std::pair<TFilterKind, int32_t>> want;
    for (int32_t n : r.blocks) {
      // Within a block the smart pass comes before the level pass, so the level filter works on
      // what the smart filter left.
      want.push_back({fkSmart, n});
      want.push_back({fkLevel, n});
    }
    EXPECT_EQ(hooks.calls, want);
    EXPECT_EQ(hooks.pauses, int(r.blocks.size()));
    // BlockIndex ends as the number of blocks done, the empty one included.
    EXPECT_EQ(run.filters.BlockIndex, int32_t(r.blocks.size()));
    EXPECT_EQ(ReadFile(dst).size(), source.size());
  }
}

TEST_F(WavFile, ProgressLagsOneBlockAndReturnsToZero) {
  const Bytes source = MakeWav(Stereo(150000));
  EXPECT_EQ(Run(source), WavOutcome::Finished);
  EXPECT_EQ(hooks.max, int64_t(source.size()));
  // A position is the number of sample bytes before the block in hand. For 150000 bytes the end
  // itself is not reported, and the closing 0 resets the bar.
  EXPECT_EQ(hooks.positions, (std::vector<int64_t>{0, 60000, 120000, 0}));
}

TEST_F(WavFile, BothFiltersOffCopiesByteForByteAndStillPauses) {
  const Bytes source = MakeWav(Stereo(200001));
  EXPECT_EQ(Run(source), WavOutcome::Finished);
  EXPECT_TRUE(hooks.calls.empty());
  // 200001 bytes make three full blocks and one of 20001. The pause belongs to the block loop, not
  // to the filters, so it must come without them too.
  EXPECT_EQ(hooks.pauses, 4);
  EXPECT_EQ(ReadFile(dst), source);
}

TEST_F(WavFile, StopDuringTheThirdBlockWritesItAndNoMore) {
  const Bytes source = MakeWav(Stereo(300000));
  hooks.onFilter = [this](int call) {
    if (call == 5) run.filters.StopRequested = true;  // the smart pass of block 3
  };
  EXPECT_EQ(Run(source, true, true), WavOutcome::Stopped);
  // Block 3 reaches the target although its smart pass was skipped: a stop ends the loop after the
  // write, so the target ends on a block boundary.
  EXPECT_EQ(ReadFile(dst).size(), 44u + 3 * 60000);
  // No closing 0: a stopped run leaves the bar where it was.
  EXPECT_EQ(hooks.positions, (std::vector<int64_t>{0, 60000, 120000}));
  EXPECT_EQ(hooks.calls.size(), 5u);  // the level pass of block 3 is not asked for
  EXPECT_EQ(hooks.pauses, 3);
}

TEST_F(WavFile, LongHeaderIsCopiedInPieces) {
  WavLayout l = Stereo(5000);
  // Puts 44 + 300008 = 300052 bytes before the samples, more than five blocks, so a header copy
  // limited to one block would show as a difference.
  l.beforeData = Chunk("junk", Pattern(300000, 5));
  const Bytes source = MakeWav(l);
  EXPECT_EQ(Run(source), WavOutcome::Finished);
  EXPECT_EQ(ReadFile(dst), source);
}

TEST_F(WavFile, FailedFileCallsRaiseAndCloseBothFiles) {
  // An ordinary file, used below as if it were a directory in the target's path.
  WriteFile(dir.File("plain"), {1});
  WriteFile(src, MakeWav(Stereo(200000)));
  struct Row {
    const char* name;
    std::string source, target, want;
  };
  const Row rows[] = {
      {"MissingSource", dir.File("missing.wav"), dst, "File not found"},
      {"SourceIsADirectory", dir.Path(), dst, "I/O error 21 (Is a directory)"},
      {"MissingTargetDirectory", src, dir.File("gone/take1I.wav"), "Invalid filename"},
      {"TargetUnderAFile", src, dir.File("plain/take1I.wav"), "I/O error 20 (Not a directory)"},
  };
  const Bytes source = ReadFile(src);
  // Counted while no run is in progress. The same count after each failure shows that neither the
  // source nor the target was left open.
  const int fds = OpenDescriptorCount();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    try {
      ProcessWavFile(run, r.source, r.target, {true, 0, true, 0}, hooks);
      ADD_FAILURE() << "no error";
    } catch (const EInOutError& e) {
      EXPECT_EQ(std::string(e.what()), r.want);
    }
    EXPECT_EQ(OpenDescriptorCount(), fds);
  }
  // 64 KiB cannot take the target of 200044 bytes, so a write fails partway through. Where the
  // disk cannot be mounted, this part is passed over and the rows above still count.
  SmallDisk disk(dir, 64 << 10);
  if (disk.Mounted()) {
    // Both ways of writing must report the full disk and close their files; only the whole one
    // must also leave the disk empty.
    for (const TargetWrite write : {TargetWrite::InPlace, TargetWrite::Whole}) {
      ::unlink(disk.File("take1I.wav").c_str());
      RepairSettings settings{true, 0, true, 0};
      settings.target.write = write;
      try {
        ProcessWavFile(run, src, disk.File("take1I.wav"), settings, hooks);
        ADD_FAILURE() << "no error";
      } catch (const EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), "Disk full");
      }
      EXPECT_EQ(OpenDescriptorCount(), fds);
      // Whole: nothing under the name, and no temporary file left.
      if (write == TargetWrite::Whole) {
        EXPECT_TRUE(std::filesystem::is_empty(disk.Path()));
      }
    }
  }
  // One check at the end covers the failures above, which were given this same source.
  EXPECT_EQ(ReadFile(src), source);
}

TEST_F(WavFile, RefusesATargetThatIsTheSourceItself) {
  const Bytes source = MakeWav(Stereo(1000));
  WriteFile(src, source);
  // Two names for one file: comparing the paths as text would not notice it, and writing to the
  // target could destroy the recording.
  ASSERT_EQ(::link(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(ProcessWavFile(run, src, dst, {true, 0, true, 0}, hooks), WavOutcome::Rejected);
  EXPECT_EQ(hooks.rejections, std::vector<std::string>{kTargetIsSourceMessage});
  EXPECT_EQ(ReadFile(src), source);
}

// Where both files exist, the inode decides, which finds the hard link. A target that does not
// exist yet has none, so there the paths are resolved first, through "..", "." and linked
// directories.
TEST_F(WavFile, SameFileByInodeOrElseByResolvedPath) {
  WriteFile(src, {1});
  ASSERT_EQ(::link(src.c_str(), dir.File("hard.wav").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.File("sub").c_str(), dir.File("link").c_str()), 0);
  struct Row {
    std::string a, b;
    bool same;
  };
  // new.wav is not created, so rows naming it cannot rest on an inode. Names that differ only in
  // case count as different files.
  const Row rows[] = {
      {src, dir.File("hard.wav"), true},
      {src, dir.File("sub/../take1.wav"), true},
      {dir.File("new.wav"), dir.File("./new.wav"), true},
      {dir.File("sub/new.wav"), dir.File("link/new.wav"), true},
      {dir.File("sub/new.wav"), dir.File("new.wav"), false},
      {dir.File("new.wav"), dir.File("New.wav"), false},
      {src, dir.File("new.wav"), false},
  };
  for (const Row& r : rows) EXPECT_EQ(IsSameFile(r.a, r.b), r.same) << r.a << " " << r.b;
}

// Runs with both filters at threshold 0 and a chunk behind the samples, so the filters and the
// tail copy are both at work while the source must stay as it was.
TEST_F(WavFile, SourceIsNeverWritten) {
  WavLayout l = Stereo(180000);
  l.afterData = Chunk("LIST", Pattern(33, 4));
  const Bytes source = MakeWav(l);
  EXPECT_EQ(Run(source, true, true, 0, 0), WavOutcome::Finished);
  EXPECT_EQ(ReadFile(src), source);
}

TEST(TargetPath, InsertsIBeforeTheExtension) {
  struct Row {
    const char *source, *dir, *want;
  };
  // The letter goes before the last dot of the file name, or at its end if there is no dot; a dot
  // in a directory name does not count. The extension keeps its case, a slash at the end of the
  // directory is not doubled, and a colon is an ordinary character.
  const Row rows[] = {
      {"/rec/take1.wav", "/clean", "/clean/take1I.wav"},
      {"/rec/take1.wav", "/", "/take1I.wav"},
      {"/rec/Take1.WAV", "/rec", "/rec/Take1I.WAV"},
      {"/rec/live.set.wav", "/clean", "/clean/live.setI.wav"},
      {"/rec/take1", "/clean", "/clean/take1I"},
      {"/rec.old/take1", "/clean", "/clean/take1I"},
      {"rec/take1.wav", "out/", "out/take1I.wav"},
      {"take1.wav", ".", "./take1I.wav"},
      {"/rec/a:b.wav", "/clean", "/clean/a:bI.wav"},
  };
  for (const Row& r : rows) EXPECT_EQ(TargetPathFor(r.source, r.dir), r.want) << r.source;
}

}  // namespace

namespace {

// Progress in bytes past 2 GiB, and a walk to a data chunk that lies there:
// sizes and offsets are 64-bit. The source is sparse.
TEST_F(WavFile, SourcesOfMoreThanTwoGibibytes) {
  // 2147607105 bytes, past the largest signed 32-bit number, 2147483647.
  const int64_t dataBytes = (int64_t(2) << 30) + 123457;
  WriteFile(src, MakeWav(Stereo(0)));
  // The header still declares 0 bytes of data, so the samples run to the end of the file.
  // Extending it this way leaves a hole that reads as zeros.
  ASSERT_EQ(::truncate(src.c_str(), 44 + dataBytes), 0);
  EXPECT_EQ(ProcessWavFile(run, src, dst, {true, 15000, true, 10000}, hooks), WavOutcome::Finished);
  EXPECT_EQ(std::filesystem::file_size(dst), uint64_t(44 + dataBytes));
  ::unlink(dst.c_str());
  // Rounded up: 35793 full blocks and one of 27105 bytes make 35794.
  const int64_t blocks = (dataBytes + BlockBytes - 1) / BlockBytes;
  EXPECT_EQ(hooks.max, 44 + dataBytes);
  EXPECT_EQ(run.filters.BlockIndex, blocks);
  ASSERT_GE(hooks.positions.size(), 2u);
  // The last block begins at 35793 * 60000 = 2147580000, which a 32-bit position could not hold.
  EXPECT_EQ(hooks.positions[hooks.positions.size() - 2], (blocks - 1) * BlockBytes);
  EXPECT_EQ(hooks.positions.back(), 0);

  // A chunk of 2 GiB before the data chunk.
  WavLayout l = Stereo(0);
  Bytes head = MakeWav(l);
  // Cuts off the data chunk's header, so the junk chunk begins at 36 and its size field lies at
  // 40.
  head.resize(36);
  const Bytes junk = Chunk("junk", {});
  head.insert(head.end(), junk.begin(), junk.end());
  // Still positive as a signed 32-bit size, so the walk goes forward; only the sum with the offset
  // passes the 32-bit limit.
  const uint32_t body = 0x7FFFFFF0u;
  for (int k = 0; k < 4; ++k) head[40 + k] = uint8_t(body >> (8 * k));
  WriteFile(src, head);
  ASSERT_EQ(::truncate(src.c_str(), 44 + int64_t(body)), 0);
  {
    // The data chunk goes behind the hole, at 44 + 2147483632, so finding it also needs a seek
    // with a 64-bit offset.
    const Bytes data = Chunk("data", Pattern(1000, 1));
    ByteFile f;
    f.OpenExisting(src);
    f.Seek(44 + int64_t(body));
    f.Write(data.data(), int64_t(data.size()));
    f.Close();
  }
  ByteFile f;
  f.OpenForReading(src);
  FileReader reader(f);
  // The samples begin at 2147483684; a 32-bit sum would have turned negative and ended the walk
  // without a result.
  EXPECT_EQ(FindDataStart(reader, 16).value_or(-1), 44 + int64_t(body) + 8);
}

}  // namespace
