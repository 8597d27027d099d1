// sonarel-batch on an archive's runs: killed midway, resumed, fed from a
// list or a tree, with files that fail or share a target, on many threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "TestFiles.h"

using namespace sonarel::test;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees the sources or targets of
// another. Within one test, runs share out, and a test that repeats a run clears it where old
// targets would blur the result.
class BatchArchive : public ::testing::Test {
 protected:
  ProgramResult Batch(std::vector<std::string> args) {
    args.insert(args.begin(), SONAREL_BATCH);
    return RunProgram(args, dir);
  }
  // Makes the parent directories too, so a name such as "rec/side/two.wave" works, and returns the
  // full path to pass to Batch.
  std::string Wav(const std::string& name, size_t sampleBytes, uint32_t seed = 1) {
    WavLayout l;
    l.samples = ClickyMusic(sampleBytes / 4, seed);
    std::filesystem::create_directories(std::filesystem::path(dir.File(name)).parent_path());
    WriteFile(dir.File(name), MakeWav(l));
    return dir.File(name);
  }
  // Paths relative to path, directories included. They are sorted because the iterator's order is
  // unspecified, and a leftover temporary file with a name would be listed as well.
  std::vector<std::string> Names(const std::string& path) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(path))
      names.push_back(std::filesystem::relative(e.path(), path).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ScratchDir dir;
  // Initialised from dir, so dir has to stay declared above it.
  std::string out = dir.File("out");
  void SetUp() override { std::filesystem::create_directory(out); }
};

// Even SIGKILL leaves nothing under the target's name, and no temporary
// file: the target is unnamed until it is complete.
TEST_F(BatchArchive, AKilledRunLeavesNoTargetAndTheEarlierOneIntact) {
  const std::string big = dir.File("big.wav");
  WriteFile(big, MakeWav(WavLayout{}));
  // Grows the file to 1200000044 bytes without writing them: the added part reads as zeros. The
  // run then lasts long enough to be killed midway.
  ASSERT_EQ(::truncate(big.c_str(), 44 + int64_t(60000) * 20000), 0);
  const Bytes earlier = {'o', 'l', 'd'};
  WriteFile(out + "/bigI.wav", earlier);
  // The second filter runs in the directory the first one left, so the checks at the end of a pass
  // also vouch for the start of the next.
  for (const char* filter : {"--level=100", "--declick"}) {
    SCOPED_TRACE(filter);
    const pid_t pid =
        StartProgram({SONAREL_BATCH, filter, "-o", out, big}, dir.File("o.txt"), dir.File("e.txt"));
    // A few blocks in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The kill proves something only once data has been written, here 300000 bytes. The deadline
    // keeps a run that does not get there from hanging the test.
    while (TemporaryTargetBytes(pid, out) < 5 * 60000 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Tells a loop that saw enough bytes from one that ran into the deadline.
    EXPECT_GE(TemporaryTargetBytes(pid, out), 5 * 60000);
    ::kill(pid, SIGKILL);
    // SIGKILL is 9, so the expected status is 137, as a shell reports a death by signal.
    EXPECT_EQ(WaitProgram(pid, dir.File("o.txt"), dir.File("e.txt")).status, 128 + SIGKILL);
    EXPECT_EQ(ReadFile(out + "/bigI.wav"), earlier);
    EXPECT_EQ(Names(out), std::vector<std::string>{"bigI.wav"});
  }
}

// Without -r the source's directory plays no part in the target: a/side1.wav and b/side1.wav both
// lead to side1I.wav in out. Of a, b, c, c, a the first a and the first c are written; the other
// three are rejected.
TEST_F(BatchArchive, AnEntryWithTheTargetOfAnEarlierOneIsRejectedAndTheRunGoesOn) {
  const std::string a = Wav("a/side1.wav", 4000, 1), b = Wav("b/side1.wav", 4000, 2),
                    c = Wav("c.wav", 4000, 3);
  // Whatever the earlier entry's outcome: here it is rejected itself.
  const std::string mono = dir.File("m/c.wav");
  {
    WavLayout l;
    l.channels = 1;
    std::filesystem::create_directories(dir.File("m"));
    WriteFile(mono, MakeWav(l));
  }
  ProgramResult r = Batch({"--declick", "-o", out, a, b, c, c, a});
  EXPECT_EQ(r.status, 1);
  const std::string message = ": The target file is the target of an earlier file of this run!\n";
  std::string want;
  // The messages come in the order of the arguments, and err is compared whole, so an extra
  // message fails too.
  for (const std::string& later : {b, c, a}) want += "sonarel-batch: " + later + message;
  EXPECT_EQ(r.err, want);
  EXPECT_NE(r.out.find("5 files: 2 written, 0 skipped, 3 rejected, 0 failed\n"), std::string::npos)
      << r.out;
  // m/c.wav and c.wav share the target cI.wav. The mono file comes first and claims the name, so c
  // is refused.
  ProgramResult again = Batch({"--smart=10", "-o", out, mono, c});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find(c + message), std::string::npos) << again.err;
}

