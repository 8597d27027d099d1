// sonarel-batch on the files users bring: a list whose targets would
// replace other sources, tags and cue points after the samples, chunks
// before the format chunk, read-only sources and private recordings.
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "TestFiles.h"
#include "WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with its own scratch
// directory and sees no files left by another.
class BatchFiles : public ::testing::Test {
 protected:
  // The argument list is taken by value, so putting the program's path in front changes only this
  // copy and a caller can go on using its own.
  ProgramResult Batch(std::vector<std::string> args) {
    args.insert(args.begin(), SONAREL_BATCH);
    return RunProgram(args, dir);
  }
  // The pattern's seed is the length of the name: x.wav gets 5 and xI.wav gets 6. Two names of
  // equal length and size would get identical samples, which a test comparing files must keep in
  // mind.
  std::string Wav(const std::string& name, size_t sampleBytes) {
    WavLayout l;
    l.samples = Pattern(sampleBytes, uint32_t(name.size()));
    WriteFile(dir.File(name), MakeWav(l));
    return dir.File(name);
  }
  ScratchDir dir;
};

TEST_F(BatchFiles, ATargetThatIsAnotherSourceOfTheRunIsNeverWritten) {
  const std::string x = Wav("x.wav", 70000), xi = Wav("xI.wav", 1000);
  const Bytes other = ReadFile(xi);
  const ProgramResult r = Batch({"-q", "--level=100", "-o", dir.Path(), x, xi});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sonarel-batch: " + x + ": " + kTargetIsRunSourceMessage + "\n");
  EXPECT_EQ(ReadFile(xi), other);
  EXPECT_TRUE(Exists(dir.File("xII.wav")));  // the run goes on
}

