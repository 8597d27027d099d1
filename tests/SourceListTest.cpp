/*
 * Checks how the list of sources for a run is built and where each target will go. Names come from
 * a list file or standard input, operands are taken as given or walked as directory trees, and
 * target directories are made below the output. Most tests build a small tree in a scratch
 * directory, call one function on it and compare entries, problems and the count of files passed
 * over. The lists are compared in order, so the order of the walk is tested along with its
 * content.
 */
#include <gtest/gtest.h>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ByteFile.h"
#include "SourceList.h"
#include "TestFiles.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

void Touch(const std::string& path) { WriteFile(path, {1, 2, 3}); }

// mkdir makes one level at a time, so a parent has to stand before its children in names. A failed
// ASSERT leaves only this helper, not the test that called it.
void MakeDirs(const ScratchDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) ASSERT_EQ(::mkdir(dir.File(name).c_str(), 0777), 0) << name;
}

// Flattens the entries to source and target directory, in list order, so that one comparison
// covers both.
std::vector<std::pair<std::string, std::string>> Pairs(const SourceList& list) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const SourceEntry& e : list.entries) pairs.emplace_back(e.source, e.targetDirectory);
  return pairs;
}

std::vector<std::string> ProblemPaths(const SourceList& list) {
  std::vector<std::string> paths;
  for (const SourceProblem& p : list.problems) paths.push_back(p.path);
  return paths;
}

}  // namespace

TEST(SourceList, SplitsNamesByteForByte) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool nul;
    std::vector<std::string> names;
  };
  // Only the separator splits: spaces, tabs and carriage returns stay in the names, and in NUL
  // mode newlines do too. Empty names are dropped, and the last name needs no separator after it.
  // The s suffix keeps the NUL bytes, at which a plain literal would end.
  const Case cases[] = {
      {"a.wav\nb c.wav", false, {"a.wav", "b c.wav"}},
      {"\n\n a.wav\t\n\n", false, {" a.wav\t"}},
      {"a.wav\r\nb.wav\r\n", false, {"a.wav\r", "b.wav\r"}},
      {"take\n1.wav\0b.wav\0"s, true, {"take\n1.wav", "b.wav"}},
      {"\0\0\r a\n\0"s, true, {"\r a\n"}},
      {"", true, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitNameList(c.bytes, c.nul), c.names) << c.bytes;
}

TEST(SourceList, ReadsAListFileAndStandardInput) {
  ScratchDir dir;
  // The length is given because the text holds a NUL: 10 bytes, the NUL and 5 more make 16. The
  // last name ends with the file.
  const std::string text = std::string("take\n1.wav\0b.wav", 16);
  WriteFile(dir.File("list"), Bytes(text.begin(), text.end()));
  const std::vector<std::string> names{"take\n1.wav", "b.wav"};
  EXPECT_EQ(ReadNameList(dir.File("list"), true), names);

  // Standard input belongs to the whole test process, so it is saved here and put back below for
  // the tests that follow.
  const int saved = ::dup(STDIN_FILENO);
  const int list = ::open(dir.File("list").c_str(), O_RDONLY);
  ASSERT_GE(list, 0);
  ::dup2(list, STDIN_FILENO);
  ::close(list);
  std::vector<std::string> fromInput;
  // Catches an exception on the spot, so that standard input is restored even when the read fails.
  EXPECT_NO_THROW(fromInput = ReadNameList("-", true));
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(fromInput, names);
}

TEST(SourceList, UnreadableListFileIsNamed) {
  ScratchDir dir;
  // Root reads any file: a directory and a missing file are what fails.
  for (const std::string& path : {dir.File("missing"), dir.Path()}) {
    try {
      ReadNameList(path, false);
      ADD_FAILURE() << path << " was read";
    } catch (const EInOutError& e) {
      // The exception must carry the path as it was passed in, along with a nonzero system error.
      EXPECT_EQ(e.Path, path);
      EXPECT_NE(e.ErrorCode, 0);
    }
  }
}

TEST(SourceList, AudioExtensionsInAnyCase) {
  for (const char* name :
       {"a.wav", "a.WAV", "b.Wave", "c.bwf", "d.RF64", "e.flac", "f.x.FlAc", ".wav"})
    EXPECT_TRUE(HasAudioExtension(name)) << name;
  for (const char* name : {"a.mp3", "wav", "a.wav.txt", "a.wa", "a.", "a.flacc"})
    EXPECT_FALSE(HasAudioExtension(name)) << name;
}

