// One FLAC source into its FLAC target. With no filter on the bytes are
// copied as they are. Declick alone decodes the frames, repairs them in
// 16-bit steps and encodes them again, for any depth, rate and channel
// count. The level and smart filters keep to 16-bit stereo: the samples go
// through the WAV block loop over a temporary file of 16-bit frames, so
// they come out as for the same audio in a WAV file, and the filters' state
// carries on through the run as for WAV.
#pragma once

#include <cstdint>
#include <string>

#include "BlockLoop.h"
#include "ByteFile.h"
#include "FlacFile.h"
#include "RepairSettings.h"
#include "RunState.h"
#include "TargetFile.h"
#include "WavHooks.h"

namespace sonarel {

// libFLAC's default level, which the flac tool uses too.
inline constexpr int kFlacLevel = 5;

// "fLaC" at the start, or after an ID3v2 tag.
bool IsFlacFile(ByteFile& source);

// "24-bit FLAC, 2 channels, 96000 Hz".
std::string DescribeFlacFormat(const FlacFormat& format);

// The source is open; the target may be written (ProcessWavFile checked
// it) and is created here, not committed. A damaged source is a rejection
// with libFLAC's reason, and leaves no target. A stop ends the target as a
// valid FLAC file of the frames repaired so far; a stopped copy is
// removed, since a cut FLAC file is a damaged one.
WavOutcome ProcessFlacFile(RunState& run, ByteFile& source, TargetFile& target,
                           const RepairSettings& settings, WavHooks& hooks,
                           BlockLoop loop = BlockLoop::InRing);

}  // namespace sonarel
