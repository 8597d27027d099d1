// sonarel-batch as a user runs it: arguments, report, exit status, Ctrl+C,
// names that hold control characters, a report that cannot be written.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <regex>
#include <thread>

#include "TestFiles.h"
#include "DeclickStream.h"
#include "Decrackle.h"

using namespace sonarel::test;

namespace {

using Result = ProgramResult;

class BatchCommand : public ::testing::Test {
 protected:
  // Standard output goes to outPath, or to stdoutFd when one is given.
  pid_t Start(std::vector<std::string> args, int stdoutFd = -1) {
    args.insert(args.begin(), SONAREL_BATCH);
    return StartProgram(args, outPath, errPath, stdoutFd);
  }
  Result Wait(pid_t pid) { return WaitProgram(pid, outPath, errPath); }
  Result Batch(std::vector<std::string> args, int stdoutFd = -1) {
    return Wait(Start(std::move(args), stdoutFd));
  }

  std::string Wav(const std::string& name, size_t sampleBytes, uint16_t channels = 2) {
    WavLayout l;
    l.channels = channels;
    l.samples = Pattern(sampleBytes, uint32_t(name.size()));
    WriteFile(dir.File(name), MakeWav(l));
    return dir.File(name);
  }

  ScratchDir dir;
  std::string outPath = dir.File("stdout.txt");
  std::string errPath = dir.File("stderr.txt");
};

TEST_F(BatchCommand, HelpAndVersion) {
  Result help = Batch({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"--level", "--declick=S", "--jobs N", "declick K clicks (M samples)",
                           "--decrackle=S", ", decrackle K events (M samples)",
                           "32- or 64-bit float", "1 to 8 channels", "only 16-bit stereo"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  Result version = Batch({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "sonarel-batch 2.0\n");
}

TEST_F(BatchCommand, UsageErrorsExit64WithAMessage) {
  const std::string wav = Wav("a.wav", 100), other = Wav("b.wav", 100);
  const Bytes source = ReadFile(wav);
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--level=abc", wav},
      {"--level=2147483648", wav},
      {"--smart=-2147483649", wav},
      {"--level=", wav},
      {"--level=0x10", wav},
      {"--smart=0X7fff", wav},
      {"--level= 5", wav},
      {"--level=5 ", wav},
      {"--level=+-5", wav},
      {"--level=1e3", wav},
      {"--level=12,000", wav},
      {"--bogus", wav},
      {"-o", "", wav},
      {"--declick=", wav},
      {"--declick=0", wav},
      {"--declick=101", wav},
      {"--declick=-5", wav},
      {"--declick=abc", wav},
      {"--declick=5x", wav},
      {"--declick={}", wav},
      {"--declick=true", wav},
      {"--declick", "--declick=0", wav},
      {"--decrackle=", wav},
      {"--decrackle=0", wav},
      {"--decrackle=101", wav},
      {"--decrackle=abc", wav},
      {"--decrackle", "--declick=70", "--decrackle=5x", wav},
      {"--jobs=0", wav},
      {"--jobs", "-2", wav},
      {"--jobs=two", wav},
      {"--jobs", "--declick", wav},
      // Nothing after "=": the next word is no value (here a source).
      {"--report=", wav, other},
      {"--output=", wav, other},
      {"--files-from=", wav, other},
      {"--jobs=", wav, other},
      {"--smart=", wav, other},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = Batch(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("sonarel-batch: "), std::string::npos);
    EXPECT_FALSE(Exists(dir.File("aI.wav")));
    EXPECT_FALSE(Exists(dir.File("bI.wav")));
    EXPECT_EQ(ReadFile(wav), source);
  }
  EXPECT_EQ(Batch({"--report=", wav, other}).err,
            "sonarel-batch: --report: nothing after '='\nTry 'sonarel-batch --help'.\n");
  // A file named like an option is no option, and the message says how to
  // name it, whatever piece of it the parser took for one.
  for (const std::string name : {"-take.wav", "-o.wav", "-r.flac"}) {
    SCOPED_TRACE(name);
    WriteFile(dir.File(name), ReadFile(wav));
    // In the files' directory, as a glob gives such a name.
    auto inDir = [&](std::vector<std::string> args) {
      args.insert(args.begin(),
                  {"bash", "-c", "cd \"$0\" && exec \"$@\"", dir.Path(), SONAREL_BATCH});
      return RunProgram(args, dir);
    };
    Result dashed = inDir({"-o", ".", name, "a.wav"});
    EXPECT_EQ(dashed.status, 64);
    const std::string hint =
        "\nA file whose name begins with '-' goes after '--': "
        "sonarel-batch [OPTIONS] -- '" +
        name + "'\nTry 'sonarel-batch --help'.\n";
    EXPECT_GE(dashed.err.size(), hint.size());
    EXPECT_EQ(dashed.err.substr(dashed.err.size() - std::min(hint.size(), dashed.err.size())),
              hint);
    EXPECT_EQ(inDir({"-q", "-o", ".", "--", name}).status, 0);
  }
  Result hex = Batch({"--level=0x10", wav});
  EXPECT_EQ(hex.err,
            "sonarel-batch: --level: '0x10' is not a whole number from -2147483648 to 2147483647 "
            "(decimal digits with an optional sign)\nTry 'sonarel-batch --help'.\n");
}

TEST_F(BatchCommand, ThresholdsAreDecimalWhateverTheLeadingZeros) {
  const std::string a = Wav("a.wav", 40000);
  auto targetWith = [&](const std::string& option) {
    Result r = Batch({"-q", option, "-o", dir.Path(), a});
    EXPECT_EQ(r.status, 0) << option << ": " << r.err;
    return ReadFile(dir.File("aI.wav"));
  };
  const Bytes ten = targetWith("--level=10");
  EXPECT_EQ(targetWith("--level=010"), ten);
  EXPECT_EQ(targetWith("--level=+0000010"), ten);
  EXPECT_NE(targetWith("--level=8"), ten);
  EXPECT_EQ(targetWith("--level=08"), targetWith("--level=8"));
  EXPECT_EQ(targetWith("--smart=-0010"), targetWith("--smart=-10"));
  EXPECT_EQ(targetWith("--smart=0000000000000002147483647"), targetWith("--smart=2147483647"));
  EXPECT_EQ(targetWith("--smart=-02147483648"), targetWith("--smart=-2147483648"));
}

// Declick's strength comes only after "=": a word after a bare --declick
// is a file. The report line gets Declick's counts only when it is on.
TEST_F(BatchCommand, DeclickStrengthAndReport) {
  WavLayout l;
  l.samples = ClickyMusic(40000, 2, 1999);
  WriteFile(dir.File("5"), MakeWav(l));
  const std::string a = dir.File("a.wav");
  WriteFile(a, MakeWav(l));
  // Faint crackle, which only the higher strengths reach.
  std::vector<int16_t> crackled = Tones(40000, 3);
  AddCrackle(crackled, 2000, 5);
  WavLayout faint;
  faint.samples = Samples(crackled);
  WriteFile(dir.File("f.wav"), MakeWav(faint));
  auto targetWith = [&](std::vector<std::string> options, const std::string& name = "a") {
    options.insert(options.end(), {"-q", "-o", dir.Path(), dir.File(name + ".wav")});
    Result r = Batch(options);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(dir.File(name + "I.wav"));
  };
  const Bytes byDefault = targetWith({"--declick"});
  EXPECT_NE(byDefault, ReadFile(a));
  const std::string strength = std::to_string(sonarel::kDeclickDefaultStrength);
  EXPECT_EQ(targetWith({"--declick=" + strength}), byDefault);
  EXPECT_EQ(targetWith({"--declick=0" + strength, "--jobs", "1"}), byDefault);
  EXPECT_EQ(targetWith({"--declick=+" + strength, "--jobs=8"}), byDefault);
  EXPECT_NE(targetWith({"--declick=1"}, "f"), targetWith({"--declick=100"}, "f"));
  EXPECT_EQ(targetWith({"--declick=1", "--declick"}), byDefault);  // the last one counts
  // Without Declick the threads are the level and smart filters'.
  EXPECT_EQ(targetWith({"--level=3000", "--smart=200", "--jobs=1"}),
            targetWith({"--level=3000", "--smart=200", "--jobs=8"}));
  EXPECT_EQ(targetWith({"--declick=70", "--smart=200", "--jobs=1"}),
            targetWith({"--declick=70", "--smart=200", "--jobs=8"}));

  // In the scratch directory, so that the file is named plainly "5".
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  Result r = Batch({"--declick", "5", "a.wav", "--smart=30000"});
  Result off = Batch({"--jobs=3", "--smart=30000", "a.wav"});
  std::filesystem::current_path(before);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("5I")), byDefault);
  const std::regex line(
      R"(5 -> \./5I: level off, smart 0 samples, declick (\d+) clicks \((\d+) samples\)\n)"
      R"(a\.wav -> \./aI\.wav: level off, smart 0 samples, declick \1 clicks \(\2 samples\)\n)"
      R"(2 files: 2 written, 0 skipped, 0 rejected, 0 failed\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  EXPECT_GE(std::stoi(m[1]), 15);  // of the 20 clicks
  EXPECT_GT(std::stoi(m[2]), std::stoi(m[1]));
  EXPECT_EQ(off.out, "a.wav -> ./aI.wav: level off, smart 0 samples\n");
}

// --decrackle[=S] as --declick[=S]; with both, Decrackle repairs what
// Declick gave: the same bytes as the two run one after the other. Its
// counts end the report line.
TEST_F(BatchCommand, DecrackleStrengthAndReport) {
  std::vector<int16_t> samples = Tones(40000, 8);
  AddCrackle(samples, 250, 9);
  WavLayout l;
  l.samples = Samples(samples);
  WriteFile(dir.File("5"), MakeWav(l));
  AddClick(samples, 20000, 30, 9000);
  l.samples = Samples(samples);
  const std::string a = dir.File("a.wav");
  WriteFile(a, MakeWav(l));
  auto targetWith = [&](std::vector<std::string> options, const std::string& source) {
    options.insert(options.end(), {"-q", "-o", dir.Path(), source});
    Result r = Batch(options);
    EXPECT_EQ(r.status, 0) << r.err;
    return ReadFile(dir.File("aI.wav"));
  };
  const Bytes byDefault = targetWith({"--decrackle"}, a);
  EXPECT_NE(byDefault, ReadFile(a));
  const std::string strength = std::to_string(sonarel::kDecrackleDefaultStrength);
  EXPECT_EQ(targetWith({"--decrackle=" + strength, "--jobs=1"}, a), byDefault);
  EXPECT_EQ(targetWith({"--decrackle=+0" + strength, "--jobs=8"}, a), byDefault);
  EXPECT_NE(targetWith({"--decrackle=1"}, a), targetWith({"--decrackle=100"}, a));
  const Bytes both = targetWith({"--declick", "--decrackle", "--jobs=3"}, a);
  WriteFile(dir.File("declicked.wav"), targetWith({"--declick"}, a));
  Result chained = Batch({"-q", "--decrackle", "-o", dir.Path(), dir.File("declicked.wav")});
  ASSERT_EQ(chained.status, 0) << chained.err;
  EXPECT_EQ(ReadFile(dir.File("declickedI.wav")), both);
  EXPECT_NE(both, byDefault);

  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(dir.Path());
  Result r = Batch({"--decrackle", "5", "--declick", "a.wav"});
  std::filesystem::current_path(before);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex line(
      R"(5 -> \./5I: level off, smart off, declick \d+ clicks? \(\d+ samples?\), )"
      R"(decrackle (\d+) events \((\d+) samples\)\n)"
      R"(a\.wav -> \./aI\.wav: level off, smart off, declick ([1-9]\d*) clicks? \(\d+ samples\), )"
      R"(decrackle (\d+) events \((\d+) samples\)\n)"
      R"(2 files: 2 written, 0 skipped, 0 rejected, 0 failed\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, line)) << r.out;
  // Of some 160 impulses, those Declick left.
  EXPECT_GE(std::stoi(m[1]), 20);
  EXPECT_GE(std::stoi(m[2]), std::stoi(m[1]));
}

TEST_F(BatchCommand, RepairsIntoTheOutputDirectoryAndReports) {
  const std::string a = Wav("a.wav", 130000), b = Wav("b.take.wav", 500);
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
  Result r = Batch({"--level", "-5", "--smart=65535", "-o", dir.File("out"), a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("out/aI.wav")).size(), ReadFile(a).size());
  EXPECT_EQ(ReadFile(dir.File("out/b.takeI.wav")).size(), ReadFile(b).size());
  // A threshold of 65535 or more never acts.
  EXPECT_NE(r.out.find(a + " -> " + dir.File("out") + "/aI.wav: level "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", smart 0 samples\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(BatchCommand, WithoutFiltersTheTargetsAreCopies) {
  const std::string a = Wav("a.wav", 70001);
  Result r = Batch({"-q", "--output=" + dir.Path(), a});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(dir.File("aI.wav")), ReadFile(a));
}

TEST_F(BatchCommand, ARejectedFileExits1AndTheRunGoesOn) {
  const std::string a = Wav("a.wav", 100), mono = Wav("mono.wav", 100, 1), c = Wav("c.wav", 100);
  Result r = Batch({"--smart=10", "-o", dir.Path(), a, mono, c});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "sonarel-batch: " + mono +
                ": This program works only with 16 bit stereo samples! (16-bit, 1 channel, 44100 "
                "Hz)\n");
  EXPECT_TRUE(Exists(dir.File("aI.wav")));
  EXPECT_FALSE(Exists(dir.File("monoI.wav")));
  EXPECT_TRUE(Exists(dir.File("cI.wav")));
}

TEST_F(BatchCommand, AnIoErrorStopsTheRunWithExit2) {
  const std::string a = Wav("a.wav", 100), c = Wav("c.wav", 100);
  const std::string missing = dir.File("missing.wav");
  // One file at a time: the file after the failed one never starts.
  Result r = Batch({"--jobs=1", "-o", dir.Path(), a, missing, c});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sonarel-batch: " + missing + ": File not found\n");
  EXPECT_TRUE(Exists(dir.File("aI.wav")));
  EXPECT_FALSE(Exists(dir.File("cI.wav")));
  EXPECT_NE(r.out.find("3 files: 1 written, 0 skipped, 0 rejected, 1 failed, 1 not started\n"),
            std::string::npos)
      << r.out;

  // Before any file: every target would fail alike.
  Result gone = Batch({"-o", dir.File("gone"), a});
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.err, "sonarel-batch: the directory " + dir.File("gone") + " does not exist\n");
  EXPECT_EQ(gone.out, "");
  Result notDir = Batch({"-o", a, c});
  EXPECT_EQ(notDir.status, 2);
  EXPECT_EQ(notDir.err, "sonarel-batch: " + a + ": this is not a directory\n");

  // A directory is no audio file: a rejection, and the run goes on.
  ASSERT_EQ(::mkdir(dir.File("folder.wav").c_str(), 0755), 0);
  Result folder = Batch({"-o", dir.Path(), dir.File("folder.wav"), c});
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.err, "sonarel-batch: " + dir.File("folder.wav") +
                            ": This is a directory; -r repairs the files below it\n");
  EXPECT_TRUE(Exists(dir.File("cI.wav")));
}

TEST_F(BatchCommand, AReportThatCannotBeWrittenExits2AndTheRunGoesOn) {
  const std::string a = Wav("a.wav", 100), b = Wav("b.wav", 100), mono = Wav("mono.wav", 100, 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // a reader that has gone away
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  struct Row {
    const char* name;
    int stdoutFd;
    std::vector<std::string> extra;
    std::string message;
  };
  const Row rows[] = {
      {"FullDevice", full, {}, "Disk full"},
      {"FullDeviceAndARejectedFile", full, {mono}, "Disk full"},
      {"ClosedPipe", fds[1], {}, "I/O error 32 (Broken pipe)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(dir.File("aI.wav").c_str());
    ::unlink(dir.File("bI.wav").c_str());
    std::vector<std::string> args = {"--level=100", "-o", dir.Path(), a, b};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    Result res = Batch(args, r.stdoutFd);
    EXPECT_EQ(res.status, 2);
    EXPECT_TRUE(Exists(dir.File("aI.wav")));
    EXPECT_TRUE(Exists(dir.File("bI.wav")));
    const std::string told =
        "sonarel-batch: the report could not be written to standard output: " + r.message + "\n";
    EXPECT_EQ(res.err.substr(0, told.size()), told);  // once, before any rejection
    EXPECT_EQ(res.err.find(told, 1), std::string::npos);
  }
  // The JSON report on standard output, longer than its buffer: told once,
  // and the run goes on, one file at a time or several at once.
  std::vector<std::string> many, targets;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    many.push_back(Wav(std::string("m").append(n).append(".wav"), 100));
    targets.push_back(dir.File(std::string("json/m").append(n).append("I.wav")));
  }
  const std::string told =
      "sonarel-batch: standard output: the JSON report could not be written: Disk full\n";
  for (const char* filter : {"--level=100", "--jobs=4"}) {
    SCOPED_TRACE(filter);
    std::vector<std::string> args = {filter, "--report=-", "-o", dir.File("json")};
    args.insert(args.end(), many.begin(), many.end());
    std::filesystem::remove_all(dir.File("json"));
    std::filesystem::create_directory(dir.File("json"));
    Result res = Batch(args, full);
    EXPECT_EQ(res.status, 2) << res.err;
    for (const std::string& target : targets) EXPECT_TRUE(Exists(target)) << target;
    EXPECT_NE(res.err.find(told), std::string::npos) << res.err;
    EXPECT_EQ(res.err.find(told, res.err.find(told) + 1), std::string::npos);
  }
  // Short enough for the buffer: it fails at the end, told alike.
  Result one = Batch({"-q", "--report=-", "-o", dir.File("json"), a}, full);
  EXPECT_EQ(one.status, 2);
  EXPECT_EQ(one.err, told);
  // Without a report nothing is lost.
  EXPECT_EQ(Batch({"-q", "-o", dir.Path(), a}, full).status, 0);
  ::close(full);
  ::close(fds[1]);
}

// The report takes its name at the end of the run: over a source it would
// lose the recording, over a target the repair, and a directory there would
// lose the report itself after the whole run.
TEST_F(BatchCommand, AReportAtASourceTargetOrDirectoryIsRefusedBeforeAnyFile) {
  const std::string a = Wav("a.wav", 100), b = Wav("b.wav", 100);
  const Bytes before = ReadFile(a);
  const std::string folder = dir.File("reports");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  struct Row {
    std::string report;
    std::string message;
  };
  const Row rows[] = {
      {a, "the report would replace a source of this run"},
      {dir.File("bI.wav"), "the report would replace a target of this run"},
      {folder, "the report would replace a directory"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.report);
    Result res = Batch({"--report", r.report, "-o", dir.Path(), a, b});
    EXPECT_EQ(res.status, 2);
    EXPECT_EQ(res.err, "sonarel-batch: " + r.report + ": " + r.message + "\n");
    EXPECT_EQ(ReadFile(a), before);
    EXPECT_FALSE(Exists(dir.File("aI.wav")));
    EXPECT_FALSE(Exists(dir.File("bI.wav")));
  }
}

// Sources of one name with other extensions (x.wav and x.bwf, or x.flac)
// have targets of their own but one label file and one removed samples'
// file: the later entry is rejected, as one with an earlier entry's target
// is, and the earlier one's files stay its own.
TEST_F(BatchCommand, AFileBesideATargetThatIsAnEarlierEntrysRejectsTheLaterEntry) {
  WavLayout music;
  music.samples = ClickyMusic(20000, 4, 2000);
  const std::string x = dir.File("x.wav"), other = dir.File("x.bwf");
  WriteFile(x, MakeWav(music));
  music.samples = ClickyMusic(30000, 5, 1500);
  WriteFile(other, MakeWav(music));
  struct Row {
    std::string option, beside, message;
  };
  const Row rows[] = {
      {"--labels", "xI.txt",
       "The label file " + dir.File("out/xI.txt") + " is that of an earlier file of this run!"},
      {"--removed", "xI-removed.wav",
       "The removed samples' file " + dir.File("out/xI-removed.wav") +
           " is that of an earlier file of this run!"},
  };
  // What the earlier entry's files hold when it runs alone.
  const std::string alone = dir.File("alone");
  ::mkdir(alone.c_str(), 0755);
  ASSERT_EQ(Batch({"--declick", "--labels", "--removed", "-o", alone, x}).status, 0);
  for (const Row& r : rows)
    for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
      SCOPED_TRACE(r.option + " " + jobs);
      ScratchDir run;
      const std::string out = run.File("out");
      ::mkdir(out.c_str(), 0755);
      Result res = Batch({"--declick", r.option, jobs, "-o", out, x, other});
      EXPECT_EQ(res.status, 1) << res.err;
      std::string message = r.message;
      message.replace(message.find(dir.File("out")), dir.File("out").size(), out);
      EXPECT_EQ(res.err, "sonarel-batch: " + other + ": " + message + "\n");
      EXPECT_EQ(ReadFile(out + "/" + r.beside), ReadFile(alone + "/" + r.beside));
      EXPECT_TRUE(Exists(out + "/xI.wav"));
      EXPECT_FALSE(Exists(out + "/xI.bwf"));
    }
}

// A label file or removed samples' file is replaced like a target, so one
// that is a source of the run rejects its entry as such a target does.
TEST_F(BatchCommand, AFileBesideATargetThatIsASourceOfTheRunRejectsItsEntry) {
  const std::string a = Wav("a.wav", 4000);
  struct Row {
    std::string option, beside, message;
  };
  const Row rows[] = {
      {"--labels", "aI.txt", "The label file " + dir.File("aI.txt") + " is a source of this run!"},
      {"--removed", "aI-removed.wav",
       "The removed samples' file " + dir.File("aI-removed.wav") + " is a source of this run!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.option);
    const std::string beside = Wav(r.beside, 4000);
    const Bytes before = ReadFile(beside);
    Result res = Batch({r.option, "--jobs=1", "-o", dir.Path(), a, beside});
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find("sonarel-batch: " + a + ": " + r.message + "\n"), std::string::npos)
        << res.err;
    EXPECT_EQ(ReadFile(beside), before);
    EXPECT_FALSE(Exists(dir.File("aI.wav")));
    ::unlink(beside.c_str());
  }
}

// --report /dev/stdout is --report -, whatever standard output is, and a
// pipe named by its path is written to: neither is replaced by a file.
// /proc/self/fd/1 is what /dev/stdout names, and a run that went wrong
// could not put a file in its place.
TEST_F(BatchCommand, AReportToAPipeOrStandardOutputByNameIsWrittenThere) {
  const std::string a = Wav("a.wav", 100);
  const std::string got = dir.File("got.json");
  struct Row {
    const char* name;
    // $0 sonarel-batch, $1 the directory, $2 the source, $3 got; the
    // timeout only ends a reader whose pipe was replaced.
    std::string script;
  };
  const Row rows[] = {
      {"StdoutAFile", R"("$0" --report /proc/self/fd/1 -o "$1" "$2" > "$3")"},
      {"StdoutAPipe", R"("$0" --report /proc/self/fd/1 -o "$1" "$2" | cat > "$3")"},
      {"ANamedPipe",
       R"(mkfifo "$1/p" && { timeout 60 cat "$1/p" > "$3" & } && "$0" --report "$1/p" -o "$1" "$2"; s=$?; wait; rm "$1/p"; exit $s)"},
      {"ProcessSubstitution", R"("$0" --report >(cat > "$3") -o "$1" "$2"; s=$?; wait; exit $s)"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ::unlink(got.c_str());
    ProgramResult res =
        RunProgram({"bash", "-c", r.script, SONAREL_BATCH, dir.Path(), a, got}, dir);
    EXPECT_EQ(res.status, 0) << res.err;
    const Bytes bytes = ReadFile(got);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text.rfind("{\n \"program\": \"sonarel-batch\"", 0), 0u) << text;
    EXPECT_NE(text.find("\"summary\": {"), std::string::npos) << text;
    EXPECT_EQ(text.find(" -> "), std::string::npos) << text;  // no text report in it
  }
}

// A name from a Latin-1 system is no UTF-8, which JSON text must be: the
// report gets U+FFFD for the byte, and the run goes on.
TEST_F(BatchCommand, ANameThatIsNotUtf8IsReportedWithAReplacementCharacter) {
  const std::string latin = Wav("lat\xE9.wav", 100), other = Wav("b.wav", 100);
  const std::string report = dir.File("r.json");
  for (const char* jobs : {"--jobs=1", "--jobs=4"}) {
    SCOPED_TRACE(jobs);
    std::filesystem::create_directory(dir.File("lat\xE9"));
    Result r = Batch({jobs, "--report", report, "-o", dir.File("lat\xE9"), latin, other});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(dir.File("lat\xE9/lat\xE9I.wav")));
    const Bytes bytes = ReadFile(report);
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("\"source\":\"" + dir.File("lat\xEF\xBF\xBD.wav") + "\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\"output\": \"" + dir.File("lat\xEF\xBF\xBD") + "\""), std::string::npos)
        << text;
    std::filesystem::remove_all(dir.File("lat\xE9"));
  }
}

