// How a target comes into being under its name. In place, as the window
// writes it: created under its name at once, so a stop keeps what was
// written. Whole, as sonarel-batch writes it: written to a temporary file
// of its own in the target's directory and renamed over the name once
// complete, so a target appears whole or not at all and an earlier one
// stays intact until then.
#pragma once

#include <string>

#include "ByteFile.h"

namespace sonarel {

enum class TargetWrite { InPlace, Whole };

struct TargetOptions {
  TargetWrite write = TargetWrite::InPlace;
  // Flush the target (and then its directory) to disk before the rename.
  bool sync = false;
  // An unnamed temporary file (O_TMPFILE) where the file system has it, so
  // that even a killed run leaves nothing; otherwise, and always when this
  // is off, a hidden name unique to this run.
  bool unnamed = true;
  // Commit drops the file instead: a run that analyses and writes nothing.
  bool discard = false;
};

// What stands at a target's name that no target may replace: "a named pipe
// (FIFO)", "a device", "a directory", "a socket"; "" for nothing, a file or
// a link (a link is replaced itself, never what it points to).
std::string RefusedTargetKind(const std::string& path);

class TargetFile {
 public:
  TargetFile(std::string path, TargetOptions options);
  // Whatever is not committed: a whole target's temporary file goes, an
  // in-place one keeps what was written.
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  // Opens the file to write, with this mode (less the umask) when it is
  // new; a file it replaces gives its own mode. Errors name the target.
  ByteFile& Create(unsigned mode);
  bool Created() const { return file_.IsOpen() || committed_; }
  ByteFile& File() { return file_; }
  // The target is complete: it takes its name.
  void Commit();
  // The target must not be left: a whole one's temporary file goes, an
  // in-place one is removed.
  void Remove() noexcept;

  const std::string& Path() const { return path_; }

 private:
  void Drop() noexcept;
  std::string HiddenName() const;
  std::string path_;
  TargetOptions options_;
  ByteFile file_;
  std::string named_;  // the temporary file's name while it has one
  bool committed_ = false;
};

// A scratch file in the directory of targetPath, gone from the directory
// as soon as it is open; its errors name the target.
void OpenScratchBeside(ByteFile& file, const std::string& targetPath);

}  // namespace sonarel
