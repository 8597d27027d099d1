// Small WAV files and a scratch directory for the tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sonarel::test {

using Bytes = std::vector<uint8_t>;

struct WavLayout {
  std::string riffId = "RIFF";
  Bytes beforeFormat;  // whole chunks between "WAVE" and the format chunk
  uint32_t formatSize = 16;
  uint16_t formatTag = 1;
  uint16_t channels = 2;
  uint32_t sampleRate = 44100;
  uint16_t bitsPerSample = 16;
  Bytes beforeData;  // whole chunks between the format chunk and the data chunk
  std::string dataId = "data";
  Bytes samples;
  std::optional<uint32_t> dataSize;  // the data chunk's declared size, if not the samples' size
  Bytes afterData;                   // what follows the sample data (a pad byte, whole chunks)
};

Bytes Chunk(const std::string& id, const Bytes& body, bool padOdd = false);
Bytes MakeWav(const WavLayout& layout);
Bytes Samples(const std::vector<int16_t>& slots);
Bytes Pattern(size_t count, uint32_t seed);
// Interleaved stereo frames of three tones and a little noise, music
// enough for Declick's models.
std::vector<int16_t> Tones(size_t frames, uint32_t seed);
// A decaying click of `width` frames and `height`, on both channels.
void AddClick(std::vector<int16_t>& frames, size_t at, int width, double height);
// Crackle: an impulse of 1 to 3 frames and 400 to 2000 steps every `every`
// frames or so, on channel 0 alone, or on both when `both` is set.
void AddCrackle(std::vector<int16_t>& frames, size_t every, uint32_t seed, bool both = false);
// Tones with a click every clickEvery frames, widths 1 to 40, as sample bytes.
Bytes ClickyMusic(size_t frames, uint32_t seed, size_t clickEvery = 3001);

// Interleaved integer samples as little-endian PCM of bits / 8 bytes each.
Bytes RawPcm(const std::vector<int32_t>& samples, int bits);
// A 1x1 PNG, for a FLAC file's picture.
extern const Bytes kPng;

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A file system of its own, `bytes` large, at a new directory in dir: a
// disk that fills up. Mounting needs the privilege to; where that is
// missing Mounted() is false and the test skips.
class SmallDisk {
 public:
  SmallDisk(const ScratchDir& dir, int64_t bytes);
  ~SmallDisk();
  bool Mounted() const { return mounted_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool mounted_ = false;
};

// A program's exit status (128 + the signal when killed) and its output.
struct ProgramResult {
  int status;
  std::string out, err;
};
// Starts argv[0] (looked up on PATH) with standard input from /dev/null
// and its output going to these files, or standard output to stdoutFd when
// one is given; WaitProgram collects it.
pid_t StartProgram(const std::vector<std::string>& argv, const std::string& outPath,
                   const std::string& errPath, int stdoutFd = -1);
ProgramResult WaitProgram(pid_t pid, const std::string& outPath, const std::string& errPath);
// Both, with the output in files of dir.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ScratchDir& dir);

// How much a running program has written to the temporary file of its
// target in dir (unnamed, or hidden), or -1 while it has none open.
int64_t TemporaryTargetBytes(pid_t pid, const std::string& dir);

void WriteFile(const std::string& path, const Bytes& bytes);
Bytes ReadFile(const std::string& path);
bool Exists(const std::string& path);
int EntryCount(const std::string& dir);
int OpenDescriptorCount();

}  // namespace sonarel::test
