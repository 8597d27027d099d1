/*
 * Decodes and encodes FLAC through libFLAC callbacks while carrying the other metadata across byte
 * for byte. The reader walks the block headers itself, then lets libFLAC parse the same bytes;
 * decoded blocks land in one pending buffer that Read drains before the next is decoded. The
 * writer lets libFLAC lay out a header with placeholders of the right size, swaps the kept blocks
 * in while it is still in memory, and only then lets bytes go out. Errors inside a callback are
 * parked and raised by Check after the libFLAC call returns, so Check follows the calls that run
 * callbacks. Finish on the writer must come last, as it completes STREAMINFO and the seek table.
 */
#include "FlacFile.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

namespace sonarel {

namespace {

// The low 7 bits of a block header's first byte. STREAMINFO, padding and seek table are made anew
// for a target, so the reader does not keep their bytes; the Vorbis comment's number serves to
// find the placeholder in the writer's header.
constexpr uint8_t kStreamInfo = 0, kPadding = 1, kSeekTable = 3, kVorbisComment = 4;
constexpr uint32_t kMaxBlockLength = 0xFFFFFF;  // 24 bits
// What the flac tool leaves for later tag edits when the source had none.
constexpr uint32_t kDefaultPadding = 8192;

// Big-endian, as FLAC stores block lengths: the bytes 00 10 22 give 4130.
uint32_t Be24(const uint8_t* p) { return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]; }

// The top bit of the first byte marks the last block, the other three bytes hold the length. A
// last padding block of 8192 bytes becomes 81 00 20 00. Bits of the length above 24 would be
// dropped, so callers keep it within kMaxBlockLength.
void PutHeader(std::vector<uint8_t>& out, uint8_t type, bool last, uint32_t length) {
  out.push_back(uint8_t((last ? 0x80 : 0) | type));
  out.push_back(uint8_t(length >> 16));
  out.push_back(uint8_t(length >> 8));
  out.push_back(uint8_t(length));
}

std::string DecoderErrorText(FLAC__StreamDecoderErrorStatus status) {
  switch (status) {
    case FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC:
      return "the stream loses sync: bytes that are not a FLAC frame";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_HEADER:
      return "a frame header is damaged";
    case FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH:
      return "a frame is damaged (its checksum does not match)";
    case FLAC__STREAM_DECODER_ERROR_STATUS_UNPARSEABLE_STREAM:
      return "the stream uses features libFLAC cannot decode";
    case FLAC__STREAM_DECODER_ERROR_STATUS_BAD_METADATA:
      return "a metadata block is damaged";
  }
  // Reached for a status the switch does not list, such as one a newer libFLAC adds.
  return "the stream is damaged";
}

}  // namespace

// ---------------------------------------------------------------- reader

struct FlacReader::Decoder {
  explicit Decoder(ByteFile& f) : file(f) {}
  // The handle is still null when the reader's constructor throws while walking the headers,
  // before libFLAC is set up.
  ~Decoder() {
    if (decoder) FLAC__stream_decoder_delete(decoder);
  }

  // Raises what a callback caught or libFLAC reported.
  void Check() {
    // A caught exception goes first, since it is the cause and libFLAC's own report at most a
    // consequence. The exchange clears it, so it is raised once; error stays set and is raised
    // again by a later Check.
    if (caught) std::rethrow_exception(std::exchange(caught, nullptr));
    if (!error.empty()) {
      // Every frame STREAMINFO gives is whole: what follows is no cut frame.
      if (lostSync && format->totalFrames && framesDecoded >= format->totalFrames)
        throw EBadFile(file.Path(), "bytes after its last frame that are not FLAC");
      // A cut file fails in its last frame, with every byte taken.
      FLAC__uint64 decoded = 0;
      // The decode position is asked for only when libFLAC has not already run into the end, and
      // it counts only if the query succeeds. Both tests measure against size, the end of the
      // stream without an ID3v1 tag.
      if (hitEnd ||
          (FLAC__stream_decoder_get_decode_position(decoder, &decoded) && int64_t(decoded) >= size))
        throw EBadFile(file.Path(), "the file ends early (" + error + ")");
      throw EBadFile(file.Path(), error);
    }
  }

