// How a target comes into being: whole or in place, over links and
// special files, and when its source shrinks while it is read.
#include <gtest/gtest.h>

#include <fstream>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "DeclickPass.h"
#include "TargetFile.h"
#include "TestFiles.h"
#include "WavFile.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

class Hooks : public WavHooks {
 public:
  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    RunFilterPass(run, kind, byteCount);
  }
  void ProgressPosition(int64_t bytes) override {
    if (bytes > 0 && onPosition) onPosition();
  }
  void Reject(const std::string& message) override { rejections.push_back(message); }
  std::function<void()> onPosition;
  std::vector<std::string> rejections;
};

const TargetWrite kWrites[] = {TargetWrite::InPlace, TargetWrite::Whole};

class TargetFiles : public ::testing::TestWithParam<TargetWrite> {
 protected:
  RepairSettings Settings(bool level = false, bool declick = false) {
    RepairSettings s{level, 15000, level, 10000};
    s.declickOn = declick;
    s.target.write = GetParam();
    return s;
  }
  WavOutcome Run(const RepairSettings& settings) {
    return ProcessWavFile(run, src, dst, settings, hooks);
  }
  // The directory holds nothing but these names.
  void ExpectOnly(std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(found, names);
  }

  RunState run;
  ScratchDir dir;
  std::string src = dir.File("take.wav"), dst = dir.File("takeI.wav");
  Hooks hooks;
};

TEST_P(TargetFiles, ALinkAtTheTargetNameIsReplacedNotWrittenThrough) {
  WavLayout l;
  l.samples = Pattern(300000, 5);
  WriteFile(src, MakeWav(l));
  const Bytes precious = {'k', 'e', 'e', 'p'};
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    const std::string keep = dir.File("precious.txt");
    WriteFile(keep, precious);
    ::unlink(dst.c_str());
    ASSERT_EQ(hard ? ::link(keep.c_str(), dst.c_str()) : ::symlink("precious.txt", dst.c_str()), 0);
    ASSERT_EQ(Run(Settings()), WavOutcome::Finished);
    EXPECT_EQ(ReadFile(keep), precious);
    struct stat st {};
    ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(ReadFile(dst), ReadFile(src));
  }
  ExpectOnly({"take.wav", "takeI.wav", "precious.txt"});
}

TEST_P(TargetFiles, ASpecialFileAtTheTargetNameIsRefusedAndNeverOpened) {
  WriteFile(src, MakeWav(WavLayout{}));
  const struct {
    const char* kind;
    std::function<int()> make;
    const char* message;
  } rows[] = {
      {"fifo", [&] { return ::mkfifo(dst.c_str(), 0644); },
       "The target is a named pipe (FIFO), not a file!"},
      {"directory", [&] { return ::mkdir(dst.c_str(), 0755); },
       "The target is a directory, not a file!"},
      {"link to a fifo",
       [&] { return ::mkfifo(dir.File("pipe").c_str(), 0644) || ::symlink("pipe", dst.c_str()); },
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    hooks.rejections.clear();
    std::filesystem::remove_all(dst);
    ::unlink(dir.File("pipe").c_str());
    ASSERT_EQ(row.make(), 0);
    const WavOutcome outcome = Run(Settings());
    if (row.message) {
      EXPECT_EQ(outcome, WavOutcome::Rejected);
      EXPECT_EQ(hooks.rejections, std::vector<std::string>{row.message});
      struct stat st {};
      ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode));
    } else {
      // The link is replaced; the pipe it pointed to stays a pipe.
      EXPECT_EQ(outcome, WavOutcome::Finished);
      EXPECT_EQ(ReadFile(dst), ReadFile(src));
      EXPECT_EQ(RefusedTargetKind(dir.File("pipe")), "a named pipe (FIFO)");
    }
  }
}

