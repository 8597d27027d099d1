// One source WAV file into its repaired target: the format check, the walk
// to the data chunk, the header copy and the block loop. The window and
// sonarel-batch both call ProcessWavFile; what differs between them (how a
// filter pass is run, the pause, progress, how a rejection is shown) comes
// in through WavHooks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wav/RepairSettings.h"
#include "wav/WavFix.h"

namespace sonarel {

class ByteFile;

inline constexpr const char* kNotStereo16Message = "This program works only with 16 bit stereo samples!";
inline constexpr const char* kNoDataChunkMessage = "This file has no data chunk!";
inline constexpr const char* kTargetIsSourceMessage = "The target file is the source file itself!";
inline constexpr const char* kTargetIsRunSourceMessage = "The target file is a source of this run!";

constexpr int32_t HeaderBytes = 36;
// The most the header copy moves through CurrentBlock at once.
constexpr int64_t HeaderPieceBytes = int64_t(BlockSlots) * 2;

class WavHooks {
 public:
  virtual ~WavHooks() = default;
  // Run one pass of the filter over the first byteCount bytes of CurrentBlock.
  // Never asked for once StopRequested is set.
  virtual void ApplyFilter(TFilterKind kind, int32_t byteCount) = 0;
  // Between the smart and the level pass of every block.
  virtual void Pause() {}
  virtual void ProgressMax(int64_t /*bytes*/) {}
  virtual void ProgressPosition(int64_t /*bytes*/) {}
  // The file is not processed; the run goes on with the next one.
  virtual void Reject(const std::string& message) = 0;
};

enum class WavOutcome { Rejected, Finished, Stopped };

// How the samples move: in a large window over the file (what the program
// uses), or one block at a time (the plain form the window is checked
// against). Both give the same target and leave the same state behind.
enum class BlockLoop { InWindow, OneByOne };

bool IsStereo16(const uint8_t (&header)[HeaderBytes]);

// Where the sample data begins: 8 bytes past the header of the first chunk
// named "data" in any case, walking from 20 + formatSize. A walk that would
// not move forward or runs off the end finds nothing. When the plain walk
// finds nothing, one that skips the pad byte after odd-sized bodies is tried.
std::optional<int64_t> FindDataStart(ByteFile& source, int64_t fileSize, int32_t formatSize);

// The walk of standard RIFF (RIFF, RF64 or BW64 with WAVE): from offset 12,
// sizes unsigned, a pad byte after odd bodies. The first "fmt " chunk must
// say 2 channels of 16 bits; the first chunk after it named "data" in any
// case gives the data start.
std::optional<int64_t> FindStandardDataStart(ByteFile& source, int64_t fileSize);

// Where the samples end: the data chunk's declared size (unsigned) when it
// is not 0 and fits in the file; otherwise they run to the end of the file
// (stream writers, RF64, cut files). The bytes after them are copied as
// they are.
constexpr int64_t kToEndOfFile = INT64_MAX;
int64_t SampleEnd(ByteFile& source, int64_t fileSize, int64_t dataStart);

// The target for a source: its file name with "I" before the extension,
// in the given directory.
std::string TargetPathFor(const std::string& sourcePath, const std::string& directory);

// One file on disk: the same device and inode when both exist, otherwise
// the same absolute path once the directory part is resolved.
bool IsSameFile(const std::string& a, const std::string& b);

// runSources is every source of the run (processed or not): a target that
// is one of them is never written, so no source is lost before it is read.
// Raises EInOutError when a file operation fails; both files are closed
// by then and the target keeps what was written.
WavOutcome ProcessWavFile(const std::string& sourcePath, const std::string& targetPath,
                          const RepairSettings& settings, WavHooks& hooks,
                          const std::vector<std::string>& runSources = {},
                          BlockLoop loop = BlockLoop::InWindow);

}  // namespace sonarel