  // An exception must not travel through libFLAC's C code, so it is stored and the decoder told to
  // abort. The request is cut to what is left before size, which keeps a trailing tag out of the
  // decoder; a read of 0 bytes counts as the end.
  static FLAC__StreamDecoderReadStatus OnRead(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                              size_t* bytes, void* self) {
    auto& d = *static_cast<Decoder*>(self);
    try {
      const int64_t n =
          d.position < d.size
              ? d.file.ReadAt(d.position, buffer, std::min(int64_t(*bytes), d.size - d.position))
              : 0;
      d.position += n;
      *bytes = size_t(n);
      if (n > 0) return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
      d.hitEnd = true;
      return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    } catch (...) {
      d.caught = std::current_exception();
      *bytes = 0;
      return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    }
  }
  // Moves only the number that OnRead passes to ReadAt; the file itself is not touched.
  static FLAC__StreamDecoderSeekStatus OnSeek(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                              void* self) {
    static_cast<Decoder*>(self)->position = int64_t(offset);
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamDecoderTellStatus OnTell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                              void* self) {
    *offset = FLAC__uint64(static_cast<Decoder*>(self)->position);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus OnLength(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                  void* self) {
    *length = FLAC__uint64(static_cast<Decoder*>(self)->size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool OnEof(const FLAC__StreamDecoder*, void* self) {
    auto& d = *static_cast<Decoder*>(self);
    return d.position >= d.size;
  }
  // Replaces the pending block instead of appending, so a frame may be decoded only once the
  // previous one is used up; Read keeps to that.
  static FLAC__StreamDecoderWriteStatus OnWrite(const FLAC__StreamDecoder*,
                                                const FLAC__Frame* frame,
                                                const FLAC__int32* const buffer[], void* self) {
    auto& d = *static_cast<Decoder*>(self);
    const uint32_t channels = frame->header.channels, count = frame->header.blocksize;
    // Read steps through pending with the stream's channel count, so a frame with another count
    // would shift every later sample. The abort makes libFLAC return, and Check then raises the
    // error set here.
    if (channels != d.format->channels ||
        frame->header.bits_per_sample != d.format->bitsPerSample) {
      d.error = "a frame's channels or depth differ from the stream's";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Counts what libFLAC has delivered, which may run ahead of the reader's framesRead_, what the
    // caller has received. Check needs this one to tell extra bytes after the last frame from a
    // cut frame.
    d.framesDecoded += count;
    d.pending.resize(size_t(count) * channels);
    d.pendingAt = 0;
    int32_t* out = d.pending.data();
    // A direct loop for stereo with the same result as the general one: left 1, 2 and right 3, 4
    // become 1, 3, 2, 4.
    if (channels == 2) {
      const FLAC__int32 *l = buffer[0], *r = buffer[1];
      for (uint32_t i = 0; i < count; ++i) out[2 * i] = l[i], out[2 * i + 1] = r[i];
    } else {
      for (uint32_t c = 0; c < channels; ++c)
        for (uint32_t i = 0; i < count; ++i) out[size_t(i) * channels + c] = buffer[c][i];
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  // Notes each block's type and length for the constructor to compare with its own walk, and fills
  // the reader's format from STREAMINFO through the format pointer.
  static void OnMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block,
                         void* self) {
    auto& d = *static_cast<Decoder*>(self);
    d.seen.push_back({uint8_t(block->type), block->length});
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
      const auto& si = block->data.stream_info;
      *d.format = {si.channels, si.bits_per_sample, si.sample_rate, si.total_samples};
    }
  }
  static void OnError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                      void* self) {
    auto& d = *static_cast<Decoder*>(self);
    // One damaged spot can set off a run of reports; the first is nearest to the cause, and
    // lostSync has to describe that same one.
    if (d.error.empty()) {
      d.error = DecoderErrorText(status);
      d.lostSync = status == FLAC__STREAM_DECODER_ERROR_STATUS_LOST_SYNC;
    }
  }

  ByteFile& file;
  FLAC__StreamDecoder* decoder = nullptr;
  // Points at the reader's format_, which OnMetadata fills and OnWrite checks frames against; set
  // before libFLAC starts.
  FlacFormat* format = nullptr;
  // Both count from the start of the file, leading tag included. The constructor lowers size when
  // an ID3v1 tag follows the stream.
  int64_t position = 0, size = 0;
  bool hitEnd = false;           // libFLAC asked for bytes past the end
  std::vector<int32_t> pending;  // the last decoded block, interleaved
  size_t pendingAt = 0;
  std::string error;      // the first error libFLAC reported
  bool lostSync = false;  // that error was bytes that are no frame
  uint64_t framesDecoded = 0;
  std::exception_ptr caught;
  struct Seen {
    uint8_t type;
    uint32_t length;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
};

FlacReader::FlacReader(ByteFile& file) : file_(file), decoder_(std::make_unique<Decoder>(file)) {
  Decoder& d = *decoder_;
  d.format = &format_;
  d.size = file.Size();
  const std::string& path = file.Path();

  // libFLAC hands over parsed blocks; the target wants the bytes as they
  // are, so walk the block headers here and let libFLAC check the rest.
  uint8_t head[10] = {};
  const int64_t got = file.ReadAt(0, head, sizeof head);
  int64_t at = 0;
  if (got == 10 && memcmp(head, "ID3", 3) == 0) {
    // ID3v2 stores its size in four bytes of 7 bits each, without the 10-byte header: 00 00 02 01
    // is 2 * 128 + 1 = 257, so the stream starts at 267. Flag 0x10 announces a footer of 10 more
    // bytes.
    const int64_t tagSize = int64_t(head[6] & 0x7F) << 21 | int64_t(head[7] & 0x7F) << 14 |
                            int64_t(head[8] & 0x7F) << 7 | int64_t(head[9] & 0x7F);
    at = 10 + tagSize + ((head[5] & 0x10) ? 10 : 0);
  }
  uint8_t magic[4] = {};
  if (file.ReadAt(at, magic, 4) != 4 || memcmp(magic, "fLaC", 4) != 0)
    throw EBadFile(path, "not a FLAC file");
  // Sized only after the magic was found behind the tag, so a false tag size cannot ask for more
  // memory than the file has bytes.
  metadata_.leadingTag.resize(size_t(at));
  if (at && file.ReadAt(0, metadata_.leadingTag.data(), at) != at)
    throw EBadFile(path, "the file ends early (inside its ID3 tag)");
  at += 4;
  std::vector<Decoder::Seen> walked;
  for (bool last = false; !last;) {
    uint8_t h[4];
    if (file.ReadAt(at, h, 4) != 4)
      throw EBadFile(path, "the file ends early (inside its metadata)");
    last = h[0] & 0x80;
    const uint8_t type = h[0] & 0x7F;
    const uint32_t length = Be24(h + 1);
    // STREAMINFO has to be the first block and the only one of its type; 127 is the type the
    // format forbids, as it could be mistaken for a frame's sync code.
    if (walked.empty() && type != kStreamInfo)
      throw EBadFile(path, "not a FLAC file (no STREAMINFO)");
    if ((!walked.empty() && type == kStreamInfo) || type == 127)
      throw EBadFile(path, "a metadata block is damaged");
    // Comes before the body is allocated, so a damaged length of up to 16 MB is refused when the
    // file does not hold it.
    if (at + 4 + length > d.size) throw EBadFile(path, "the file ends early (inside its metadata)");
    walked.push_back({type, length});
    // Several padding blocks are merged into one length, added in 64 bits and capped at what one
    // header can state. A block of length 0 still sets hadPadding, so the target then does not get
    // the default padding.
    if (type == kPadding) {
      metadata_.hadPadding = true;
      metadata_.paddingLength =
          std::min<uint64_t>(kMaxBlockLength, uint64_t(metadata_.paddingLength) + length);
    } else if (type != kStreamInfo && type != kSeekTable) {
      FlacBlock block{type, std::vector<uint8_t>(length)};
      if (length && file.ReadAt(at + 4, block.body.data(), length) != length)
        throw EBadFile(path, "the file ends early (inside its metadata)");
      metadata_.blocks.push_back(std::move(block));
    }
    at += 4 + length;
  }
  // An ID3v1 tag after the last frame would reach libFLAC as a frame that
  // lost its sync: the stream ends before it.
  constexpr int64_t kId3v1Bytes = 128;
  uint8_t tag[3] = {};
  // At least 128 bytes must lie behind the metadata, or the letters TAG could be found inside a
  // metadata block.
  if (d.size - at >= kId3v1Bytes && file.ReadAt(d.size - kId3v1Bytes, tag, 3) == 3 &&
      memcmp(tag, "TAG", 3) == 0) {
    metadata_.trailingTag.resize(size_t(kId3v1Bytes));
    if (file.ReadAt(d.size - kId3v1Bytes, metadata_.trailingTag.data(), kId3v1Bytes) != kId3v1Bytes)
      throw EBadFile(path, "the file ends early (inside its ID3 tag)");
    // OnRead, OnLength and OnEof all go by size, so for libFLAC the stream now ends where the tag
    // begins. This has to happen before decoding starts.
    d.size -= kId3v1Bytes;
  }

  d.decoder = FLAC__stream_decoder_new();
  if (!d.decoder) throw std::bad_alloc();
  // These settings take effect only before the init call. By default libFLAC reports STREAMINFO
  // alone; without responding to all blocks, seen could not match walked.
  FLAC__stream_decoder_set_md5_checking(d.decoder, true);
  FLAC__stream_decoder_set_metadata_respond_all(d.decoder);
  if (FLAC__stream_decoder_init_stream(d.decoder, Decoder::OnRead, Decoder::OnSeek, Decoder::OnTell,
                                       Decoder::OnLength, Decoder::OnEof, Decoder::OnWrite,
                                       Decoder::OnMetadata, Decoder::OnError,
                                       &d) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    throw std::bad_alloc();
  const bool ok = FLAC__stream_decoder_process_until_end_of_metadata(d.decoder);
  d.Check();
  // Both walks must have met the same types and lengths in the same order; otherwise the kept
  // bytes would not be the blocks libFLAC understood.
  if (!ok || d.seen != walked) throw EBadFile(path, "a metadata block is damaged");
  // Read divides by the channel count, so zero must not get past here.
  if (format_.channels == 0 || format_.sampleRate == 0)
    throw EBadFile(path, "STREAMINFO gives no channels or no sample rate");
}

// Defined here because the unique_ptr needs the complete Decoder to delete it, and the header only
// declares it.
FlacReader::~FlacReader() = default;

// One step of libFLAC, which need not yield samples; Read calls it again until there are some or
// the stream has ended. Check comes before the state is looked at, so a precise error wins over
// the general one below.
void FlacReader::DecodeNextBlock() {
  Decoder& d = *decoder_;
  const bool ok = FLAC__stream_decoder_process_single(d.decoder);
  d.Check();
  const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(d.decoder);
  if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
    // If the step that met the end also left samples, Read hands those out first and the next call
    // comes back here, so the frame count in Finish is complete.
    if (d.pendingAt == d.pending.size()) Finish();
    return;
  }
  if (!ok)
    throw EBadFile(file_.Path(),
                   std::string("cannot decode: ") + FLAC__StreamDecoderStateString[state]);
}

void FlacReader::Finish() {
  Decoder& d = *decoder_;
  // Set before anything can throw: after a failure here a further Read returns 0 and does not
  // touch a decoder that may already be finished.
  ended_ = true;
  // A missing tail would also spoil the MD5, so the count is compared first to give the clearer
  // reason. With totalFrames 0 there is nothing to compare.
  if (format_.totalFrames && framesRead_ < format_.totalFrames)
    throw EBadFile(file_.Path(), "the file ends early: " + std::to_string(framesRead_) + " of " +
                                     std::to_string(format_.totalFrames) + " frames");
  // With MD5 checking on, finish returns false when the sum of the decoded samples differs from
  // the one in STREAMINFO.
  if (!FLAC__stream_decoder_finish(d.decoder))
    throw EBadFile(file_.Path(), "the samples fail the MD5 check: the file is damaged");
}

// Copies from the pending block and decodes another when it is empty. With stereo blocks of 4096,
// a request for 5000 frames takes 4096, then 904 of the next, leaving pendingAt at 1808. A request
// filled exactly by the last frame returns before the end is noticed, so a caller must read on
// until it gets fewer than it asked for to have the count and MD5 checked.
int64_t FlacReader::Read(int32_t* samples, int64_t frames) {
  Decoder& d = *decoder_;
  const size_t channels = format_.channels;
  int64_t done = 0;
  while (done < frames) {
    if (d.pendingAt < d.pending.size()) {
      const size_t n =
          std::min<size_t>(size_t(frames - done), (d.pending.size() - d.pendingAt) / channels);
      std::copy_n(d.pending.data() + d.pendingAt, n * channels, samples + size_t(done) * channels);
      d.pendingAt += n * channels;
      done += int64_t(n);
      framesRead_ += n;
      if (format_.totalFrames && framesRead_ > format_.totalFrames)
        throw EBadFile(file_.Path(), "the stream holds more frames than its STREAMINFO says");
    } else if (ended_) {
      break;
    } else {
      DecodeNextBlock();
    }
  }
  return done;
}

// ---------------------------------------------------------------- writer

struct FlacWriter::Encoder {
  explicit Encoder(ByteFile& f) : file(f) {}
  ~Encoder() {
    // Deleting finishes the stream; an error there has nobody to go to.
    if (encoder) FLAC__stream_encoder_delete(encoder);
    // Only after the encoder is gone: its finish still fills and writes the seek table.
    if (seekTable) FLAC__metadata_object_delete(seekTable);
    for (FLAC__StreamMetadata* m : placeholders) FLAC__metadata_object_delete(m);
  }

  // Writes the buffer at its place in the stream, seeking only when the file stands elsewhere.
  // Stream offsets become file offsets by adding base: with a 267-byte tag, offset 8 is byte 275.
  void Flush() {
    if (buffer.empty()) return;
    if (filePosition != bufferStart) file.Seek(base + bufferStart);
    file.Write(buffer.data(), int64_t(buffer.size()));
    bufferStart += int64_t(buffer.size());
    filePosition = bufferStart;
    buffer.clear();
  }
  void Put(const FLAC__byte* bytes, size_t count) {
    // libFLAC has moved since the last bytes, as when it returns to STREAMINFO. What is buffered
    // belongs to the old place and goes out first; then a new run starts at position.
    if (position != bufferStart + int64_t(buffer.size())) {
      Flush();
      bufferStart = position;
    }
    buffer.insert(buffer.end(), bytes, bytes + count);
    position += int64_t(count);
    // The maximum, because rewriting the header moves position back while the stream keeps its
    // length; the trailing tag is placed by this value.
    end = std::max(end, position);
    // While inHeader is set the buffer grows without limit, so the whole header, large pictures
    // included, stays in memory for the constructor to patch.
    if (!inHeader && buffer.size() >= kFlushAt) Flush();
  }
  void Check() {
    if (caught) std::rethrow_exception(std::exchange(caught, nullptr));
  }

  static FLAC__StreamEncoderWriteStatus OnWrite(const FLAC__StreamEncoder*,
                                                const FLAC__byte bytes[], size_t count, uint32_t,
                                                uint32_t, void* self) {
    auto& e = *static_cast<Encoder*>(self);
    try {
      e.Put(bytes, count);
      return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    } catch (...) {
      // Kept for Check, as an exception must not pass through libFLAC; the fatal status makes the
      // running encoder call fail.
      e.caught = std::current_exception();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
  }
  static FLAC__StreamEncoderSeekStatus OnSeek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                              void* self) {
    // No I/O yet: the next Put sees the jump and Flush does the real seek.
    static_cast<Encoder*>(self)->position = int64_t(offset);
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
  }
  static FLAC__StreamEncoderTellStatus OnTell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                              void* self) {
    *offset = FLAC__uint64(static_cast<Encoder*>(self)->position);
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
  }

  static constexpr size_t kFlushAt = 1 << 20;
  ByteFile& file;
  FLAC__StreamEncoder* encoder = nullptr;
  FLAC__StreamMetadata* seekTable = nullptr;
  std::vector<FLAC__StreamMetadata*> placeholders;
  std::vector<uint8_t> buffer;  // bytes from bufferStart on, not yet written
  // All three count from the stream's start. position is where libFLAC believes it is,
  // filePosition where the file really stands, and they differ by whatever is buffered or sought.
  int64_t bufferStart = 0, position = 0, filePosition = 0;
  int64_t base = 0;                  // where the stream starts in the file: after the leading tag
  int64_t end = 0;                   // of the stream, from its start
  std::vector<uint8_t> trailingTag;  // goes after the stream's end
  uint64_t framesGiven = 0;
  bool inHeader = true;
  std::exception_ptr caught;
};

namespace {

// The bytes that follow STREAMINFO and the seek table: the kept blocks and
// the padding, the last block.
std::vector<uint8_t> KeptBlocks(const FlacMetadata& metadata, uint32_t padding) {
  // The result is exactly the region the constructor reserved: 4 bytes plus body for each block,
  // then 4 plus the padding, which resize fills with zeros. Only the padding carries the
  // last-block flag, so it is written even when its length is 0.
  std::vector<uint8_t> out;
  for (const FlacBlock& b : metadata.blocks) {
    PutHeader(out, b.type, false, uint32_t(b.body.size()));
    out.insert(out.end(), b.body.begin(), b.body.end());
  }
  PutHeader(out, kPadding, true, padding);
  out.resize(out.size() + padding);
  return out;
}

}  // namespace

FlacWriter::FlacWriter(ByteFile& target, const FlacFormat& format, const FlacMetadata& metadata,
                       int level)
    : file_(target), format_(format), encoder_(std::make_unique<Encoder>(target)) {
  Encoder& e = *encoder_;
  // Checked before the target is touched. A longer body would not fit its 24-bit length, and a
  // second STREAMINFO, seek table or padding would clash with those made here.
  for (const FlacBlock& b : metadata.blocks)
    if (b.body.size() > kMaxBlockLength || b.type == kStreamInfo || b.type == kSeekTable ||
        b.type == kPadding || b.type >= 127)
      throw std::invalid_argument("FlacWriter: a block the target cannot keep");
  // The encoder's offsets, its seek back to STREAMINFO included, count from
  // the stream's start.
  if (!metadata.leadingTag.empty()) {
    // Goes straight to the file, past the buffer. The file then stands at base, which agrees with
    // filePosition 0, so the first flush needs no seek.
    target.Write(metadata.leadingTag.data(), int64_t(metadata.leadingTag.size()));
    e.base = int64_t(metadata.leadingTag.size());
  }
  e.trailingTag = metadata.trailingTag;

  // libFLAC writes its own Vorbis comment, with its vendor string, when it
  // is given none, and rewrites the vendor of one it is given. So it gets a
  // placeholder comment and padding of just the size of the kept blocks
  // and the padding, and those bytes are put in before they reach the file.
  const uint32_t placeholderLength = 8 + uint32_t(strlen(FLAC__VENDOR_STRING));
  int64_t kept = 0;
  for (const FlacBlock& b : metadata.blocks) kept += 4 + int64_t(b.body.size());
  int64_t padding = metadata.hadPadding ? metadata.paddingLength : kDefaultPadding;
  // The region must hold the placeholder comment and at least one padding header. With a 40-byte
  // placeholder, no kept blocks and no padding, this gives 44: a region of 48, of which the
  // comment takes 44 and an empty padding block 4.
  padding = std::max<int64_t>(padding, 4 + placeholderLength - kept);
  padding = std::min<int64_t>(padding, kMaxBlockLength);
  const int64_t region = kept + 4 + padding;

  e.encoder = FLAC__stream_encoder_new();
  if (!e.encoder) throw std::bad_alloc();
  FLAC__StreamEncoder* enc = e.encoder;
  FLAC__stream_encoder_set_verify(enc, false);
  // The subset where the format allows it, as the flac tool keeps to.
  FLAC__stream_encoder_set_streamable_subset(
      enc, format.bitsPerSample <= 24 && FLAC__format_sample_rate_is_subset(format.sampleRate));
  FLAC__stream_encoder_set_channels(enc, format.channels);
  FLAC__stream_encoder_set_bits_per_sample(enc, format.bitsPerSample);
  FLAC__stream_encoder_set_sample_rate(enc, format.sampleRate);
  FLAC__stream_encoder_set_compression_level(enc, uint32_t(level));
  FLAC__stream_encoder_set_total_samples_estimate(enc, format.totalFrames);

  std::vector<FLAC__StreamMetadata*> list;
  // The points are spread over the announced length, so a stream of unknown length gets no table.
  if (format.totalFrames) {
    // A point every 10 s, as the flac tool makes by default.
    e.seekTable = FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE);
    // At 44100 Hz the points lie 441000 frames apart: 1000000 frames get them at 0, 441000 and
    // 882000. The table goes first in the list, so that the comment and the padding form one
    // unbroken stretch up to the header's end.
    if (!e.seekTable ||
        !FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
            e.seekTable, 10 * format.sampleRate, format.totalFrames) ||
        !FLAC__metadata_object_seektable_template_sort(e.seekTable, true))
      throw std::bad_alloc();
    list.push_back(e.seekTable);
  }
  FLAC__StreamMetadata* comment = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
  if (!comment) throw std::bad_alloc();
  // Owned by the Encoder from here on, which frees it also when a later step of this constructor
  // throws.
  e.placeholders.push_back(comment);
  list.push_back(comment);
  for (int64_t left = region - (4 + placeholderLength); left > 0;) {
    int64_t length = std::min<int64_t>(left - 4, kMaxBlockLength);
    // A remainder of 1 to 3 bytes could not hold another header, so this block gives up 4 bytes.
    // With left at 16777221 the first block would leave 2; shortened to 16777211 it leaves 6, a
    // header and 2 bytes.
    if (left - 4 - length > 0 && left - 4 - length < 4) length -= 4;
    FLAC__StreamMetadata* pad = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
    if (!pad) throw std::bad_alloc();
    pad->length = uint32_t(length);
    e.placeholders.push_back(pad);
    list.push_back(pad);
    left -= 4 + length;
  }
  FLAC__stream_encoder_set_metadata(enc, list.data(), uint32_t(list.size()));

  // Writes the magic and all metadata through OnWrite at once; inHeader keeps them in the buffer.
  // No metadata callback is needed, as libFLAC can seek back and update the header itself.
  const FLAC__StreamEncoderInitStatus init = FLAC__stream_encoder_init_stream(
      enc, Encoder::OnWrite, Encoder::OnSeek, Encoder::OnTell, nullptr, &e);
  e.Check();
  if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    throw EBadFile(target.Path(), std::string("cannot encode this format: ") +
                                      FLAC__StreamEncoderInitStatusString[init]);

  // The header is still all in the buffer: find the placeholder comment,
  // which the padding follows to the end, and put the kept blocks there.
  std::vector<uint8_t>& header = e.buffer;
  // Starts behind the 4-byte magic, so 0 is free to mean that no comment was found.
  size_t at = 4, commentAt = 0;
  while (at + 4 <= header.size()) {
    if ((header[at] & 0x7F) == kVorbisComment && !commentAt) commentAt = at;
    at += 4 + Be24(&header[at + 1]);
  }
  // The swap below overwrites in place, so it is right only if nothing has been flushed, the
  // blocks end exactly at the buffer's end and the stretch from the comment on has the reserved
  // size. A libFLAC that arranges its header differently is stopped here.
  if (e.bufferStart != 0 || at != header.size() || !commentAt ||
      int64_t(header.size() - commentAt) != region)
    throw std::logic_error("FlacWriter: libFLAC laid out the metadata otherwise");
  const std::vector<uint8_t> blocks = KeptBlocks(metadata, uint32_t(padding));
  std::copy(blocks.begin(), blocks.end(), header.begin() + ptrdiff_t(commentAt));
  // From now on Put may flush, starting with the patched header.
  e.inHeader = false;
}

// Does not flush the buffer, so a complete file needs Finish before this.
FlacWriter::~FlacWriter() = default;

void FlacWriter::Write(const int32_t* samples, int64_t frames) {
  Encoder& e = *encoder_;
  while (frames > 0) {
    // libFLAC takes a 32-bit count, so long input goes in pieces: 150000 frames become 65536,
    // 65536 and 18928. framesGiven grows only after a piece was accepted.
    const uint32_t n = uint32_t(std::min<int64_t>(frames, 1 << 16));
    const bool ok = FLAC__stream_encoder_process_interleaved(e.encoder, samples, n);
    e.Check();
    if (!ok)
      throw std::runtime_error(std::string("FlacWriter: ") +
                               FLAC__stream_encoder_get_resolved_state_string(e.encoder));
    samples += size_t(n) * format_.channels;
    frames -= n;
    e.framesGiven += n;
  }
}

void FlacWriter::Finish() {
  Encoder& e = *encoder_;
  // A stream that ends before its announced length (a stopped run) would
  // keep seek points past its end that lead nowhere; they become
  // placeholders, which readers skip.
  if (e.seekTable)
    for (uint32_t i = 0; i < e.seekTable->data.seek_table.num_points; ++i) {
      // Must come before the encoder's finish, which writes the table. With 30 s announced at
      // 44100 Hz and 500000 frames given, the points at 0 and 441000 stay and the one at 882000 is
      // blanked. The placeholder is the largest sample number, so the table stays sorted.
      FLAC__StreamMetadata_SeekPoint& p = e.seekTable->data.seek_table.points[i];
      if (p.sample_number != FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER &&
          p.sample_number >= e.framesGiven)
        p.sample_number = FLAC__STREAM_METADATA_SEEKPOINT_PLACEHOLDER;
    }
  // Encodes the last, possibly short block, then seeks back through OnSeek to rewrite STREAMINFO
  // and the seek table.
  const bool ok = FLAC__stream_encoder_finish(e.encoder);
  e.Check();
  if (!ok)
    throw std::runtime_error(std::string("FlacWriter: ") +
                             FLAC__stream_encoder_get_resolved_state_string(e.encoder));
  // Those last rewrites are still in the buffer and below kFlushAt, so without this the header
  // would keep its provisional values.
  e.Flush();
  if (!e.trailingTag.empty()) {
    // The encoder ends by seeking back to rewrite STREAMINFO.
    file_.Seek(e.base + e.end);
    // Bypasses the buffer, which leaves filePosition behind; this works because nothing goes
    // through Put after it.
    file_.Write(e.trailingTag.data(), int64_t(e.trailingTag.size()));
  }
}

}  // namespace sonarel
