/*
 * Turns a run's operands and name lists into one ordered list of sources, each paired with the
 * directory its target goes to, and makes those directories on request. CollectSources keeps plain
 * operands as they are and, with recursive, hands directories to one Walker, which goes depth
 * first and appends to the SourceList they share. What cannot be taken becomes a problem stamped
 * with the number of entries before it, so a caller can merge the two lists in order. The walk
 * opens directories but no source.
 */
#include "SourceList.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "ByteFile.h"

namespace sonarel {

namespace {

constexpr const char* kStandardInput = "standard input";

std::string SystemWords(int errorCode) { return std::generic_category().message(errorCode); }

// An empty directory gives the bare name, so at the top of a walk "" and "a" make "a", not "/a". A
// directory that ends in a slash gets no second one: "/" and "x" make "/x".
std::string Join(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return directory.back() == '/' ? directory + name : directory + "/" + name;
}

std::string ReadAll(int fd, const std::string& shownPath) {
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, size_t(n));
    } else if (n == 0) {
      return bytes;
    } else if (errno != EINTR) {
      RaiseIoError(errno, shownPath);
    }
  }
}

// Compares device and inode, so another spelling of the path still matches. While known is false,
// as when the output directory does not exist, nothing matches.
struct DirectoryId {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
  bool Is(const struct stat& st) const {
    return known && st.st_dev == device && st.st_ino == inode;
  }
};

class Walker {
 public:
  Walker(const std::string& outputDir, SourceList& result)
      : outputDir_(outputDir), result_(result) {
    struct stat st {};
    if (::stat(outputDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      output_ = {st.st_dev, st.st_ino, true};
  }

  bool IsOutput(const struct stat& st) const { return output_.Is(st); }

  // directory's files and those below it; below is its path under the
  // operand, "" for the operand itself.
  void Walk(const std::string& directory, const std::string& below) {
    std::vector<std::string> names;
    // A directory that cannot be read is told in its parent's place.
    const size_t slash = below.rfind('/');
    // For below "a/b" a problem's target directory is the mirror of "a"; for "a", which has no
    // slash, it is outputDir itself. After a failure no name is visited, even if some were read.
    if (!ReadNames(directory, Mirror(slash == std::string::npos ? "" : below.substr(0, slash)),
                   names))
      return;
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    for (const std::string& name : names) Visit(Join(directory, name), name, below);
  }

 private:
  // The target directory of what lies at below under the operand.
  std::string Mirror(const std::string& below) const {
    return below.empty() ? outputDir_ : Join(outputDir_, below);
  }

  bool ReadNames(const std::string& directory, const std::string& mirror,
                 std::vector<std::string>& names) {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
      Problem(directory, mirror, errno);
      return false;
    }
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it is cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (!entry) break;
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (errno != 0) {
      Problem(directory, mirror, errno);
      return false;
    }
    return true;
  }

  void Visit(const std::string& path, const std::string& name, const std::string& below) {
    struct stat st {};
    // lstat sees a link as a link. Links to directories can then be left alone below, which also
    // keeps a cycle of links from trapping the walk.
    if (::lstat(path.c_str(), &st) != 0) return Problem(path, Mirror(below), errno);
    if (S_ISDIR(st.st_mode)) {
      if (!IsOutput(st)) Walk(path, Join(below, name));
      return;
    }
    const bool audio = HasAudioExtension(name);
    // For a link this fills st again from what it points to: the tests below judge that file,
    // while the link's own name decides the extension.
    if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) {
      // A dangling link: worth a word only when it looks like one of ours.
      if (audio && errno == ENOENT)
        return result_.problems.push_back(
            {path, "a link to a file that does not exist", Mirror(below), result_.entries.size()});
      if (audio) return Problem(path, Mirror(below), errno);
      ++result_.passedOver;
      return;
    }
    if (S_ISDIR(st.st_mode)) return;  // a link to a directory: not followed
    if (!audio) {
      ++result_.passedOver;
    } else if (!S_ISREG(st.st_mode)) {
      // Opening a fifo would wait for a writer; a device is no recording.
      result_.problems.push_back(
          {path, "not a regular file", Mirror(below), result_.entries.size()});
    } else {
      result_.entries.push_back({path, Mirror(below)});
    }
  }

