/*
 * Reads WAV or FLAC samples as floats and writes the difference between two such files as a float
 * WAV. The constructor picks the container and settles channels, rate and frame count, on which
 * the later reads rely. Reads then move forward from a shared frame position, which Seek can
 * change for WAV only. WriteRemovedSamples walks two readers in step behind a header sized from
 * the source's frame count.
 */
#include "FileSamples.h"

#include <algorithm>
#include <cmath>

#include "FlacRun.h"
#include "WavFormat.h"
#include "WavHeader.h"

namespace sonarel {

FileSamples::FileSamples(ByteFile& file) : file_(file) {
  if (IsFlacFile(file)) {
    flac_ = std::make_unique<FlacReader>(file);
    const FlacFormat& f = flac_->Format();
    channels_ = int(f.channels);
    rate_ = f.sampleRate;
    frames_ = int64_t(f.totalFrames);
    if (frames_ == 0) {
      // A stream that does not give its length (one encoded from a pipe) is
      // decoded once to count it: else it would read as holding no frames.
      FlacReader counter(file);
      // The counting uses a second reader, so flac_ still stands at the first frame for Read.
      std::vector<int32_t> wide(size_t(16384) * f.channels);
      while (const int64_t got = counter.Read(wide.data(), 16384)) frames_ += got;
    }
    // Full scale is 2^(bits - 1): at 16 bits the factor is 1/32768, so -32768 becomes -1.0.
    flacScale_ = float(std::ldexp(1.0, -int(f.bitsPerSample - 1)));
    description_ = DescribeFlacFormat(f);
    return;
  }
  FileReader reader(file);
  const std::optional<WavFormat> wav = ReadWavFormat(reader);
  const std::optional<SampleLayout> layout = wav ? LayoutOf(*wav) : std::nullopt;
  if (!wav || !layout || wav->channels < 1) throw EBadFile(file.Path(), "no samples to read");
  std::optional<int64_t> start;
  const SampleSpan span = LocateSamples(reader);
  if (!span.rejection)
    start = span.dataStart;
  else
    start = FindDataAfterFormat(reader);
  if (!start) throw EBadFile(file.Path(), "no data chunk");
  dataStart_ = *start;
  layout_ = *layout;
  channels_ = wav->channels;
  rate_ = wav->sampleRate;
  // The samples end at the file's real end if that comes first, and the division below drops a
  // partial last frame: 1003 bytes of 16-bit stereo give 250 frames.
  const int64_t end = std::min(SampleEnd(reader, dataStart_), file.Size());
  frames_ = std::max<int64_t>(0, end - dataStart_) / (int64_t(channels_) * layout_.bytes);
  description_ = DescribeFormat(*wav);
}

FileSamples::~FileSamples() = default;

bool FileSamples::Seek(int64_t frame) {
  if (flac_) return false;
  // A position past the end is held at frames_, where Read returns 0.
  at_ = std::clamp<int64_t>(frame, 0, frames_);
  return true;
}

int64_t FileSamples::Read(float* out, int64_t frames) {
  const size_t values = size_t(frames) * size_t(channels_);
  if (flac_) {
    wide_.resize(values);
    const int64_t got = flac_->Read(wide_.data(), frames);
    for (size_t i = 0; i < size_t(got) * size_t(channels_); ++i)
      out[i] = float(wide_[i]) * flacScale_;
    at_ += got;
    return got;
  }
  // Without this limit a WAV read would run on into whatever follows the samples.
  frames = std::min(frames, frames_ - at_);
  if (frames <= 0) return 0;
  const int64_t frameBytes = int64_t(channels_) * layout_.bytes;
  raw_.resize(size_t(frames * frameBytes));
  const int64_t got =
      file_.ReadAt(dataStart_ + at_ * frameBytes, raw_.data(), frames * frameBytes) / frameBytes;
  DecodeSamples(layout_, raw_.data(), got * channels_, out);
  // The codec gives 16-bit steps.
  for (int64_t i = 0; i < got * channels_; ++i) out[i] *= 1.0f / 32768;
  // Advances by the whole frames really read, so a short read leaves the position right.
  at_ += got;
  return got;
}

namespace {

// Appends the low bytes of v, least significant first: 0x1234 in 2 bytes gives 34 12.
void PutLe(std::vector<uint8_t>& b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

std::vector<uint8_t> RemovedSamplesHeader(int channels, uint32_t rate, int64_t frames) {
  const uint64_t dataBytes = uint64_t(frames) * uint64_t(channels) * 4;
  // Past what a RIFF size holds, RF64: the sizes go to a ds64 chunk.
  const bool rf64 = dataBytes > 0xFFFFFFFFull - 36;
  auto put = [](std::vector<uint8_t>& b, const char* id) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(id[i]));
  };
  std::vector<uint8_t> head;
  put(head, rf64 ? "RF64" : "RIFF");
  // The 36 is what follows the size field besides the samples: 4 for WAVE, 24 for the fmt chunk
  // and 8 for the data chunk's header. In RF64 the field is all ones and ds64 holds the size.
  PutLe(head, rf64 ? 0xFFFFFFFFu : 36 + dataBytes, 4);
  put(head, "WAVE");
  if (rf64) {
    put(head, "ds64");
    // Three 8-byte sizes and a 4-byte table count make 28; with its 8-byte chunk header ds64 adds
    // 36, which turns the 36 above into 72.
    PutLe(head, 28, 4);
    PutLe(head, 72 + dataBytes, 8);  // the RIFF size: the file less its first 8 bytes
    PutLe(head, dataBytes, 8);
    PutLe(head, uint64_t(frames), 8);
    PutLe(head, 0, 4);  // no table of other chunks' sizes
  }
  put(head, "fmt ");
  PutLe(head, 16, 4);
  PutLe(head, 3, 2);  // IEEE float
  PutLe(head, uint64_t(channels), 2);
  PutLe(head, rate, 4);
  PutLe(head, uint64_t(rate) * uint64_t(channels) * 4, 4);
  PutLe(head, uint64_t(channels) * 4, 2);
  PutLe(head, 32, 2);
  put(head, "data");
  PutLe(head, rf64 ? 0xFFFFFFFFu : dataBytes, 4);
  return head;
}

void WriteRemovedSamples(ByteFile& source, ByteFile& target, ByteFile& out) {
  FileSamples a(source), b(target);
  const int channels = a.Channels();
  // The header goes out first with its final sizes, so nothing needs patching after the samples.
  const std::vector<uint8_t> head = RemovedSamplesHeader(channels, a.SampleRate(), a.Frames());
  out.Seek(0);
  out.Write(head.data(), int64_t(head.size()));
  constexpr int64_t kFrames = 16384;
  std::vector<float> x(size_t(kFrames * channels)), y(x.size());
  for (int64_t done = 0; done < a.Frames();) {
    const int64_t n = a.Read(x.data(), std::min(kFrames, a.Frames() - done));
    if (n <= 0) break;
    const int64_t m = b.Read(y.data(), n);
    // Where the target ends before the source, its missing frames count as silence, so the output
    // there is the source itself.
    std::fill(y.begin() + m * channels, y.begin() + n * channels, 0.0f);
    for (int64_t i = 0; i < n * channels; ++i) x[size_t(i)] -= y[size_t(i)];
    out.Write(x.data(), n * channels * 4);
    done += n;
  }
}

}  // namespace sonarel
