// sonarel-batch as a user runs it: arguments, report, exit status, Ctrl+C.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "tests/TestFiles.h"

using namespace sonarel::test;

namespace {

struct Result {
  int status;
  std::string out, err;
};

class BatchCommand : public ::testing::Test {
 protected:
  pid_t Start(std::vector<std::string> args) {
    args.insert(args.begin(), SONAREL_BATCH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
  Result Wait(pid_t pid) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    auto text = [](const std::string& p) {
      Bytes b = ReadFile(p);
      return std::string(b.begin(), b.end());
    };
    return {WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws), text(outPath), text(errPath)};
  }
  Result Batch(std::vector<std::string> args) { return Wait(Start(std::move(args))); }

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
  EXPECT_NE(help.out.find("--level"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status"), std::string::npos);
  Result version = Batch({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "sonarel-batch 2.0\n");
}

TEST_F(BatchCommand, UsageErrorsExit64WithAMessage) {
  const std::string wav = Wav("a.wav", 100);
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--level=abc", wav},
      {"--level=2147483648", wav},
      {"--smart=-2147483649", wav},
      {"--level=", wav},
      {"--bogus", wav},
      {"-o", "", wav},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Result r = Batch(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("sonarel-batch: "), std::string::npos);
    EXPECT_FALSE(Exists(dir.File("aI.wav")));
  }
}

TEST_F(BatchCommand, RepairsIntoTheOutputDirectoryAndReports) {
  const std::string a = Wav("a.wav", 130000), b = Wav("b.take.wav", 500);
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
  Result r = Batch({"--level", "-5", "--smart=65535", "-o", dir.File("out"), a, b});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile(dir.File("out/aI.wav")).size(), ReadFile(a).size());
  EXPECT_EQ(ReadFile(dir.File("out/b.takeI.wav")).size(), ReadFile(b).size());
  // A threshold of 65535 or more never acts.
  EXPECT_NE(r.out.find(a + " -> " + dir.File("out") + "/aI.wav: level "), std::string::npos) << r.out;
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
  EXPECT_EQ(r.err, "sonarel-batch: " + mono + ": This program works only with 16 bit stereo samples!\n");
  EXPECT_TRUE(Exists(dir.File("aI.wav")));
  EXPECT_FALSE(Exists(dir.File("monoI.wav")));
  EXPECT_TRUE(Exists(dir.File("cI.wav")));
}

TEST_F(BatchCommand, AnIoErrorStopsTheRunWithExit2) {
  const std::string a = Wav("a.wav", 100), c = Wav("c.wav", 100);
  const std::string missing = dir.File("missing.wav");
  Result r = Batch({"-o", dir.Path(), a, missing, c});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sonarel-batch: " + missing + ": File not found\n");
  EXPECT_TRUE(Exists(dir.File("aI.wav")));
  EXPECT_FALSE(Exists(dir.File("cI.wav")));

  Result gone = Batch({"-o", dir.File("gone"), a});
  EXPECT_EQ(gone.status, 2);
  EXPECT_EQ(gone.err, "sonarel-batch: " + dir.File("gone") + "/aI.wav: Invalid filename\n");
}

TEST_F(BatchCommand, AFullDiskIsAnErrorAndTheSourceIsKept) {
  const std::string a = Wav("a.wav", 300000);
  const Bytes source = ReadFile(a);
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/dev/full", dir.File("out/aI.wav").c_str()), 0);
  Result r = Batch({"--level=100", "-o", dir.File("out"), a});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "sonarel-batch: " + dir.File("out/aI.wav") + ": Disk full\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(a), source);
}

TEST_F(BatchCommand, InterruptWritesTheCurrentBlockAndExits130) {
  // Large enough that the run is still going when the signal comes.
  const std::string big = dir.File("big.wav");
  {
    WavLayout l;
    WriteFile(big, MakeWav(l));
    ASSERT_EQ(::truncate(big.c_str(), 44 + int64_t(60000) * 20000), 0);
  }
  const std::string target = dir.File("bigI.wav");
  pid_t pid = Start({"--level=100", "--smart=100", "-o", dir.Path(), big, Wav("next.wav", 100)});
  struct stat st {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((::stat(target.c_str(), &st) != 0 || st.st_size <= 44 + 60000) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(pid, SIGINT);
  Result r = Wait(pid);
  EXPECT_EQ(r.status, 130) << r.err;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_LT(st.st_size, 44 + int64_t(60000) * 20000);
  EXPECT_EQ((st.st_size - 44) % 60000, 0);
  EXPECT_FALSE(Exists(dir.File("nextI.wav")));
  EXPECT_NE(r.out.find("(interrupted)"), std::string::npos) << r.out;
}

}  // namespace
