// One source WAV file into its repaired target: where its samples lie
// (WavHeader), whether its target may be written (TargetPath), the header
// copy and the block loop (BlockLoop). The window and sonarel-batch both
// call ProcessWavFile; what differs between them comes in through WavHooks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BlockLoop.h"
#include "RepairSettings.h"
#include "TargetPath.h"
#include "WavHeader.h"
#include "WavHooks.h"

namespace sonarel {

inline constexpr const char* kTargetIsSourceMessage = "The target file is the source file itself!";
inline constexpr const char* kTargetIsRunSourceMessage = "The target file is a source of this run!";
inline constexpr const char* kTargetOfEarlierMessage =
    "The target file is the target of an earlier file of this run!";
inline constexpr const char* kNotWavOrFlacMessage = "not a WAV or FLAC file";
// Followed by " (" + DescribeFormat + ")".
inline constexpr const char* kSamplesNotTakenMessage = "Sonarel does not take these samples";

// A float file with a NaN or an infinity is damaged; frames count from 1.
std::string NonFiniteMessage(int64_t frame);

// The formats a run with only Declick, or with no filter, takes beside
// 16-bit stereo.
constexpr int kMostChannels = 8;
constexpr uint32_t kLowestRate = 8000, kHighestRate = 384000;

// The most the header copy moves through CurrentBlock at once.
constexpr int64_t HeaderPieceBytes = int64_t(BufferSlots) * 2;

// A 16-bit stereo file goes through the block loop; with the level and
// smart filters off, any other format SampleCodec takes goes through the
// frame loop (FrameLoop). A target whose samples may have changed gets its
// "MD5 " chunk recomputed.
// runSources is every source of the run (processed or not): a target that
// is one of them is never written, so no source is lost before it is read.
// The target is written as settings.target says: in place, or whole (a
// stopped or failed file then leaves nothing under its name). A target
// name taken by a named pipe, a device, a directory or a socket is a
// rejection. Raises EInOutError when a file operation fails, or when the
// source became shorter while it was read (the target is then removed in
// either way of writing); both files are closed by then, and a target in
// place keeps what was written.
// The run's state carries into the next file.
WavOutcome ProcessWavFile(RunState& run, const std::string& sourcePath,
                          const std::string& targetPath, const RepairSettings& settings,
                          WavHooks& hooks, const FileSet& runSources = FileSet(),
                          BlockLoop loop = BlockLoop::InRing);

}  // namespace sonarel
