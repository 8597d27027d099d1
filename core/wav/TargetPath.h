// The target of a source: its path, whether it would replace a file that
// must survive the run, and the mode it is created with.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "ByteFile.h"

namespace sonarel {

// The source's file name with "I" before the extension, in the given directory.
std::string TargetPathFor(const std::string& sourcePath, const std::string& directory);

// One file on disk: the same device and inode when both exist, otherwise
// the same absolute path once the directory part is resolved.
bool IsSameFile(const std::string& a, const std::string& b);

// A set of files, each known by its device and inode when it exists and by
// its resolved path (as IsSameFile compares them): the sources of a run,
// the targets claimed so far. Holds is safe from several threads at once.
class FileSet {
 public:
  void Add(const std::string& path);
  bool Holds(const std::string& path) const;
  // Adds it; false when it was there already.
  bool Claim(const std::string& path);

 private:
  std::unordered_set<std::string> inodes_, paths_;
  std::unordered_map<std::string, std::string> resolvedDirs_;
  std::string Resolved(const std::string& path);
};

// Whether path names the open file (which exists).
bool IsOpenFile(const ByteFile& file, const std::string& path);

// A new target is as private as its source, and always the owner's to read
// and write; never executable: (source mode & 0666) | 0600, less the umask
// when the file is created.
unsigned TargetMode(const ByteFile& source);

}  // namespace sonarel
