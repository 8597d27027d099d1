/*
 * Finds the stored MD5 of a WAV file's samples and recomputes it. FindMd5Digest gives the offset
 * of the digest's bytes, and RewriteMd5Digest overwrites the 16 bytes at such an offset. The final
 * samples must be in the target before that, since it hashes what it reads back.
 */
#include "SampleMd5.h"

#include <algorithm>
#include <cstring>
#include <nettle/md5.h>
#include <vector>

#include "WavHeader.h"

namespace sonarel {

std::optional<int64_t> FindMd5Digest(ByteReader& source, int64_t dataStart, int64_t sampleEnd) {
  const int64_t fileSize = source.Size();
  if (!IsRiffWave(source)) return std::nullopt;
  const int64_t end = std::min(sampleEnd, fileSize);
  for (int64_t offset = 12; fileSize - offset >= 8;) {
    if (offset == dataStart - 8) {
      // An odd data length is followed by a pad byte: samples from 44 to 49 put the next chunk at
      // 50.
      offset = end + ((end - dataStart) & 1);
      continue;
    }
    const uint8_t* const chunk = source.View(offset, 8);
    if (!chunk) return std::nullopt;
    const uint32_t body = Le32u(chunk + 4);
    // A chunk of another size, or one cut off by the file's end, is passed over and the walk goes
    // on.
    if (std::memcmp(chunk, "MD5 ", 4) == 0 && body == MD5_DIGEST_SIZE &&
        fileSize - offset - 8 >= MD5_DIGEST_SIZE)
      return offset + 8;
    offset = NextChunk(offset, body);
  }
  return std::nullopt;
}

void RewriteMd5Digest(ByteFile& target, int64_t digestAt, int64_t dataStart, int64_t sampleEnd) {
  md5_ctx md5;
  md5_init(&md5);
  std::vector<uint8_t> piece(size_t(1) << 20);
  const int64_t end = std::min(sampleEnd, target.Size());
  for (int64_t at = dataStart; at < end;) {
    const int64_t got =
        target.ReadAt(at, piece.data(), std::min<int64_t>(int64_t(piece.size()), end - at));
    if (got <= 0) break;
    md5_update(&md5, size_t(got), piece.data());
    at += got;
  }
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&md5, MD5_DIGEST_SIZE, digest);
  target.Seek(digestAt);
  target.Write(digest, MD5_DIGEST_SIZE);
  target.Seek(target.Size());
}

}  // namespace sonarel