TEST_F(BatchArchive, KeepGoingEndsOnlyTheFailedFileAndExits2) {
  const std::string a = Wav("a.wav", 4000), c = Wav("c.wav", 4000);
  // Placed between two good files, so that cI.wav shows the run went on after the failure. A
  // failed file gives status 2, where a rejected one gives 1.
  const std::string missing = dir.File("missing.wav");
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    // Without this, the targets of the first pass could satisfy the name check of the second.
    std::filesystem::remove_all(out);
    std::filesystem::create_directory(out);
    ProgramResult r = Batch({"--keep-going", jobs, "-o", out, a, missing, c});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "sonarel-batch: " + missing + ": File not found\n");
    EXPECT_EQ(Names(out), (std::vector<std::string>{"aI.wav", "cI.wav"}));
    EXPECT_NE(r.out.find("3 files: 2 written, 0 skipped, 0 rejected, 1 failed\n"),
              std::string::npos)
        << r.out;
  }
}

// How an interrupted run resumes: what is there stays, the rest is made.
TEST_F(BatchArchive, SkipExistingLeavesTheTargetsThereAndMakesTheOthers) {
  const std::string a = Wav("a.wav", 4000, 1), b = Wav("b.wav", 4000, 2);
  const Bytes kept = {'k', 'e', 'p', 't'};
  // These four bytes are no WAV file, so a target written anew could not match them.
  WriteFile(out + "/aI.wav", kept);
  ProgramResult r = Batch({"--skip-existing", "-o", out, a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(out + "/aI.wav"), kept);
  // With no filter named the target is a byte-for-byte copy, so the source itself serves as the
  // expected result.
  EXPECT_EQ(ReadFile(out + "/bI.wav"), ReadFile(b));
  EXPECT_EQ(r.out, a + " -> " + out + "/aI.wav: skipped, the target exists\n" + b + " -> " + out +
                       "/bI.wav: level off, smart off\n" +
                       "2 files: 1 written, 1 skipped, 0 rejected, 0 failed\n");
  // A directory at a target's name is no target that exists: refused, as
  // without --skip-existing.
  std::filesystem::remove(out + "/bI.wav");
  std::filesystem::create_directory(out + "/bI.wav");
  // aI.wav is still there and is skipped again; b alone is rejected, which turns the status from 0
  // to 1.
  r = Batch({"--skip-existing", "-o", out, a, b});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sonarel-batch: " + b + ": The target is a directory, not a file!\n");
  EXPECT_NE(r.out.find("2 files: 0 written, 1 skipped, 1 rejected, 0 failed\n"), std::string::npos)
      << r.out;
}

TEST_F(BatchArchive, FilesFromAListOrStandardInput) {
  const std::string a = Wav("a.wav", 4000, 1), odd = Wav("take\n1.wav", 4000, 2);
  // NUL-separated from standard input: a name may hold a line break.
  const std::string list = dir.File("list");
  // The list has no final line break: its last entry ends with the file.
  WriteFile(list, Bytes(a.begin(), a.end()));
  ProgramResult fromList = Batch({"--files-from", list, "-o", out});
  EXPECT_EQ(fromList.status, 0) << fromList.err;
  EXPECT_EQ(ReadFile(out + "/aI.wav"), ReadFile(a));
  // Removed so that the check on aI.wav below shows the work of the piped run, not of this one.
  std::filesystem::remove(out + "/aI.wav");
  // bash -c takes the arguments after the script as $0, $1 and so on: the program is $0, the two
  // sources $1 and $2, the output directory $3. Passed this way, the line break in the name needs
  // no quoting in the script. printf turns \0 into the NUL after each name.
  ProgramResult piped = RunProgram(
      {"bash", "-c", "printf '%s\\0%s\\0' \"$1\" \"$2\" | \"$0\" -q --files-from - -0 -o \"$3\"",
       SONAREL_BATCH, a, odd, out},
      dir);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(ReadFile(out + "/take\n1I.wav"), ReadFile(odd));
  EXPECT_EQ(ReadFile(out + "/aI.wav"), ReadFile(a));

  ProgramResult missing = Batch({"--files-from", dir.File("nope"), "-o", out});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "sonarel-batch: " + dir.File("nope") + ": File not found\n");
  // -0 without --files-from is refused with a status of its own, apart from the 1 and 2 of
  // rejected and failed files.
  EXPECT_EQ(Batch({"-0", "-o", out, a}).status, 64);
}