TEST(SourceList, OperandsAreTakenAsGivenWithoutRecursive) {
  ScratchDir dir;
  MakeDirs(dir, {"rec"});
  Touch(dir.File("notes.txt"));
  const std::vector<std::string> operands{dir.File("notes.txt"), dir.File("rec"), "missing.wav"};
  // An operand named outright is an entry whatever its extension and whether or not it exists.
  // Only a directory is treated differently, and only with recursive.
  for (bool recursive : {false, true}) {
    const SourceList list = CollectSources(operands, "out", recursive);
    if (recursive) {  // the empty directory is walked and gives nothing
      ASSERT_EQ(list.entries.size(), 2u);
      EXPECT_EQ(list.entries[1].source, "missing.wav");
      continue;
    }
    ASSERT_EQ(list.entries.size(), 3u);
    for (size_t i = 0; i < operands.size(); ++i) {
      EXPECT_EQ(list.entries[i].source, operands[i]);
      EXPECT_EQ(list.entries[i].targetDirectory, "out");
      // The directory stays in the list, marked as one, when it is not walked.
      EXPECT_EQ(list.entries[i].isDirectory, i == 1);
    }
  }
}

TEST(SourceList, WalkMirrorsTheTreeInByteOrder) {
  ScratchDir dir;
  MakeDirs(dir, {"rec", "rec/a", "rec/a/sub", "rec/empty"});
  for (const char* name : {"rec/b.WAV", "rec/A.bwf", "rec/c.wave", "rec/z.mp3", "rec/\xc3\xa9.wav",
                           "rec/a/x.Flac", "rec/a/notes.txt", "rec/a/sub/y.rf64"})
    Touch(dir.File(name));
  const std::string rec = dir.File("rec");
  // The same tree with or without a slash after the operand or the output.
  for (const char* slash : {"", "/"}) {
    const std::string out = std::string("out") + slash;
    const SourceList list = CollectSources({rec + slash}, out, true);
    // Names sort by byte value: A (0x41) before a, b and c, and the é, which starts with 0xC3,
    // last. A directory is walked at its own place, so everything under a comes before b.WAV, and
    // a/sub before a/x.Flac. Files at the top keep the output as written, slash included; deeper
    // ones are joined with a single slash.
    const std::vector<std::pair<std::string, std::string>> expected{
        {rec + "/A.bwf", out},        {rec + "/a/sub/y.rf64", "out/a/sub"},
        {rec + "/a/x.Flac", "out/a"}, {rec + "/b.WAV", out},
        {rec + "/c.wave", out},       {rec + "/\xc3\xa9.wav", out},
    };
    EXPECT_EQ(Pairs(list), expected);
    // z.mp3 and a/notes.txt. The empty directory adds neither an entry nor a problem.
    EXPECT_EQ(list.passedOver, 2);
    EXPECT_TRUE(list.problems.empty());
  }
}

TEST(SourceList, LinksToFilesAreTakenLinksToDirectoriesAreNot) {
  ScratchDir dir;
  MakeDirs(dir, {"rec", "elsewhere"});
  Touch(dir.File("elsewhere/data.bin"));
  Touch(dir.File("elsewhere/inside.wav"));
  // Link targets are relative to rec, where the links lie. This one is taken for its own name,
  // link.wav, though it leads to data.bin.
  ASSERT_EQ(::symlink("../elsewhere/data.bin", dir.File("rec/link.wav").c_str()), 0);
  ASSERT_EQ(::symlink("../elsewhere", dir.File("rec/elsewhere.wav").c_str()), 0);
  // Following this link would lead the walk back to the parent of rec and round again.
  ASSERT_EQ(::symlink("..", dir.File("rec/loop").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.File("rec/dangling.wav").c_str()), 0);
  // Opening a pipe to read would wait for a writer, so it has to be reported as a problem instead
  // of listed as a source.
  ASSERT_EQ(::mkfifo(dir.File("rec/pipe.wav").c_str(), 0600), 0);
  const SourceList list = CollectSources({dir.File("rec")}, "out", true);
  EXPECT_EQ(Pairs(list),
            (std::vector<std::pair<std::string, std::string>>{{dir.File("rec/link.wav"), "out"}}));
  EXPECT_EQ(ProblemPaths(list),
            (std::vector<std::string>{dir.File("rec/dangling.wav"), dir.File("rec/pipe.wav")}));
  // Each in its place among the entries (dangling < link < pipe), its
  // target where an entry there would go.
  EXPECT_EQ(list.problems[0].before, 0u);
  // before counts the entries ahead of the problem: link.wav precedes pipe.wav, so it is 1 here
  // and 0 for dangling.wav.
  EXPECT_EQ(list.problems[1].before, 1u);
  EXPECT_EQ(list.problems[1].targetDirectory, "out");
  EXPECT_EQ(list.problems[0].message, "a link to a file that does not exist");
  EXPECT_EQ(list.passedOver, 0);
}

