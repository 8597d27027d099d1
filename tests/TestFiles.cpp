/*
 * Makes the tests' input and gives them the means to look at what a run left behind. WAV files are
 * put together from the inside out, little-endian fields into chunks and chunks into a file, while
 * the music with clicks starts as 16-bit slots that become bytes at the end. Random content comes
 * from seeded generators, so the same arguments give the same bytes within a build. Programs are
 * started and collected in two steps that must be given the same output paths. Scratch directories
 * and small disks live as long as their objects, and a disk must go before the directory that
 * holds it.
 */
#include "TestFiles.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <sys/stat.h>

namespace sonarel::test {

// Lowest byte first, as RIFF fields are stored; bits of v above the width are dropped. The width
// may be 4 at most, since a shift by 32 is undefined.
static void Put(Bytes& b, uint32_t v, int width) {
  for (int k = 0; k < width; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

Bytes Chunk(const std::string& id, const Bytes& body, bool padOdd) {
  Bytes b(id.begin(), id.end());
  // A short identifier is filled with zero bytes and a long one cut, so the size field is at
  // offset 4 whatever was passed.
  b.resize(4, 0);
  Put(b, uint32_t(body.size()), 4);
  b.insert(b.end(), body.begin(), body.end());
  // The pad byte is not counted in the size field: 3 bytes of body with a pad make a chunk of 12
  // bytes that declares 3.
  if (padOdd && body.size() % 2) b.push_back(0);
  return b;
}

// With the defaults and no samples the result is 12 + 8 + 16 + 8 = 44 bytes. The RIFF size is
// patched at offset 4, so riffId must have four characters.
Bytes MakeWav(const WavLayout& l) {
  Bytes b(l.riffId.begin(), l.riffId.end());
  Put(b, 0, 4);  // patched below
  for (char c : std::string("WAVE")) b.push_back(uint8_t(c));
  b.insert(b.end(), l.beforeFormat.begin(), l.beforeFormat.end());
  for (char c : std::string("fmt ")) b.push_back(uint8_t(c));
  Put(b, l.formatSize, 4);
  Bytes fmt;
  Put(fmt, l.formatTag, 2);
  Put(fmt, l.channels, 2);
  Put(fmt, l.sampleRate, 4);
  Put(fmt, l.sampleRate * l.channels * l.bitsPerSample / 8, 4);
  Put(fmt, l.channels * l.bitsPerSample / 8, 2);
  Put(fmt, l.bitsPerSample, 2);
  // The fields above fill 16 bytes. A larger formatSize adds zeros, while 14 cuts off the bits per
  // sample, which gives a format chunk too short to use.
  fmt.resize(l.formatSize, 0);
  b.insert(b.end(), fmt.begin(), fmt.end());
  b.insert(b.end(), l.beforeData.begin(), l.beforeData.end());
  Bytes data = Chunk(l.dataId, l.samples);
  // Only the declared size changes; the sample bytes stay, so the header can disagree with the
  // file on purpose.
  if (l.dataSize)
    for (int k = 0; k < 4; ++k) data[4 + k] = uint8_t(*l.dataSize >> (8 * k));
  b.insert(b.end(), data.begin(), data.end());
  b.insert(b.end(), l.afterData.begin(), l.afterData.end());
  const uint32_t riff = uint32_t(b.size() - 8);
  for (int k = 0; k < 4; ++k) b[4 + k] = uint8_t(riff >> (8 * k));
  return b;
}

Bytes RawPcm(const std::vector<int32_t>& samples, int bits) {
  Bytes out;
  // The cast to unsigned keeps the two's complement bits for the shifts: -2 at 24 bits becomes FE
  // FF FF.
  for (int32_t s : samples)
    for (int b = 0; b < bits / 8; ++b) out.push_back(uint8_t(uint32_t(s) >> (8 * b)));
  return out;
}

const Bytes kPng = {0x89, 'P',  'N',  'G',  '\r', '\n', 0x1A, '\n', 0,    0,    0,    13,
                    'I',  'H',  'D',  'R',  0,    0,    0,    1,    0,    0,    0,    1,
                    8,    6,    0,    0,    0,    0x1F, 0x15, 0xC4, 0x89, 0,    0,    0,
                    10,   'I',  'D',  'A',  'T',  0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00,
                    0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0,    0,    0,    0,    'I',
                    'E',  'N',  'D',  0xAE, 0x42, 0x60, 0x82};

Bytes Samples(const std::vector<int16_t>& slots) {
  Bytes b;
  for (int16_t s : slots) Put(b, uint16_t(s), 2);
  return b;
}

Bytes Pattern(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(count);
  for (auto& x : b) x = uint8_t(rng());
  return b;
}

// Clamping comes before rounding, so the conversion to 16 bits cannot overflow: 40000 becomes
// 32767.
static int16_t Clip(double v) { return int16_t(std::lrint(std::clamp(v, -32768.0, 32767.0))); }

std::vector<int16_t> Tones(size_t frames, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0, 20);
  std::vector<int16_t> out(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    // The seed also moves the start of the tones, by 1000 frames a step, so different seeds differ
    // in more than their noise.
    const double t = double(i + seed * 1000);
    out[2 * i] = Clip(3000 * std::sin(0.013 * t) + 2000 * std::sin(0.071 * t + 1) +
                      800 * std::sin(0.23 * t) + noise(rng));
    out[2 * i + 1] = Clip(2500 * std::sin(0.013 * t + 0.3) + 1500 * std::sin(0.071 * t + 2) +
                          900 * std::sin(0.19 * t) + noise(rng));
  }
  return out;
}

void AddClick(std::vector<int16_t>& frames, size_t at, int width, double height) {
  // The bound tests the right slot of the frame, so a click that begins near the end is cut off
  // there.
  for (int i = 0; i < width && 2 * (at + i) + 1 < frames.size(); ++i) {
    // The first frame gets the full height; the cosine turns negative at i = 2 (1.8 radians) while
    // the exponential fades the click.
    const double v = height * std::exp(-3.0 * i / width) * std::cos(0.9 * i);
    frames[2 * (at + i)] = Clip(frames[2 * (at + i)] + v);
    frames[2 * (at + i) + 1] = Clip(frames[2 * (at + i) + 1] + 0.8 * v);
  }
}

void AddCrackle(std::vector<int16_t>& frames, size_t every, uint32_t seed, bool both) {
  std::mt19937 rng(seed);
  // The distance to the next impulse is drawn between half and one and a half times `every`, which
  // must be above 0 or the loop would not advance.
  std::uniform_int_distribution<size_t> gap(every / 2, every + every / 2);
  std::uniform_int_distribution<int> width(1, 3);
  std::uniform_real_distribution<double> height(400, 2000);
  // Leaves room for the widest impulse: its last slot is 2 * (at + 2) + 1, below 2 * (at + 3).
  for (size_t at = every; 2 * (at + 3) < frames.size(); at += gap(rng)) {
    const int w = width(rng);
    const double h = height(rng) * (at % 2 ? 1 : -1);
    // A third frame swings back by half the height, and the sign of the impulse follows the parity
    // of its position.
    for (int i = 0; i < w; ++i)
      for (size_t c = 0; c < (both ? 2u : 1u); ++c)
        frames[2 * (at + i) + c] = Clip(frames[2 * (at + i) + c] + h * (i == 2 ? -0.5 : 1.0));
  }
}

Bytes ClickyMusic(size_t frames, uint32_t seed, size_t clickEvery) {
  std::vector<int16_t> music = Tones(frames, seed);
  // Widths run 1, 8, 15, 22, 29, 36, 3 and so on; as 7 and 40 share no factor, 40 clicks in a row
  // cover 1 to 40. Heights cycle from 4000 to 10000.
  for (size_t at = clickEvery / 2, k = 0; at < frames; at += clickEvery, ++k)
    AddClick(music, at, int(1 + k * 7 % 40), 4000 + 1500 * double(k % 5));
  return Samples(music);
}

ScratchDir::ScratchDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/sonarel-test-XXXXXX";
  // mkdtemp writes the final name over the X's in the string's own buffer, so tmpl holds the real
  // path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The overload with an error code reports failure through ec, where the other one would throw
  // out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

SmallDisk::SmallDisk(const ScratchDir& dir, int64_t bytes) : path_(dir.File("small-disk")) {
  ::mkdir(path_.c_str(), 0755);
  const std::string options = "size=" + std::to_string(bytes);
  mounted_ = ::mount("sonarel-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
  // A detaching unmount works even while a file on the disk is still open.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
}

pid_t StartProgram(const std::vector<std::string>& args, const std::string& outPath,
                   const std::string& errPath, int stdoutFd) {
  // The spawn call wants writable strings, and argv points into this copy, so the copy must not
  // change or go away before the spawn.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  ::unlink(outPath.c_str());
  // With a descriptor given, no file appears at outPath. The old one was removed above, so
  // WaitProgram cannot take an earlier run's output for this one's.
  if (stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The spawn call returns the error number itself and does not report through errno.
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

ProgramResult WaitProgram(pid_t pid, const std::string& outPath, const std::string& errPath) {
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  auto text = [](const std::string& p) {
    if (!Exists(p)) return std::string();  // standard output went elsewhere
    const Bytes b = ReadFile(p);
    return std::string(b.begin(), b.end());
  };
  // A program killed by signal 9 gives 137.
  return {WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws), text(outPath), text(errPath)};
}

ProgramResult RunProgram(const std::vector<std::string>& args, const ScratchDir& dir) {
  // Both files are removed once read, so a test can list the directory and find just what the
  // program left.
  const std::string outPath = dir.File(".stdout"), errPath = dir.File(".stderr");
  ProgramResult r = WaitProgram(StartProgram(args, outPath, errPath), outPath, errPath);
  ::unlink(outPath.c_str());
  ::unlink(errPath.c_str());
  return r;
}

int64_t TemporaryTargetBytes(pid_t pid, const std::string& dir) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  // If the process is gone, the iterator with an error code yields nothing and the result is -1. A
  // descriptor closed between the listing and the reading of its link is skipped.
  for (const auto& e : std::filesystem::directory_iterator(fds, error)) {
    const std::string to = std::filesystem::read_symlink(e.path(), error).string();
    if (error || to.rfind(dir + "/", 0) != 0) continue;
    const std::string name = to.substr(dir.size() + 1);
    // Linux shows an unnamed file as '#' and a number in its directory; a named temporary file
    // begins with a dot.
    if (name[0] != '#' && name[0] != '.') continue;
    struct stat st {};
    // Going through the /proc link reaches the open file even when it has no name in the
    // directory.
    if (::stat(e.path().c_str(), &st) == 0) return st.st_size;
  }
  return -1;
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is missing still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

int EntryCount(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

// The count includes the descriptor used for reading the directory itself. That adds the same to
// every call, so counts may be compared with one another but not taken as absolute.
int OpenDescriptorCount() { return EntryCount("/proc/self/fd"); }

}  // namespace sonarel::test
