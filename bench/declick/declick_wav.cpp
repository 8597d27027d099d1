// Repairs one 16-bit stereo WAV file with Declick the way the block loop
// will: the header is copied, the data goes through the stream in blocks of
// 15000 frames.
//
//   sonarel-declick-wav [--strength S] [--threads N] SOURCE TARGET
#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeclickStream.h"

namespace {

struct Layout {
  int64_t dataOffset = 0;
  int64_t frames = 0;
};

uint32_t Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24;
}

void ReadAll(int fd, void* to, int64_t count, int64_t at) {
  auto* p = static_cast<char*>(to);
  while (count > 0) {
    const ssize_t r = pread(fd, p, size_t(count), at);
    if (r <= 0) throw std::runtime_error("short read");
    p += r, at += r, count -= r;
  }
}

void WriteAll(int fd, const void* from, int64_t count) {
  auto* p = static_cast<const char*>(from);
  while (count > 0) {
    const ssize_t r = write(fd, p, size_t(count));
    if (r <= 0) throw std::runtime_error("write failed");
    p += r, count -= r;
  }
}

Layout Parse(int fd, int64_t size) {
  unsigned char head[12];
  ReadAll(fd, head, 12, 0);
  if (std::memcmp(head, "RIFF", 4) || std::memcmp(head + 8, "WAVE", 4))
    throw std::runtime_error("not a WAV file");
  bool stereo16 = false;
  for (int64_t at = 12; at + 8 <= size;) {
    unsigned char c[8];
    ReadAll(fd, c, 8, at);
    const int64_t len = Le32(c + 4);
    if (!std::memcmp(c, "fmt ", 4) && len >= 16) {
      unsigned char f[16];
      ReadAll(fd, f, 16, at + 8);
      stereo16 = f[0] == 1 && f[2] == 2 && f[14] == 16;
    } else if (!std::memcmp(c, "data", 4)) {
      if (!stereo16) throw std::runtime_error("not 16-bit stereo PCM");
      return {at + 8, std::min(len, size - at - 8) / 4};
    }
    at += 8 + len + (len & 1);
  }
  throw std::runtime_error("no data chunk");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Repairs a WAV file with Declick, block by block");
  int strength = sonarel::kDeclickDefaultStrength, threads = 0;
  std::string source, target;
  app.add_option("--strength", strength)->check(CLI::Range(1, 100));
  app.add_option("--threads", threads);
  app.add_option("SOURCE", source)->required();
  app.add_option("TARGET", target)->required();
  CLI11_PARSE(app, argc, argv);
  try {
    const int in = open(source.c_str(), O_RDONLY);
    if (in < 0) throw std::runtime_error("cannot open " + source);
    const int64_t size = lseek(in, 0, SEEK_END);
    const Layout layout = Parse(in, size);
    const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) throw std::runtime_error("cannot create " + target);
    std::vector<char> head(layout.dataOffset);
    ReadAll(in, head.data(), layout.dataOffset, 0);
    WriteAll(out, head.data(), layout.dataOffset);

    sonarel::DeclickStream stream(strength, threads, layout.frames,
                                  [&](int64_t first, int16_t* frames, int64_t count) {
                                    ReadAll(in, frames, count * 4, layout.dataOffset + first * 4);
                                    return count;
                                  });
    // Blocks of 15000 frames, read and written 64 at a time as the block
    // loop's large window over the file does.
    constexpr int64_t kBlock = 15000, kPerWindow = 64;
    std::vector<int16_t> window(kBlock * kPerWindow * 2);
    for (int64_t w = 0; w < layout.frames; w += kBlock * kPerWindow) {
      const int64_t frames = std::min(kBlock * kPerWindow, layout.frames - w);
      ReadAll(in, window.data(), frames * 4, layout.dataOffset + w * 4);
      for (int64_t f = 0; f < frames; f += kBlock)
        stream.Take(w + f, window.data() + f * 2, std::min(kBlock, frames - f));
      WriteAll(out, window.data(), frames * 4);
    }
    // Whatever follows the data is copied too.
    const int64_t tail = size - layout.dataOffset - layout.frames * 4;
    std::vector<char> rest(tail);
    ReadAll(in, rest.data(), tail, layout.dataOffset + layout.frames * 4);
    WriteAll(out, rest.data(), tail);
    close(out);
    close(in);
    const sonarel::DeclickCounts c = stream.Counts();
    std::fprintf(stderr, "%s: %lld clicks (%lld samples)\n", target.c_str(), (long long)c.clicks,
                 (long long)c.samples);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sonarel-declick-wav: %s\n", e.what());
    return 2;
  }
  return 0;
}