TEST(SourceList, OutputDirectoryIsNeverEntered) {
  ScratchDir dir;
  MakeDirs(dir, {"rec", "rec/clean"});
  Touch(dir.File("rec/x.wav"));
  // Stands for the target of an earlier run, which a second run must not take as a source.
  Touch(dir.File("rec/clean/xI.wav"));
  const std::string rec = dir.File("rec");
  // Found by device and inode, however the output is written.
  for (const std::string& output : {rec + "/clean", rec + "/./clean/", rec + "/../rec/clean"}) {
    const SourceList inside = CollectSources({rec}, output, true);
    EXPECT_EQ(Pairs(inside),
              (std::vector<std::pair<std::string, std::string>>{{rec + "/x.wav", output}}));
    EXPECT_TRUE(inside.problems.empty());
  }
  // An output directory met during the walk is left out silently, but one named as the operand is
  // reported, since nothing else would tell the user why no file was taken.
  const SourceList itself = CollectSources({rec + "/clean"}, rec + "/clean", true);
  EXPECT_TRUE(itself.entries.empty());
  EXPECT_EQ(ProblemPaths(itself), std::vector<std::string>{rec + "/clean"});
}

// Root reads every directory whatever its mode; one whose path is longer
// than the system takes cannot be read by anyone.
TEST(SourceList, UnreadableDirectoryIsReportedAndTheWalkGoesOn) {
  ScratchDir dir;
  MakeDirs(dir, {"rec", "rec/deep"});
  Touch(dir.File("rec/z.wav"));
  const std::string level(200, 'd');
  std::vector<int> chain{::open(dir.File("rec/deep").c_str(), O_RDONLY | O_DIRECTORY)};
  std::string deepest = dir.File("rec/deep");
  // Each level is made and opened relative to the one above, so no call here passes the long path.
  // The walk goes by whole paths and fails once they pass PATH_MAX.
  while (deepest.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(chain.back(), level.c_str(), 0777), 0);
    chain.push_back(::openat(chain.back(), level.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(chain.back(), 0);
    deepest += "/" + level;
  }
  const SourceList list = CollectSources({dir.File("rec")}, "out", true);
  EXPECT_EQ(Pairs(list),
            (std::vector<std::pair<std::string, std::string>>{{dir.File("rec/z.wav"), "out"}}));
  ASSERT_EQ(list.problems.size(), 1u);
  EXPECT_EQ(list.problems[0].message, std::generic_category().message(ENAMETOOLONG));
  // Only the start of the path is checked; how deep the walk gets before it fails is left open.
  EXPECT_EQ(list.problems[0].path.compare(0, dir.File("rec/deep/").size(), dir.File("rec/deep/")),
            0);
  // The scratch directory's removal goes by path: take the chain down here.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    ::close(chain[i]);
    // Goes from the deepest level up, as only an empty directory can be removed, each through the
    // still open descriptor of its parent.
    EXPECT_EQ(::unlinkat(chain[i - 1], level.c_str(), AT_REMOVEDIR), 0);
  }
  ::close(chain[0]);
}

TEST(SourceList, TargetDirectoriesAreMadeBelowTheOutput) {
  ScratchDir dir;
  MakeDirs(dir, {"out", "out/made"});
  Touch(dir.File("out/file"));
  const std::string out = dir.File("out");
  struct Case {
    std::string outputDir, target, failingPath;  // "" when it succeeds
  };
  // The rows share one tree and run in order: the third finds the directories that the second
  // made. A failure names the path that stood in the way, the file and not the directory wanted
  // below it. The output directory itself is not created when it is missing.
  const Case cases[] = {
      {out, out, ""},
      {out, out + "/a/b/c", ""},
      {out, out + "/a/b", ""},  // already there
      {out + "/", out + "/made/d", ""},
      {out, out + "/file/d", out + "/file"},
      {out + "/gone", out + "/gone/a", out + "/gone"},
  };
  for (const Case& c : cases) {
    try {
      MakeTargetDirectory(c.outputDir, c.target);
      // Reached only when nothing was thrown, so a row that should fail shows up here.
      EXPECT_EQ(c.failingPath, "") << c.target;
      struct stat st {};
      EXPECT_TRUE(::stat(c.target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.target;
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.Path, c.failingPath) << c.target << ": " << e.what();
    }
  }
}