TEST_F(BatchFiles, AListedSourceNotYetThereIsKnownByItsResolvedPath) {
  // Without the rule x.wav's target would be made, then repaired as the
  // second entry.
  const std::string x = Wav("x.wav", 1000);
  // The directory has to exist for sub/.. to resolve. The second entry then names the same file as
  // x.wav's target, although the two path strings differ.
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  const ProgramResult r = Batch({"-q", "-o", dir.Path(), x, dir.File("sub/../xI.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(x + ": " + kTargetIsRunSourceMessage), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(dir.File("xI.wav")));
}

TEST_F(BatchFiles, TagsAndCuePointsAfterTheSamplesComeOutUnchanged) {
  WavLayout l;
  // The odd length makes the pad byte below necessary, since RIFF chunks start at even offsets.
  l.samples = Pattern(130001, 5);
  l.afterData = Bytes{0};  // the pad byte after an odd body
  for (const Bytes& chunk : {Chunk("LIST", Pattern(120, 6)), Chunk("cue ", Pattern(28, 7)),
                             Chunk("id3 ", Pattern(61, 8), true)})
    l.afterData.insert(l.afterData.end(), chunk.begin(), chunk.end());
  const Bytes source = MakeWav(l);
  WriteFile(dir.File("tagged.wav"), source);
  // A level threshold below zero silences every sample it sees.
  const ProgramResult r = Batch({"-q", "--level=-1", "-o", dir.Path(), dir.File("tagged.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  const Bytes target = ReadFile(dir.File("taggedI.wav"));
  // An assertion rather than an expectation, because the iterators below would run past the end of
  // a shorter target.
  ASSERT_EQ(target.size(), source.size());
  // The header takes 44 bytes: 12 for RIFF, 24 for the format chunk and 8 in front of the samples.
  // The samples end at 44 + 130001 = 130045, where the pad byte and the tags begin.
  const size_t samplesEnd = 44 + l.samples.size();
  // The silenced samples prove that the filter ran, so the matching tail below cannot come from a
  // plain copy of the file.
  EXPECT_TRUE(std::all_of(target.begin() + 44, target.begin() + samplesEnd,
                          [](uint8_t x) { return x == 0; }));
  EXPECT_TRUE(std::equal(source.begin() + samplesEnd, source.end(), target.begin() + samplesEnd));
}

TEST_F(BatchFiles, FilesWithChunksBeforeTheFormatChunkAreRepaired) {
  WavLayout bwf;  // a field recorder's Broadcast WAV
  bwf.beforeFormat = Chunk("bext", Pattern(602, 1));
  bwf.samples = Pattern(70000, 2);
  WavLayout rf64;  // RF64 with its sizes in ds64
  rf64.riffId = "RF64";
  rf64.beforeFormat = Chunk("ds64", Bytes(28));
  rf64.samples = Pattern(70000, 3);
  // In RF64 this value in the 32-bit size field refers the reader to ds64.
  rf64.dataSize = 0xFFFFFFFFu;
  WriteFile(dir.File("bwf.wav"), MakeWav(bwf));
  WriteFile(dir.File("rf64.wav"), MakeWav(rf64));
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
  const ProgramResult r =
      Batch({"-q", "-o", dir.File("out"), dir.File("bwf.wav"), dir.File("rf64.wav")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // No level or smart threshold is given here, and the target is expected to match its source byte
  // for byte, including the chunks in front of the format chunk.
  EXPECT_EQ(ReadFile(dir.File("out/bwfI.wav")), MakeWav(bwf));
  EXPECT_EQ(ReadFile(dir.File("out/rf64I.wav")), MakeWav(rf64));
}

// Root ignores permission bits, so the fault shows only to another user.
TEST_F(BatchFiles, AReadOnlySourceIsRepairedLikeAnyOther) {
  // Supplementary groups are dropped too, as they could still grant the access that the new user
  // and group lack.
  const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  std::vector<std::string> probe = nobody;
  probe.push_back("true");
  // The probe runs a harmless command behind the same prefix, because setpriv can be installed and
  // still be refused the change of user.
  if (::access("/usr/bin/setpriv", X_OK) != 0 || RunProgram(probe, dir).status != 0)
    GTEST_SKIP() << "cannot run as an unprivileged user (setpriv is missing or not permitted)";
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir, for example 0777 to 0755 under 022, and the other user
  // could then not create the target. chmod is not subject to it.
  ASSERT_EQ(::chmod(dir.File("out").c_str(), 0777), 0);
  const std::string source = Wav("ro.wav", 70000);
  ASSERT_EQ(::chmod(source.c_str(), 0444), 0);
  const Bytes before = ReadFile(source);

  // The other user may not read the build tree, where a ThreadSanitizer
  // build's options name its suppressions file; sonarel-batch needs none.
  std::vector<std::string> args = {"env", "-u", "TSAN_OPTIONS"};
  args.insert(args.end(), nobody.begin(), nobody.end());
  for (const char* a : {SONAREL_BATCH, "-q", "--level=100", "--smart=100", "-o"}) args.push_back(a);
  args.push_back(dir.File("out"));
  args.push_back(source);
  const ProgramResult r = RunProgram(args, dir);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFile(dir.File("out/roI.wav")).size(), before.size());
  EXPECT_EQ(ReadFile(source), before);
}

TEST_F(BatchFiles, ANewTargetIsAsPrivateAsItsSourceAndAReplacedOneKeepsItsMode) {
  struct Row {
    const char* name;
    mode_t source;
    int existingTarget;  // -1: none
    mode_t want;
  };
  // For a new target the wanted mode is the source's read and write bits less the umask, plus the
  // owner's write bit: 0755 loses execution, 0666 loses 022, and 0444 gains 0200, each giving
  // 0644.
  const Row rows[] = {
      {"private", 0600, -1, 0600},
      {"group", 0640, -1, 0640},
      {"readOnly", 0444, -1, 0644},
      {"executable", 0755, -1, 0644},
      {"everyone", 0666, -1, 0644},
      {"replacedPrivate", 0644, 0600, 0600},
      {"replacedExecutable", 0600, 0755, 0755},
  };
  // The child process inherits the umask, so it is fixed for the run to make the wanted modes
  // independent of the caller's setting.
  const mode_t umaskBefore = ::umask(022);
  std::vector<std::string> args = {"-q", "-o", dir.File("out")};
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
  for (const Row& r : rows) {
    const std::string source = Wav(std::string(r.name) + ".wav", 100);
    ASSERT_EQ(::chmod(source.c_str(), r.source), 0);
    if (r.existingTarget >= 0) {
      const std::string target = dir.File("out/" + std::string(r.name) + "I.wav");
      WriteFile(target, {1, 2, 3});
      ASSERT_EQ(::chmod(target.c_str(), mode_t(r.existingTarget)), 0);
    }
    args.push_back(source);
  }
  const ProgramResult result = Batch(args);
  ::umask(umaskBefore);
  EXPECT_EQ(result.status, 0) << result.err;
  for (const Row& r : rows) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("out/" + std::string(r.name) + "I.wav").c_str(), &st), 0) << r.name;
    // The mask removes the file type, which st_mode holds above the permission bits.
    EXPECT_EQ(st.st_mode & 07777, r.want) << r.name;
  }
}

}  // namespace
