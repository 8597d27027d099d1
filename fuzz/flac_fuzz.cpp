// FlacReader on arbitrary bytes, through a real file, read in pieces whose
// size the first byte picks. Anything wrong with the bytes must come out as
// EBadFile; a stream read to its end without one must hold the frames its
// STREAMINFO promises, and must come back unchanged, blocks and samples,
// through FlacWriter and FlacReader.
//
// The seeds in fuzz/corpus/flac are small files of the flac tool, such as
//   flac -s --force-raw-format --endian=little --sign=signed --channels=2 \
//     --bps=16 --sample-rate=44100 -T TITLE=x --padding=16 -o seed.flac raw
// each behind the one byte that picks the piece size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "ByteFile.h"
#include "FlacFile.h"

using namespace sonarel;

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/sonarel-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return std::string(tmpl);
  }();
  return dir;
}

void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

struct Stream {
  FlacFormat format;
  FlacMetadata metadata;
  std::vector<int32_t> samples;
};

Stream ReadAll(const std::string& path, int64_t piece) {
  ByteFile file;
  file.OpenForReading(path);
  FlacReader reader(file);
  Stream s{reader.Format(), reader.Metadata(), {}};
  const size_t channels = s.format.channels;
  std::vector<int32_t> buffer(size_t(piece) * channels);
  for (;;) {
    const int64_t got = reader.Read(buffer.data(), piece);
    if (got < 0 || got > piece) Fail("Read gave a count outside the request");
    s.samples.insert(s.samples.end(), buffer.begin(), buffer.begin() + got * int64_t(channels));
    if (got < piece) break;
  }
  if (s.format.totalFrames && reader.FramesRead() != s.format.totalFrames)
    Fail("the stream ended without error short of its frames");
  return s;
}

bool InRange(const Stream& s) {
  const int64_t top = (int64_t(1) << (s.format.bitsPerSample - 1)) - 1;
  for (int32_t v : s.samples)
    if (v > top || v < -top - 1) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int64_t piece = 1 + data[0] * 37;
  const std::string source = Dir() + "/in.flac", target = Dir() + "/out.flac";
  FILE* f = fopen(source.c_str(), "wb");
  fwrite(data + 1, 1, size - 1, f);
  fclose(f);

  Stream s;
  try {
    s = ReadAll(source, piece);
  } catch (const EBadFile& e) {
    if (e.Path != source) Fail("the error names another file");
    return 0;
  } catch (const std::exception& e) {
    fprintf(stderr, "unexpected error: %s\n", e.what());
    abort();
  }

  // Only samples within the depth can be encoded again.
  if (!InRange(s) || s.format.bitsPerSample < 4) return 0;
  try {
    ByteFile out;
    out.CreateOrReplace(target);
    FlacWriter writer(out, s.format, s.metadata, 0);
    const int64_t frames = int64_t(s.samples.size() / s.format.channels);
    writer.Write(s.samples.data(), frames);
    writer.Finish();
    out.Close();
    Stream back = ReadAll(target, piece);
    if (back.samples != s.samples) Fail("the samples changed on the way through");
    if (back.metadata.blocks != s.metadata.blocks) Fail("the blocks changed on the way through");
  } catch (const std::exception& e) {
    fprintf(stderr, "cannot write back what was read: %s\n", e.what());
    abort();
  }
  unlink(target.c_str());
  return 0;
}
