// sonarel-batch on the files users bring: a list whose targets would
// replace other sources, tags and cue points after the samples, chunks
// before the format chunk, read-only sources and private recordings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/TestFiles.h"
#include "wav/WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

class BatchFiles : public ::testing::Test {
 protected:
  ProgramResult Batch(std::vector<std::string> args) {
    args.insert(args.begin(), SONAREL_BATCH);
    return RunProgram(args, dir);
  }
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
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  const ProgramResult r = Batch({"-q", "-o", dir.Path(), x, dir.File("sub/../xI.wav")});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(x + ": " + kTargetIsRunSourceMessage), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(dir.File("xI.wav")));
}

}  // namespace
