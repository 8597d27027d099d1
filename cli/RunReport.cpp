#include "RunReport.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sonarel {

const char* FilterName(TFilterKind kind) {
  switch (kind) {
    case fkLevel:
      return "level";
    case fkSmart:
      return "smart";
    case fkDeclick:
      return "declick";
    case fkDecrackle:
      return "decrackle";
  }
  return "";
}

nlohmann::json RepairJson(const RepairRecord& r) {
  nlohmann::json used = nlohmann::json::array();
  for (int c = 0; c < 32; ++c)
    if (r.channels & (1u << c)) used.push_back(c);
  return {{"filter", FilterName(r.filter)},
          {"first", r.firstFrame},
          {"frames", r.frames},
          {"channels", used},
          {"largest", r.largest}};
}

namespace {

// A file name need not be UTF-8 (an archive from a Latin-1 system), and
// JSON text must be: each byte that is not UTF-8 becomes U+FFFD.
std::string Dumped(const nlohmann::json& value, int indent = -1) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

RunReport::RunReport(const std::string& path, const nlohmann::json& settings) {
  struct stat st {
  }, out{};
  const bool exists = path != "-" && ::stat(path.c_str(), &st) == 0;
  if (path == "-" || (exists && ::fstat(STDOUT_FILENO, &out) == 0 && st.st_dev == out.st_dev &&
                      st.st_ino == out.st_ino)) {
    // /dev/stdout is standard output, whatever it is.
    toStdout_ = true;
  } else if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A terminal or a pipe (/dev/stderr, >(jq .)): written to as the run
    // goes; a temporary file cannot be put in its place.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) RaiseIoError(errno, path);
    stream_ = std::make_unique<ByteFile>();
    stream_->Adopt(fd, path);
  } else {
    // Through a link, to the file it names, as a shell's > writes: the link
    // itself (in /dev, say) is not replaced.
    std::string name = path;
    if (exists && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      if (char* real = ::realpath(path.c_str(), nullptr)) {
        name = real;
        std::free(real);
      }
    file_ = std::make_unique<TargetFile>(name, TargetOptions{TargetWrite::Whole});
    file_->Create(0666);
  }
  nlohmann::json head = {{"program", "sonarel-batch"}, {"settings", settings}};
  std::string text = Dumped(head, 1);
  text.erase(text.rfind('}'));  // the document goes on
  Put(text + ",\n \"files\": [");
}

RunReport::~RunReport() = default;

void RunReport::Put(const std::string& text) {
  if (file_ || stream_) {
    (file_ ? file_->File() : *stream_).Write(text.data(), int64_t(text.size()));
    return;
  }
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
    RaiseIoError(errno ? errno : EIO, "standard output");
}

void RunReport::File(const nlohmann::json& fields, ByteFile* repairs) {
  std::string text = Dumped(fields);
  text.pop_back();  // the repairs go inside
  Put(std::string(first_ ? "\n  " : ",\n  ") + text + ", \"repairs\": [");
  first_ = false;
  if (repairs) {
    std::vector<char> piece(size_t(1) << 16);
    for (int64_t at = 0;;) {
      const int64_t got = repairs->ReadAt(at, piece.data(), int64_t(piece.size()));
      if (got <= 0) break;
      Put(std::string(piece.data(), size_t(got)));
      at += got;
    }
  }
  Put("]}");
}

void RunReport::Finish(const nlohmann::json& summary) {
  Put("\n ],\n \"summary\": " + Dumped(summary) + "\n}\n");
  if (file_) file_->Commit();
  if (toStdout_ && std::fflush(stdout) != 0) RaiseIoError(errno, "standard output");
}

}  // namespace sonarel
