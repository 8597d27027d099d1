/*
 * Wraps one POSIX descriptor and turns failed calls into EInOutError, built from errno and the
 * path remembered at opening. Every way of opening first closes a file still held, and reads and
 * writes loop until the whole count has moved. A descriptor of -1 marks the closed state, which
 * makes a second close harmless.
 */
#include "ByteFile.h"

#include <cerrno>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sonarel {

static bool DirectoryPartExists(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return true;  // the current directory
  // For "a/b.wav" this is "a"; for "/b.wav" the part before the slash would be empty, so the root
  // is named outright.
  const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0;
}

std::string IoErrorMessage(int errorCode, const std::string& path) {
  switch (errorCode) {
    case ENOENT:
      // ENOENT covers a missing file and a missing directory alike, so the directory is looked up
      // to tell them apart.
      return DirectoryPartExists(path) ? "File not found" : "Invalid filename";
    case EMFILE:
    case ENFILE:
      return "Too many open files";
    case EACCES:
    case EPERM:
    case EROFS:
      return "File access denied";
    case ENOSPC:
      return "Disk full";
    default:
      // The number alone says nothing to the user; the system's words do.
      return "I/O error " + std::to_string(errorCode) + " (" +
             std::generic_category().message(errorCode) + ")";
  }
}

void RaiseIoError(int errorCode, const std::string& path) {
  throw EInOutError(errorCode, IoErrorMessage(errorCode, path), path);
}

ByteFile::~ByteFile() { CloseQuietly(); }

void ByteFile::Open(const std::string& path, int flags, unsigned mode) {
  if (IsOpen()) Close();
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode_t(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseIoError(errno, path);
  // Set only after success: a failed open leaves the object closed.
  fd_ = fd;
  path_ = path;
}

void ByteFile::OpenExisting(const std::string& path) { Open(path, O_RDWR); }

void ByteFile::OpenForReading(const std::string& path) { Open(path, O_RDONLY); }

void ByteFile::CreateOrReplace(const std::string& path, unsigned mode) {
  Open(path, O_RDWR | O_CREAT | O_TRUNC, mode);
}

void ByteFile::Adopt(int fd, const std::string& path) {
  // If this close raises, fd has not been taken over and still belongs to the caller.
  if (IsOpen()) Close();
  fd_ = fd;
  path_ = path;
}

void ByteFile::Seek(int64_t position) {
  if (::lseek(fd_, position, SEEK_SET) < 0) RaiseIoError(errno, path_);
}

// Reads until count bytes are in or the file ends; `from` gives the file
// offset of the next piece, or -1 to read at the file's position.
static int64_t ReadAll(int fd, const std::string& path, void* buffer, int64_t count, int64_t from) {
  auto* p = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const size_t want = static_cast<size_t>(count - done);
    // Either call may return less than asked: with count 10 and 4 bytes in, the next round wants
    // 6, at from + 4 for pread, which leaves the file position alone.
    const ssize_t r =
        from < 0 ? ::read(fd, p + done, want) : ::pread(fd, p + done, want, from + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      RaiseIoError(errno, path);
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

int64_t ByteFile::Read(void* buffer, int64_t count) {
  return ReadAll(fd_, path_, buffer, count, -1);
}

int64_t ByteFile::ReadAt(int64_t position, void* buffer, int64_t count) {
  return ReadAll(fd_, path_, buffer, count, position);
}

void ByteFile::Write(const void* buffer, int64_t count) {
  const auto* p = static_cast<const char*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t w = ::write(fd_, p + done, static_cast<size_t>(count - done));
    if (w < 0) {
      if (errno == EINTR) continue;
      RaiseIoError(errno, path_);
    }
    // A write that makes no progress has nowhere left to put the bytes.
    if (w == 0) RaiseIoError(ENOSPC, path_);
    done += w;
  }
}

int64_t ByteFile::Size() {
  // Asked anew on each call, so ProcessWavFile can notice a source that changed length while it
  // was read.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) RaiseIoError(errno, path_);
  return st.st_size;
}

void ByteFile::Sync() {
  if (::fsync(fd_) != 0) RaiseIoError(errno, path_);
}

void ByteFile::Close() {
  if (!IsOpen()) return;
  const int fd = fd_;
  // Cleared before the close, so that an error raised below can't lead the destructor to close the
  // same number again, which another file may hold by then.
  fd_ = -1;
  // Linux frees the descriptor even when close reports an error; never retry.
  if (::close(fd) != 0 && errno != EINTR) RaiseIoError(errno, path_);
}

void ByteFile::CloseQuietly() noexcept {
  if (!IsOpen()) return;
  ::close(fd_);
  fd_ = -1;
}

}  // namespace sonarel