  void Problem(const std::string& path, const std::string& mirror, int errorCode) {
    result_.problems.push_back({path, SystemWords(errorCode), mirror, result_.entries.size()});
  }

  const std::string& outputDir_;
  SourceList& result_;
  DirectoryId output_;
};

}  // namespace

std::vector<std::string> SplitNameList(const std::string& bytes, bool nulSeparated) {
  const char separator = nulSeparated ? '\0' : '\n';
  std::vector<std::string> names;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find(separator, start);
    if (end == std::string::npos) end = bytes.size();
    // For "a\n\nb" the spans are 0 to 1, 2 to 2 and 3 to 4: the middle one is empty and skipped,
    // leaving "a" and "b".
    if (end > start) names.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::vector<std::string> ReadNameList(const std::string& listPath, bool nulSeparated) {
  if (listPath == "-") return SplitNameList(ReadAll(STDIN_FILENO, kStandardInput), nulSeparated);
  ByteFile list;
  list.OpenForReading(listPath);
  return SplitNameList(ReadAll(list.Descriptor(), listPath), nulSeparated);
}

bool HasAudioExtension(const std::string& name) {
  // The extension as TargetPathFor takes it: after the name's last dot.
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  // Only A to Z are folded, whatever the locale: "take.1.WAV" gives "wav" and passes, while
  // "take." leaves an empty extension and fails.
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext == "wav" || ext == "wave" || ext == "bwf" || ext == "rf64" || ext == "flac";
}

SourceList CollectSources(const std::vector<std::string>& operands, const std::string& outputDir,
                          bool recursive) {
  SourceList result;
  Walker walker(outputDir, result);
  for (const std::string& operand : operands) {
    struct stat st {};
    const bool isDirectory = ::stat(operand.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!isDirectory || !recursive) {
      result.entries.push_back({operand, outputDir, isDirectory});
    } else if (walker.IsOutput(st)) {
      result.problems.push_back(
          {operand, "is the output directory: its files would be earlier targets, so none is taken",
           outputDir, result.entries.size()});
    } else {
      walker.Walk(operand, "");
    }
  }
  return result;
}

void MakeTargetDirectory(const std::string& outputDir, const std::string& targetDirectory) {
  if (targetDirectory == outputDir) return;
  // The prefix ends in a slash, so that "outer/a" is not taken to lie below "out".
  const std::string prefix = Join(outputDir, "");
  if (targetDirectory.compare(0, prefix.size(), prefix) != 0)
    throw std::invalid_argument(targetDirectory + " is not below " + outputDir);
  std::string parent = outputDir;
  size_t start = prefix.size();
  // One level is made per pass: for "out" and "out/a/b", start 4 makes "out/a", start 6 makes
  // "out/a/b", and start 8 ends the loop.
  while (start < targetDirectory.size()) {
    size_t end = targetDirectory.find('/', start);
    if (end == std::string::npos) end = targetDirectory.size();
    const std::string path = targetDirectory.substr(0, end);
    if (::mkdir(path.c_str(), 0777) != 0) {
      // Saved before stat can overwrite it. EEXIST is accepted when a directory, or a link to one,
      // has the name, even if it appeared a moment ago; ENOENT is told of parent, the part that is
      // missing.
      const int error = errno;
      struct stat st {};
      if (error == ENOENT) throw EInOutError(error, "Directory not found", parent);
      if (error != EEXIST) RaiseIoError(error, path);
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw EInOutError(ENOTDIR, "Not a directory: a file of that name is in the way", path);
    }
    parent = path;
    start = end + 1;
  }
}

}  // namespace sonarel
