#include "TargetFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace sonarel {

namespace {

std::string DirectoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// O_TMPFILE is missing from the file system (or from an old kernel, which
// reads it as O_DIRECTORY): a named temporary file serves instead.
bool NoUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

int OpenUnnamed(const std::string& dir, unsigned mode) {
  int fd;
  do {
    fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode_t(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

std::string RefusedTargetKind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  if (S_ISFIFO(st.st_mode)) return "a named pipe (FIFO)";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "";
}

TargetFile::TargetFile(std::string path, TargetOptions options)
    : path_(std::move(path)), options_(options) {}

TargetFile::~TargetFile() {
  if (options_.write == TargetWrite::Whole)
    Drop();
  else
    file_.CloseQuietly();
}

// Hidden, in the target's directory, and unique to this run even when
// several machines share the directory.
std::string TargetFile::HiddenName() const {
  char host[64] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::random_device random;
  char tag[32];
  std::snprintf(tag, sizeof tag, "%ld.%08x", long(::getpid()), unsigned(random()));
  // Room for the tag within the longest name a directory takes.
  const std::string name = NameOf(path_).substr(0, 160);
  return DirectoryOf(path_) + "/." + name + "." + std::string(host) + "." + tag + ".part";
}

ByteFile& TargetFile::Create(unsigned mode) {
  struct stat st {};
  const bool exists = ::lstat(path_.c_str(), &st) == 0;
  // A replaced file keeps its mode.
  const bool keepMode = exists && S_ISREG(st.st_mode);
  if (keepMode) mode = unsigned(st.st_mode) & 07777u;
  int fd = -1;
  if (options_.write == TargetWrite::InPlace) {
    // A link is replaced, never written through: the file it shares its
    // bytes with stays as it is.
    if (exists && (S_ISLNK(st.st_mode) || (keepMode && st.st_nlink > 1)) &&
        ::unlink(path_.c_str()) != 0)
      RaiseIoError(errno, path_);
    // O_NONBLOCK: a named pipe put here meanwhile fails at once, never waits.
    do {
      fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  mode_t(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) RaiseIoError(errno, path_);
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      RaiseIoError(EEXIST, path_);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  } else {
    if (options_.unnamed) {
      fd = OpenUnnamed(DirectoryOf(path_), mode);
      if (fd < 0 && !NoUnnamedFiles(errno)) RaiseIoError(errno, path_);
    }
    for (int attempt = 0; fd < 0; ++attempt) {
      const std::string name = HiddenName();
      fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
      if (fd >= 0) {
        named_ = name;
      } else if (errno != EEXIST && errno != EINTR) {
        RaiseIoError(errno, path_);
      } else if (attempt > 100) {
        RaiseIoError(EEXIST, path_);
      }
    }
  }
  file_.Adopt(fd, path_);
  // The umask applies to a new file only.
  if (keepMode && ::fchmod(fd, mode_t(mode)) != 0) RaiseIoError(errno, path_);
  return file_;
}

void TargetFile::Commit() {
  if (options_.discard) {
    Remove();
    committed_ = true;
    return;
  }
  if (options_.write == TargetWrite::InPlace) {
    file_.Close();
    committed_ = true;
    return;
  }
  try {
    if (options_.sync) file_.Sync();
    if (named_.empty()) {
      // An unnamed file takes a hidden name first: link() cannot replace.
      const std::string self = "/proc/self/fd/" + std::to_string(file_.Descriptor());
      for (int attempt = 0; named_.empty(); ++attempt) {
        const std::string name = HiddenName();
        int r = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
        if (r != 0 && errno == ENOENT)  // no /proc
          r = ::linkat(file_.Descriptor(), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
        if (r == 0)
          named_ = name;
        else if (errno != EEXIST || attempt > 100)
          RaiseIoError(errno, path_);
      }
    }
    file_.Close();
    if (::rename(named_.c_str(), path_.c_str()) != 0) RaiseIoError(errno, path_);
  } catch (...) {
    Drop();
    throw;
  }
  named_.clear();
  committed_ = true;
  if (options_.sync) {
    const int dir = ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) RaiseIoError(errno, path_);
    const int r = ::fsync(dir);
    const int error = errno;
    ::close(dir);
    if (r != 0) RaiseIoError(error, path_);
  }
}

void TargetFile::Drop() noexcept {
  file_.CloseQuietly();
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
}

void TargetFile::Remove() noexcept {
  if (options_.write == TargetWrite::Whole) {
    Drop();
    return;
  }
  const bool created = Created();
  file_.CloseQuietly();
  if (created) ::unlink(path_.c_str());
}

void OpenScratchBeside(ByteFile& file, const std::string& targetPath) {
  const std::string dir = DirectoryOf(targetPath);
  int fd = OpenUnnamed(dir, 0600);
  if (fd < 0) {
    if (!NoUnnamedFiles(errno)) RaiseIoError(errno, targetPath);
    std::string name = dir + "/.sonarel-XXXXXX";
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) RaiseIoError(errno, targetPath);
    ::unlink(name.c_str());
  }
  file.Adopt(fd, targetPath);
}

}  // namespace sonarel