TEST_F(BatchArchive, RecursiveMirrorsTheTreeBelowTheOutputDirectory) {
  Wav("rec/one.WAV", 4000, 1);
  Wav("rec/side/two.wave", 4000, 2);
  Wav("rec/side/deep/three.bwf", 4000, 3);
  WriteFile(dir.File("rec/notes.txt"), Bytes{'x'});
  WriteFile(dir.File("rec/side/cover.jpg"), Bytes{'y'});
  ProgramResult r = Batch({"-r", "--declick", "-o", out, dir.File("rec")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Names(out), (std::vector<std::string>{"oneI.WAV", "side", "side/deep",
                                                  "side/deep/threeI.bwf", "side/twoI.wave"}));
  // The two passed over are notes.txt and cover.jpg; they do not count among the files and leave
  // the status at 0.
  EXPECT_NE(r.out.find("3 files: 3 written, 0 skipped, 0 rejected, 0 failed; 2 other files passed "
                       "over\n"),
            std::string::npos)
      << r.out;
  // Resumed: nothing is made twice.
  ProgramResult again = Batch({"-r", "--skip-existing", "-o", out, dir.File("rec")});
  EXPECT_NE(again.out.find("3 files: 0 written, 3 skipped"), std::string::npos) << again.out;
}

// A name below a walked directory that is no file to read is a rejected
// entry in its place: told in order, counted, and in the JSON report.
TEST_F(BatchArchive, AWalkedNameThatIsNoFileIsARejectedEntryInItsPlace) {
  // The names a to d set the expected order: the files of rec first, then those of rec/side, with
  // a good file on either side of the two bad ones.
  Wav("rec/a.wav", 4000, 1);
  ASSERT_EQ(::mkfifo(dir.File("rec/b.wav").c_str(), 0644), 0);
  Wav("rec/side/d.wav", 4000, 2);
  // A relative link is resolved from its own directory, so this one points to rec/side/gone.wav,
  // which does not exist.
  ASSERT_EQ(::symlink("gone.wav", dir.File("rec/side/c.wav").c_str()), 0);
  ProgramResult r = Batch({"-r", "--report", dir.File("r.json"), "-o", out, dir.File("rec")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "sonarel-batch: " + dir.File("rec/b.wav") + ": not a regular file\n" +
                       "sonarel-batch: " + dir.File("rec/side/c.wav") +
                       ": a link to a file that does not exist\n");
  EXPECT_NE(r.out.find("4 files: 2 written, 0 skipped, 2 rejected, 0 failed\n"), std::string::npos)
      << r.out;
  const Bytes report = ReadFile(dir.File("r.json"));
  const std::string text(report.begin(), report.end());
  const std::vector<std::string> inOrder = {
      "\"source\":\"" + dir.File("rec/a.wav"), "\"source\":\"" + dir.File("rec/b.wav"),
      "\"target\":\"" + out + "/side/cI.wav", "\"source\":\"" + dir.File("rec/side/d.wav"),
      "\"rejected\":2"};
  size_t at = 0;
  for (const std::string& piece : inOrder) {
    // Each search starts at the previous match, so a piece that stands too early in the report is
    // not found: the loop checks order, not just presence.
    at = text.find(piece, at);
    ASSERT_NE(at, std::string::npos) << piece << "\n" << text;
  }
  size_t rejected = 0;
  // The + 1 steps past the match just counted; without it find would return the same place
  // forever.
  for (at = text.find("\"outcome\":\"rejected\""); at != std::string::npos;
       at = text.find("\"outcome\":\"rejected\"", at + 1))
    ++rejected;
  EXPECT_EQ(rejected, 2u);
}

// Files without the level and smart filters run several at once; the bytes
// and the report are those of one at a time.
TEST_F(BatchArchive, TheSameBytesAndReportForAnyNumberOfJobs) {
  std::vector<std::string> files;
  const std::vector<std::string> names = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8"};
  // From 40000 to 112000 sample bytes, so that files started together need not finish in the order
  // they were given.
  for (size_t i = 0; i < names.size(); ++i)
    files.push_back(Wav(names[i] + ".wav", 40000 + i * 9000, uint32_t(i)));
  for (const char* filter : {"--declick", "--declick=90"}) {
    SCOPED_TRACE(filter);
    std::vector<std::string> reports;
    std::vector<std::vector<Bytes>> targets;
    // 100000 is far beyond the nine files and must still be accepted, with the same result.
    for (const char* jobs : {"--jobs=1", "--jobs=8", "--jobs=100000"}) {
      std::filesystem::remove_all(out);
      // The report holds the target paths, so each pass has to use the same directory for the
      // texts to be equal.
      std::filesystem::create_directory(out);
      std::vector<std::string> args = {filter, jobs, "-o", out};
      args.insert(args.end(), files.begin(), files.end());
      ProgramResult r = Batch(args);
      EXPECT_EQ(r.status, 0) << r.err;
      reports.push_back(r.out);
      targets.emplace_back();
      for (const std::string& name : names)
        targets.back().push_back(ReadFile(out + "/" + name + "I.wav"));
    }
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_EQ(reports[0], reports[2]);
    EXPECT_TRUE(targets[0] == targets[1] && targets[0] == targets[2]);
  }
}

// Opening a named pipe waits for a writer: one at a target's name, or
// named as a source, is refused without opening it.
TEST_F(BatchArchive, ANamedPipeAtATargetNameOrAsASourceIsRefusedWithoutWaiting) {
  const std::string a = Wav("a.wav", 4000), b = Wav("b.wav", 4000);
  struct Row {
    const char* name;
    std::string pipe, source, message;
  };
  const Row rows[] = {
      {"AtTheTarget", out + "/aI.wav", a, "The target is a named pipe (FIFO), not a file!"},
      {"AsTheSource", dir.File("p.wav"), dir.File("p.wav"),
       "The source is a named pipe (FIFO), not a file!"},
  };
  // b follows the pipe in both rows: its target shows that the refusal ended one entry and not the
  // run.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(::mkfifo(r.pipe.c_str(), 0644), 0);
    const pid_t pid =
        StartProgram({SONAREL_BATCH, "-o", out, r.source, b}, dir.File("o.txt"), dir.File("e.txt"));
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // waitpid with WNOHANG returns 0 while the program runs, and its pid once it has ended and
    // been reaped. A run stuck on the pipe leaves the loop by the deadline.
    while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Signal 0 only asks whether the process exists. One that ended was reaped by the loop above,
    // so an answer here means it is still waiting.
    if (::kill(pid, 0) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the run waited on the pipe";
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    const std::string want = "sonarel-batch: " + r.source + ": " + r.message + "\n";
    EXPECT_EQ(ReadFile(dir.File("e.txt")), Bytes(want.begin(), want.end()));
    EXPECT_EQ(ReadFile(out + "/bI.wav"), ReadFile(b));
    ::unlink(r.pipe.c_str());
    ::unlink((out + "/bI.wav").c_str());
  }
}

}  // namespace