// A file cut by another program, or a copy still arriving (its header
// already says how long it will be, so at the start it reads as a cut file
// whose samples run to its end): an error naming the source, with every
// filter setting, and no target left.
TEST_P(TargetFiles, ASourceThatChangesLengthWhileItIsReadIsAnErrorAndLeavesNoTarget) {
  const struct {
    const char* name;
    bool level, declick;
    uint16_t bits;
  } rows[] = {{"copy", false, false, 16},
              {"level and smart", true, false, 16},
              {"declick", false, true, 16},
              {"24-bit copy", false, false, 24},
              {"24-bit declick", false, true, 24}};
  for (const bool grows : {false, true})
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (grows ? ", growing" : ", shrinking"));
      WavLayout l;
      l.bitsPerSample = row.bits;
      l.samples = Pattern(size_t(12) << 20, 7);
      const Bytes whole = MakeWav(l);
      WriteFile(src, grows ? Bytes(whole.begin(), whole.begin() + (1 << 20)) : whole);
      ::unlink(dst.c_str());
      bool changed = false;
      hooks.onPosition = [&] {
        if (!changed) {
          if (grows) {
            std::ofstream rest(src, std::ios::binary | std::ios::app);
            rest.write(reinterpret_cast<const char*>(whole.data()) + (1 << 20),
                       std::streamsize(whole.size() - (1 << 20)));
          } else
            ASSERT_EQ(::truncate(src.c_str(), 1 << 20), 0);
        }
        changed = true;
      };
      try {
        Run(Settings(row.level, row.declick));
        ADD_FAILURE() << "no error";
      } catch (const EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), grows ? kSourceGrewMessage : kSourceShrankMessage);
        EXPECT_EQ(e.Path, src);
      }
      EXPECT_TRUE(changed);
      ExpectOnly({"take.wav"});
    }
}

// Whole: a stopped file leaves nothing under its name, and the target of an
// earlier run stays as it was; in place, what was written stays.
TEST_P(TargetFiles, AStoppedFileAndAnEarlierTarget) {
  WavLayout l;
  l.samples = Pattern(size_t(4) << 20, 9);
  WriteFile(src, MakeWav(l));
  const Bytes earlier = {'o', 'l', 'd'};
  WriteFile(dst, earlier);
  hooks.onPosition = [&] { run.filters.StopRequested = true; };
  EXPECT_EQ(Run(Settings(true)), WavOutcome::Stopped);
  run.filters.StopRequested = false;
  if (GetParam() == TargetWrite::Whole) {
    EXPECT_EQ(ReadFile(dst), earlier);
  } else {
    EXPECT_GT(ReadFile(dst).size(), earlier.size());
    EXPECT_LT(ReadFile(dst).size(), ReadFile(src).size());
  }
  ExpectOnly({"take.wav", "takeI.wav"});
}

INSTANTIATE_TEST_SUITE_P(Writes, TargetFiles, ::testing::ValuesIn(kWrites), [](const auto& info) {
  return info.param == TargetWrite::Whole ? "Whole" : "InPlace";
});

// Without O_TMPFILE (some file systems lack it) a hidden name of the run's
// own serves, and goes when the target is not committed.
TEST(TargetFile, ANamedTemporaryFileIsHiddenAndGoesUnlessCommitted) {
  ScratchDir dir;
  const std::string path = dir.File("xI.wav");
  for (const bool commit : {false, true}) {
    {
      TargetFile target(path, {TargetWrite::Whole, true, false});
      target.Create(0644).Write("abc", 3);
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(e.path().filename().string());
      ASSERT_EQ(names.size(), 1u);
      EXPECT_EQ(names[0].rfind(".xI.wav.", 0), 0u) << names[0];
      if (commit) target.Commit();
    }
    EXPECT_EQ(Exists(path), commit);
    if (commit) {
      EXPECT_EQ(ReadFile(path), (Bytes{'a', 'b', 'c'}));
    }
    std::filesystem::remove(path);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

}  // namespace
