// Untyped byte files over POSIX, with the checks the WAV routine relies on:
// every failed call raises EInOutError with the user-facing message for
// the system error. Offsets and sizes are 64-bit.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace sonarel {

class EInOutError : public std::runtime_error {
 public:
  EInOutError(int errorCode, const std::string& message, std::string path)
      : std::runtime_error(message), ErrorCode(errorCode), Path(std::move(path)) {}
  int ErrorCode;     // the errno value
  std::string Path;  // the file the failed call was about
};

// "File not found", "Invalid filename", "Too many open files",
// "File access denied", "Disk full", or for any other error "I/O error
// <errno> (<the system's text>)", such as "I/O error 21 (Is a directory)".
std::string IoErrorMessage(int errorCode, const std::string& path);
[[noreturn]] void RaiseIoError(int errorCode, const std::string& path);

class ByteFile {
 public:
  ByteFile() = default;
  ~ByteFile();  // closes without raising
  ByteFile(const ByteFile&) = delete;
  ByteFile& operator=(const ByteFile&) = delete;

  // An existing file, for reading and writing.
  void OpenExisting(const std::string& path);
  // An existing file, for reading only: read-only media and files work too.
  void OpenForReading(const std::string& path);
  // Creates the file with this mode (less the umask), or empties it if it
  // exists and keeps its mode, for reading and writing.
  void CreateOrReplace(const std::string& path, unsigned mode = 0666);
  // Takes over an open descriptor; its errors name path.
  void Adopt(int fd, const std::string& path);

  void Seek(int64_t position);
  // Reads up to count bytes; fewer only at the end of the file.
  int64_t Read(void* buffer, int64_t count);
  // Reads up to count bytes at the given offset, leaving the position as it is.
  int64_t ReadAt(int64_t position, void* buffer, int64_t count);
  // Writes all count bytes; anything less is an error ("Disk full").
  void Write(const void* buffer, int64_t count);
  int64_t Size();
  // Flushes the file's data and size to the disk.
  void Sync();
  void Close();
  // Closes, ignoring errors: for unwinding after an error.
  void CloseQuietly() noexcept;

  bool IsOpen() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  const std::string& Path() const { return path_; }

 private:
  void Open(const std::string& path, int flags, unsigned mode = 0666);
  int fd_ = -1;
  std::string path_;
};

}  // namespace sonarel
