// The WAV routine on arbitrary bytes, through a real file, with both filters
// on and the thresholds taken from the input (an odd smart threshold also
// switches Declick on; its bit 1 switches the filters off, so that the
// format chunk's reader, WAVE_FORMAT_EXTENSIBLE and the ds64 chunk lead
// into the frame loop of every format, which with Declick off must copy
// the file as it is). Both block loops run from the
// same state and must write the same target and leave the same state. The
// chunk walks also read the bytes from memory: where they put the samples
// must lie within the file, and decide what the routine did.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "ByteFile.h"
#include "FlacRun.h"
#include "SampleCodec.h"
#include "SampleMd5.h"
#include "WavFile.h"
#include "WavFormat.h"

using namespace sonarel;

namespace {

struct Quiet : WavHooks {
  void ApplyFilter(RunState& run, TFilterKind kind, int32_t byteCount) override {
    RunFilterPass(run, kind, byteCount);
  }
  void Reject(const std::string&) override { rejected = true; }
  bool rejected = false;
};

struct State {
  SampleBuffer current, next;
  int16_t holdA, holdB;
  int32_t blockIndex;
  bool operator==(const State&) const = default;
};

// One run over all the inputs: the state carries from one to the next.
RunState& TheRun() {
  static RunState run;
  return run;
}

State Save() {
  const FilterState& f = TheRun().filters;
  return {f.CurrentBlock, f.NextBlock, f.HoldA, f.HoldB, f.BlockIndex};
}
void Restore(const State& s) {
  FilterState& f = TheRun().filters;
  f.CurrentBlock = s.current, f.NextBlock = s.next, f.HoldA = s.holdA, f.HoldB = s.holdB;
  f.BlockIndex = s.blockIndex;
}

const std::string& Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/sonarel-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return std::string(tmpl);
  }();
  return dir;
}

std::string Slurp(const std::string& path) {
  std::string s;
  if (FILE* f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

std::string Run(BlockLoop loop, const std::string& source, int32_t levelT, int32_t smartT,
                bool& rejected) {
  const std::string target = Dir() + "/out.wav";
  unlink(target.c_str());
  Quiet hooks;
  try {
    const bool filters = !(smartT & 2);
    RepairSettings settings{filters, levelT, filters, smartT};
    settings.declickOn = smartT & 1;
    settings.threads = 2;
    ProcessWavFile(TheRun(), source, target, settings, hooks, {}, loop);
  } catch (const EInOutError& e) {
    fprintf(stderr, "unexpected I/O error: %s\n", e.what());
    abort();
  }
  rejected = hooks.rejected;
  return Slurp(target);
}

void Fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int32_t levelT, smartT;
  memcpy(&levelT, data, 4);
  memcpy(&smartT, data + 4, 4);
  const std::string source = Dir() + "/in.wav";
  FILE* f = fopen(source.c_str(), "wb");
  fwrite(data + 8, 1, size - 8, f);
  fclose(f);

  const int64_t fileSize = int64_t(size - 8);
  MemoryReader bytes(data + 8, fileSize);
  const SampleSpan span = LocateSamples(bytes);
  if (!span.rejection && (span.dataStart < 0 || span.dataStart > fileSize ||
                          (span.sampleEnd != kToEndOfFile &&
                           (span.sampleEnd < span.dataStart || span.sampleEnd > fileSize))))
    Fail("the samples lie outside the file");

  const State start = Save();
  bool rejected = false, rejectedToo = false;
  const std::string plain = Run(BlockLoop::OneByOne, source, levelT, smartT, rejected);
  const State afterPlain = Save();
  Restore(start);
  const std::string ring = Run(BlockLoop::InRing, source, levelT, smartT, rejectedToo);
  if (ring != plain || !(Save() == afterPlain) || rejected != rejectedToo)
    Fail("the block loops disagree");
  const bool filters = !(smartT & 2);
  // FLAC sources have their own reader (flac_fuzz); the walk speaks for WAV only.
  ByteFile opened;
  opened.OpenForReading(source);
  const bool flac = span.rejection && IsFlacFile(opened);
  opened.Close();
  if (filters && !flac && rejected != (span.rejection != nullptr))
    Fail("the walk from memory decided otherwise");
  if (!filters && !span.rejection && rejected) Fail("a 16-bit stereo file was refused");
  if (!flac && !rejected && int64_t(plain.size()) != fileSize)
    Fail("the target's length is not the source's");
  if (!filters && !rejected && !(smartT & 1) && plain != std::string(data + 8, data + size))
    Fail("the plain copy is not the source");

  // The readers of any format, from memory.
  if (const std::optional<WavFormat> format = ReadWavFormat(bytes)) {
    if (DescribeFormat(*format).empty()) Fail("no description");
    if (const std::optional<SampleLayout> layout = LayoutOf(*format))
      if (layout->bytes * format->channels != format->blockAlign) Fail("frames of another size");
    if (const std::optional<int64_t> start = FindDataAfterFormat(bytes)) {
      if (*start < 8 || *start > fileSize) Fail("the data lies outside the file");
      const int64_t end = SampleEnd(bytes, *start);
      if (end != kToEndOfFile && (end < *start || end > fileSize))
        Fail("the samples end outside the file");
      if (const std::optional<int64_t> md5 = FindMd5Digest(bytes, *start, end))
        if (*md5 < 8 || *md5 + 16 > fileSize) Fail("the MD5 digest lies outside the file");
    }
  }
  return 0;
}
