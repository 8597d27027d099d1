// The FLAC container over a ByteFile, on libFLAC's stream API: a reader that
// decodes frames in order into interleaved int32 samples and hands over the
// metadata blocks a target keeps, and a writer that encodes such samples
// and writes those blocks back unchanged, with STREAMINFO, the seek table
// and padding made for the new stream.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ByteFile.h"

namespace sonarel {

// A file that is damaged or that Sonarel cannot read: not FLAC, a frame that
// fails its checks, samples that fail the MD5 check, a file that ends early.
// what() names the file and says what is wrong; I/O failures stay EInOutError.
class EBadFile : public std::runtime_error {
 public:
  EBadFile(std::string path, const std::string& reason)
      : std::runtime_error(path + ": " + reason), Path(std::move(path)), Reason(reason) {}
  std::string Path;
  std::string Reason;  // what is wrong, without the path
};

struct FlacFormat {
  uint32_t channels = 0;
  uint32_t bitsPerSample = 0;
  uint32_t sampleRate = 0;
  uint64_t totalFrames = 0;  // 0 when the stream does not say
  bool operator==(const FlacFormat&) const = default;
};

// One metadata block as it lies in the file: its type (2 application,
// 4 Vorbis comment, 5 cue sheet, 6 picture, or any other but STREAMINFO,
// SEEKTABLE and PADDING) and the bytes after its 4-byte header.
struct FlacBlock {
  uint8_t type = 0;
  std::vector<uint8_t> body;
  bool operator==(const FlacBlock&) const = default;
};

struct FlacMetadata {
  // An ID3v2 tag in front of the stream, as some taggers write one: its
  // bytes as they were, empty without one.
  std::vector<uint8_t> leadingTag;
  // An ID3v1 tag after the last frame (128 bytes from "TAG"): its bytes as
  // they were, empty without one.
  std::vector<uint8_t> trailingTag;
  std::vector<FlacBlock> blocks;  // in the file's order
  bool hadPadding = false;
  uint32_t paddingLength = 0;  // the padding bytes of all PADDING blocks
};

class FlacReader {
 public:
  // Reads the metadata and stops before the first frame. The file stays
  // open by the caller and must outlive the reader.
  explicit FlacReader(ByteFile& file);
  ~FlacReader();
  FlacReader(const FlacReader&) = delete;
  FlacReader& operator=(const FlacReader&) = delete;

  const FlacFormat& Format() const { return format_; }
  const FlacMetadata& Metadata() const { return metadata_; }

  // Decodes up to `frames` frames into `samples` (frames * channels
  // values, interleaved, sign-extended); fewer only at the end of the
  // stream, where the MD5 check is made. Returns the frames given.
  int64_t Read(int32_t* samples, int64_t frames);
  uint64_t FramesRead() const { return framesRead_; }

  struct Decoder;

 private:
  void DecodeNextBlock();
  void Finish();

  ByteFile& file_;
  FlacFormat format_;
  FlacMetadata metadata_;
  std::unique_ptr<Decoder> decoder_;
  uint64_t framesRead_ = 0;
  bool ended_ = false;
};

class FlacWriter {
 public:
  // Encodes at `level` (0 to 8) into an empty target; the metadata's
  // blocks follow STREAMINFO and the seek table, then the padding (the
  // source's length when it had any, else what the flac tool leaves).
  FlacWriter(ByteFile& target, const FlacFormat& format, const FlacMetadata& metadata,
             int level = 5);
  ~FlacWriter();  // leaves an unfinished target as it is, without raising
  FlacWriter(const FlacWriter&) = delete;
  FlacWriter& operator=(const FlacWriter&) = delete;

  // Interleaved frames, any count per call.
  void Write(const int32_t* samples, int64_t frames);
  // Writes the last frames, STREAMINFO with the count and MD5 of the
  // samples written, and the filled seek table.
  void Finish();

  struct Encoder;

 private:
  ByteFile& file_;
  FlacFormat format_;
  std::unique_ptr<Encoder> encoder_;
};

}  // namespace sonarel
