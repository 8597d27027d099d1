/*
 * Names a target after its source, picks its mode and tells whether two paths lead to one file.
 * Identity is the device and inode where stat succeeds, which sees through links, and otherwise
 * the path with its directory resolved. FileSet keeps both kinds of key, so that a path claimed
 * before its file existed is still recognised afterwards.
 */
#include "TargetPath.h"

#include <filesystem>
#include <sys/stat.h>

namespace sonarel {

std::string TargetPathFor(const std::string& sourcePath, const std::string& directory) {
  const auto slash = sourcePath.rfind('/');
  const auto dot = sourcePath.rfind('.');
  // A dot in a directory's name starts no extension: /a.b/take has none.
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string ext = hasExt ? sourcePath.substr(dot) : std::string();
  const std::string stem = sourcePath.substr(0, sourcePath.size() - ext.size());
  const std::string name = stem.substr(slash == std::string::npos ? 0 : slash + 1) + "I" + ext;
  std::string dir = directory;
  // The directory "/" becomes empty here and gets its slash back below.
  if (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

bool IsOpenFile(const ByteFile& file, const std::string& path) {
  struct stat s {
  }, t{};
  return ::fstat(file.Descriptor(), &s) == 0 && ::stat(path.c_str(), &t) == 0 &&
         s.st_dev == t.st_dev && s.st_ino == t.st_ino;
}

unsigned TargetMode(const ByteFile& source) {
  struct stat st {};
  const unsigned sourceMode = ::fstat(source.Descriptor(), &st) == 0 ? unsigned(st.st_mode) : 0644u;
  // A source of 0755 gives 0644, and a read-only 0444 also gives 0644.
  return (sourceMode & 0666u) | 0600u;
}

namespace {

void SplitPath(const std::string& path, std::string& dir, std::string& name) {
  const auto slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ResolvedDirectory(const std::string& dir) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(dir, error);
  // Falls back to a purely textual clean-up, which leaves links unresolved.
  if (error) resolved = std::filesystem::absolute(dir, error).lexically_normal();
  return resolved.string();
}

// The path with its directory part made absolute and free of links, "."
// and "..": what names a file that does not exist (yet).
std::string ResolvedPath(const std::string& path) {
  std::string dir, name;
  SplitPath(path, dir, name);
  return (std::filesystem::path(ResolvedDirectory(dir)) / name).string();
}

// Empty when stat fails; callers must not use that as a key, or all missing files would count as
// one.
std::string InodeKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

std::string FileSet::Resolved(const std::string& path) {
  std::string dir, name;
  SplitPath(path, dir, name);
  auto known = resolvedDirs_.find(dir);
  if (known == resolvedDirs_.end())
    known = resolvedDirs_.emplace(dir, ResolvedDirectory(dir)).first;
  return (std::filesystem::path(known->second) / name).string();
}

void FileSet::Add(const std::string& path) { Claim(path); }

// Resolves without the directory cache, since filling it would change state shared by concurrent
// callers.
bool FileSet::Holds(const std::string& path) const {
  const std::string inode = InodeKey(path);
  return (!inode.empty() && inodes_.count(inode)) || paths_.count(ResolvedPath(path));
}

bool FileSet::Claim(const std::string& path) {
  const std::string inode = InodeKey(path);
  bool fresh = inode.empty() || inodes_.insert(inode).second;
  // The insertion stands before the && so that the path is recorded even when the inode was
  // already known.
  fresh = paths_.insert(Resolved(path)).second && fresh;
  return fresh;
}

bool IsSameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return ResolvedPath(a) == ResolvedPath(b);
}

}  // namespace sonarel