// What ls --quoting-style=shell-escape prints for the path in a UTF-8 locale.
std::string LsQuoted(const std::string& path, const ScratchDir& dir) {
  const std::string out = dir.File("ls.txt");
  std::vector<std::string> args = {"ls", "--quoting-style=shell-escape", "-d", "--", path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char env[] = "LC_ALL=C.UTF-8";
  char* envp[] = {env, nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawnp(&pid, "ls", &fa, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  waitpid(pid, &ws, 0);
  const Bytes b = ReadFile(out);
  std::string text(b.begin(), b.end());
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

TEST_F(BatchCommand, NamesWithControlCharactersAreQuotedLikeLs) {
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
  const std::string quoted[] = {"take\n1.wav", "\x1b[31mred.wav", "tab\tit's.wav",
                                "caf\xc3\xa9\n.wav", "\xc2\x9b.wav"};
  for (const std::string& name : quoted) {
    SCOPED_TRACE(::testing::PrintToString(name));
    const std::string source = Wav(name, 100);
    const std::string target = dir.File("out/" + name.substr(0, name.size() - 4) + "I.wav");
    Result r = Batch({"-o", dir.File("out"), source});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(Exists(target));
    const std::string want = LsQuoted(source, dir) + " -> " + LsQuoted(target, dir) + ": ";
    EXPECT_NE(want.find('\''), std::string::npos);
    EXPECT_EQ(r.out, want + "level off, smart off\n");
  }
  // Other names are written as they are, spaces and UTF-8 included.
  const std::string plain = Wav("caf\xc3\xa9 take.wav", 100);
  EXPECT_EQ(Batch({"-o", dir.File("out"), plain}).out,
            plain + " -> " + dir.File("out/caf\xc3\xa9 takeI.wav") + ": level off, smart off\n");
  // Messages quote the same way.
  const std::string mono = Wav("mono\n.wav", 100, 1);
  Result rejected = Batch({"--level=1", "-o", dir.File("out"), mono});
  EXPECT_EQ(rejected.status, 1);
  EXPECT_EQ(rejected.err, "sonarel-batch: " + LsQuoted(mono, dir) +
                              ": This program works only with 16 bit stereo samples! (16-bit, 1 "
                              "channel, 44100 Hz)\n");
  const std::string missing = dir.File("gone\r.wav");
  Result failed = Batch({"-o", dir.File("out"), missing});
  EXPECT_EQ(failed.status, 2);
  EXPECT_EQ(failed.err, "sonarel-batch: '" + dir.Path() + "/gone'$'\\r''.wav': File not found\n");
}

TEST_F(BatchCommand, AFullDiskIsAnErrorThatLeavesTheEarlierTargetAndTheSource) {
  const std::string a = Wav("a.wav", 300000);
  const Bytes source = ReadFile(a);
  SmallDisk disk(dir, 64 << 10);
  if (!disk.Mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
  const Bytes earlier = {'o', 'l', 'd'};
  WriteFile(disk.File("aI.wav"), earlier);
  Result r = Batch({"--level=100", "-o", disk.Path(), a});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sonarel-batch: " + disk.File("aI.wav") + ": Disk full\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(a), source);
  EXPECT_EQ(ReadFile(disk.File("aI.wav")), earlier);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(disk.Path()), {}), 1);
}

// SIGINT and SIGTERM alike: the file in progress is left unwritten, the
// earlier target of its name stays, no further file starts.
TEST_F(BatchCommand, AnInterruptLeavesNoTargetAndExits130) {
  // Large enough that the run is still going when the signal comes.
  const std::string big = dir.File("big.wav");
  {
    WavLayout l;
    WriteFile(big, MakeWav(l));
    ASSERT_EQ(::truncate(big.c_str(), 44 + int64_t(60000) * 20000), 0);
  }
  const std::string target = dir.File("bigI.wav"), next = Wav("next.wav", 100);
  const Bytes earlier = {'o', 'l', 'd'};
  const int full = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(full, 0);
  // An interruption outranks a report that could not be written; Declick's
  // threads stop with the file.
  const struct {
    const char* name;
    const char* filter;
    int stdoutFd;
    int signal;
  } cases[] = {{"report written", "--level=100", -1, SIGINT},
               {"report on a full device", "--level=100", full, SIGINT},
               {"Declick on", "--declick", -1, SIGINT},
               {"SIGTERM", "--level=100", -1, SIGTERM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, earlier);
    pid_t pid = Start({c.filter, "--smart=100", "-o", dir.Path(), big, next}, c.stdoutFd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (TemporaryTargetBytes(pid, dir.Path()) <= 44 + 60000 &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::kill(pid, c.signal);
    Result r = Wait(pid);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(ReadFile(target), earlier);
    EXPECT_FALSE(Exists(dir.File("nextI.wav")));
    if (c.stdoutFd < 0) {
      EXPECT_NE(r.out.find(big + " -> " + target + ": interrupted, not written\n"),
                std::string::npos)
          << r.out;
    }
  }
  ::close(full);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    entries += !e.is_directory();
  EXPECT_EQ(entries, 5u);  // big, next, bigI, and the two outputs
}

// The temporary files a running program holds open in dir.
int OpenTemporaryFiles(pid_t pid, const std::string& dir) {
  int n = 0;
  std::error_code error;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    const std::string to = std::filesystem::read_symlink(e.path(), error).string();
    if (!error && to.rfind(dir + "/", 0) == 0 &&
        (to[dir.size() + 1] == '#' || to[dir.size() + 1] == '.'))
      ++n;
  }
  return n;
}

// An interrupt that comes once the samples are written, while the removed
// samples are, still finds the file in progress: it leaves no target and no
// removed samples' file, and the report says so.
TEST_F(BatchCommand, AnInterruptAfterTheLastBlockLeavesNoTargetEither) {
  const std::string big = dir.File("big.wav");
  {
    WavLayout l;
    WriteFile(big, MakeWav(l));
    ASSERT_EQ(::truncate(big.c_str(), 44 + (int64_t(300) << 20)), 0);
  }
  const std::string out = dir.File("out");
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  pid_t pid = Start({"--removed", "-o", out, big});
  // The target's temporary file, and the removed samples' beside it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (OpenTemporaryFiles(pid, out) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(pid, SIGINT);
  Result r = Wait(pid);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, big + " -> " + out + "/bigI.wav: interrupted, not written\n");
  EXPECT_FALSE(Exists(out + "/bigI.wav"));
  EXPECT_FALSE(Exists(out + "/bigI-removed.wav"));
}

}  // namespace
