/*
 * Checks the message texts for failed file operations and the basic reading and writing of
 * ByteFile. The mapping from system errors is tested directly first, then through real failures,
 * which arrive as EInOutError and are turned into strings for comparison. Each test works on files
 * in its own scratch directory.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "ByteFile.h"
#include "TestFiles.h"

using namespace sonarel;
using namespace sonarel::test;

namespace {

TEST(IoErrorMessage, MapsSystemErrors) {
  ScratchDir dir;
  struct Row {
    int error;
    std::string path;
    std::string want;
  };
  // ENOENT gives two messages, depending on whether the file's directory exists: gone does not,
  // while a bare name has no directory part that could be missing.
  const Row rows[] = {
      {ENOENT, dir.File("missing.wav"), "File not found"},
      {ENOENT, "missing.wav", "File not found"},
      {ENOENT, dir.File("gone/missing.wav"), "Invalid filename"},
      {EMFILE, "x", "Too many open files"},
      {ENFILE, "x", "Too many open files"},
      {EACCES, "x", "File access denied"},
      {EPERM, "x", "File access denied"},
      {EROFS, "x", "File access denied"},
      {ENOSPC, "x", "Disk full"},
      {EIO, "x", "I/O error 5 (Input/output error)"},
      {EISDIR, "x", "I/O error 21 (Is a directory)"},
  };
  for (const Row& r : rows) EXPECT_EQ(IoErrorMessage(r.error, r.path), r.want) << r.path;
}

// Other exception types pass through and fail the test.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EInOutError& e) {
    return e.what();
  }
  return "no error";
}

TEST(ByteFile, FailedOpensRaiseTheirMessage) {
  ScratchDir dir;
  WriteFile(dir.File("plain"), {1, 2, 3});
  ByteFile f;
  EXPECT_EQ(ErrorOf([&] { f.OpenExisting(dir.File("missing.wav")); }), "File not found");
  EXPECT_EQ(ErrorOf([&] { f.CreateOrReplace(dir.File("gone/out.wav")); }), "Invalid filename");
  EXPECT_EQ(ErrorOf([&] { f.CreateOrReplace(dir.File("plain/out.wav")); }),
            "I/O error 20 (Not a directory)");
  EXPECT_EQ(ErrorOf([&] { f.OpenExisting(dir.Path()); }), "I/O error 21 (Is a directory)");
  EXPECT_FALSE(f.IsOpen());
}

TEST(ByteFile, ReadsShortOnlyAtTheEnd) {
  ScratchDir dir;
  WriteFile(dir.File("a"), Pattern(100, 1));
  ByteFile f;
  f.OpenExisting(dir.File("a"));
  EXPECT_EQ(f.Size(), 100);
  uint8_t buf[80];
  f.Seek(40);
  // From offset 40 only 60 of the 100 bytes remain, and the next read returns 0 instead of raising
  // an error.
  EXPECT_EQ(f.Read(buf, 80), 60);
  EXPECT_EQ(f.Read(buf, 80), 0);
  f.Close();
}

TEST(ByteFile, CreateReplacesAndWriteFailsWhenTheDiskIsFull) {
  ScratchDir dir;
  WriteFile(dir.File("a"), Pattern(100, 1));
  ByteFile f;
  f.CreateOrReplace(dir.File("a"));
  f.Write("xy", 2);
  f.Close();
  EXPECT_EQ(ReadFile(dir.File("a")), (Bytes{'x', 'y'}));

  ByteFile full;
  // On Linux every write to this device fails with ENOSPC.
  full.CreateOrReplace("/dev/full");
  EXPECT_EQ(ErrorOf([&] { full.Write("xy", 2); }), "Disk full");
}

}  // namespace
